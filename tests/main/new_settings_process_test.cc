// New settings taken in by the running agent: nothing waiting, under way or
// arriving is lost or sent twice, requests that come together are one
// change, a stop wins over one, and nothing piles up across many.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "platform/process.h"
#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif
#include "tests/main/transfer_fixture.h"

namespace kelvora::testing {
namespace {

class NewSettings : public Transfer {
 protected:
  // An upload worker and a poll worker; both answers take `delayMs`.
  void startService(Service& svc, int delayMs) {
    ASSERT_GT(svc.Start(), 0);
    Route echo;
    echo.echo = true;
    echo.delayMs = delayMs;
    svc.Set("POST", "/up", echo);
    Route poll;
    poll.body = R"(["<p/>"])";
    poll.headers = {{"X-Names", "n"}};
    poll.delayMs = delayMs;
    svc.Set("GET", "/poll", poll);
    writeContainer(SharedPKI().clientP12, 10002);
    writeConfig(10002, uploadThread(svc.BaseURL() + "/up") + "," + pollThread(svc.BaseURL() + "/poll"));
  }
  std::size_t occurrences(const std::string& text) {
    const std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t filesStartingWith(const std::string& sub, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / sub)) n += e.path().filename().string().starts_with(prefix);
    return n;
  }
  static constexpr const char* kInUse = "the new settings are in use";
};

// Twenty requests waiting, an upload and a poll under way: the new settings
// are taken in, every request is sent once and answered, every poll's
// answer is written (also at the stop that follows), and the new settings
// name the answers from then on.
TEST_F(NewSettings, NothingWaitingOrUnderWayIsLost) {
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(startService(svc, 600));
  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(waitForWatch()) << log();
  std::set<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "r" + std::to_string(i) + ".xml";
    const std::string body = "<r" + std::to_string(i) + "/>";
    WriteText(dir_ / (name + ".tmp"), body);
    fs::rename(dir_ / (name + ".tmp"), dir_ / "req" / name);
    sent.insert(body);
  }
  // While the second upload is under way: new answer names, and the request.
  ASSERT_TRUE(WaitFor([&] { return svc.RequestCount("/up") >= 2; }, 20)) << log();
  std::string config = ReadText(dir_ / "kelvora-tools.json");
  config.replace(config.find("\"ANSM\""), 6, "\"ANSN\"");
  WriteText(dir_ / "kelvora-tools.json", config);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_FALSE(platform::RequestRestart(agent.Pid()));
  ASSERT_TRUE(WaitFor([&] { return filesStartingWith("res", "ANSN") > 0; }, 30)) << log();
  std::cout << "from the request to the first answer under the new settings: "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count() << " s\n";
  const bool allMoved =
      WaitFor([&] { return filesStartingWith("req_bak", "r") == 20 && filesStartingWith("req", "r") == 0; }, 60);
  EXPECT_TRUE(agent.Running()) << "the same process goes on";
  // A poll is under way most of the time: the stop waits for its answer.
  ProcessResult r = agent.Stop();
  ASSERT_TRUE(allMoved) << log() << r.err;
  EXPECT_EQ(svc.RequestCount("/up"), 20u) << "each request once";
  std::set<std::string> answered;
  for (const auto& e : fs::directory_iterator(dir_ / "res")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ANS")) answered.insert(ReadText(e.path()));
  }
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(filesStartingWith("res", "ANSM") + filesStartingWith("res", "ANSN"), 20u);
  // Every poll's answer is written, through the change and at the stop.
  // (Under Wine the stop is a kill, no console control event: a poll under
  // way then is cut with the process.)
  const std::size_t polled = svc.RequestCount("/poll");
  if (UnderWine()) {
    EXPECT_GE(filesStartingWith("res", "RESM") + 1, polled) << log();
  } else {
    EXPECT_EQ(filesStartingWith("res", "RESM"), polled) << log();
  }
  const std::string l = log();
  EXPECT_EQ(occurrences(kInUse), 1u) << l;
  EXPECT_EQ(l.find("level=ERROR"), std::string::npos) << l;
  // (Probes dropped before the start are the start's to clear.)
  EXPECT_FALSE(std::regex_search(l, std::regex(R"(/r\d+\.xml note="not sent)"))) << l;
}

// Many requests at once are taken in as few changes and never end the
// agent; a stop that follows one at once wins, and ends the agent soon.
TEST_F(NewSettings, RequestsTogetherAndAStopDuringOne) {
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(startService(svc, 0));
  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(waitForWatch()) << log();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(platform::RequestRestart(agent.Pid()));
  ASSERT_TRUE(WaitFor([&] { return occurrences(kInUse) >= 1; }, 20)) << log();
  EXPECT_TRUE(agent.Running());
  WriteText(dir_ / "after.tmp", "<after/>");
  fs::rename(dir_ / "after.tmp", dir_ / "req" / "after.xml");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "req_bak" / "after.xml"); }, 30)) << log();

  ASSERT_FALSE(platform::RequestRestart(agent.Pid()));
  const auto asked = std::chrono::steady_clock::now();
  ProcessResult r = agent.Stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LT(took, 4.5) << log();
