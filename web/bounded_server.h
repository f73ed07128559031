// The adaptation of cpp-httplib's server to the set-up page's needs: one
// request per connection, read under deadlines (the first byte within the
// idle time, the whole request within the request time of the accept).
//
// It leans on this library version's insides (a member the library declares
// private, httplib::detail functions): bounded_server.cc stops the build on
// another version until they are checked against it.
#pragma once

#include <httplib.h>

#include <chrono>

namespace kelvora::web {

class BoundedServer : public httplib::Server {
 public:
  void SetLimits(std::chrono::milliseconds idle, std::chrono::milliseconds whole) {
    idle_ = idle;
    whole_ = whole;
  }

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds idle_{2000}, whole_{5000};  // until SetLimits
};

}  // namespace kelvora::web
