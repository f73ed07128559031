// `kelvora-tools check`: the built agent reporting on a healthy set-up with
// the local client-certificate service, and on broken ones.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "main/check.h"
#include "tests/main/transfer_fixture.h"
#include "tests/support/certs.h"

namespace kelvora::testing {
namespace {

class Check : public Transfer {
 protected:
  void SetUp() override {
    Transfer::SetUp();
    ASSERT_GT(svc_.Start(), 0);
    svc_.Set("GET", "/poll", Route{});
    svc_.Set("POST", "/up", Route{});
    ASSERT_GT(site_.Start(), 0);
    Route version;
    version.body = "v0.0.1\n";
    site_.Set("GET", "/update/version.txt", version);
    writeContainer(SharedPKI().clientP12, 10002);
    configure(svc_.BaseURL());
  }
  void configure(const std::string& base) {
    // The poll's prefix is one a start would migrate ("RES" to "RESM").
    std::string poll = pollThread(base + "/poll");
    poll.replace(poll.find("\"RESM\""), 6, "\"RES\"");
    WriteText(dir_ / "kelvora-tools.json", R"({"init": true, "download_url": ")" + site_.BaseURL() + R"(/update/",
                  "log": {"level": "debug", "filename": "${exec_folder}/agent.log"},
                  "thread_global": {"clinic_id": 10002,
                                    "request": {"part_folder": "${exec_folder}/req",
                                                "dat_file": "${exec_folder}/kelvora-tools.dat"},
                                    "response": {"part_folder": "${exec_folder}/res"}},
                  "threads": [)" + poll + ", " +
                                               uploadThread(base + "/up") + "]}");
  }
  ProcessResult check(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{agent_, "check"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, dir_.str());
  }
  // Every file below the test folder with its size and time.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot() {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
    }
    return out;
  }
  static bool hasLine(const std::string& out, const std::string& pattern) {
    return std::regex_search(out, std::regex("(^|\n)" + pattern + "(\n|$)"));
  }
  Service svc_ = tlsService();
  Service site_{Service::Options{}};
};

TEST_F(Check, HealthySetUpIsAllOkAndNothingChanges) {
  WriteText(dir_ / "req" / "waiting.xml", "<w/>");
  const auto before = snapshot();
#ifndef _WIN32
  // Not even the user's own folder for locks and the default log is made.
  SetEnv("XDG_STATE_HOME", (dir_ / "state").string());
  UnsetEnv("XDG_RUNTIME_DIR");
#endif
  ProcessResult r = check();
#ifndef _WIN32
  UnsetEnv("XDG_STATE_HOME");
  EXPECT_FALSE(fs::exists(dir_ / "state"));
#endif
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string d = kelvora::testing::RegexLiteral(dir_.str());
  // Paths the agent joins take the platform's separator.
  const std::string S = kelvora::testing::RegexLiteral(kelvora::testing::Native("/"));
  const std::string cfg = kelvora::testing::RegexLiteral((dir_ / "kelvora-tools.json").string());
  for (const std::string& line : {
           "OK   config: " + cfg + ": loaded, 2 workers: poll \\(GET_FILE\\), upload \\(POST_FILE\\)",
           "OK   folder " + d + S + "req: request folder of upload: readable and writable, 1 file waiting",
           "OK   folder " + d + S + "res: response folder of poll, response folder of upload: readable and writable",
           "OK   folder " + d + S + "res_bak: response backup of poll: readable and writable",
           "OK   certificate " + d + S +
               "kelvora-tools.dat: subject /CN=clinic-10002, issuer /CN=Kelvora Test CA, valid until "
               "\\d{4}-\\d\\d-\\d\\d \\(\\d+ days\\), key matches",
           "WARN agent: not running on " + cfg + ": nothing is sent or received until it starts",
           std::string("OK   trusted roots: SSL_CERT_FILE .*ca\\.pem: 1 certificate"),
           "OK   service poll: " + svc_.BaseURL() +
               "/poll: TLS handshake done with the client certificate; no request sent",
           "OK   service upload: " + svc_.BaseURL() +
               "/up: TLS handshake done with the client certificate; no request sent",
           "OK   log " + d + S + "agent.log: not written yet; its folder is writable",
           std::string("OK   version: v0.1.0, the newest the download site offers"),
       }) {
    EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << r.out;
  }
  // No request reached the service, nothing on disk changed (not even the
  // migration a start would save), and the waiting file was not taken.
  EXPECT_EQ(svc_.RequestCount("/poll"), 0u);
  EXPECT_EQ(svc_.RequestCount("/up"), 0u);
  EXPECT_EQ(snapshot(), before);

  r = check({"-json"});
  EXPECT_EQ(r.status, 0);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["ok"], true);
  ASSERT_EQ(j["items"].size(), 12u) << r.out;
  EXPECT_EQ(j["items"][0]["status"], "OK");
  EXPECT_EQ(j["items"][0]["item"], "config");
  EXPECT_EQ(j["items"][11]["item"], "version");
}

