// The first run of the built agent: the set-up server on port 12380, the
// form posted with a legacy (RC2-40) certificate, and the agent going on to
// run its workers with what the set-up wrote. These tests hold port 12380.
#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/main/transfer_fixture.h"
#include "tests/support/certs.h"
#ifndef _WIN32
#include "tests/support/own_network.h"
#endif

namespace kelvora::testing {
namespace {

constexpr int kSetupPort = 12380;

#ifndef _WIN32
// Before any thread exists: this program and the agents it starts get a
// network of their own, where nothing else listens on the set-up's port.
const std::string kNoOwnNetwork = EnterOwnNetwork();
#endif

// Something already answers on the set-up's port (where the test has no
// network of its own): a form is never posted to a server the test did not
// start.
bool setupPortAnswers() {
  httplib::Client probe("127.0.0.1", kSetupPort);
  probe.set_connection_timeout(1);
  return static_cast<bool>(probe.Get("/"));
}
#define REQUIRE_FREE_SETUP_PORT() \
  if (setupPortAnswers()) GTEST_SKIP() << "port " << kSetupPort << " is in use by another program"

// A browser opener that opens nothing: the address must still be on the
// console.
std::vector<std::string> withSilentBrowser(const std::string& agent, const fs::path& dir) {
#ifdef _WIN32
  // "cmd /C start" opens the page; under Wine the test run turns its browser
  // off (tools/mingw/run-tests.sh).
  (void)dir;
  return {agent};
#else
  fs::create_directories(dir / "bin");
  WriteText(dir / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "bin" / "xdg-open", fs::perms(0755));
  return {"/usr/bin/env", "PATH=" + (dir / "bin").string(), agent};
#endif
}

// The key in the address `settings` prints (within 15 s), or empty.
std::string printedKey(BackgroundProcess& settings) {
  std::smatch m;
  std::string out;
  const std::regex printed(R"(http://localhost:12380/html/settings\.html#key=([0-9a-f]{32}))");
  if (!WaitFor([&] { return std::regex_search(out = settings.Output(), m, printed); }, 15)) return {};
  return m[1];
}

// The set-up form as the page sends it: clinic 10002, the test's request and
// response folders, and the certificate's bytes under `name`.
httplib::Result postForm(httplib::Client& web, const fs::path& dir, const std::string& p12, const std::string& name) {
  return web.Post("/init", httplib::MultipartFormDataItems{{"clinic_id", "10002", "", ""},
                                                           {"req_folder", (dir / "req").string(), "", ""},
                                                           {"res_folder", (dir / "res").string(), "", ""},
                                                           {"p12file", p12, name, "application/x-pkcs12"}});
}

TEST_F(Transfer, FirstRunSetUpThenTheWorkersRun) {
  REQUIRE_FREE_SETUP_PORT();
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
  WriteText(dir_ / "kelvora-tools.json", R"({"init": false, "download_url": ")" + updates.BaseURL() + R"(/update/",
                "log": {"level": "debug", "filename": "${exec_folder}/agent.log"},
                "threads": [)" + pollThread(svc.BaseURL() + "/poll") +
                                             "]}");
  const std::string p12 = (dir_ / "legacy.p12").string();
  WriteText(p12, LegacyClientP12(SharedPKI(), conf::DefaultPassword(10002)));

  BackgroundProcess agent(withSilentBrowser(agent_, dir_ / "opener"), dir_.str());
  httplib::Client web("127.0.0.1", kSetupPort);
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(web.Get("/html/init.html")); }, 10));
  auto r = postForm(web, dir_.path(), ReadText(p12), "legacy.p12");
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
  // The address once, Japanese first, and nothing from an opener.
  const std::string address =
      "ブラウザで http://localhost:12380/html/init.html を開いて初期設定をしてください "
      "(open http://localhost:12380/html/init.html in a browser)\n";
  const std::size_t at = done.err.find(address);
  EXPECT_NE(at, std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("http://localhost:12380", at + address.size()), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("xdg-open"), std::string::npos) << done.err;
}

