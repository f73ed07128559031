// The built agent moving files between real folders and the local HTTPS
// service, which requires a client certificate signed by the test CA.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>
#ifndef _WIN32
#include <fstream>
#endif

#include "tests/main/transfer_fixture.h"

namespace kelvora::testing {
namespace {

TEST_F(Transfer, PollWithClientCertificateWritesFilesAndSurvivesFailures) {
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route r;
  r.body = R"(["<a/>", "<b/>"])";
  r.headers = {{"X-Names", "alpha,beta"}};
  r.failEvery = 2;
  svc.Set("GET", "/poll", r);
  writeContainer(SharedPKI().clientP12, 10002);
  writeConfig(10002, pollThread(svc.BaseURL() + "/poll"));

  BackgroundProcess agent({agent_}, dir_.str());
  bool ok = WaitFor([&] { return svc.RequestCount("/poll") >= 3 && count("res_bak") >= 2; }, 30);
  ProcessResult r2 = agent.Stop();
  ASSERT_TRUE(ok) << r2.err << log();
  EXPECT_EQ(ReadText(dir_ / "res" / "RESM_alpha_1.xml"), "<a/>");
  EXPECT_EQ(ReadText(dir_ / "res" / "RESM_beta_2.xml"), "<b/>");
  // A later answer never replaces an unread file: its numbers count on, and
  // every backup is the copy of a response file. (The stop may fall between
  // a response file and its copy, so there can be one response more.)
  for (const auto& e : fs::directory_iterator(dir_ / "res_bak")) {
    if (e.path().filename().string().ends_with(".tmp")) continue;  // looked at below
    EXPECT_EQ(ReadText(e.path()), ReadText(dir_ / "res" / e.path().filename())) << e.path();
  }
  EXPECT_LE(count("res"), count("res_bak") + 1) << log();
  // The stop let the writes finish. (Wine delivers no console control event,
  // so there the stop is a kill, which may cut a write short.)
  if (!UnderWine()) {
    EXPECT_TRUE(TempFilesUnder(dir_.path()).empty());
  }
  EXPECT_NE(log().find("level=WARN msg=poll no=0 err=\"PlainError url:" + svc.BaseURL() + "/poll, status:500"),
            std::string::npos)
      << log();
  for (const auto& req : svc.Requests()) EXPECT_EQ(req.clientSubject, "/CN=clinic-10002");
  EXPECT_NE(r2.out.find("level=INFO msg=poll ClinicID=10002"), std::string::npos) << r2.out;
}

TEST_F(Transfer, UploadAnswersAndMovesTheRequest) {
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(setUpEchoUpload(svc));
  WriteText(dir_ / "req" / "stale.xml", "old");  // cleared at start, not uploaded

  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(WaitFor([&] { return log().find("msg=upload req_folder=") != std::string::npos; }, 10)) << log();
  // Once the watch runs, files are dropped (one renamed in).
  ASSERT_TRUE(waitForWatch()) << log();
  WriteText(dir_ / "req" / "a.xml", "<a/>");
  WriteText(dir_ / "b.xml", "<b/>");
  fs::rename(dir_ / "b.xml", dir_ / "req" / "b.xml");
  // Each moved: copied into the backup folder, then removed from the
  // request folder (the copy appears first).
  const auto moved = [&](const char* name) {
    return fs::exists(dir_ / "req_bak" / name) && !fs::exists(dir_ / "req" / name);
  };
  bool ok = WaitFor([&] { return moved("a.xml") && moved("b.xml"); }, 30);
  ProcessResult r = agent.Stop();
  ASSERT_TRUE(ok) << r.err << log();
  EXPECT_EQ(svc.RequestCount("/up"), 2u);
  std::set<std::string> answers{ReadText(dir_ / "res" / "ANSM_1.xml"), ReadText(dir_ / "res" / "ANSM_2.xml")};
  EXPECT_EQ(answers, (std::set<std::string>{"<a/>", "<b/>"}));
  EXPECT_FALSE(fs::exists(dir_ / "req" / "a.xml"));
  EXPECT_EQ(ReadText(dir_ / "req_bak" / "stale.xml"), "old");
}

// A stale request that the start could not copy stays where it is, and the
// watch does not upload it; a request that arrives later is uploaded.
TEST_F(Transfer, StaleRequestsThatStayAreNeverUploaded) {
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(setUpEchoUpload(svc));
  fs::remove(dir_ / "req_bak");
  WriteText(dir_ / "req_bak", "a file where the backup folder belongs");  // no copy can be made
  WriteText(dir_ / "req" / "stale.xml", "old");

  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(WaitFor([&] { return log().find("msg=upload req_folder=") != std::string::npos; }, 10)) << log();
  bool sent = false;
  for (int i = 0; i < 50 && !sent; ++i) {  // until the watch is running
    WriteText(dir_ / "req" / ("new" + std::to_string(i) + ".xml"), "<new/>");
    sent = WaitFor([&] { return svc.RequestCount("/up") > 0; }, 2);
  }
  ProcessResult r = agent.Stop();
  ASSERT_TRUE(sent) << r.err << log();
  for (const auto& q : svc.Requests()) EXPECT_NE(q.query, "file_name=stale.xml");
  EXPECT_EQ(ReadText(dir_ / "req" / "stale.xml"), "old");
  EXPECT_NE(log().find("the request file stays: it has no complete backup copy"), std::string::npos) << log();
}

TEST_F(Transfer, RefusedCertificatesAndUntrustedServers) {
  const auto& foreign = kelvora::testing::ForeignPKI();
  struct Case {
    std::string name;
    std::string p12;
    std::int64_t clinic;
    std::string serverDir;
    std::string global;
    std::string wantInErr;
  } cases[] = {
      // Another clinic's certificate, not signed by the service's CA.
      {"other clinic", foreign.clientP12, 10003, "", "", "url:"},
      // A server the trusted roots do not cover, even with ignore_tlscert.
      {"untrusted server", SharedPKI().clientP12, 10002, foreign.dir, R"(, "ignore_tlscert": true)", "certificate"},
  };
  for (const auto& c : cases) {
    Service svc = tlsService(c.serverDir);
    ASSERT_GT(svc.Start(), 0);
    svc.Set("GET", "/poll", Route{});
    writeContainer(c.p12, c.clinic);
    writeConfig(c.clinic, pollThread(svc.BaseURL() + "/poll", R"("exit_on_error": true,)"), c.global);
    fs::remove(dir_ / "agent.log");
    ProcessResult r = RunProcess({agent_}, dir_.str(), "", 30);
    EXPECT_EQ(r.status, 0) << c.name << r.err;  // the only worker ended on its error
    std::string l = log();
    EXPECT_NE(l.find("level=WARN msg=poll no=0 err="), std::string::npos) << c.name << l;
    EXPECT_NE(l.find(c.wantInErr), std::string::npos) << c.name << l;
    EXPECT_EQ(svc.RequestCount("/poll"), 0u) << c.name;
  }
}

TEST_F(Transfer, RemovedRequestFolderEndsWithBoxAndStatusOne) {
  KELVORA_NEEDS_REAL_WINDOWS("Wine keeps a removed folder until its last handle closes, and says nothing");
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  writeContainer(SharedPKI().clientP12, 10002);
  writeConfig(10002, uploadThread(svc.BaseURL() + "/up"));
  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(waitForWatch()) << log();
  fs::remove_all(dir_ / "req");
  ProcessResult r = agent.Wait(30);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      r.err.find("ERROR: upload\n| OQSネットワークフォルダにアクセスできません。\n| （" + (dir_ / "req").string() +
                 "）\n| 本アプリを終了します。OQS端末を確認して本アプリを再起動してください。\n"),
      std::string::npos)
      << r.err;
  std::string l = log();
  EXPECT_NE(l.find("func=w.Errors ok=true"), std::string::npos) << l;
  EXPECT_NE(l.find("func=w.Add(t.Request.File.Folder)"), std::string::npos) << l;  // the later watches
}

}  // namespace
}  // namespace kelvora::testing