TEST_F(Check, BrokenSetUpsFailWithTheirReason) {
  const TestPKI& foreign = kelvora::testing::ForeignPKI();
  Service untrusted = tlsService(foreign.dir);
  ASSERT_GT(untrusted.Start(), 0);
  int closedPort = 0;
  {
    ListeningPort p;
    closedPort = p.port();
  }
  const std::string d = kelvora::testing::RegexLiteral(dir_.str());
  const std::string S = kelvora::testing::RegexLiteral(kelvora::testing::Native("/"));
  const std::string cfg = kelvora::testing::RegexLiteral((dir_ / "kelvora-tools.json").string());
  const std::string roots = SharedPKI().caPem;
  const std::string now = [] {
    std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
    return std::string(buf);
  }();
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string line;       // a regular expression for the whole line
    std::string also = {};  // another line the case gives
  } cases[] = {
      {"missing terminal folder", [&] { fs::remove_all(dir_ / "req"); },
       "FAIL folder " + d + S + "req: request folder of upload: does not exist"},
      // A backup folder is the agent's own: a start makes it.
      {"missing backup folder", [&] { fs::remove(dir_ / "req_bak"); },
       "OK   folder " + d + S + "req_bak: request backup of upload: does not exist yet; made at the next start \\(in " +
           d + ", writable\\)"},
      {"a file where a folder belongs",
       [&] {
         fs::remove(dir_ / "res_bak");
         WriteText(dir_ / "res_bak", "");
       },
       "FAIL folder " + d + S + "res_bak: response backup of poll: is not a folder"},
      {"another clinic's container", [&] { writeContainer(SharedPKI().clientP12, 10003); },
       "FAIL certificate " + d + S +
           "kelvora-tools.dat: does not open with clinic ID 10002 \\(made for another "
           "clinic, or damaged\\)"},
      {"expired certificate",
       [&] {
         crypto::Init(10002);
         WriteText(dir_ / "kelvora-tools.dat",
                   crypto::Encrypt(MakeClientP12(SharedPKI(), "clinic-10002", -86400, conf::DefaultPassword(10002))));
       },
       "FAIL certificate " + d + S +
           "kelvora-tools.dat: subject /CN=clinic-10002, issuer /CN=Kelvora Test CA, "
           "expired on \\d{4}-\\d\\d-\\d\\d; the service will refuse it",
       // The workers still offer it, so their handshake is tried.
       "FAIL service poll: CONNECT \"" + svc_.BaseURL() + "/poll\": .*"},
      {"certificate ending in 5 days",
       [&] {
         crypto::Init(10002);
         WriteText(
             dir_ / "kelvora-tools.dat",
             crypto::Encrypt(MakeClientP12(SharedPKI(), "clinic-10002", 5 * 86400 - 60, conf::DefaultPassword(10002))));
       },
       "WARN certificate " + d + S +
           "kelvora-tools.dat: subject /CN=clinic-10002, issuer /CN=Kelvora Test CA, "
           "expires on \\d{4}-\\d\\d-\\d\\d \\(in 5 days\\)"},
      {"a certificate the service refuses",
       [&] {
         // Made for this clinic, but signed by a CA the service does not know.
         crypto::Init(10002);
         WriteText(dir_ / "kelvora-tools.dat",
                   crypto::Encrypt(MakeClientP12(foreign, "clinic-10002", 90 * 86400, conf::DefaultPassword(10002))));
       },
       "FAIL service poll: CONNECT \"" + svc_.BaseURL() + "/poll\": .*"},
      {"server not trusted", [&] { configure(untrusted.BaseURL()); },
       "FAIL service poll: CONNECT \"" + untrusted.BaseURL() + "/poll\": .*[Cc]ertificate.*"},
      {"port closed", [&] { configure("https://127.0.0.1:" + std::to_string(closedPort)); },
       "FAIL service upload: CONNECT \"https://127.0.0.1:" + std::to_string(closedPort) +
           "/up\": Couldn't connect to server.*"},
      {"no workers",
       [&] { WriteText(dir_ / "kelvora-tools.json", R"({"init": true, "thread_global": {"clinic_id": 10002}})"); },
       "WARN config: " + cfg + ": loaded; no worker is configured"},
      {"configuration that does not load", [&] { WriteText(dir_ / "kelvora-tools.json", "{\"init\": tru"); },
       "FAIL config: " + cfg + ": cannot be loaded: .*"},
      {"trusted roots that are missing", [&] { SetEnv("SSL_CERT_FILE", (dir_ / "missing.pem").string()); },
       "FAIL trusted roots: SSL_CERT_FILE " + kelvora::testing::RegexLiteral((dir_ / "missing.pem").string()) +
           ": cannot be read"},
      {"a request waiting for two days",
       [&] {
         WriteText(dir_ / "req" / "old.xml", "<o/>");
         fs::last_write_time(dir_ / "req" / "old.xml", fs::file_time_type::clock::now() - std::chrono::hours(49));
       },
       "WARN folder " + d + S +
           "req: request folder of upload: readable and writable, 1 file waiting, the oldest for "
           "2 days"},
      {"a log folder the agent will make",
       [&] {
         std::string text = ReadText(dir_ / "kelvora-tools.json");
         text.replace(text.find("/agent.log"), 10, "/logs/agent.log");
         WriteText(dir_ / "kelvora-tools.json", text);
       },
       "OK   log " + d + S + "logs" + S + "agent.log: not written yet; the agent makes its folder \\(in " + d +
           ", writable\\)"},
      {"records of the last day",
       [&] {
         WriteText(dir_ / "agent.log",
                   "time=2020-01-01T00:00:00.000Z level=ERROR msg=old err=x\n"
                   "time=" +
                       now +
                       ".000Z level=WARN msg=poll err=slow\n"
                       "time=" +
                       now +
                       ".001+00:00 level=ERROR msg=upload err=refused\n"
                       "time=" +
                       now + ".002Z level=INFO msg=poll\n");
       },
       "WARN records: last 24 hours: 1 Error record, 1 Warn record; the newest: time=.* level=ERROR msg=upload "
       "err=refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    ProcessResult r = check();
    EXPECT_EQ(r.status, c.line.starts_with("FAIL") || c.also.starts_with("FAIL") ? 1 : 0) << r.out << r.err;
    EXPECT_TRUE(hasLine(r.out, c.line)) << c.line << "\n" << r.out;
    if (!c.also.empty()) {
      EXPECT_TRUE(hasLine(r.out, c.also)) << c.also << "\n" << r.out;
    }
    // Every FAIL and WARN says what to do next, on its own line: Japanese,
    // then English.
    std::istringstream lines(r.out);
    std::string line, previous;
    while (std::getline(lines, line)) {
      if (previous.starts_with("FAIL") || previous.starts_with("WARN")) {
        EXPECT_TRUE(std::regex_match(line, std::regex("     -> .*[^ -~].* / [A-Z].*"))) << previous << "\n" << line;
      }
      previous = line;
    }
    // One reason per failure: a worker whose certificate is unusable is not
    // reported as a second failure with another reason.
    EXPECT_FALSE(std::regex_search(r.out, std::regex("(^|\n)FAIL service [^\n]*does not open"))) << r.out;
    SetEnv("SSL_CERT_FILE", roots);
    fs::remove(dir_ / "req" / "old.xml");
    fs::remove(dir_ / "agent.log");
    // Back to the healthy set-up for the next case.
    for (const char* f : {"req", "req_bak", "res_bak"}) {
      if (!fs::is_directory(dir_ / f)) {
        fs::remove(dir_ / f);
        fs::create_directory(dir_ / f);
      }
    }
    writeContainer(SharedPKI().clientP12, 10002);
    configure(svc_.BaseURL());
  }
  EXPECT_EQ(svc_.RequestCount("/poll") + svc_.RequestCount("/up"), 0u);
}

