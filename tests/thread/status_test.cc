// The agent's live state and its summary at a glance.
#include "thread/status.h"
#include "thread/status_json.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/tray_icon.h"
#include "tests/support/test_support.h"

namespace kelvora::thread {
namespace {

WorkerStatus& find(AgentStatus& a, const std::string& title) {
  for (auto& w : a.workers) {
    if (w.title == title) return w;
  }
  static WorkerStatus none;
  return none;
}

// A failing poll, its recovery, a request not sent and its leaving the
// folder, through the calls the workers make.
TEST(Status, TransitionsAndTheirGlance) {
  StatusWorkerStarting("poll", "GET_FILE");
  StatusWorkerStarting("up", "POST_FILE");
  AgentStatus a = StatusSnapshot();
  EXPECT_EQ(find(a, "poll").state, WorkerState::Starting);
  EXPECT_EQ(Summarize(a).level, Glance::Green);
  StatusWorkerReady("up");  // its watch began: waiting for requests is all well
  EXPECT_EQ(find(a = StatusSnapshot(), "up").state, WorkerState::Ok);
  EXPECT_EQ(find(a, "up").lastSuccess, 0);

  StatusFailure("poll", Error::Plain("HttpError", "url:https://x/poll, status:503"));
  a = StatusSnapshot();
  EXPECT_EQ(find(a, "poll").state, WorkerState::Failing);
  EXPECT_GT(find(a, "poll").failingSince, 0);
  EXPECT_EQ(find(a, "poll").lastError, "url:https://x/poll, status:503");
  Summary s = Summarize(a);
  EXPECT_EQ(s.level, Glance::Yellow);
  EXPECT_EQ(s.line, "ケルボラ: 注意 - 応答の受信が失敗しています（再試行中）");

  StatusSuccess("poll", 0, 2);
  StatusSuccess("up", 1, 1);
  a = StatusSnapshot();
  EXPECT_EQ(find(a, "poll").state, WorkerState::Ok);
  EXPECT_EQ(find(a, "poll").failingSince, 0);
  EXPECT_EQ(find(a, "poll").writtenToday, 2);
  EXPECT_EQ(find(a, "up").sentToday, 1);
  EXPECT_EQ(Summarize(a).level, Glance::Green);

  StatusNotSent("/req/a.xml", "url:https://x/up, status:500");
  a = StatusSnapshot();
  ASSERT_EQ(a.notSent.size(), 1u);
  EXPECT_EQ(a.notSent[0].file, "/req/a.xml");
  s = Summarize(a);
  EXPECT_EQ(s.level, Glance::Red);
  EXPECT_NE(s.line.find("未送信の要求 1 件"), std::string::npos) << s.line;
  StatusRequestGone("/req/a.xml");
  EXPECT_EQ(Summarize(StatusSnapshot()).level, Glance::Green);

  StatusSetAgent(42, "v1.2.3", "/opt/kt/kelvora-tools.json");
  StatusFailure("up", Error::Plain("HttpError", "status:500"));
  const auto json = nlohmann::json::parse(StatusJson(StatusSnapshot()));
  for (const char* key : {"pid", "started", "version", "config"}) EXPECT_TRUE(json["agent"].contains(key)) << key;
  ASSERT_TRUE(json["not_sent"].is_array());
  ASSERT_EQ(json["workers"].size(), 2u);
  for (const char* key :
       {"title", "type", "state", "last_success", "failing_since", "last_error", "sent_today", "written_today"}) {
    EXPECT_TRUE(json["workers"][0].contains(key)) << key;
  }
  // Times in RFC 3339 with the local offset, on every platform.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  for (const std::string& time : {json["agent"].value("started", ""), json["workers"][0].value("last_success", ""),
                                  json["workers"][1].value("failing_since", "")}) {
    EXPECT_TRUE(std::regex_match(time, rfc3339)) << time << "\n" << json.dump(1);
  }
}

// The day's counts: every success counted, the file brought up to date
// within 5 seconds of one not shown, the counts started again at local
// midnight with nothing happening, and a clock set back shown at once.
// A failure's text is shown once, even where its record's wording repeats
// it (a poll's "url:U, err:E" over the error E).
TEST(Status, AFailureIsSaidOnce) {
  const Error poll =
      base::WrapPrefix(Error::Plain("NetError", "Connection refused"), "url:https://svc/poll, err:Connection refused");
  StatusFailure("once", poll);
  StatusFailure("once-plain", Error::Plain("SystemError", "gone: a: b"));
  std::string once, plain;
  for (const WorkerStatus& w : StatusSnapshot().workers) {
    if (w.title == "once") once = w.lastError;
    if (w.title == "once-plain") plain = w.lastError;
  }
  EXPECT_EQ(once, "url:https://svc/poll, err:Connection refused");
  EXPECT_EQ(plain, "gone: a: b");
}

