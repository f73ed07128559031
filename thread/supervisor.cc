#include "thread/supervisor.h"

#include "thread/status.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "gui/msgbox.h"
#include "log/log.h"
#include "platform/dir.h"
#include "thread/kept.h"
#include "thread/request.h"
#include "thread/response.h"
#include "thread/stop.h"
#include "thread/watch.h"

namespace kelvora::thread {

Hooks DefaultHooks() {
  return Hooks{
      [](std::chrono::seconds d) { return thread::Pause(d); },
      [](const conf::Thread& t, const FolderLock& lock) { return WatchRequestFolder(t, lock); },
      [](int status) {
        StopStatusFile();  // every worker stopped: no state says otherwise
        log::Flush();
        std::_Exit(status);
      },
      {},
  };
}

void HttpGetFile(const std::string& title, const FolderLock&, const Hooks& hooks) {
  std::int64_t seqNo = 0;
  // An answer not yet written whole: the service does not send it again, so
  // it is written before the service is asked for more (and meanwhile the
  // service keeps the rest). Its memory is bounded by the answer bound.
  // Registered for the worker's life, so that a stop spools an answer from
  // the moment it has arrived.
  KeptAnswer kept;
  KeptRegistration registered(title, &kept);
  for (;;) {
    auto t = conf::GetThread(title);
    if (!t) return;
    if (!kept.contents.empty()) {
      if (!WriteKeptAnswer(*t, kept, seqNo)) return;  // spooled: the process is ending
      if (!kept.contents.empty()) {
        if (!hooks.pause(std::chrono::seconds(t->IntervalSec))) return;
        continue;
      }
      log::Info(t->Title, "no", seqNo, "note", "the kept answer is written; polling goes on");
    }
    auto [next, err] = [&]() -> std::pair<std::int64_t, Error> {
      Exchange exchange;
      if (!exchange.admitted()) return {seqNo, stoppingError()};  // a stop has begun: no new poll
      return requestHttpGet(*t, seqNo, &kept);
    }();
    if (err.What() == ErrorKind::Stopping) return;  // what is not yet written is spooled
    if (err) {
      StatusFailure(t->Title, err);
    } else {
      StatusSuccess(t->Title, 0, next > seqNo ? next - seqNo : 0);
    }
    if (!kept.contents.empty()) {
      log::Error(t->Title, "no", next, "contents", static_cast<std::int64_t>(kept.contents.size()), "note",
                 "response files could not be written; the answer is kept and written before the next poll");
    }
    seqNo = next;
    if (err) {
      log::fileLogger().Warn(t->Title, "no", seqNo, "err", log::ErrMsg(err));
      if (t->ExitOnError) return;
    }
    if (!hooks.pause(std::chrono::seconds(t->IntervalSec))) return;
  }
}

Error HttpPostFile(const std::string& title, const FolderLock& lock, const Hooks& hooks) {
  auto t = conf::GetThread(title);
  if (!t) return {};
  auto [retry, err] = hooks.watch(*t, lock);
  if (!retry) return err;
  // The worker fails from now on, and the state says so with the folder
  // and the reason, also while it tries again.
  const std::string where = "reqFolder:" + t->Request.File.Folder;
  StatusFailure(t->Title, base::WrapPrefix(err, where));
  for (int i = 0; i < 2; ++i) {
    if (!hooks.pause(std::chrono::seconds(5))) return err;
    auto [again, why] = hooks.watch(*t, lock);
    if (why) StatusFailure(t->Title, base::WrapPrefix(why, where));
  }
  gui::ShowErrMsgBox(t->Title, "OQSネットワークフォルダにアクセスできません。\n（" + t->Request.File.Folder +
                                   "）\n本アプリを終了します。OQS端末を確認して本アプリを再起動してください。");
  hooks.exit(1);
  return err;
}

Error Run(const Hooks& hooks) {
  const conf::Config& cfg = conf::Get();
  log::Info("kelvora-tools", "Version", cfg.Version());
  std::map<std::string, FolderLock> locks;
  std::vector<std::thread> workers;
  std::atomic<int> alive{0};
  auto ended = [&alive] {
    alive.fetch_sub(1);
    NotifyStopWaiters();
  };
  std::int64_t longestTimeout = 0;
  if (cfg.Threads) {
    for (const auto& t : *cfg.Threads) {
      if (t->Title.empty()) continue;
      FolderLock lock;
      if (!t->Request.File.Folder.empty()) {
        // One lock per folder, however its workers spell it.
        auto& slot = locks[platform::FileIdentity(t->Request.File.Folder)];
        if (!slot) slot = std::make_shared<std::mutex>();
        lock = slot;
      }
      const std::string& type = t->Request.Type;
      if (type != "GET_FILE" && type != "POST_FILE") continue;
      // Before the worker runs: its first outcome must not be overwritten.
      StatusWorkerStarting(t->Title, type);
      longestTimeout = std::max(longestTimeout, t->Request.TimeoutSec);
      alive.fetch_add(1);
      if (type == "GET_FILE") {
        workers.emplace_back([title = t->Title, lock, &hooks, ended] {
          HttpGetFile(title, lock, hooks);
          StatusWorkerStopped(title);
          ended();
        });
      } else {
        workers.emplace_back([title = t->Title, lock, &hooks, ended] {
          if (Error e = HttpPostFile(title, lock, hooks)) StatusFailure(title, e);
          StatusWorkerStopped(title);
          ended();
        });
      }
      log::Info(t->Title, "ClinicID", t->ClinicID);
    }
  }
  if (workers.empty()) {
    // Otherwise the agent would end at once without a word (a typo in
    // "threads", or a deployment configuration without its workers).
    log::Warn("kelvora-tools", "workers", std::int64_t{0}, "note",
              "no worker to run: the configuration has no thread with a title and the type GET_FILE or POST_FILE; "
              "the agent ends");
    return {};
  }
  WaitUntilStopOr([&alive] { return alive.load() == 0; });
  if (StopBegun()) {
    // Every exchange under way ends within its time-out, and its answer is
    // written (or kept) before anything owed is put aside.
    if (!WaitExchanges(std::chrono::seconds(longestTimeout + 30))) {
      log::Warn("kelvora-tools", "note", "an exchange under way has not ended within its time-out; the stop goes on");
    }
    if (hooks.quiet) hooks.quiet();
    WakeWorkers();
  }
  // Joining every worker is the wait for the worker count to reach zero.
  for (auto& w : workers) w.join();
  return {};
}

}  // namespace kelvora::thread