// The running agent looks at its certificate at the start: a record on both
// sinks and a box that the start does not wait for.
TEST_F(Check, AStartWarnsOfACertificateEndingSoon) {
  crypto::Init(10002);
  WriteText(dir_ / "kelvora-tools.dat",
            crypto::Encrypt(MakeClientP12(SharedPKI(), "clinic-10002", 5 * 86400 - 60, conf::DefaultPassword(10002))));
  BackgroundProcess agent({agent_}, dir_.str());
  bool seen = WaitFor([&] { return log().find("msg=certificate") != std::string::npos; }, 20);
  bool working = WaitFor([&] { return svc_.RequestCount("/poll") > 0; }, 20);
  ProcessResult r = agent.Stop();
  ASSERT_TRUE(seen) << log() << r.err;
  EXPECT_TRUE(working);  // the workers run while the box is open
  EXPECT_TRUE(
      std::regex_search(log(), std::regex("level=WARN msg=certificate titles=poll,upload "
                                          "subject=\"/CN=clinic-10002\" expires=\\d{4}-\\d\\d-\\d\\d days=5\n")))
      << log();
  EXPECT_NE(r.out.find("level=WARN msg=certificate titles=poll,upload"), std::string::npos) << r.out;
#ifndef _WIN32
  EXPECT_NE(r.err.find("クライアント証明書の有効期限が近づいています。"), std::string::npos) << r.err;
#endif
}

