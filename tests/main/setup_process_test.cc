// The first run of the built agent: the set-up server on port 12380, the
// form posted with a legacy (RC2-40) certificate, and the agent going on to
// run its workers with what the set-up wrote. These tests hold port 12380.
#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "tests/main/transfer_fixture.h"
#include "tests/support/certs.h"

namespace kelvora::testing {
namespace {

constexpr int kSetupPort = 12380;

std::vector<std::string> withoutBrowser(const std::string& agent) {
#ifdef _WIN32
  // "cmd /C start" opens the page; under Wine the test run turns its browser
  // off (tools/mingw/run-tests.sh).
  return {agent};
#else
  // No opener on the search path: the agent prints the address instead.
  return {"/usr/bin/env", "PATH=/nonexistent", agent};
#endif
}

TEST_F(Transfer, FirstRunSetUpThenTheWorkersRun) {
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route answer;
  answer.body = R"(["<a/>"])";
  answer.headers = {{"X-Names", "n"}};
  svc.Set("GET", "/poll", answer);
  // An update site that would offer a newer release (no client certificate needed).
  Service updates({true, SharedPKI().serverPem, SharedPKI().serverKey, "", 1});
  ASSERT_GT(updates.Start(), 0);
  Route newer;
  newer.body = "v99.0.0";
  updates.Set("GET", "/update/version.txt", newer);
  WriteText(dir_ / "kelvora-tools.json",
            R"({"init": false, "download_url": ")" + updates.BaseURL() + R"(/update/",
                "log": {"level": "debug", "filename": "${exec_folder}/agent.log"},
                "threads": [)" + pollThread(svc.BaseURL() + "/poll") + "]}");
  const std::string p12 = (dir_ / "legacy.p12").string();
  WriteText(p12, LegacyClientP12(SharedPKI(), conf::DefaultPassword(10002)));

  BackgroundProcess agent(withoutBrowser(agent_), dir_.str());
  httplib::Client web("127.0.0.1", kSetupPort);
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(web.Get("/html/init.html")); }, 10));
  auto r = web.Post("/init", httplib::MultipartFormDataItems{
                                 {"clinic_id", "10002", "", ""},
                                 {"req_folder", (dir_ / "req").string(), "", ""},
                                 {"res_folder", (dir_ / "res").string(), "", ""},
                                 {"p12file", ReadText(p12), "legacy.p12", "application/x-pkcs12"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/html/initok.html");
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_EQ(web.Get("/html/initok.html")->status, 200);  // served during the pause

  // The server goes about 5 s later; then the worker polls with the new
  // clinic's certificate.
  ASSERT_TRUE(WaitFor([&] { return !web.Get("/html/init.html"); }, 15));
  const double gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count();
  EXPECT_GE(gone, 4.5);
  EXPECT_LT(gone, 8.0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "res" / "RESM_n_1.xml"); }, 20)) << log();
  ProcessResult done = agent.Stop();
  EXPECT_EQ(ReadText(dir_ / "res" / "RESM_n_1.xml"), "<a/>");
  for (const auto& q : svc.Requests()) EXPECT_EQ(q.clientSubject, "/CN=clinic-10002");
  EXPECT_EQ(updates.RequestCount("/update/version.txt"), 0u);  // no update check on a first run

  std::string saved = ReadText(dir_ / "kelvora-tools.json");
  EXPECT_NE(saved.find("\"init\": true"), std::string::npos) << saved;
#ifdef _WIN32
  EXPECT_NE(saved.find("\"dat_file\": \"${exec_folder}\\\\kelvora-tools.dat\""), std::string::npos) << saved;
#else
  EXPECT_NE(saved.find("\"dat_file\": \"${exec_folder}/kelvora-tools.dat\""), std::string::npos) << saved;
#endif
  EXPECT_TRUE(fs::exists(dir_ / "kelvora-tools.dat"));
#ifndef _WIN32
  EXPECT_NE(done.err.find("open http://localhost:12380/html/init.html in a browser"), std::string::npos) << done.err;
#endif
}

TEST_F(Transfer, FirstRunStopsWhenThePortIsTaken) {
  ListeningPort taken(kSetupPort);
  ASSERT_TRUE(taken.ok());
  WriteText(dir_ / "kelvora-tools.json", R"({"init": false})");
  ProcessResult r = RunProcess(withoutBrowser(agent_), dir_.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:12380: .*\n)")))
      << r.err;
}

}  // namespace
}  // namespace kelvora::testing
