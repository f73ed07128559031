#include "thread/status.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "log/log.h"
#include "platform/console.h"
#include "platform/files.h"
#include "thread/status_json.h"

namespace kelvora::thread {
namespace {

std::atomic<std::int64_t> g_testTime{0};

std::int64_t nowSec() {
  if (const std::int64_t t = g_testTime.load()) return t;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first second of the local day of `t`, and of the day after.
std::pair<std::int64_t, std::int64_t> localDay(std::int64_t t) {
  std::tm tm{};
  platform::LocalTime(static_cast<std::time_t>(t), tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the day's own
  std::tm next = tm;
  ++next.tm_mday;
  return {static_cast<std::int64_t>(std::mktime(&tm)), static_cast<std::int64_t>(std::mktime(&next))};
}

// Successes alone bring the file up to date at most this often per worker:
// the day's counts are seconds behind at most, and a busy worker does not
// write the file at every exchange.
constexpr std::int64_t kSuccessEverySec = 5;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  AgentStatus agent;
  // The local day the counts are of: they start again outside it (at
  // midnight, or when the clock is set back into another day).
  std::int64_t dayStarts = 0, dayEnds = 0;
  // When successes not yet in the file are due in it (0: none waits).
  std::int64_t successDue = 0;
  std::uint64_t changes = 0;
  // The day's counts a file left by the last start holds, by title, until
  // a worker of that title and type starts.
  std::map<std::string, WorkerStatus> carried;
  bool finished = false;  // the writer has written its last text
  // The workers that have succeeded since they (last) started.
  std::set<std::string> succeeded;
  bool stop = false;
  std::thread writer;
  std::string path;
  // When a success of each worker last changed the state: successes alone
  // (a later time, higher counts) bring the file up to date at most once a
  // minute, so a busy worker does not rewrite it every second.
  std::map<std::string, std::int64_t> successShown;
};
State& state() {
  static auto* s = new State;  // used until the process ends
  return *s;
}

WorkerStatus& worker(State& s, const std::string& title) {
  auto it = std::find_if(s.agent.workers.begin(), s.agent.workers.end(),
                         [&](const WorkerStatus& w) { return w.title == title; });
  if (it != s.agent.workers.end()) return *it;
  WorkerStatus w;
  w.title = title;
  s.agent.workers.push_back(std::move(w));
  return s.agent.workers.back();
}

std::string dateOf(std::int64_t t) {
  std::tm tm{};
  platform::LocalTime(static_cast<std::time_t>(t), tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The counts of the day start again at local midnight: two comparisons a
// report, the calendar once a day. Whether counts were reset.
bool newDay(State& s, std::int64_t now) {
  if (now >= s.dayStarts && now < s.dayEnds) return false;
  const bool first = s.dayEnds == 0;
  std::tie(s.dayStarts, s.dayEnds) = localDay(now);
  s.agent.day = dateOf(s.dayStarts);
  if (first) return false;
  for (auto& w : s.agent.workers) w.sentToday = w.writtenToday = 0;
  s.carried.clear();
  return true;
}

// What time alone changes: a new day, or successes whose minute has passed.
// Whether the file must be written again.
bool catchUp(State& s, std::int64_t now) {
  bool due = newDay(s, now);
  if (s.successDue != 0 && (now >= s.successDue || now < s.successDue - kSuccessEverySec)) due = true;
  if (due) {
    ++s.changes;
    s.successDue = 0;
  }
  return due;
}

// Seconds until catchUp has something to do (within an hour: a clock set
// forward or back is noticed by then).
std::int64_t secondsToCatchUp(const State& s, std::int64_t now) {
  std::int64_t at = s.dayEnds;
  if (s.successDue != 0) at = std::min(at, s.successDue);
  return std::clamp<std::int64_t>(at - now, 1, 3600);
}

template <class F>
void change(F&& f) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    const std::int64_t now = nowSec();
    const bool reset = newDay(s, now);
    if (!f(s, now) && !reset) return;  // nothing changed
    ++s.changes;
  }
  s.cv.notify_all();
}

// The day's counts of a status file left by the last start, when they are
// of `day`; nothing from a file of another day or shape.
std::map<std::string, WorkerStatus> countsLeftIn(const std::string& path, const std::string& day) {
  std::map<std::string, WorkerStatus> out;
  auto text = platform::ReadRegularFile(path, nullptr, std::size_t{1} << 20);
  if (!text) return out;
  auto left = ParseStatusJson(*text);
  if (!left || left->day != day) return out;
  for (auto& w : left->workers) {
    if (!w.title.empty()) out[w.title] = std::move(w);
  }
  return out;
}

}  // namespace

void SetStatusTimeForTesting(std::int64_t t) { g_testTime = t; }

bool StatusCatchUpForTesting() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return catchUp(s, nowSec());
}

void StatusSetAgent(std::int64_t pid, const std::string& version, const std::string& config) {
  change([&](State& s, std::int64_t now) {
    s.agent.pid = pid;
    s.agent.started = now;
    s.agent.version = version;
    s.agent.config = config;
    return true;
  });
}

void StatusWorkerStarting(const std::string& title, const std::string& type) {
  change([&](State& s, std::int64_t) {
    WorkerStatus& w = worker(s, title);
    w.type = type;
    w.state = WorkerState::Starting;
    s.succeeded.erase(title);
    if (auto it = s.carried.find(title); it != s.carried.end()) {
      if (it->second.type == type) {
        w.sentToday += it->second.sentToday;
        w.writtenToday += it->second.writtenToday;
        w.lastSuccess = std::max(w.lastSuccess, it->second.lastSuccess);
      }
      s.carried.erase(it);
    }
    return true;
  });
}

void StatusSetActivity(const std::string& text) {
  change([&](State& s, std::int64_t) {
    if (s.agent.activity == text) return false;
    s.agent.activity = text;
    return true;
  });
}

void StatusKeepWorkers(const std::set<std::string>& titles) {
  change([&](State& s, std::int64_t) {
    return std::erase_if(s.agent.workers, [&](const WorkerStatus& w) { return !titles.contains(w.title); }) > 0;
  });
}

void StatusWorkerStopped(const std::string& title) {
  change([&](State& s, std::int64_t) {
    worker(s, title).state = WorkerState::Stopped;
    return true;
  });
}

void StatusWorkerReady(const std::string& title) {
  change([&](State& s, std::int64_t) {
    WorkerStatus& w = worker(s, title);
    if (w.state != WorkerState::Starting) return false;
    w.state = WorkerState::Ok;
    return true;
  });
}

std::function<void(const std::string&)>& firstSuccessHook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

void SetFirstSuccessHook(std::function<void(const std::string& title)> hook) { firstSuccessHook() = std::move(hook); }

void StatusSuccess(const std::string& title, std::int64_t sent, std::int64_t written) {
  bool first = false;
  change([&](State& s, std::int64_t now) {
    WorkerStatus& w = worker(s, title);
    std::int64_t& shown = s.successShown[title];
    first = s.succeeded.insert(title).second;
    // A clock set back (a success "before" the last one shown) is shown.
    const bool changed = w.state != WorkerState::Ok || now - shown >= kSuccessEverySec || now < shown;
    w.state = WorkerState::Ok;
    w.failingSince = 0;
    w.lastSuccess = now;
    w.sentToday += sent;
    w.writtenToday += written;
    if (changed) {
      shown = now;
    } else if (s.successDue == 0 || shown + kSuccessEverySec < s.successDue) {
      s.successDue = shown + kSuccessEverySec;  // the file follows within seconds
    }
    return changed;
  });
  if (first && firstSuccessHook()) firstSuccessHook()(title);
}

namespace {
// An error whose prefix already ends with its own text ("url:U, err:E: E",
// as a poll's failure is worded for its record) is shown once: "url:U, err:E".
std::string saidOnce(std::string msg) {
  for (std::size_t at = msg.find(": "); at != std::string::npos; at = msg.find(": ", at + 1)) {
    const std::string_view head(msg.data(), at), tail(msg.data() + at + 2, msg.size() - at - 2);
    if (!tail.empty() && head.ends_with(tail)) {
      msg.resize(at);
      break;
    }
  }
  return msg;
}
}  // namespace

void StatusFailure(const std::string& title, const Error& err) {
  change([&](State& s, std::int64_t now) {
    WorkerStatus& w = worker(s, title);
    const std::string msg = saidOnce(err.Message());
    if (w.state != WorkerState::Failing) w.failingSince = now;
    const bool longFailing = now - w.failingSince >= 5 * 60;
    if (w.state == WorkerState::Failing && w.lastError == msg && w.longFailing == longFailing) return false;
    w.state = WorkerState::Failing;
    w.lastError = msg;
    w.failureKind = ClassifyFailure(err);
    w.longFailing = longFailing;
    return true;
  });
}

std::string WorkerKindName(std::string_view type) {
  return type == "GET_FILE" ? "応答の受信" : type == "POST_FILE" ? "要求の送信" : "処理";
}

namespace {

// A worker as the staff know it: what it does (its title too when another
// worker does the same).
std::string plainName(const AgentStatus& a, const WorkerStatus& w) {
  const auto same =
      std::count_if(a.workers.begin(), a.workers.end(), [&](const WorkerStatus& o) { return o.type == w.type; });
  return same > 1 ? WorkerKindName(w.type) + "（" + w.title + "）" : WorkerKindName(w.type);
}

}  // namespace

Summary Summarize(const AgentStatus& a) {
  Summary out;
  std::string failing, longFailing, stopped;
  for (const auto& w : a.workers) {
    if (w.state == WorkerState::Stopped) stopped += (stopped.empty() ? "" : "、") + plainName(a, w);
    if (w.state != WorkerState::Failing) continue;
    std::string& list = w.longFailing ? longFailing : failing;
    list += (list.empty() ? "" : "、") + plainName(a, w);
  }
  // A worker that has ended moves nothing: red, unless the agent says what
  // it does instead (new settings start the workers again).
  if (!a.activity.empty()) stopped.clear();
  if (!a.notSent.empty() || !longFailing.empty() || !stopped.empty()) {
    out.level = Glance::Red;
    out.line = "ケルボラ: 異常";
    if (!a.notSent.empty()) out.line += " - 未送信の要求 " + std::to_string(a.notSent.size()) + " 件";
    if (!longFailing.empty()) out.line += " - " + longFailing + "が5分以上失敗しています";
    if (!stopped.empty()) out.line += " - " + stopped + "が停止しています";
    out.line += "（アイコンを右クリックして「状態を表示」を選んでください）";
  } else if (!a.activity.empty()) {
    out.level = Glance::Yellow;
    out.line = "ケルボラ: " + a.activity;
  } else if (a.workers.empty()) {
    // Before the workers run nothing flows yet.
    out.level = Glance::Yellow;
    out.line = "ケルボラ: 起動中 - 要求の送信はまだ始まっていません";
  } else if (!failing.empty()) {
    out.level = Glance::Yellow;
    out.line = "ケルボラ: 注意 - " + failing + "が失敗しています（再試行中）";
  } else {
    out.line = "ケルボラ: 正常に動作しています";
  }
  return out;
}

void StatusNotSent(const std::string& file, const std::string& reason) {
  change([&](State& s, std::int64_t now) {
    auto it =
        std::find_if(s.agent.notSent.begin(), s.agent.notSent.end(), [&](const NotSent& n) { return n.file == file; });
    if (it != s.agent.notSent.end()) {
      if (it->reason == reason) return false;
      it->reason = reason;
      it->at = now;
      it->kind = ClassifyFailure(reason);
      return true;
    }
    s.agent.notSent.push_back(NotSent{file, reason, now, ClassifyFailure(reason)});
    return true;
  });
}

void StatusRequestGone(const std::string& file) {
  change([&](State& s, std::int64_t) {
    return std::erase_if(s.agent.notSent, [&](const NotSent& n) { return n.file == file; }) > 0;
  });
}

AgentStatus StatusSnapshot() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.agent;
}