// The deployment as the installer leaves it: the sample configuration (its
// service address pointed at the local service), set up through the form.
// The backup folders do not exist until the agent makes them.
TEST_F(Transfer, TheSampleDeploymentWorksFromItsFirstRun) {
  REQUIRE_FREE_SETUP_PORT();
  fs::remove_all(dir_ / "req_bak");
  fs::remove_all(dir_ / "res_bak");
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route notice;
  notice.body = R"(["<notice/>"])";
  notice.headers = {{"X-File-Names", "n"}};
  svc.Set("GET", "/poll", notice);
  Route echo;
  echo.echo = true;
  svc.Set("POST", "/upload", echo);
  std::string sample = ReadText(fs::path(KELVORA_SOURCE_DIR) / "deploy" / "kelvora-tools.sample.json");
  const std::string site = "https://eprescription.example.invalid";
  ASSERT_NE(sample.find(site), std::string::npos);
  sample.replace(sample.find(site), site.size(), svc.BaseURL());
  WriteText(dir_ / "kelvora-tools.json", sample);
  const std::string p12 = LegacyClientP12(SharedPKI(), conf::DefaultPassword(10002));

  BackgroundProcess agent(withSilentBrowser(agent_, dir_ / "opener"), dir_.str());
  httplib::Client web("127.0.0.1", kSetupPort);
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(web.Get("/html/init.html")); }, 10));
  auto r = postForm(web, dir_.path(), p12, "clinic.p12");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->get_header_value("Location"), "/html/initok.html");
  // The first poll's answer: the start-up checks are behind us.
  const fs::path polled = dir_ / "res" / "POLLM_n_1.xml";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(polled); }, 30)) << ReadText(dir_ / "kelvora-tools.log");
  WriteText(dir_ / "hello.tmp", "<request/>");
  fs::rename(dir_ / "hello.tmp", dir_ / "req" / "hello.xml");
  // Moved: copied into the backup folder, then removed from the request
  // folder (the copy appears first).
  const bool moved = WaitFor(
      [&] { return fs::exists(dir_ / "req_bak" / "hello.xml") && !fs::exists(dir_ / "req" / "hello.xml"); }, 20);
  ProcessResult done = agent.Stop();
  const std::string log = ReadText(dir_ / "kelvora-tools.log");
  ASSERT_TRUE(moved) << log << done.err;
  EXPECT_EQ(svc.RequestCount("/upload"), 1u);
  EXPECT_EQ(ReadText(dir_ / "req_bak" / "hello.xml"), "<request/>");
  EXPECT_FALSE(fs::exists(dir_ / "req" / "hello.xml"));
  EXPECT_EQ(ReadText(dir_ / "res" / "ANSWERM_1.xml"), "<request/>");
  EXPECT_EQ(ReadText(dir_ / "res_bak" / "ANSWERM_1.xml"), "<request/>");
  EXPECT_EQ(ReadText(dir_ / "res_bak" / "POLLM_n_1.xml"), "<notice/>");
  for (const auto& e : fs::directory_iterator(dir_ / "res")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("POLLM_n_") || name == "ANSWERM_1.xml") << name;  // the answer once
  }
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("req_bak note=\"made: the backup folder did not exist\""), std::string::npos) << log;
}

TEST_F(Transfer, FirstRunStopsWhenThePortIsTaken) {
  REQUIRE_FREE_SETUP_PORT();
  ListeningPort taken(kSetupPort);
  ASSERT_TRUE(taken.ok());
  WriteText(dir_ / "kelvora-tools.json", R"({"init": false})");
  ProcessResult r = RunProcess(withSilentBrowser(agent_, dir_ / "opener"), dir_.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:12380: .*\n)")))
      << r.err;
}