TEST(Status, CountsFollowTheDayAndTheClock) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 23;
  tm.tm_min = 58;
  tm.tm_isdst = -1;
  const std::int64_t t = static_cast<std::int64_t>(std::mktime(&tm));
  SetStatusTimeForTesting(t);
  auto day = [] {
    AgentStatus a = StatusSnapshot();
    return find(a, "day");
  };
  auto count = [&] { return day().sentToday; };
  StatusSuccess("day", 1, 1);  // shown at once: the worker's first
  EXPECT_FALSE(StatusCatchUpForTesting());
  SetStatusTimeForTesting(t + 1);
  StatusSuccess("day", 1, 1);  // within 5 s: counted, the file follows a moment later
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(StatusCatchUpForTesting());
  SetStatusTimeForTesting(t + 4);
  EXPECT_FALSE(StatusCatchUpForTesting());
  SetStatusTimeForTesting(t + 5);
  EXPECT_TRUE(StatusCatchUpForTesting()) << "the second success reaches the file within 5 s";
  EXPECT_FALSE(StatusCatchUpForTesting());

  SetStatusTimeForTesting(t + 2 * 60 + 1);  // 00:00:01 the next day
  EXPECT_TRUE(StatusCatchUpForTesting()) << "midnight starts the counts again";
  EXPECT_EQ(count(), 0);
  StatusSuccess("day", 1, 0);
  EXPECT_EQ(count(), 1);

  // Set back an hour (into the day before): a new day's counts, and a
  // success is shown at once, not an hour later.
  SetStatusTimeForTesting(t - 3600);
  StatusSuccess("day", 1, 0);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(day().lastSuccess, t - 3600);
  EXPECT_FALSE(StatusCatchUpForTesting()) << "nothing left behind";
  SetStatusTimeForTesting(0);
}

// One format: what the writer writes, the reader reads back (times to the
// second, each failure's kind kept), and a failure is told apart once.
TEST(Status, TheFileReadsBackAsItWasWritten) {
  AgentStatus a;
  a.pid = 4711;
  a.started = 1797554400;
  a.version = "v1.2.3";
  a.config = "C:\\kt\\kelvora-tools.json";
  a.activity = "更新の確認を待っています";
  a.day = "2026-12-18";
  WorkerStatus w;
  w.title = "poll";
  w.type = "GET_FILE";
  w.state = WorkerState::Failing;
  w.lastSuccess = 1797554460;
  w.failingSince = 1797554520;
  w.lastError = "url:https://svc/poll, status:503";
  w.failureKind = FailureKind::ServiceDown;
  w.sentToday = 0;
  w.writtenToday = 12;
  a.workers.push_back(w);
  a.notSent.push_back({"C:\\OQS\\req\\a.xml", "held open by another program", 1797554580, FailureKind::HeldOpen});
  auto back = ParseStatusJson(StatusJson(a));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(StatusJson(*back), StatusJson(a));
  EXPECT_EQ(back->workers.at(0).failureKind, FailureKind::ServiceDown);
  EXPECT_EQ(back->notSent.at(0).kind, FailureKind::HeldOpen);
  EXPECT_EQ(back->workers.at(0).failingSince, w.failingSince);

  const std::pair<std::string, FailureKind> kinds[] = {
      {"url:https://s/p, status:503", FailureKind::ServiceDown},
      {"url:https://s/p, status:404", FailureKind::Refused},
      {"NetError GET \"https://s/p\": Couldn't connect to server", FailureKind::Network},
      {"TimeoutError GET \"https://s/p\": Timeout was reached", FailureKind::Timeout},
      {"GET \"https://s/p\": the service refused the client certificate: it has expired",
       FailureKind::ClientCertRefused},
      {"reqFolder: /x/req: the watched folder was moved away", FailureKind::Folder},
      {"", FailureKind::None},
      {"something else", FailureKind::Other},
  };
  for (const auto& [message, kind] : kinds) {
    EXPECT_EQ(ClassifyFailure(message), kind) << message;
    EXPECT_EQ(FailureKindNamed(FailureKindName(kind)), kind) << message;
  }
  // A file's kind names stay as they are written (monitoring reads them).
  EXPECT_STREQ(FailureKindName(FailureKind::ServiceDown), "service_down");
  EXPECT_EQ(ClassifyFailure(Error::Plain(ErrorKind::NoSpace, "SystemError", "write: disk full")), FailureKind::Folder);
}

// Nothing flows before the workers run, nor from a worker that has ended:
// neither is shown as all well; what the agent does instead (the update,
// new settings) is.
TEST(Status, NoWorkerAndAStoppedWorkerAreNotWell) {
  WorkerStatus up;
  up.title = "up";
  up.type = "POST_FILE";
  up.state = WorkerState::Ok;
  WorkerStatus stopped = up;
  stopped.state = WorkerState::Stopped;
  struct Case {
    std::vector<WorkerStatus> workers;
    std::string activity;
    Glance level;
    std::string line;
  } cases[] = {
      {{}, "", Glance::Yellow, "ケルボラ: 起動中 - 要求の送信はまだ始まっていません"},
      {{}, "更新の確認を待っています", Glance::Yellow, "ケルボラ: 更新の確認を待っています"},
      {{up}, "", Glance::Green, "ケルボラ: 正常に動作しています"},
      {{stopped},
       "",
       Glance::Red,
       "ケルボラ: 異常 - 要求の送信が停止しています（アイコンを右クリックして「状態を表示」を選んでください）"},
      {{stopped}, "新しい設定に切り替えています", Glance::Yellow, "ケルボラ: 新しい設定に切り替えています"},
  };
  for (const auto& c : cases) {
    AgentStatus a;
    a.workers = c.workers;
    a.activity = c.activity;
    const Summary s = Summarize(a);
    EXPECT_EQ(s.level, c.level) << c.line;
    EXPECT_EQ(s.line, c.line);
  }
}

