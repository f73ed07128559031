// Child processes on Windows: CreateProcessW with pipes or files as the
// standard handles. A stop is Ctrl+Break to the child's own process group
// (what the console sends), then TerminateProcess. Fixtures that need a POSIX
// shell and the openssl tool are made on the build machine before the tests
// (tools/mingw/run-tests.sh) and found through KELVORA_TEST_PKI.
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/test_support.h"

namespace kelvora::testing {
namespace {

// Turns UTF-8 into UTF-16 in two calls, the first only to learn the length. Given an explicit
// size, the call counts no terminator, so the string has exactly n units. A size of 0 is an error
// for it, hence the early return.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // An empty argument has to be written as a pair of quotes or it would vanish from the line.
  // Backslashes alone need no quoting, so a plain path goes in unchanged.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    cmd += *it;
  }
  cmd += L'"';
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  return cmd;
}

// CreatePipe with no security attributes makes handles that are not inherited. Only the child's
// ends are marked, since a child holding the other end of its input would never see that input
// finish.
HANDLE inheritable(HANDLE h) {
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

// Reads what the pipe holds now, without waiting for more.
void readAvailable(HANDLE h, std::string& out) {
  char buf[8192];
  DWORD avail = 0, n = 0;
  // ReadFile would block on an empty pipe, so the amount waiting is asked for first and no more
  // than that is requested. With 10000 bytes waiting it reads 8192, then 1808. A pipe whose
  // writers are gone and which is empty makes the peek fail, which ends the loop.
  while (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
         ReadFile(h, buf, avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf), &n, nullptr) && n > 0) {
    out.append(buf, n);
  }
}

// Meaningful only after the process has ended, since a running one reports STILL_ACTIVE (259). The
// callers here wait on the handle first.
int exitCode(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace

bool UnderWine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string MakeLink(const std::filesystem::path& target, const std::filesystem::path& at, bool folder) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows keeps file links and folder links apart, so the kind has to be given when the link is
  // made.
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(at.wstring().c_str(), target.wstring().c_str(), flags)) {
    const DWORD e = GetLastError();
    if (e == ERROR_PRIVILEGE_NOT_HELD) {
      return "this user may not make symbolic links (give it the \"Create symbolic links\" right or turn on "
             "Developer Mode)";
    }
    return "CreateSymbolicLinkW failed with error " + std::to_string(e);
  }
  // A system that says yes and makes no link (Wine) cannot run the test.
  if (!IsLink(at)) return "CreateSymbolicLinkW made no link on this system";
  return {};
}

void EndProcess(std::int64_t pid) {
  HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!p) return;
  TerminateProcess(p, 1);
  // TerminateProcess only starts the ending. Waiting up to 10 seconds lets the process let go of
  // its files before the caller goes on.
  WaitForSingleObject(p, 10000);
  CloseHandle(p);
}

