#include "tools/service/service.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace kelvora::testsvc {

struct Service::Impl {
  Options opts;
  std::unique_ptr<httplib::Server> server;
  std::thread loop;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, long> hits;
  std::set<int> ports;  // remote ports seen: one per connection
  std::vector<Recorded> requests;
  std::condition_variable stopCv;
  bool stopping = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    Route r;
    long n = 0;
    {
      std::lock_guard lock(mu);
      ports.insert(req.remote_port);
      Recorded rec{req.method,
                   req.path,
                   {},
                   req.body,
                   req.get_header_value("Content-Type"),
                   {},
                   std::chrono::system_clock::now()};
      std::string q;
      // Rebuilt from the parsed parameters, so escapes in the original query text are already
      // decoded.
      for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
      rec.query = q;
      if (req.ssl) {
        // Gives a reference of its own, hence the X509_free, or null when the client sent no
        // certificate.
        if (X509* peer = SSL_get_peer_certificate(req.ssl)) {
          char buf[256];
          X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
          rec.clientSubject = buf;
          X509_free(peer);
        }
      }
      // Recorded before the route lookup, so requests that end in 404 are kept too.
      requests.push_back(rec);
      auto key = std::make_pair(req.method, req.path);
      auto it = routes.find(key);
      if (it == routes.end()) {
        res.status = 404;
        res.set_content("no route", "text/plain");
        return;
      }
      // A copy lets the lock go before onRequest runs, so that callback may call Set or Requests
      // without deadlock.
      r = it->second;
      n = ++hits[key];
    }
    if (r.onRequest) r.onRequest();
    if (r.delayMs > 0) {
      std::unique_lock lock(mu);
      // A stop ends the delay early; the answer is still built afterwards.
      stopCv.wait_for(lock, std::chrono::milliseconds(r.delayMs), [&] { return stopping; });
    }
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    // With failEvery 3, hits 3, 6 and 9 get 500; zero turns this off and keeps the modulo from
    // dividing by zero.
    res.status = (r.failEvery > 0 && n % r.failEvery == 0) ? 500 : r.status;
    std::string body = r.echo ? req.body : r.body;
    if (res.status == 204 || res.status == 304) return;  // these carry no body
    if (r.chunkedBytes > 0) {
      // The provider runs after this handler has returned, so its counter lives on the heap.
      auto left = std::make_shared<std::size_t>(r.chunkedBytes);
      res.set_chunked_content_provider("application/octet-stream", [left](size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        if (*left == 0) {
          sink.done();
          return true;
        }
        // For 100000 bytes the parts are 65536 and 34464, then the next call ends the body.
        const std::size_t part = std::min(*left, block.size());
        *left -= part;
        return sink.write(block.data(), part);
      });
      return;
    }
    if (r.cutBody) {
      auto shared = std::make_shared<std::string>(body);
      auto sent = std::make_shared<bool>(false);
      // The full length is announced but only half is sent: a 10-byte body stops after 5.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [shared, sent](size_t, size_t, httplib::DataSink& sink) {
                                 if (*sent) return false;  // then the connection is closed
                                 *sent = true;
                                 if (shared->size() > 1) sink.write(shared->data(), shared->size() / 2);
                                 return true;
                               });
      return;
    }
    if (r.stallBody) {
      auto shared = std::make_shared<std::string>(body);
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(shared->data(), shared->size() / 2);
                                   return true;
                                 }
                                 std::unique_lock lock(mu);
                                 // Half the body is out; the connection now stays silent until a
                                 // stop or 60 seconds, then fails.
                                 stopCv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
                                 return false;
                               });
      return;
    }
    res.set_content(body, "application/octet-stream");
  }
};

Service::Service(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }
Service::~Service() { Stop(); }

int Service::Start(int port) {
  const Options& o = impl_->opts;
  if (o.tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(o.certFile.c_str(), o.keyFile.c_str(),
                                                    o.clientCAFile.empty() ? nullptr : o.clientCAFile.c_str());
    // Clients resume earlier sessions; a server that verifies client
    // certificates needs a session context for that.
    static const unsigned char kSessionContext[] = "kelvora-test-service";
    SSL_CTX_set_session_id_context(ssl->ssl_context(), kSessionContext, sizeof kSessionContext - 1);
    impl_->server = std::move(ssl);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->set_keep_alive_max_count(100000);
  impl_->server->set_tcp_nodelay(true);
  impl_->server->set_keep_alive_timeout(o.keepAliveSec);
  // Port 0 lets the system choose a free port; either way a failed bind becomes -1 before any
  // thread starts.
  impl_->port = port == 0 ? impl_->server->bind_to_any_port("127.0.0.1")
                          : (impl_->server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (impl_->port <= 0) return -1;
  impl_->loop = std::thread([this] { impl_->server->listen_after_bind(); });
  // Stop before the loop has begun would wait for it for good: hand the
  // service out only once it is listening (bounded).
  for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl_->server->is_running()) return -1;
  return impl_->port;
}

void Service::Stop() {
  // Nothing to do when never started or already stopped, so the destructor may call this again.
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex, so a handler about to wait cannot miss the wake-up.
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server->stop();
  // Joined before the server is destroyed, because the loop thread still uses it.
  if (impl_->loop.joinable()) impl_->loop.join();
  impl_->server.reset();
}

std::string Service::BaseURL() const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void Service::Set(const std::string& method, const std::string& path, Route r) {
  std::lock_guard lock(impl_->mu);
  // Replacing a route keeps its hit count, so failEvery counts on from there.
  impl_->routes[{method, path}] = std::move(r);
}

long Service::Connections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<long>(impl_->ports.size());
}

std::vector<Recorded> Service::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t Service::RequestCount(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  // Matches the path alone: GET and POST are added together, 404 answers included.
  for (const auto& r : impl_->requests) n += r.path == path;
  return n;
}

}  // namespace kelvora::testsvc
