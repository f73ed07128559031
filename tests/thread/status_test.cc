// The agent's live state and its summary at a glance.
#include "thread/status.h"

#include <gtest/gtest.h>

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

  StatusFailure("poll", Error::Plain("HttpError", "url:https://x/poll, status:503"));
  a = StatusSnapshot();
  EXPECT_EQ(find(a, "poll").state, WorkerState::Failing);
  EXPECT_GT(find(a, "poll").failingSince, 0);
  EXPECT_EQ(find(a, "poll").lastError, "url:https://x/poll, status:503");
  Summary s = Summarize(a);
  EXPECT_EQ(s.level, Glance::Yellow);
  EXPECT_NE(s.line.find("poll"), std::string::npos) << s.line;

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

  const std::string json = StatusJson(StatusSnapshot());
  for (const char* key : {"\"agent\"", "\"workers\"", "\"not_sent\"", "\"last_success\"", "\"failing_since\"",
                          "\"sent_today\"", "\"written_today\""}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json;
  }
}

// Red once a worker has failed for five minutes.
TEST(Status, LongFailuresAreRed) {
  AgentStatus a;
  WorkerStatus w;
  w.title = "poll";
  w.state = WorkerState::Failing;
  w.longFailing = true;
  a.workers.push_back(w);
  Summary s = Summarize(a);
  EXPECT_EQ(s.level, Glance::Red);
  EXPECT_NE(s.line.find("poll が5分以上失敗しています"), std::string::npos) << s.line;
}

}  // namespace
}  // namespace kelvora::thread