// The running agent's status file is read, not trusted: a file of another
// shape or size is one WARN line and the rest of the report; names from
// it reach the terminal escaped.
TEST_F(Check, AStatusFileOfAnotherShapeIsOneWarning) {
  const fs::path file = dir_ / "kelvora-tools.status.json";
  Route none;
  none.body = "[]";
  svc_.Set("GET", "/poll", none);
  BackgroundProcess agent({agent_}, dir_.str());
  std::int64_t pid = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code ec;
        if (!fs::exists(file, ec)) return false;
        auto j = nlohmann::json::parse(ReadText(file), nullptr, false);
        if (j.is_discarded() || !j.contains("workers") || j["workers"].size() != 2) return false;
        for (const auto& w : j["workers"]) {
          if (w.value("state", "") != "ok") return false;
        }
        pid = j["agent"].value("pid", std::int64_t{0});
        return true;
      },
      20))
      << log();
  const std::string own = std::to_string(pid);
  const std::string wrongs[] = {
      R"({"agent":"x"})",
      R"({"agent":{"pid":")" + own + R"("}})",
      R"({"agent":{"pid":)" + own + R"(},"workers":3})",
      R"({"agent":{"pid":)" + own + R"(},"workers":[1]})",
      R"({"agent":{"pid":)" + own + R"(},"not_sent":[{"file":7}, "x"]})",
      "[1,2]",
      "{\"agent\": ",
      std::string(17 << 20, ' '),
  };
  for (const auto& text : wrongs) {
    SCOPED_TRACE(text.substr(0, 60));
    WriteText(file, text);
    ProcessResult r = check();
    EXPECT_TRUE(hasLine(r.out, "WARN state: the status file cannot be read: .*")) << r.out << r.err;
    EXPECT_TRUE(hasLine(r.out, "OK   version: .*")) << "the report goes on\n" << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  // A request named to draw on the terminal.
  const std::string forged = "a\x1b]0;title\x07\rOK   forged: all well\u202e.xml";
  nlohmann::json j = {{"agent", {{"pid", pid}}},
                      {"workers", nlohmann::json::array({{{"title", "poll\x1b[2J"}, {"state", "ok"}}})},
                      {"not_sent", nlohmann::json::array({{{"file", forged}, {"at", "now"}, {"reason", "x"}}})}};
  WriteText(file, j.dump());
  ProcessResult r = check();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_TRUE(hasLine(r.out, R"(OK   worker poll\\x1b\[2J: ok.*)")) << r.out;
  EXPECT_NE(r.out.find(R"(WARN request a\x1b]0;title\x07\x0dOK   forged: all well\u202e.xml: not sent)"),
            std::string::npos)
      << r.out;
  ProcessResult js = check({"-json"});
  auto parsed = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << js.out;
  bool found = false;
  for (const auto& i : parsed["items"]) found = found || i.value("item", "") == "request " + forged;
  EXPECT_TRUE(found) << js.out;
  agent.Stop();
}