namespace kelvora::testing {
namespace {

// One agent per configuration and per request folder: a second start (at
// logon beside a double-click) is refused before it sends anything, and a
// killed agent leaves no lock behind.
TEST_F(Transfer, OneAgentPerConfigurationAndRequestFolder) {
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(setUpEchoUpload(svc));
  BackgroundProcess first({agent_}, dir_.str());
  ASSERT_TRUE(WaitFor([&] { return log().find("msg=upload req_folder=") != std::string::npos; }, 10)) << log();
  ASSERT_TRUE(waitForWatch()) << log();

  // The same configuration, and another one on the same request folder
  // (named through another spelling of its path).
  std::string other = ReadText(dir_ / "kelvora-tools.json");
  other.replace(other.find("${exec_folder}/req\""), 19, "${exec_folder}/res/../req\"");
  other.replace(other.find("${exec_folder}/agent.log"), 24, "${exec_folder}/other.log");
  WriteText(dir_ / "other.json", other);
  struct Case {
    std::vector<std::string> args;
    std::string what;
  } cases[] = {
      {{}, "(設定ファイル " + (dir_ / "kelvora-tools.json").string()},
      {{"run", "-config", "other.json"}, "(要求フォルダ "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{agent_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv, dir_.str());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ツールは既に起動しています。" + c.what), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ClinicID"), std::string::npos) << r.out;  // no worker started
  }
  ProcessResult report = RunProcess({agent_, "check"}, dir_.str());
  EXPECT_TRUE(std::regex_search(report.out, std::regex("\nOK   agent: running, process id [1-9][0-9]*\n")))
      << report.out;