#ifndef _WIN32
  EXPECT_EQ(r.status, 128 + 15) << "ended by the stop itself" << r.err << log();
#else
  // (Wine delivers no console control event: there the stop is a kill.)
  if (!UnderWine()) {
    EXPECT_NE(r.status, 137) << "ended by the stop itself" << r.err << log();
  }
#endif
  EXPECT_EQ(log().find("level=ERROR"), std::string::npos) << log();
}

// A hand edit that no longer loads: the agent goes on with the settings it
// had, and says so.
TEST_F(NewSettings, AConfigurationThatNoLongerLoadsKeepsTheOldSettings) {
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(startService(svc, 0));
  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(waitForWatch()) << log();
  WriteText(dir_ / "kelvora-tools.json", "{\"init\": true, \"threads\": [");
  ASSERT_FALSE(platform::RequestRestart(agent.Pid()));
  ASSERT_TRUE(WaitFor([&] { return log().find("the new settings could not be read") != std::string::npos; }, 20))
      << log();
  WriteText(dir_ / "late.tmp", "<late/>");
  fs::rename(dir_ / "late.tmp", dir_ / "req" / "late.xml");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / "req_bak" / "late.xml"); }, 30)) << log();
  EXPECT_TRUE(agent.Running());
  agent.Stop();
}

// What the agent holds open (descriptors; Windows handles) and its tasks.
#ifdef _WIN32
std::size_t openThings(std::int64_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  DWORD n = 0;
  if (h) {
    GetProcessHandleCount(h, &n);
    CloseHandle(h);
  }
  return n;
}
std::size_t tasksOf(std::int64_t pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  std::size_t n = 0;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
    n += t.th32OwnerProcessID == static_cast<DWORD>(pid);
  }
  CloseHandle(snap);
  return n;
}
#else
std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
std::size_t openThings(std::int64_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }
std::size_t tasksOf(std::int64_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }
#endif

// Twenty changes leave the descriptors, connections and tasks as one.
TEST_F(NewSettings, NothingPilesUpAcrossTwentyChanges) {
  Service svc = tlsService();
  ASSERT_NO_FATAL_FAILURE(startService(svc, 0));
  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(waitForWatch()) << log();
  // After a change, once the new poll worker has been answered twice.
  auto settled = [&](std::size_t changes) {
    return WaitFor([&] { return occurrences(kInUse) >= changes; }, 20) &&
           WaitFor([&, n = svc.RequestCount("/poll")] { return svc.RequestCount("/poll") >= n + 2; }, 20);
  };
  ASSERT_FALSE(platform::RequestRestart(agent.Pid()));
  ASSERT_TRUE(settled(1)) << log();
  const std::size_t fds = openThings(agent.Pid()), tasks = tasksOf(agent.Pid());
  for (std::size_t i = 2; i <= 21; ++i) {
    ASSERT_FALSE(platform::RequestRestart(agent.Pid()));
    ASSERT_TRUE(settled(i)) << i << log();
  }
  const std::size_t fdsAfter = openThings(agent.Pid()), tasksAfter = tasksOf(agent.Pid());
  std::cout << "descriptors (Windows: handles) " << fds << " -> " << fdsAfter << ", tasks " << tasks << " -> "
            << tasksAfter << " after 20 changes\n";
  agent.Stop();
  // A connection being made or a record's stack text may hold one more.
  EXPECT_LE(fdsAfter, fds + 2);
  EXPECT_LE(tasksAfter, tasks + 2);
}

}  // namespace
}  // namespace kelvora::testing