platform::TrayLevel trayLevel(Glance g) {
  return g == Glance::Red      ? platform::TrayLevel::Red
         : g == Glance::Yellow ? platform::TrayLevel::Yellow
                               : platform::TrayLevel::Green;
}

namespace {

// The writer's task: the state into the file whenever it changes (at most
// once a second), and a last text with every worker stopped at the stop.
void writeWhileRunning(State& s) {
  std::unique_lock lock(s.mu);
  std::uint64_t written = ~std::uint64_t{0};
  // A write that failed (a reader holding the file without sharing it, a
  // folder gone for a moment) is tried again, less often while it fails.
  int retryIn = 1;
  for (;;) {
    // Waits for a change, or for what time alone changes (the day's end,
    // successes due in the file): at rest that is once an hour at most.
    auto due = [&] { return s.stop || s.changes != written; };
    while (!due()) {
      if (catchUp(s, nowSec())) break;
      s.cv.wait_for(lock, std::chrono::seconds(secondsToCatchUp(s, nowSec())), due);
    }
    if (s.stop) {
      // The last text: every worker stopped, the day's counts as they are
      // (the next start within the day goes on from them).
      const std::string text = StatusJson(s.agent);
      lock.unlock();
      (void)platform::WriteFile(s.path, text, 0666);
      lock.lock();
      s.finished = true;
      s.cv.notify_all();
      return;
    }
    written = s.changes;
    // Every success so far is in this text.
    s.successDue = 0;
    for (auto& [title, shown] : s.successShown) shown = std::max(shown, nowSec());
    const std::string text = StatusJson(s.agent);
    const Summary summary = Summarize(s.agent);
    lock.unlock();
    const Error err = platform::WriteFile(s.path, text, 0666);
    const bool saved = !err;
    if (!saved && retryIn == 1) {
      log::Warn("status", "file", s.path, "err", err.Message(), "note",
                "the status file could not be written; tried again");
    } else if (saved && retryIn > 1) {
      log::Info("status", "file", s.path, "note", "the status file is written again");
    }
    platform::ShowConsoleTitle(summary.line);
    platform::UpdateTrayIcon(trayLevel(summary.level), summary.line);
    lock.lock();
    int wait = 1;  // at most one write a second (a stop does not wait for it)
    if (saved) {
      retryIn = 1;
    } else {
      written = ~std::uint64_t{0};  // due again after the wait: 1, 2, 4 ... 60 s
      wait = retryIn;
      retryIn = std::min(retryIn * 2, 60);
    }
    s.cv.wait_for(lock, std::chrono::seconds(wait), [&] { return s.stop; });
  }
}

}  // namespace

