// The demo service: answers polls on /poll with two response files (a JSON
// array with their names in X-File-Names) and uploads on /upload with an
// answer that names the uploaded file. Runs until interrupted.
//
//   kelvora-demo-service -port 18443 -cert server.pem -key server.key [-client-ca ca.pem]
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/service/service.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  kelvora::testsvc::Service::Options o;
  int port = 18443;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-port") port = std::stoi(v);
    if (k == "-cert") o.certFile = v, o.tls = true;
    if (k == "-key") o.keyFile = v;
    if (k == "-client-ca") o.clientCAFile = v;
  }
  kelvora::testsvc::Service svc(o);
  kelvora::testsvc::Route poll;
  poll.body = R"(["<notice>poll answer one</notice>", "<notice>poll answer two</notice>"])";
  poll.headers = {{"X-File-Names", "notice-a,notice-b"}};
  svc.Set("GET", "/poll", poll);
  kelvora::testsvc::Route upload;
  upload.echo = true;
  svc.Set("POST", "/upload", upload);
  if (svc.Start(port) < 0) {
    std::fprintf(stderr, "demo service: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::fprintf(stderr, "demo service: listening on %s%s\n", svc.BaseURL().c_str(),
               o.clientCAFile.empty() ? "" : " (client certificate required)");
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!g_stop) pause();
  svc.Stop();
  return 0;
}
