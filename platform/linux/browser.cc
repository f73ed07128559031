#include "platform/browser.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/errors.h"
#include "platform/posix/spawn.h"

extern char** environ;

namespace kelvora::platform {
namespace {

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;  // the current folder is never searched
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

}  // namespace

Result<BrowserStart> OpenBrowser(const std::string& url, std::function<void()> openerFailed) {
  // Without a desktop there is no browser to show the page: the address
  // the caller prints is the way.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return BrowserStart::NoOpener;
  std::string opener = findOnPath("xdg-open");
  if (opener.empty()) return BrowserStart::NoOpener;
  std::string arg0 = "xdg-open";
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = Spawn(opener, argv, &pid, /*quiet=*/true);
  if (rc != 0) return std::unexpected(SystemError("start", opener, rc));
  // Not waited for by the caller; collected here so it leaves no zombie.
  std::thread([pid, openerFailed = std::move(openerFailed)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && openerFailed) openerFailed();
  }).detach();
  return BrowserStart::Started;
}

}  // namespace kelvora::platform