void StartStatusFile(const std::string& path, const platform::TrayPlaces& places) {
  State& s = state();
  Summary first;
  {
    std::lock_guard guard(s.mu);
    if (s.writer.joinable()) return;
    (void)newDay(s, nowSec());
    s.carried = countsLeftIn(path, s.agent.day);
    first = Summarize(s.agent);
  }
  // Outside the lock: the icon's window may take a moment to come up, and
  // workers report meanwhile (the writer brings the icon up to date).
  platform::ShowTrayIcon(places, trayLevel(first.level), first.line);
  std::lock_guard guard(s.mu);
  if (s.writer.joinable()) return;
  s.path = path;
  s.stop = s.finished = false;
  s.writer = std::thread([&s] { writeWhileRunning(s); });
}

void StopStatusWrites(std::chrono::milliseconds bound) {
  State& s = state();
  std::thread writer;
  {
    std::unique_lock lock(s.mu);
    if (!s.writer.joinable()) return;
    for (auto& w : s.agent.workers) w.state = WorkerState::Stopped;
    s.stop = true;
    s.cv.notify_all();
    // A write under way ends first; then the last one. A folder that
    // hangs does not hold the stop past its bound.
    if (!s.cv.wait_for(lock, bound, [&] { return s.finished; })) {
      s.writer.detach();
      return;
    }
    writer = std::move(s.writer);
  }
  writer.join();
}

void RemoveStatusIcon() { platform::RemoveTrayIcon(); }

void StopStatusFile() {
  StopStatusWrites(std::chrono::seconds(30));
  RemoveStatusIcon();
}

}  // namespace kelvora::thread
