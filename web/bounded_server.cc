#include "web/bounded_server.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/sockets.h"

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

  bool is_readable() const override { return wait(platform::SocketWait::Read, readDeadline()); }
  bool is_writable() const override {
    return wait(platform::SocketWait::Write, Clock::now() + std::chrono::seconds(5));
  }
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
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress(static_cast<platform::SocketId>(sock_), /*peer=*/true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress(static_cast<platform::SocketId>(sock_), /*peer=*/false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point readDeadline() const { return start_ + (gotBytes_ ? whole_ : idle_); }

  bool wait(platform::SocketWait what, Clock::time_point until) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 && platform::WaitSocket(static_cast<platform::SocketId>(sock_), what, static_cast<long>(left));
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
  platform::ShutdownSocket(static_cast<platform::SocketId>(sock));
  httplib_internals::close_socket(sock);
  return ok;
}

}  // namespace kelvora::web