// True for any reparse point, so a junction counts as well. A path that does not exist gives
// false.
bool IsLink(const std::filesystem::path& path) {
  const DWORD a = GetFileAttributesW(path.wstring().c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

void SetEnv(const std::string& name, const std::string& value) {
  // getenv reads the C runtime's copy of the environment, while Win32 calls and child processes
  // use the process's own. Both are written so that they agree.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}
void UnsetEnv(const std::string& name) {
  // For _putenv_s an empty value means removal.
  _putenv_s(name.c_str(), "");
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& input,
                         int timeoutSec) {
  HANDLE inR, inW, outR, outW, errR, errW;
  if (!CreatePipe(&inR, &inW, nullptr, 0) || !CreatePipe(&outR, &outW, nullptr, 0) ||
      !CreatePipe(&errR, &errW, nullptr, 0)) {
    std::abort();
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(inR);
  si.hStdOutput = inheritable(outW);
  si.hStdError = inheritable(errW);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine(argv);
  std::wstring dir = widen(cwd);
  // Handle inheritance has to be on for the standard handles to reach the child. CreateProcessW
  // may write into the command line, so it gets the string's own buffer. With no application name
  // given, the program is taken from the first argument on that line.
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  CloseHandle(inR);
  CloseHandle(outW);
  CloseHandle(errW);
  ProcessResult r;
  // A program that cannot be started gives status 127, as a failed exec does on POSIX. The child's
  // ends are already closed, so only the parent's three are left.
  if (!started) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << GetLastError();
    CloseHandle(inW);
    CloseHandle(outR);
    CloseHandle(errR);
    r.status = 127;
    return r;
  }
  CloseHandle(pi.hThread);
  DWORD written = 0;
  if (!input.empty()) WriteFile(inW, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  CloseHandle(inW);
  // The output is read as it comes and, once the child has ended, what is
  // left: the end of the pipes is not awaited, since a process the child
  // started (Wine's desktop for its first window, say) may hold them open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  // Each round empties both pipes and then waits up to 10 ms for the end, so a child with much to
  // print does not stall on a full pipe.
  for (;;) {
    readAvailable(outR, r.out);
    readAvailable(errR, r.err);
    if (WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // 137 is the status a child killed by SIGKILL gets on POSIX (128 + 9), so tests see the same
      // number on both systems.
      TerminateProcess(pi.hProcess, 137);
      WaitForSingleObject(pi.hProcess, INFINITE);
      ADD_FAILURE() << "process timed out: " << argv[0];
      break;
    }
  }
  // The child may have written between the last read in the loop and its end.
  readAvailable(outR, r.out);
  readAvailable(errR, r.err);
  CloseHandle(outR);
  CloseHandle(errR);
  r.status = exitCode(pi.hProcess);
  CloseHandle(pi.hProcess);
  return r;
}

std::string Shell(const std::string& command) {
  ADD_FAILURE() << "a shell fixture cannot run in a Windows test; make it before the tests: " << command;
  return {};
}

namespace {
std::string fixtureFolder() {
  const char* dir = std::getenv(kTestPKIVar);
  if (!dir) {
    ADD_FAILURE() << kTestPKIVar << " is not set (tools/mingw/run-tests.sh makes the certificates)";
    return "";
  }
  return dir;
}
}  // namespace

const TestPKI& SharedPKI() {
  static const TestPKI pki = TestPKI::At(fixtureFolder());
  return pki;
}

const TestPKI& ForeignPKI() {
  static const TestPKI pki = TestPKI::At(fixtureFolder() + "/foreign");
  return pki;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  std::string dir = MakeTempFolder("kt-proc").string();
  outPath_ = dir + "/out";
  errPath_ = dir + "/err";
  // The TRUE makes handles opened with these attributes inheritable, so the child can use them as
  // its standard handles.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  auto open = [&](const std::string& path) {
    // Sharing for reading and writing lets Output open the file while the child still writes to
    // it.
    return CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE out = open(outPath_), err = open(errPath_);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine(argv);
  std::wstring wdir = widen(cwd);
  // The group of its own carries the child's pid as its number. Stop sends Ctrl+Break to that
  // group, so the test process is not hit by it.
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                     wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    // The handle stays open until finish: it keeps the exit code readable and the pid from being
    // given to another process.
    process_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
    pid_ = pi.dwProcessId;
  } else {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << GetLastError();
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
}

// Takes an exit code, not a wait status as on POSIX. The output is read before the folder goes,
// and the handle is closed last; -1 stands for a child that never started.
ProcessResult BackgroundProcess::finish(int status) {
  done_ = true;
  result_.status = status;
  result_.out = ReadText(outPath_);
  result_.err = ReadText(errPath_);
  RemoveTree(fs::path(outPath_).parent_path());
  if (process_ != -1) CloseHandle(reinterpret_cast<HANDLE>(process_));
  return result_;
}

ProcessResult BackgroundProcess::Wait(int timeoutSec) {
  if (done_) return result_;
  if (process_ == -1) return finish(127);
  auto h = reinterpret_cast<HANDLE>(process_);
  if (WaitForSingleObject(h, static_cast<DWORD>(timeoutSec) * 1000) != WAIT_OBJECT_0) return Stop();
  return finish(exitCode(h));
}

std::int64_t BackgroundProcess::Pid() const { return done_ ? 0 : static_cast<std::int64_t>(pid_); }

bool BackgroundProcess::Running() {
  if (done_) return false;
  if (process_ == -1) return false;
  auto h = reinterpret_cast<HANDLE>(process_);
  if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return true;
  finish(exitCode(h));
  return false;
}

// Plays a log-off to the child: its top-level windows are first asked whether the session may end,
// then told that it does, whatever they answered. Gives false when the child has no such window,
// and nothing was sent.
bool BackgroundProcess::EndSession() {
  struct Found {
    DWORD pid;
    std::vector<HWND> windows;
  } found{static_cast<DWORD>(pid_), {}};
  // EnumWindows takes a plain function, so the lambda captures nothing and the results travel
  // through the LPARAM. The call returns after the last window, so a local is enough. The list is
  // complete before any message goes out, since handling one may close windows.
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* f = reinterpret_cast<Found*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == f->pid) f->windows.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  DWORD_PTR answer = 0;
  for (HWND w : found.windows) {
    // The time limit and SMTO_ABORTIFHUNG keep a window that no longer answers from holding up the
    // test.
    SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
  }
  for (HWND w : found.windows) {
    SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer);
  }
  return !found.windows.empty();
}

// The signal number is ignored, since Ctrl+Break is the one polite stop used here.
ProcessResult BackgroundProcess::Stop(int) {
  if (done_) return result_;
  if (process_ == -1) return finish(127);
  auto h = reinterpret_cast<HANDLE>(process_);
  // If the event cannot be sent, the 5 second wait is skipped and the child is ended at once, with
  // status 137.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_) || WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) {
    TerminateProcess(h, 137);
    WaitForSingleObject(h, INFINITE);
  }
  return finish(exitCode(h));
}

ListeningPort::ListeningPort(int port) {
  // Winsock has to be started before the first socket call. The static does it once for the
  // process, and if it fails the constructor reports that it cannot listen.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  SOCKET s = started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Exclusive: another socket cannot take the port over with SO_REUSEADDR.
  BOOL on = TRUE;
  if (s != INVALID_SOCKET)
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port << ": error " << WSAGetLastError();
    if (s != INVALID_SOCKET) ::closesocket(s);
    return;
  }
  socket_ = static_cast<std::intptr_t>(s);
  port_ = ntohs(a.sin_port);
}

ListeningPort::~ListeningPort() {
  if (socket_ != -1) ::closesocket(static_cast<SOCKET>(socket_));
}

StderrCapture::StderrCapture() : dir_(MakeTempFolder("kt-stderr")), path_((dir_ / "stderr").string()) {
  std::fflush(stderr);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE file = CreateFileW(widen(path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Capture swaps the handle that GetStdHandle gives, not C descriptor 2 as on POSIX. The old
  // handle is kept for restore.
  saved_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_ERROR_HANDLE));
  SetStdHandle(STD_ERROR_HANDLE, file);
}

void StderrCapture::restore() {
  if (saved_ == -1) return;
  std::fflush(stderr);
  // The current handle is the capture file. It is fetched before the swap so it can be closed
  // afterwards, and the -1 below turns a second call into a no-op.
  HANDLE file = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
  CloseHandle(file);
  saved_ = -1;
}

}  // namespace kelvora::testing