// Red once a worker has failed for five minutes.
TEST(Status, LongFailuresAreRed) {
  AgentStatus a;
  WorkerStatus w;
  w.title = "poll";
  w.type = "GET_FILE";
  w.state = WorkerState::Failing;
  w.longFailing = true;
  a.workers.push_back(w);
  Summary s = Summarize(a);
  EXPECT_EQ(s.level, Glance::Red);
  EXPECT_EQ(
      s.line,
      "ケルボラ: 異常 - 応答の受信が5分以上失敗しています（アイコンを右クリックして「状態を表示」を選んでください）");
  // Two workers that do the same are told apart by their titles.
  w.title = "poll2";
  a.workers.push_back(w);
  EXPECT_NE(Summarize(a).line.find("応答の受信（poll）、応答の受信（poll2）が5分以上"), std::string::npos)
      << Summarize(a).line;
}

// A write of the status file that fails (its folder not there for a moment,
// a reader holding the file) is tried again without a further change: the
// file does not stay behind the workers until their next news.
TEST(Status, AFailedWriteIsTriedAgain) {
  testing::TempDir dir;
  testing::CapturedLogs logs;
  const std::filesystem::path folder = dir.path() / "state";
  testing::WriteText(folder, "not a folder");
  const std::string file = (folder / "kelvora-tools.status.json").string();
  StatusWorkerStarting("poll", "GET_FILE");
  StartStatusFile(file, platform::TrayPlaces{});
  ASSERT_TRUE(testing::WaitFor(
      [&] { return logs.File().find("the status file could not be written") != std::string::npos; }, 10))
      << logs.File();
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  EXPECT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(std::filesystem::u8path(file)); }, 10))
      << logs.File();
  EXPECT_TRUE(
      testing::WaitFor([&] { return logs.File().find("the status file is written again") != std::string::npos; }, 5))
      << logs.File();
  StopStatusFile();
  EXPECT_NE(testing::ReadText(file).find("\"state\": \"stopped\""), std::string::npos) << testing::ReadText(file);
}

// A start within the day goes on from the counts the file left behind holds
// (the same title and type), not from another day's or another worker's.
TEST(Status, TheDaysCountsGoOnAcrossAStart) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "kelvora-tools.status.json").string();
  const std::time_t now = std::time(nullptr);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  auto leave = [&](const std::string& day) {
    testing::WriteText(file, R"({"agent": {"pid": 1, "day": ")" + day + R"("}, "workers": [
        {"title": "carried", "type": "POST_FILE", "state": "stopped", "last_success": "2026-12-18T09:41:00+09:00",
         "sent_today": 7, "written_today": 9},
        {"title": "retyped", "type": "GET_FILE", "sent_today": 3, "written_today": 3},
        {"title": "odd", "type": "GET_FILE", "sent_today": "many", "written_today": -4}]})");
  };
  struct Case {
    std::string day;
    std::int64_t sent, written, lastSuccess;
  } cases[] = {{today, 7, 9, 1797554460}, {"2001-01-01", 0, 0, 0}};
  for (const auto& c : cases) {
    leave(c.day);
    StartStatusFile(file, platform::TrayPlaces{});
    StatusWorkerStarting("carried", "POST_FILE");
    StatusWorkerStarting("retyped", "POST_FILE");
    StatusWorkerStarting("odd", "GET_FILE");
    AgentStatus a = StatusSnapshot();
    EXPECT_EQ(a.day, today);
    EXPECT_EQ(find(a, "carried").sentToday, c.sent) << c.day;
    EXPECT_EQ(find(a, "carried").writtenToday, c.written) << c.day;
    EXPECT_EQ(find(a, "carried").lastSuccess, c.lastSuccess) << c.day;
    EXPECT_EQ(find(a, "retyped").sentToday, 0) << "another type's counts are not its own";
    EXPECT_EQ(find(a, "odd").sentToday + find(a, "odd").writtenToday, 0);
    StatusSuccess("carried", 1, 2);
    StopStatusFile();
    // The last text keeps the day and the counts for the next start.
    const auto j = nlohmann::json::parse(testing::ReadText(file));
    EXPECT_EQ(j["agent"]["day"], today);
    for (const auto& w : j["workers"]) {
      EXPECT_EQ(w["state"], "stopped");
      if (w["title"] == "carried") {
        EXPECT_EQ(w["sent_today"], c.sent + 1) << c.day;
      }
    }
    StatusKeepWorkers({});
  }
}

}  // namespace
}  // namespace kelvora::thread
