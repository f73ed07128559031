// A small HTTP/HTTPS service to talk to, for tests, benchmarks and the demo.
//
// Routes are set per method and path: a status, a body (whatever text the
// caller puts there), extra headers, a delay before answering, an answer whose
// body stalls or is cut half-way, a 500 for every n-th request, and a hook
// run before each answer. A POST route can echo the uploaded body. Over HTTPS it can require a client
// certificate signed by a given CA. It counts connections (each a TLS
// handshake over HTTPS) and records every request, so tests can see reuse
// and what was sent. Binds to 127.0.0.1 only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::testsvc {

struct Route {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;                  // wait before answering
  bool stallBody = false;           // send half the body, then nothing more
  bool cutBody = false;             // send half the body, then close the connection
  bool echo = false;                // answer with the request's body
  int failEvery = 0;                // answer 500 to every n-th request of this route
  std::function<void()> onRequest;  // called (in the service's task) before each answer
  std::size_t chunkedBytes = 0;     // when set: a body of this many 'x', chunked, without a length
};

struct Recorded {
  std::string method, path, query, body, contentType, clientSubject;
  std::chrono::system_clock::time_point at;  // when the request arrived whole
};

class Service {
 public:
  struct Options {
    bool tls = false;
    std::string certFile, keyFile;  // server certificate and key (PEM)
    std::string clientCAFile;       // when set, a client certificate signed by it is required
    int keepAliveSec = 5;           // how long an idle connection is kept open
  };
  explicit Service(Options opts);
  ~Service();

  // Starts on 127.0.0.1 (port 0: any free port); gives the port.
  int Start(int port = 0);
  void Stop();
  std::string BaseURL() const;

  void Set(const std::string& method, const std::string& path, Route r);
  long Connections() const;
  std::vector<Recorded> Requests() const;
  std::size_t RequestCount(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora::testsvc