// After day one: the settings page takes a new certificate and a moved
// response folder; the running agent restarts with them by itself, and the
// service sees the new certificate. Only the printed address opens it.
TEST_F(Transfer, SettingsTakeANewCertificateAndFolderAndTheAgentRestarts) {
  REQUIRE_FREE_SETUP_PORT();
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route answer;
  answer.body = R"(["<a/>"])";
  answer.headers = {{"X-Names", "n"}};
  svc.Set("GET", "/poll", answer);
  writeContainer(SharedPKI().clientP12, 10002);
  writeConfig(10002, pollThread(svc.BaseURL() + "/poll"));
  const std::string oldContainer = ReadText(dir_ / "kelvora-tools.dat");
  fs::create_directory(dir_ / "res2");
  auto seen = [&](const std::string& subject) {
    for (const auto& q : svc.Requests()) {
      if (q.clientSubject == subject) return true;
    }
    return false;
  };
  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(WaitFor([&] { return seen("/CN=clinic-10002"); }, 20)) << log();

  std::vector<std::string> argv = withSilentBrowser(agent_, dir_ / "opener");
#ifndef _WIN32
  // A desktop, and an opener that keeps its command line.
  argv.insert(argv.begin() + 1, "DISPLAY=:99");
  WriteText(dir_ / "opener" / "bin" / "xdg-open", "#!/bin/sh\necho \"$@\" > \"$0.args\"\n");
#endif
  argv.push_back("settings");
  BackgroundProcess settings(argv, dir_.str());
  const std::string key = printedKey(settings);
  ASSERT_FALSE(key.empty()) << settings.Output();
#ifndef _WIN32
  // The opener's command line (which any local user may read) names a page
  // of this user's own that holds the key; the key itself is not on it.
  const fs::path args = dir_ / "opener" / "bin" / "xdg-open.args";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(args) && !ReadText(args).empty(); }, 10));
  const std::string opened = ReadText(args);
  EXPECT_EQ(opened.find(key), std::string::npos) << opened;
  ASSERT_TRUE(opened.starts_with("file:///")) << opened;
  const fs::path launcher = opened.substr(7, opened.find_last_not_of('\n') - 6);
  EXPECT_NE(ReadText(launcher).find("#key=" + key), std::string::npos);
  EXPECT_EQ(fs::status(launcher).permissions(), fs::perms(0600));