// The support bundle: the report, the status, the configuration with its
// passwords hidden, the newest log records and the versions; never the
// certificate container, a certificate or a key.
TEST_F(Check, TheSupportBundleHoldsWhatSupportNeedsAndNoSecret) {
  std::string text = ReadText(dir_ / "kelvora-tools.json");
  text.replace(text.find("\"dat_file\""), 0, "\"dat_password\": \"s3cret-Pass\", ");
  // A key no table knows whose name says it is a secret is hidden too.
  text.replace(text.find('{'), 1, "{\"old_password\": \"zz-Pass\", ");
  // A password in a URL is hidden too.
  const std::string download = "\"download_url\": \"http://";
  text.replace(text.find(download) + download.size(), 0, "staff:url-Pass9@");
  WriteText(dir_ / "kelvora-tools.json", text);
  // A log of 12 MiB: only its newest 10 MiB go, from a line's start.
  std::string log;
  const std::string line = "time=2020-01-01T00:00:00.000Z level=INFO msg=old filler=" + std::string(200, 'x') + "\n";
  while (log.size() < (12u << 20)) log += line;
  log += "time=2020-01-01T00:00:01.000Z level=INFO msg=newest\n";
  WriteText(dir_ / "agent.log", log);
  const fs::path zipPath = dir_ / "support.zip";
  ProcessResult r = check({"-bundle", zipPath.string()});
  EXPECT_NE(r.err.find("サポート用の情報を保存しました: " + zipPath.string()), std::string::npos) << r.err;
  int err = 0;
  zip_t* z = zip_open(zipPath.string().c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << err;
  std::map<std::string, std::string> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string data;
    char buf[65536];
    for (zip_int64_t n; f && (n = zip_fread(f, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
    entries[name] = data;
  }
  zip_close(z);
  std::vector<std::string> names;
  for (const auto& [name, data] : entries) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"check.json", "check.txt", "config.json", "files.txt", "logs/agent.log",
                                             "system.txt", "version.txt"}));
  // What support asks next: the program folder's names (a .dat.bak?), the
  // backup folders' newest, the system.
  EXPECT_NE(entries["files.txt"].find("  kelvora-tools.dat\t"), std::string::npos) << entries["files.txt"];
  EXPECT_NE(entries["files.txt"].find(dir_.str()), std::string::npos) << entries["files.txt"];
  EXPECT_NE(entries["system.txt"].find("os: "), std::string::npos) << entries["system.txt"];
  EXPECT_EQ(entries["check.txt"].substr(0, 12), "OK   config:") << entries["check.txt"];
  EXPECT_FALSE(nlohmann::json::parse(entries["check.json"], nullptr, false).is_discarded());
  EXPECT_NE(entries["config.json"].find("\"dat_password\": \"(hidden)\""), std::string::npos) << entries["config.json"];
  for (const char* secret : {"s3cret-Pass", "zz-Pass"}) {
    EXPECT_EQ(entries["config.json"].find(secret), std::string::npos) << secret << entries["config.json"];
  }
  EXPECT_NE(entries["version.txt"].find("OpenSSL"), std::string::npos) << entries["version.txt"];
  const std::string& logs = entries["logs/agent.log"];
  EXPECT_LE(logs.size(), 10u << 20);
  EXPECT_GT(logs.size(), (10u << 20) - line.size() - 64);
  EXPECT_TRUE(logs.starts_with("time=")) << logs.substr(0, 80);
  EXPECT_TRUE(logs.ends_with("msg=newest\n"));
  const std::string container = ReadText(dir_ / "kelvora-tools.dat");
  EXPECT_NE(entries["config.json"].find("\"http://(hidden)@127.0.0.1:"), std::string::npos) << entries["config.json"];
  EXPECT_EQ(r.out.find("url-Pass9"), std::string::npos) << r.out;
#ifndef _WIN32  // permission bits
  EXPECT_EQ(fs::status(zipPath).permissions(), fs::perms(0600));
#endif
  for (const auto& [name, data] : entries) {
    EXPECT_EQ(data.find("url-Pass9"), std::string::npos) << name;
    EXPECT_EQ(data.find("s3cret-Pass"), std::string::npos) << name;
    EXPECT_EQ(data.find("PRIVATE KEY"), std::string::npos) << name;
    EXPECT_EQ(data.find("BEGIN CERTIFICATE"), std::string::npos) << name;
    EXPECT_EQ(data.find(container.substr(0, 64)), std::string::npos) << name;
  }
}