  // Every file is sent once, by the first agent.
  for (int i = 0; i < 5; ++i) WriteText(dir_ / "req" / ("TWIN" + std::to_string(i) + ".xml"), "<t/>");
  auto twins = [&](const char* sub) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / sub)) n += e.path().filename().string().starts_with("TWIN");
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return svc.RequestCount("/up") >= 5 && twins("req") == 0; }, 30)) << log();

  // Killed, it leaves no lock: the next start runs.
  first.Stop(9);
  BackgroundProcess second({agent_, "run", "-config", "other.json"}, dir_.str());
  bool runs = WaitFor([&] { return second.Output().find("msg=upload ClinicID=10002") != std::string::npos; }, 15);
  ProcessResult r = second.Stop();
  EXPECT_TRUE(runs) << r.out << r.err;
  EXPECT_EQ(svc.RequestCount("/up"), 5u);
  EXPECT_EQ(twins("req_bak"), 5) << log();  // no second copy such as TWIN1_2.xml
}

// The agent's state at a glance: the status file beside the program follows
// a failing poll and its recovery, a refused upload (its request not sent)
// and that request leaving the folder; `check` shows the same lines; a stop
// leaves it saying that every worker stopped, and the next start goes on
// from the day's counts.
TEST_F(Transfer, TheStatusFileFollowsTheWorkers) {
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route down;
  down.status = 503;
  svc.Set("GET", "/poll", down);
  Route refuse;
  refuse.status = 500;
  svc.Set("POST", "/up", refuse);
  writeContainer(SharedPKI().clientP12, 10002);
  writeConfig(10002, pollThread(svc.BaseURL() + "/poll") + ", " + uploadThread(svc.BaseURL() + "/up"));
  const fs::path file = dir_ / "kelvora-tools.status.json";
  auto status = [&] {
    std::error_code ec;
    if (!fs::exists(file, ec)) return nlohmann::json();
    auto j = nlohmann::json::parse(ReadText(file), nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  };
  auto worker = [&](const nlohmann::json& j, const std::string& title) {
    if (j.is_object() && j.contains("workers")) {
      for (const auto& w : j["workers"]) {
        if (w.value("title", "") == title) return w;
      }
    }
    return nlohmann::json::object();
  };
  auto check = [&] { return RunProcess({agent_, "check"}, dir_.str()).out; };

  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(WaitFor([&] { return worker(status(), "poll").value("state", "") == "failing"; }, 20)) << log();
  nlohmann::json j = status();
  EXPECT_NE(worker(j, "poll").value("last_error", "").find("status:503"), std::string::npos) << j.dump();
  EXPECT_FALSE(worker(j, "poll").value("failing_since", "").empty()) << j.dump();
  EXPECT_EQ(j["agent"].value("config", ""), (dir_ / "kelvora-tools.json").string());
  std::string out = check();
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)FAIL worker poll: failing since [^\n]*status:503"))) << out;

  Route none;
  none.body = "[]";
  svc.Set("GET", "/poll", none);
  ASSERT_TRUE(WaitFor([&] { return worker(status(), "poll").value("state", "") == "ok"; }, 20)) << log();
  EXPECT_TRUE(worker(status(), "poll").value("last_error", "x").empty() ||
              worker(status(), "poll").value("failing_since", "x").empty());

  ASSERT_TRUE(waitForWatch()) << log();
  WriteText(dir_ / "refused.tmp", "<r/>");
  fs::rename(dir_ / "refused.tmp", dir_ / "req" / "refused.xml");
  const std::string request = Native((dir_ / "req" / "refused.xml").string());
  auto notSent = [&] {
    nlohmann::json s = status();
    return s.is_object() && s.contains("not_sent") ? s["not_sent"] : nlohmann::json::array();
  };
  ASSERT_TRUE(WaitFor([&] { return notSent().size() == 1 && notSent()[0].value("file", "") == request; }, 20))
      << status().dump() << log();
  EXPECT_NE(notSent()[0].value("reason", "").find("status:500"), std::string::npos) << status().dump();
  out = check();
  EXPECT_NE(out.find("WARN request " + request + ": not sent at "), std::string::npos) << out;
  fs::remove(dir_ / "req" / "refused.xml");
  EXPECT_TRUE(WaitFor([&] { return notSent().empty(); }, 20)) << status().dump();

  // One request sent and answered: counted within seconds.
  Route echo;
  echo.echo = true;
  svc.Set("POST", "/up", echo);
  WriteText(dir_ / "sent.tmp", "<s/>");
  fs::rename(dir_ / "sent.tmp", dir_ / "req" / "sent.xml");
  ASSERT_TRUE(WaitFor([&] { return worker(status(), "upload").value("sent_today", 0) == 1; }, 20))
      << status().dump() << log();
  const std::int64_t written = worker(status(), "upload").value("written_today", 0);
  EXPECT_EQ(written, 1) << status().dump();

  auto stop = [&](BackgroundProcess& p) {
#ifdef _WIN32
    // A logoff: the notification icon's window runs the stop a console
    // close runs (Wine delivers no console event).
    ASSERT_TRUE(p.EndSession()) << "the agent shows no window";
    ProcessResult ended = p.Wait(20);
    EXPECT_EQ(ended.status, 0) << ended.err << log();
#else
    p.Stop();
#endif
  };
  stop(agent);
  // The stop leaves the file saying that every worker stopped, with the
  // day's counts; the next start goes on from them.
  j = status();
  for (const char* title : {"poll", "upload"}) EXPECT_EQ(worker(j, title).value("state", ""), "stopped") << j.dump();
  EXPECT_EQ(worker(j, "upload").value("sent_today", 0), 1) << j.dump();
  const std::int64_t firstPid = j["agent"].value("pid", 0);
  {
    BackgroundProcess again({agent_}, dir_.str());
    ASSERT_TRUE(WaitFor(
        [&] {
          nlohmann::json now = status();
          return now.is_object() && now["agent"].value("pid", 0) != firstPid &&
                 worker(now, "upload").value("state", "") == "ok";
        },
        20))
        << status().dump() << log();
    j = status();
    EXPECT_EQ(worker(j, "upload").value("sent_today", 0), 1) << j.dump();
    EXPECT_EQ(worker(j, "upload").value("written_today", 0), written) << j.dump();
    EXPECT_FALSE(worker(j, "upload").value("last_success", "").empty()) << j.dump();
    stop(again);
  }
  // With no agent running, check shows no state from a file left behind.
  out = check();
  EXPECT_EQ(out.find("worker poll"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvora::testing

#ifndef _WIN32  // a small mounted file system
namespace kelvora::testing {
namespace {

// Fills the small file system at `folder` with a file "filler" until the
// disk is full.
void fillUp(const fs::path& folder) {
  std::ofstream filler(folder / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  for (int i = 0; i < 32 && filler.write(block.data(), block.size()).flush(); ++i) {
  }
}

// The response folder on a file system that is full: the service's answer is
// kept, the service is not asked again, and once there is room the answer
// is written and polling goes on. Nothing the service handed over is lost.
TEST_F(Transfer, AFullResponseFolderLosesNoAnswer) {
  const fs::path res = dir_ / "res";
  SmallFileSystem fsys(res, "64k");
  if (!fsys.mounted()) GTEST_SKIP() << fsys.error();
  fillUp(res);
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route r;
  r.body = R"(["<a/>", "<b/>"])";
  r.headers = {{"X-Names", "alpha,beta"}};
  svc.Set("GET", "/poll", r);
  writeContainer(SharedPKI().clientP12, 10002);
  writeConfig(10002, pollThread(svc.BaseURL() + "/poll"));
  const std::string kept = "response files could not be written; the answer is kept and written before the next poll";

  BackgroundProcess agent({agent_}, dir_.str());
  bool full = WaitFor([&] { return log().find(kept) != std::string::npos; }, 20);
  // Two poll intervals with the disk still full: no second poll.
  if (full) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::size_t pollsWhileFull = svc.RequestCount("/poll");
  fs::remove(res / "filler");
  bool written = full && WaitFor(
                             [&] {
                               return log().find("the kept answer is written; polling goes on") != std::string::npos &&
                                      svc.RequestCount("/poll") >= 2;
                             },
                             20);
  ProcessResult stopped = agent.Stop();
  ASSERT_TRUE(full) << stopped.err << log();
  ASSERT_TRUE(written) << stopped.err << log();
  EXPECT_EQ(pollsWhileFull, 1u);
  // The kept answer is written under the names it was given at first (no
  // number is taken by a retry), and each backup copy is written once, under
  // its response file's name.
  EXPECT_EQ(ReadText(res / "RESM_alpha_1.xml"), "<a/>");
  EXPECT_EQ(ReadText(res / "RESM_beta_2.xml"), "<b/>");
  for (const auto& e : fs::directory_iterator(dir_ / "res_bak")) {
    EXPECT_TRUE(fs::exists(res / e.path().filename())) << e.path() << " is no copy of a response file";
  }
  const std::string l = log();
  EXPECT_EQ(l.find(kept), l.rfind(kept)) << "one Error while the disk is full\n" << l;
  EXPECT_TRUE(TempFilesUnder(res).empty());
}

// A stop while a fresh answer of 8,000 texts is being written: what is not
// yet written is spooled as the stop comes, and the next start writes it; a
// stop during that write-out leaves in the spool only what is not written
// yet. Each text ends up in the response folder once, and its backup copy
// once.
TEST_F(Transfer, AStopMidAnswerLosesNothingAndWritesNothingTwice) {
  constexpr int kTexts = 8000;
  std::string body = "[";
  for (int i = 0; i < kTexts; ++i) body += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  body += "]";
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route big;
  big.body = body;
  svc.Set("GET", "/poll", big);
  writeContainer(SharedPKI().clientP12, 10002);
  writeConfig(10002, pollThread(svc.BaseURL() + "/poll"));

  BackgroundProcess first({agent_}, dir_.str());
  const bool started = WaitFor([&] { return count("res") >= 300; }, 30);
  ProcessResult stopped = first.Stop();
  ASSERT_TRUE(started) << stopped.err << log();
  const std::size_t atStop = count("res");
  if (atStop >= static_cast<std::size_t>(kTexts)) GTEST_SKIP() << "the whole answer was written before the stop";
  EXPECT_NE(log().find("note=\"an answer not yet written is kept here; the next start writes it\""), std::string::npos)
      << log();

  Route none;
  none.body = "[]";
  svc.Set("GET", "/poll", none);
  {
    // Stopped again while the start writes the spooled answer out: the
    // spool keeps exactly what is not written yet.
    BackgroundProcess second({agent_}, dir_.str());
    const bool writing = WaitFor([&] { return count("res") >= atStop + 300; }, 60);
    ProcessResult cut = second.Stop();
    ASSERT_TRUE(writing) << cut.err << log().substr(0, 4000);
  }
  BackgroundProcess third({agent_}, dir_.str());
  const bool done =
      WaitFor([&] { return log().find("the answer kept at the last stop is written") != std::string::npos; }, 120);
  ProcessResult again = third.Stop();
  ASSERT_TRUE(done) << again.err << log().substr(0, 4000);
  for (const char* folder : {"res", "res_bak"}) {
    std::map<std::string, int> seen;
    for (const auto& e : fs::directory_iterator(dir_ / folder)) ++seen[ReadText(e.path())];
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTexts)) << folder << ": stopped at " << atStop;
    for (const auto& [text, n] : seen) ASSERT_EQ(n, 1) << folder << ": " << text << " written " << n << " times";
  }
  EXPECT_TRUE(TempFilesUnder(dir_.path()).empty());
}

// An upload whose answer could not be written before a stop: the request was
// sent, its answer is spooled, and the next start says so (it is not "not
// sent"), moves the request to its backup and writes the answer.
TEST_F(Transfer, ARequestWhoseAnswerWasSpooledIsRecordedAsSent) {
  const fs::path res = dir_ / "res";
  SmallFileSystem fsys(res, "64k");
  if (!fsys.mounted()) GTEST_SKIP() << fsys.error();
  fillUp(res);
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(setUpEchoUpload(svc));
  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(waitForWatch()) << log();
  WriteText(dir_ / "sent.tmp", "<sent/>");
  fs::rename(dir_ / "sent.tmp", dir_ / "req" / "sent.xml");
  const bool kept = WaitFor(
      [&] { return log().find("the answer is kept and written before the next file") != std::string::npos; }, 20);
  ProcessResult stopped = agent.Stop();
  ASSERT_TRUE(kept) << stopped.err << log();
  EXPECT_TRUE(fs::exists(dir_ / "req" / "sent.xml"));
  fs::remove(res / "filler");
  BackgroundProcess next({agent_}, dir_.str());
  const bool written =
      WaitFor([&] { return log().find("the answer kept at the last stop is written") != std::string::npos; }, 20);
  next.Stop();
  ASSERT_TRUE(written) << log();
  const std::string l = log();
  EXPECT_NE(
      l.find("note=\"sent; its answer was kept at the last stop and is written at this start; moved to the backup "
             "folder at the start\""),
      std::string::npos)
      << l;
  EXPECT_EQ(l.find("sent.xml note=\"not sent"), std::string::npos) << l;  // the probes were not sent
  EXPECT_EQ(ReadText(dir_ / "req_bak" / "sent.xml"), "<sent/>");
  EXPECT_EQ(svc.RequestCount("/up"), 1u);
  std::vector<std::string> answers;
  for (const auto& e : fs::directory_iterator(res)) answers.push_back(ReadText(e.path()));
  EXPECT_EQ(answers, std::vector<std::string>{"<sent/>"});
}

}  // namespace
}  // namespace kelvora::testing
#endif