#endif
  httplib::Client web("127.0.0.1", kSetupPort);
  const httplib::Headers withKey{{"X-Settings-Key", key}};
  // Without the key (or with another, or from another origin) the settings
  // stay closed; the pages' own files are open.
  for (const auto& [path, headers] : std::vector<std::pair<std::string, httplib::Headers>>{
           {"/settings/current", {}},
           {"/settings/current?key=" + key, {}},
           {"/settings/current", {{"Cookie", "kelvora_settings=" + key}}},
           {"/settings/current", {{"X-Settings-Key", "00112233445566778899aabbccddeeff"}}}}) {
    auto r = web.Get(path, headers);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 403) << path;
  }
  auto page = web.Get("/html/settings.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Set-Cookie"));
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  auto preflight = web.Options("/settings", {{"Origin", "http://localhost:8888"},
                                             {"Access-Control-Request-Method", "POST"},
                                             {"Access-Control-Request-Headers", "x-settings-key"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 403);
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
  httplib::Headers foreign = withKey;
  foreign.emplace("Origin", "http://localhost:8888");
  auto fromElsewhere =
      web.Post("/settings", foreign, httplib::MultipartFormDataItems{{"res_folder", (dir_ / "res2").string(), "", ""}});
  ASSERT_TRUE(fromElsewhere);
  EXPECT_EQ(fromElsewhere->status, 403);
  auto current = web.Get("/settings/current", withKey);
  ASSERT_TRUE(current);
  ASSERT_EQ(current->status, 200);
  auto cj = nlohmann::json::parse(current->body, nullptr, false);
  EXPECT_EQ(cj.value("clinic_id", 0), 10002) << current->body;
  EXPECT_EQ(cj.value("res_folder", ""), (dir_ / "res").string()) << current->body;
  EXPECT_NE(cj.value("cert", "").find("/CN=clinic-10002"), std::string::npos) << current->body;

  // Refused: an ended certificate, a folder that does not exist.
  const std::string password = conf::DefaultPassword(10002);
  auto post = [&](const httplib::MultipartFormDataItems& items) { return web.Post("/settings", withKey, items); };
  auto refused = post({{"p12file", MakeClientP12(SharedPKI(), "clinic-10002", -3600, password), "old.p12", ""}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Location"), "/html/settings.html?reason=expired&field=cert");
  // What the configuration's load would refuse is refused here, each with
  // its own reason.
  for (const auto& [folder, reason] : std::vector<std::pair<std::string, std::string>>{
           {(dir_ / "nowhere").string(), "missing"}, {"res2", "relative"}, {(dir_ / "res\t2").string(), "control"}}) {
    refused = post({{"res_folder", folder, "", ""}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get_header_value("Location"), "/html/settings.html?reason=" + reason + "&field=res") << folder;
  }

  // Pasted as Explorer's "Copy as path" gives it, with a blank after it.
  const std::string renewed = MakeClientP12(SharedPKI(), "clinic-10002-renewed", 400L * 86400, password);
  auto done =
      post({{"res_folder", "\"" + (dir_ / "res2").string() + "\" ", "", ""}, {"p12file", renewed, "renewed.p12", ""}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 303);
  EXPECT_EQ(done->get_header_value("Location"), "/html/settings.html?done=1");
  const auto pressed = std::chrono::steady_clock::now();
  // The saved page shows what is in use now: the new certificate.
  auto after = web.Get("/settings/current", withKey);
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("/CN=clinic-10002-renewed"), std::string::npos) << after->body;
  ASSERT_TRUE(WaitFor([&] { return seen("/CN=clinic-10002-renewed"); }, 20)) << log();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
  EXPECT_LT(took, 10.0);
  std::cout << "from the button to the first exchange with the new certificate: " << took << " s\n";
  ASSERT_TRUE(WaitFor([&] { return count("res2") > 0; }, 20)) << log();
  // The previous container stayed beside the new one until the new one had
  // served an exchange.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "kelvora-tools.dat.bak"); }, 10)) << log();
  // Its record may reach the file a moment after the removal.
  EXPECT_TRUE(WaitFor([&] { return log().find("msg=certificate removed=") != std::string::npos; }, 10)) << log();
  EXPECT_NE(ReadText(dir_ / "kelvora-tools.dat"), oldContainer);
  EXPECT_NE(ReadText(dir_ / "kelvora-tools.json").find("${exec_folder}/kelvora-tools.dat"), std::string::npos)
      << "placeholders are kept";
  ProcessResult ended = settings.Wait(20);
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  // The agent that runs now (on Windows a new process) is ended by its id.
  auto status = nlohmann::json::parse(ReadText(dir_ / "kelvora-tools.status.json"), nullptr, false);
  const std::int64_t now = status.is_discarded() ? 0 : status["agent"].value("pid", std::int64_t{0});
  agent.Stop();
  EndProcess(now);
}

// A container with a password of its own (the demo's) is not the page's to
// replace: the refusal says so, and nothing changes.
TEST_F(Transfer, SettingsSayWhyAnOwnPasswordContainerStays) {
  REQUIRE_FREE_SETUP_PORT();
  WriteText(dir_ / "own.p12", MakeClientP12(SharedPKI(), "clinic-10002", 400L * 86400, "own-pass"));
  writeContainer((dir_ / "own.p12").string(), 10002);
  writeConfig(10002, pollThread("https://127.0.0.1:9/poll"));
  std::string config = ReadText(dir_ / "kelvora-tools.json");
  config.replace(config.find("\"dat_file\""), 0, "\"dat_password\": \"own-pass\", ");
  WriteText(dir_ / "kelvora-tools.json", config);
  const std::string container = ReadText(dir_ / "kelvora-tools.dat");
  std::vector<std::string> argv = withSilentBrowser(agent_, dir_ / "opener");
  argv.push_back("settings");
  BackgroundProcess settings(argv, dir_.str());
  const std::string key = printedKey(settings);
  ASSERT_FALSE(key.empty()) << settings.Output();
  httplib::Client web("127.0.0.1", kSetupPort);
  const std::string renewed =
      MakeClientP12(SharedPKI(), "clinic-10002-renewed", 400L * 86400, conf::DefaultPassword(10002));
  auto r = web.Post("/settings", {{"X-Settings-Key", key}},
                    httplib::MultipartFormDataItems{{"p12file", renewed, "renewed.p12", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Location"), "/html/settings.html?reason=own_password&field=cert");
  EXPECT_EQ(ReadText(dir_ / "kelvora-tools.dat"), container);
  EXPECT_EQ(ReadText(dir_ / "kelvora-tools.json"), config);
  settings.Stop();
}

}  // namespace
}  // namespace kelvora::testing
