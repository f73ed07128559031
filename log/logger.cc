#include "log/logger.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>

#include "platform/console.h"

namespace kelvora::log {
namespace {

// The text of the current second ("2024-11-05T09:15:30") and of its UTC
// offset ("+09:00" or "Z"), kept per thread and rebuilt whenever the second
// changes, so the time is never stale and the clock's broken-down form is
// computed at most once per second per thread.
struct SecondCache {
  std::time_t second = -1;
  char stamp[24] = {};
  char offset[8] = {};
  std::size_t stampLen = 0, offsetLen = 0;
};

const SecondCache& secondText(std::time_t s) {
  thread_local SecondCache c;
  if (c.second != s) {
    std::tm tm{};
    long off = platform::LocalTime(s, tm);
    int n = std::snprintf(c.stamp, sizeof c.stamp, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    c.stampLen = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (off == 0) {
      std::strcpy(c.offset, "Z");
      c.offsetLen = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      long a = off < 0 ? -off : off;
      n = std::snprintf(c.offset, sizeof c.offset, "%c%02ld:%02ld", sign, (a / 3600) % 100, (a / 60) % 60);
      c.offsetLen = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    c.second = s;
  }
  return c;
}

}  // namespace

void AppendRecordHead(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view msg) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  const SecondCache& c = secondText(secs);
  out += "time=";
  out.append(c.stamp, c.stampLen);
  char frac[5] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                  static_cast<char>('0' + milli % 10), 0};
  out.append(frac, 4);
  out.append(c.offset, c.offsetLen);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  base::AppendText(out, msg);
}

namespace detail {

namespace {
thread_local Holes* g_holes = nullptr;
}  // namespace

CollectHoles::CollectHoles(Holes* holes) : prev_(g_holes) { g_holes = holes; }
CollectHoles::~CollectHoles() { g_holes = prev_; }

// The records of a deferring logger that wait for a stack text, and those
// logged after them, handed to the sink in order by a task of their own
// (started with the first such record).
class LateRecords {
 public:
  explicit LateRecords(Logger& logger) : logger_(logger) {}
  ~LateRecords() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    queued_.notify_all();
    if (task_.joinable()) task_.join();
  }

  bool Queue(const std::string& line, Holes& holes, bool writeHere) {
    // The common case, nothing waiting, without the lock. A task sees its
    // own earlier records here, so its order holds.
    if (holes.empty() && waiting_.load(std::memory_order_acquire) == 0) return false;
    std::unique_lock lock(mu_);
    if (holes.empty() && queue_.empty() && !writing_) return false;
    if (writeHere && holes.empty()) {
      // The process is ending: the caller writes the record itself once
      // those before it are written, so it is in the sink when the logging
      // call returns (a queued one could be cut off by the end).
      drained_.wait_for(lock, std::chrono::seconds(1), [&] { return queue_.empty() && !writing_; });
      return false;
    }
    waiting_.fetch_add(1, std::memory_order_release);
    queue_.push_back({line, std::move(holes)});
    if (!task_.joinable()) task_ = std::thread([this] { run(); });
    queued_.notify_one();
    return true;
  }

  void Drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    drained_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
  }

 private:
  struct Record {
    std::string line;
    Holes holes;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Record r = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      // From the last hole back, so the earlier offsets stay right.
      for (auto it = r.holes.rbegin(); it != r.holes.rend(); ++it) {
        std::string text;
        base::AppendText(text, it->second.FullText());
        r.line.insert(it->first, text);
      }
      logger_.write(r.line);
      lock.lock();
      writing_ = false;
      waiting_.fetch_sub(1, std::memory_order_release);
      if (queue_.empty()) drained_.notify_all();
    }
  }

  Logger& logger_;
  std::mutex mu_;
  std::condition_variable queued_, drained_;
  std::deque<Record> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  std::atomic<int> waiting_{0};  // records queued or being written
  std::thread task_;
};

}  // namespace detail

void AppendErrorText(std::string& out, const ErrorText& e) {
  if (detail::g_holes && e.err.HasStack()) {
    detail::g_holes->emplace_back(out.size(), e.err);
    return;
  }
  base::AppendText(out, e.Text());
}

Logger::Logger(int minLevel, Sink sink, Locking locking, Deferral deferral)
    : min_(minLevel), sink_(std::move(sink)), locking_(locking) {
  if (deferral == Deferral::StackTexts) {
    late_ = std::make_unique<detail::LateRecords>(*this);
    deferring_ = true;
  }
}

Logger::Logger() = default;
Logger::~Logger() = default;

bool Logger::queueLate(const std::string& line, detail::Holes& holes) {
  return late_->Queue(line, holes, !deferring_.load(std::memory_order_relaxed));
}

void Logger::Drain(std::chrono::milliseconds limit) {
  if (late_) late_->Drain(limit);
}

}  // namespace kelvora::log