// The bundle never takes the place of a file it reports on or reads, and is
// a new file of its owner's: a file planted at its name, or a link there,
// is replaced, never written through.
TEST_F(Check, TheBundleNeverWritesOverWhatItReads) {
  WriteText(dir_ / "agent.log", "time=2020-01-01T00:00:00.000Z level=INFO msg=one\n");
  for (const char* name : {"kelvora-tools.json", "kelvora-tools.dat", "agent.log"}) {
    const std::string before = ReadText(dir_ / name);
    ProcessResult r = check({"-bundle", (dir_ / name).string()});
    EXPECT_EQ(r.status, 1) << name << r.err;
    EXPECT_NE(r.err.find("the agent's own file"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir_ / name), before) << name;
  }
#ifndef _WIN32  // permission bits and links
  WriteText(dir_ / "planted.zip", "planted");
  fs::permissions(dir_ / "planted.zip", fs::perms(0666));
  WriteText(dir_ / "target.txt", "someone else's");
  fs::create_symlink(dir_ / "target.txt", dir_ / "link.zip");
  for (const char* name : {"planted.zip", "link.zip"}) {
    ProcessResult r = check({"-bundle", (dir_ / name).string()});
    EXPECT_NE(r.err.find("support bundle written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::is_symlink(dir_ / name));
    EXPECT_EQ(fs::status(dir_ / name).permissions(), fs::perms(0600)) << name;
  }
  EXPECT_EQ(ReadText(dir_ / "target.txt"), "someone else's");
#endif
}

// The window the icon's 状態を表示 opens shows the end of the text: the
// problems there, nearest the state in plain Japanese, which comes last; a
// worker's error in words a receptionist reads.
TEST(CheckText, ForAPersonTheProblemsThenTheStateLast) {
  using S = kelvora::shell::CheckItem::Status;
  kelvora::shell::CheckReport r;
  r.items = {{S::Ok, "config", "fine", ""},
             {S::Fail, "worker poll", "failing", "a / b"},
             {S::Ok, "log", "fine", ""},
             {S::Warn, "request a.xml", "not sent", "c / d"}};
  r.summary = {"応答の受信（poll）: 異常（2026-12-17 21:03 から）- x"};
  const std::string text = r.PersonText();
  EXPECT_TRUE(
      text.ends_with("\nケルボラ - 状態\n・応答の受信（poll）: 異常（2026-12-17 21:03 から）- x\n・問題 2 件"
                     "（上の FAIL と WARN の行）。サポートに連絡するときは、この画面を伝えてください。\n"))
      << text;
  const auto fail = text.find("FAIL worker poll"), warn = text.find("WARN request a.xml"),
             ok = text.find("OK   config"), state = text.find("ケルボラ - 状態");
  EXPECT_LT(ok, warn) << text;
  EXPECT_LT(warn, fail) << text;
  EXPECT_LT(fail, state) << text;

  const std::pair<const char*, const char*> reasons[] = {
      {"GET \"https://s/p\": the service refused the client certificate: it has expired",
       "サービスがクリニックの証明書を受け付けません（期限切れなら証明書の更新が必要です）"},
      {"url:https://s/p, status:503", "サービスが一時的に応答できません（サービス側の障害）"},
      {"NetError GET \"https://s/p\": Couldn't connect to server",
       "サービスにつながりません（ネットワークの接続を確認してください）"},
      {"TimeoutError GET \"https://s/p\": Timeout was reached", "サービスから時間内に応答がありません"},
      {"", "理由は記録されていません"},
  };
  for (const auto& [err, want] : reasons) EXPECT_EQ(kelvora::shell::PlainReason(err), want) << err;
}

#ifndef _WIN32  // a read-only file system, or the permission bits of POSIX
TEST_F(Check, UnwritableBackupFolderFails) {
  if (::geteuid() == 0) {
    // The superuser passes every permission check: a read-only file system
    // stands in for a folder this user may not write.
    if (::mount("tmpfs", (dir_ / "res_bak").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a read-only file system here";
    }
  } else {
    fs::permissions(dir_ / "res_bak", fs::perms(0500));
  }
  ProcessResult r = check();
  if (::geteuid() == 0) ::umount2((dir_ / "res_bak").c_str(), MNT_DETACH);
  fs::permissions(dir_ / "res_bak", fs::perms(0700));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(r.out, "FAIL folder " + kelvora::testing::RegexLiteral(dir_.str()) +
                                 "/res_bak: response backup of poll: this user may not read and write it: .*"))
      << r.out;
}
#endif

}  // namespace
}  // namespace kelvora::testing
