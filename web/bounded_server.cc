#include "web/bounded_server.h"

#ifndef _WIN32
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string_view>

static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "web/bounded_server.cc adapts cpp-httplib 0.11.4: check BoundedServer and DeadlineStream against this "
              "version");

// The library's internals this file uses, all of them, named once beside
// the version they were read against.
namespace httplib_internals {
using httplib::detail::close_socket;
using httplib::detail::read_socket;
using httplib::detail::send_socket;
}  // namespace httplib_internals

namespace kelvora::web {
namespace {

// The socket of one connection, read under its deadlines: the first byte
// within the idle time, the whole request within the request time of
// the accept. Writing keeps the library's own time-out.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, std::chrono::milliseconds idle, std::chrono::milliseconds whole)
      : sock_(sock), start_(Clock::now()), idle_(idle), whole_(whole) {}

  bool is_readable() const override { return wait(POLLIN, readDeadline()); }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + std::chrono::seconds(5)); }
  ssize_t read(char* ptr, std::size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n = httplib_internals::read_socket(sock_, ptr, size, 0);
    if (n > 0) gotBytes_ = true;
    return n;
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    return httplib_internals::send_socket(sock_, ptr, size, 0);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point readDeadline() const { return start_ + (gotBytes_ ? whole_ : idle_); }

  bool wait(short events, Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{};
      p.fd = sock_;
      p.events = events;
#ifdef _WIN32
      int rc = WSAPoll(&p, 1, static_cast<int>(left));
#else
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
#endif
      return rc > 0;
    }
  }

  template <class F>
  void address(F f, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (f(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  socket_t sock_;
  Clock::time_point start_;
  std::chrono::milliseconds idle_, whole_;
  bool gotBytes_ = false;
};

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  {
    DeadlineStream strm(sock, idle_, whole_);
    bool closed = true;
    ok = process_request(strm, /*close_connection=*/true, closed, nullptr);
  }
#ifdef _WIN32
  ::shutdown(sock, SD_BOTH);
#else
  ::shutdown(sock, SHUT_RDWR);
#endif
  httplib_internals::close_socket(sock);
  return ok;
}

}  // namespace kelvora::web
