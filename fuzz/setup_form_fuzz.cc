// The set-up form: any body, sent as a multipart form to the real set-up
// server on loopback, is parsed and judged without a crash, and answered
// with a redirect (or the server's own refusal of a malformed request).
// Nothing is created: the create step is a stub.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "assets/assets.h"
#include "web/server.h"

namespace {

int serverPort() {
  static int port = [] {
    auto listening = std::make_shared<std::promise<int>>();
    auto ready = listening->get_future();
    kelvora::web::Options o;
    o.port = 0;
    o.onListening = [listening](int p) { listening->set_value(p); };
    o.shutdownPause = [] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // never shut down while fuzzing
    };
    o.create = [](std::int64_t, const std::string&, const std::string&, std::string_view) { return kelvora::Error(); };
    std::thread([o] { (void)kelvora::web::Serve(kelvora::assets::Embedded(), o); }).detach();
    return ready.get();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  httplib::Client client("127.0.0.1", serverPort());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  std::string body(reinterpret_cast<const char*>(data), size);
  auto r = client.Post("/init", body, "multipart/form-data; boundary=kelvora-fuzz-boundary");
  if (!r) std::abort();  // the server must always answer
  if (r->status == 303) {
    const std::string location = r->get_header_value("Location");
    if (location != "/html/initok.html" && location.rfind("/html/init.html?errcode=", 0) != 0) std::abort();
  } else if (r->status != 400 && r->status != 413) {
    std::abort();
  }
  return 0;
}
