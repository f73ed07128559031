#include "thread/supervisor.h"
#include "thread/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "gui/msgbox.h"
#include "log/log.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "tests/support/test_support.h"
#include "thread/kept.h"
#include "thread/request.h"
#include "tools/service/service.h"

namespace kelvora::thread {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::SetBoxPresenterForTesting([this](platform::BoxKind, std::string_view cap, std::string_view text) {
      std::lock_guard g(mu_);
      boxes_.push_back(std::string(cap) + "|" + std::string(text));
      return false;
    });
  }
  void TearDown() override { gui::SetBoxPresenterForTesting(nullptr); }
  void load(const std::string& json) {
    WriteText(dir_ / "c.json", json);
    conf::Get().configPath = (dir_ / "c.json").string();
    conf::Get().version = "v9.9.9";
    Error e = conf::Load();
    ASSERT_FALSE(e) << e.Message();
  }
  // Hooks whose watch records each call and whose pauses are counted.
  Hooks recordingHooks(std::pair<bool, Error> watchResult, int pausesAllowed = 100) {
    Hooks h;
    h.pause = [this, pausesAllowed](std::chrono::seconds d) {
      std::lock_guard g(mu_);
      pauses_.push_back(d.count());
      return static_cast<int>(pauses_.size()) < pausesAllowed;
    };
    h.watch = [this, watchResult](const conf::Thread& t, const FolderLock& lock) {
      std::lock_guard g(mu_);
      watches_.emplace_back(t.Title, lock.get());
      return watchResult;
    };
    h.exit = [this](int status) {
      std::lock_guard g(mu_);
      exits_.push_back(status);
    };
    return h;
  }
  TempDir dir_;
  std::mutex mu_;
  kelvora::testing::CapturedLogs logs_;
  std::vector<std::string> boxes_;
  std::vector<std::int64_t> pauses_;
  std::vector<std::pair<std::string, const void*>> watches_;
  std::vector<int> exits_;
};

// One real folder spelled several ways (as typed, with a trailing
// separator, through a link where one can be made, in other letters on
// Windows) is one folder: its workers take turns on one lock.
TEST_F(Supervisor, SpellingsOfOneFolderShareItsLock) {
  fs::create_directory(dir_ / "req");
  fs::create_directory(dir_ / "other");
  std::vector<std::string> spellings{kelvora::testing::JsonPath(dir_ / "req"),
                                     kelvora::testing::JsonPath(dir_ / "req") + "/"};
  if (kelvora::testing::MakeLink(dir_ / "req", dir_ / "link", true).empty()) {
    spellings.push_back(kelvora::testing::JsonPath(dir_ / "link"));
  }
#ifdef _WIN32
  std::string upper = kelvora::testing::JsonPath(dir_ / "req");
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  spellings.push_back(upper);
#endif
  std::string threads;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    threads += R"({"title": "s)" + std::to_string(i) + R"(", "request": {"type": "POST_FILE", "file": {"folder": ")" +
               spellings[i] + R"("}}},)";
  }
  load(R"({"init": true, "threads": [)" + threads + R"(
      {"title": "other", "request": {"type": "POST_FILE", "file": {"folder": ")" +
       kelvora::testing::JsonPath(dir_ / "other") + R"("}}}]})");
  ASSERT_FALSE(thread::Run(recordingHooks({false, {}})));
  std::map<std::string, const void*> lockOf(watches_.begin(), watches_.end());
  ASSERT_EQ(lockOf.size(), spellings.size() + 1);
  for (std::size_t i = 1; i < spellings.size(); ++i) {
    EXPECT_EQ(lockOf["s0"], lockOf["s" + std::to_string(i)]) << spellings[i];
  }
  EXPECT_NE(lockOf["s0"], lockOf["other"]);
}

TEST_F(Supervisor, StartsOnlyTitledThreadsOfKnownTypesAndSharesLocks) {
  load(R"({"init": true, "thread_global": {"clinic_id": 77}, "threads": [
      {"title": "a", "request": {"type": "POST_FILE", "file": {"folder": "/q/req"}}},
      {"title": "b", "clinic_id": 5, "request": {"type": "POST_FILE", "file": {"folder": "/q/req"}}},
      {"title": "c", "request": {"type": "POST_FILE", "file": {"folder": "/q/req/"}}},
      {"title": "d", "request": {"type": "post_file", "file": {"folder": "/q/req"}}},
      {"title": "e", "request": {"type": "POST_FILE "}},
      {"title": "f", "request": {"type": "POST_FILE", "file": {"folder": "/q/other"}}},
      {"title": "", "request": {"type": "POST_FILE", "file": {"folder": "/q/untitled"}}}
  ]})");
  ASSERT_FALSE(thread::Run(recordingHooks({false, {}})));
  std::map<std::string, const void*> lockOf(watches_.begin(), watches_.end());
  ASSERT_EQ(lockOf.size(), 4u);
  EXPECT_EQ(lockOf["a"], lockOf["b"]);
  EXPECT_EQ(lockOf["a"], lockOf["c"]);  // another spelling of the folder: the same lock
  EXPECT_NE(lockOf["a"], lockOf["f"]);  // another folder: another lock
  EXPECT_NE(lockOf["a"], nullptr);
  const std::string console = logs_.Console();
  EXPECT_EQ(console.find("level=INFO msg=kelvora-tools Version=v9.9.9\n"), console.find("level=INFO"));
  EXPECT_NE(console.find("level=INFO msg=a ClinicID=77\n"), std::string::npos) << console;
  EXPECT_NE(console.find("level=INFO msg=b ClinicID=5\n"), std::string::npos);
  EXPECT_EQ(console.find("msg=d "), std::string::npos);
  EXPECT_EQ(console.find("msg=e "), std::string::npos);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(Supervisor, NoRunnableThreadReturnsAtOnce) {
  load(R"({"init": true, "threads": [{"title": "", "request": {"type": "GET_FILE"}}]})");
  ASSERT_FALSE(thread::Run(recordingHooks({false, {}})));
  // The version, then why the agent ends at once: on both sinks.
  EXPECT_EQ(logs_.ConsoleLines(), 2u) << logs_.Console();
  EXPECT_NE(logs_.Console().find("level=WARN msg=kelvora-tools workers=0 note=\"no worker to run"), std::string::npos)
      << logs_.Console();
  EXPECT_NE(logs_.File().find("level=WARN msg=kelvora-tools workers=0"), std::string::npos) << logs_.File();
}

TEST_F(Supervisor, FailingWatchRetriesTwiceThenBoxAndExit) {
  load(
      R"({"init": true, "threads": [{"title": "受付", "request": {"type": "POST_FILE", "file": {"folder": "/q/r"}}}]})");
  Error err = Error::Plain("SystemError", "gone");
  Hooks h = recordingHooks({true, err});
  // The state the box is shown over: failing, with the folder and why.
  std::optional<WorkerStatus> atExit;
  h.exit = [&, exit = h.exit](int status) {
    for (const WorkerStatus& w : StatusSnapshot().workers) {
      if (w.title == "受付") atExit = w;
    }
    exit(status);
  };
  ASSERT_FALSE(thread::Run(h));
  ASSERT_TRUE(atExit);
  EXPECT_EQ(atExit->state, WorkerState::Failing);
  EXPECT_EQ(atExit->lastError, "reqFolder:/q/r: gone");
  EXPECT_EQ(watches_.size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{5, 5}));
  EXPECT_EQ(boxes_, std::vector<std::string>{"受付|OQSネットワークフォルダにアクセスできません。\n（/q/r）\n"
                                             "本アプリを終了します。OQS端末を確認して本アプリを再起動してください。"});
  EXPECT_EQ(exits_, std::vector<int>{1});
}

TEST_F(Supervisor, PollLoopNumbersAndFailures) {
  testsvc::Service svc({false, "", "", "", 1});
  ASSERT_GT(svc.Start(), 0);
  testsvc::Route r;
  r.body = "x";
  r.failEvery = 3;  // the third poll fails
  svc.Set("GET", "/p", r);
  fs::create_directory(dir_ / "res");
  load(R"({"init": true, "threads": [{"title": "poll", "url": ")" + svc.BaseURL() +
       R"(/p", "interval_sec": 7, "request": {"type": "GET_FILE"},
        "response": {"type": "single", "folder": ")" +
       kelvora::testing::JsonPath(dir_ / "res") +
       R"(", "file": {"prefix": "RM", "infixs": ["${seq_no}", "_", "${X-None}"]}}}]})");
  ASSERT_FALSE(thread::Run(recordingHooks({false, {}}, 4)));  // four polls, then the worker stops
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{7, 7, 7, 7}));
  // Polls 1 and 2 write files 1 and 2; the failed poll 3 restarts the count,
  // and poll 4, finding file 1 still there, counts on to 3.
  EXPECT_EQ(svc.RequestCount("/p"), 4u);
  EXPECT_TRUE(fs::exists(dir_ / "res" / "RM1_"));
  EXPECT_TRUE(fs::exists(dir_ / "res" / "RM2_"));
  std::vector<std::string> numbers;
  std::regex info(R"(level=(INFO msg=poll filename=\S+ filenameBak="" no=(\d+)|WARN msg=poll no=(\d+)))");
  const std::string file = logs_.File();
  for (std::sregex_iterator it(file.begin(), file.end(), info), end; it != end; ++it) {
    numbers.push_back((*it)[2].matched ? (*it)[2].str() : "warn" + (*it)[3].str());
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "warn0", "3"}));
  EXPECT_TRUE(fs::exists(dir_ / "res" / "RM3_"));
  std::string warn = "level=WARN msg=poll no=0 err=\"PlainError url:" + svc.BaseURL() + "/p, status:500\\n";
  EXPECT_NE(file.find(warn), std::string::npos) << file;
  EXPECT_EQ(logs_.Console().find("level=WARN"), std::string::npos);  // file only
}

// A poll's answer that cannot be written (a full disk) is kept and written
// before the service is asked again: nothing the service handed over is lost.
TEST_F(Supervisor, AnAnswerThatCannotBeWrittenIsKeptAndNoPollIsMade) {
  testsvc::Service svc({false, "", "", "", 1});
  ASSERT_GT(svc.Start(), 0);
  testsvc::Route r;
  r.body = R"(["a", "b", "c"])";
  svc.Set("GET", "/p", r);
  fs::create_directory(dir_ / "res");
  load(R"({"init": true, "threads": [{"title": "poll", "url": ")" + svc.BaseURL() +
       R"(/p", "interval_sec": 7, "request": {"type": "GET_FILE"},
        "response": {"type": "json_array", "folder": ")" +
       kelvora::testing::JsonPath(dir_ / "res") + R"(", "file": {"prefix": "RM", "infixs": ["${seq_no}"]}}}]})");
  std::atomic<bool> full{true};
  const int kDiskFull = kelvora::testing::DiskFullCode();
  const std::string res = (dir_ / "res").string();
  kelvora::testing::ScopedFileFault fault([&](platform::FileOp op, const std::string& path) {
    return full && op == platform::FileOp::Create && path.starts_with(res) ? kDiskFull : 0;
  });
  std::vector<std::size_t> pollsAtPause;
  Hooks h = recordingHooks({false, {}}, 4);
  auto pause = h.pause;
  h.pause = [&, pause](std::chrono::seconds d) {
    pollsAtPause.push_back(svc.RequestCount("/p"));
    if (pollsAtPause.size() == 2) full = false;  // the disk is freed
    return pause(d);
  };
  ASSERT_FALSE(thread::Run(h));
  fault.Clear();
  // No poll while the answer waits; then the answer, then two more polls.
  EXPECT_EQ(pollsAtPause, (std::vector<std::size_t>{1, 1, 2, 3}));
  std::vector<std::string> texts;
  for (const auto& e : fs::directory_iterator(dir_ / "res")) texts.push_back(ReadText(e.path()));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "a", "a", "b", "b", "b", "c", "c", "c"}));
  const std::string file = logs_.File();
  EXPECT_NE(file.find("level=ERROR msg=poll no=3 contents=3 note=\"response files could not be written; the answer is "
                      "kept and written before the next poll\""),
            std::string::npos)
      << file;
  EXPECT_TRUE(std::regex_search(file, std::regex("level=INFO msg=poll no=\\d+ note=\"the kept answer is written; "
                                                 "polling goes on\"")))
      << file;
  // Errors when it begins (one per file not written, one that it is kept);
  // the try at the second pause, the disk still full, adds none.
  std::size_t errors = 0;
  for (std::size_t at = 0; (at = file.find("level=ERROR", at)) != std::string::npos; ++at) ++errors;
  EXPECT_EQ(errors, 4u) << file;
}

// A stop with an answer still unwritten spools it beside the program; the
// next start writes it out and removes the spool file. (Spooling ends the
// kept-answer writes of this process for good: ctest runs each test alone.)
TEST_F(Supervisor, AKeptAnswerIsSpooledAtAStopAndWrittenAtTheNextStart) {
  fs::create_directory(dir_ / "res");
  load(R"({"init": true, "threads": [{"title": "poll", "url": "http://127.0.0.1:1/p", "request": {"type": "GET_FILE"},
        "response": {"type": "json_array", "headers": ["X-Names"], "folder": ")" +
       kelvora::testing::JsonPath(dir_ / "res") + R"(", "file": {"prefix": "RM", "infixs": ["${X-Names}"]}}}]})");
  KeptAnswer kept;
  kept.answer.status = 200;
  kept.answer.url = "http://127.0.0.1:1/p";
  kept.answer.headers = {{"X-Names", "one,two,three"}};
  kept.answer.body = R"(["1", "2\n\u0000binary", "3"])";
  kept.contents = {OwedFile::Unnamed(1), OwedFile::Unnamed(2)};  // the first was written before the disk filled
  {
    KeptRegistration registered("poll", &kept);
    EXPECT_EQ(SpoolKeptAnswers((dir_ / "spool").string()), 1);
  }
  EXPECT_FALSE(WriteKept([] { ADD_FAILURE() << "written after the spool"; }));
  ResumeKeptWrites();  // the next start
  std::vector<fs::path> spooled(fs::directory_iterator(dir_ / "spool"), fs::directory_iterator{});
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_ / "res"));

  WriteSpooledAnswers((dir_ / "spool").string());
  EXPECT_TRUE(fs::is_empty(dir_ / "spool"));
  EXPECT_FALSE(fs::exists(dir_ / "res" / "RMone"));
  EXPECT_EQ(ReadText(dir_ / "res" / "RMtwo"), std::string("2\n\0binary", 9));
  EXPECT_EQ(ReadText(dir_ / "res" / "RMthree"), "3");
  EXPECT_NE(logs_.File().find("note=\"an answer not yet written is kept here; the next start writes it\""),
            std::string::npos)
      << logs_.File();
  EXPECT_NE(logs_.File().find("note=\"the answer kept at the last stop is written\""), std::string::npos)
      << logs_.File();
}

// An answer that arrives after the stop's spool (its exchange outlived the
// stop's wait) is spooled on its own, whole, never dropped; the next start
// writes it.
TEST_F(Supervisor, AnAnswerAfterTheSpoolIsSpooledOnItsOwn) {
  testsvc::Service svc({false, "", "", "", 1});
  ASSERT_GT(svc.Start(), 0);
  testsvc::Route r;
  r.body = R"(["a", "b"])";
  r.headers = {{"X-Names", "one,two"}};
  svc.Set("GET", "/p", r);
  fs::create_directory(dir_ / "res");
  load(R"({"init": true, "threads": [{"title": "poll", "url": ")" + svc.BaseURL() +
       R"(/p", "request": {"type": "GET_FILE"},
        "response": {"type": "json_array", "headers": ["X-Names"], "folder": ")" +
       kelvora::testing::JsonPath(dir_ / "res") + R"(", "file": {"prefix": "RM", "infixs": ["${X-Names}"]}}}]})");
  EXPECT_EQ(SpoolKeptAnswers((dir_ / "spool").string()), 0);
  {
    KeptAnswer kept;
    KeptRegistration registered("poll", &kept);
    auto [seq, err] = requestHttpGet(*conf::GetThread("poll"), 0, &kept);
    EXPECT_EQ(err.What(), ErrorKind::Stopping) << err.Message();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "res"));
  ResumeKeptWrites();  // the next start
  WriteSpooledAnswers((dir_ / "spool").string());
  EXPECT_EQ(ReadText(dir_ / "res" / "RMone"), "a");
  EXPECT_EQ(ReadText(dir_ / "res" / "RMtwo"), "b");
  EXPECT_TRUE(fs::is_empty(dir_ / "spool"));
  EXPECT_EQ(logs_.File().find("level=ERROR"), std::string::npos) << logs_.File();
}

// A name the file system can never take (300 characters) is refused like an
// unsafe one: no file, nothing kept, and the worker polls on. A spooled
// answer with such a name is not kept for ever either.
TEST_F(Supervisor, ANameTooLongForTheFileSystemDoesNotHoldTheWorker) {
  const std::string longName(300, 'n');
  testsvc::Service svc({false, "", "", "", 1});
  ASSERT_GT(svc.Start(), 0);
  testsvc::Route r;
  r.body = R"(["a", "b"])";
  r.headers = {{"X-Names", longName + ",ok"}};
  svc.Set("GET", "/p", r);
  fs::create_directory(dir_ / "res");
  load(R"({"init": true, "threads": [{"title": "poll", "url": ")" + svc.BaseURL() +
       R"(/p", "interval_sec": 7, "request": {"type": "GET_FILE"},
        "response": {"type": "json_array", "headers": ["X-Names"], "folder": ")" +
       kelvora::testing::JsonPath(dir_ / "res") + R"(", "file": {"prefix": "RM", "infixs": ["${X-Names}"]}}}]})");
  std::vector<std::size_t> pollsAtPause;
  Hooks h = recordingHooks({false, {}}, 3);
  auto pause = h.pause;
  h.pause = [&, pause](std::chrono::seconds d) {
    pollsAtPause.push_back(svc.RequestCount("/p"));
    return pause(d);
  };
  ASSERT_FALSE(thread::Run(h));
  EXPECT_EQ(pollsAtPause, (std::vector<std::size_t>{1, 2, 3}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "res")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"RMok", "RMok_2", "RMok_3"}));  // one per poll
  EXPECT_EQ(logs_.File().find("kept"), std::string::npos) << logs_.File();
  EXPECT_NE(logs_.Console().find("level=ERROR msg=poll filename="), std::string::npos) << logs_.Console();

  KeptAnswer kept;
  kept.answer.status = 200;
  kept.answer.headers = {{"X-Names", longName}};
  kept.answer.body = R"(["a"])";
  kept.contents = {OwedFile::Unnamed(0)};
  {
    KeptRegistration registered("poll", &kept);
    EXPECT_EQ(SpoolKeptAnswers((dir_ / "spool").string()), 1);
  }
  ResumeKeptWrites();  // the next start
  WriteSpooledAnswers((dir_ / "spool").string());
  EXPECT_TRUE(fs::is_empty(dir_ / "spool"));
}

// A spooled answer that the next start writes only in part (the disk still
// full for one content): the spool file then holds only what is still owed,
// under the name it was given, so the start after that writes each content
// once.
TEST_F(Supervisor, APartlyWrittenSpoolKeepsOnlyWhatIsOwed) {
  fs::create_directory(dir_ / "res");
  load(R"({"init": true, "threads": [{"title": "poll", "url": "http://127.0.0.1:1/p", "request": {"type": "GET_FILE"},
        "response": {"type": "json_array", "headers": ["X-Names"], "folder": ")" +
       kelvora::testing::JsonPath(dir_ / "res") +
       R"(", "file": {"prefix": "RM", "infixs": ["${X-Names}", "${seq_no}"]}}}]})");
  KeptAnswer kept;
  kept.answer.status = 200;
  kept.answer.headers = {{"X-Names", "one,two,three"}};
  kept.answer.body = R"(["1", "2", "3"])";
  kept.contents = {OwedFile::Unnamed(0), OwedFile::Unnamed(1), OwedFile::Unnamed(2)};
  {
    KeptRegistration registered("poll", &kept);
    EXPECT_EQ(SpoolKeptAnswers((dir_ / "spool").string()), 1);
  }
  ResumeKeptWrites();  // the next start
  const int kDiskFull = kelvora::testing::DiskFullCode();
  kelvora::testing::ScopedFileFault fault([&](platform::FileOp op, const std::string& path) {
    return op == platform::FileOp::Write && path.find("RMtwo") != std::string::npos ? kDiskFull : 0;
  });
  WriteSpooledAnswers((dir_ / "spool").string());  // the disk is still full for "two"
  fault.Clear();
  ASSERT_FALSE(fs::is_empty(dir_ / "spool"));
  WriteSpooledAnswers((dir_ / "spool").string());
  EXPECT_TRUE(fs::is_empty(dir_ / "spool"));
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "res")) files[e.path().filename().string()] = ReadText(e.path());
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"RMone1", "1"}, {"RMtwo2", "2"}, {"RMthree3", "3"}}));
}

// A spool file is not trusted as written: names that lead outside the
// worker's response folders are refused (the content is written under a new
// name there), and its request counts as sent only while the file in the
// request folder is still the one that was sent.
TEST_F(Supervisor, ASpoolFileCannotWriteElsewhereNorVouchForAnotherRequest) {
  fs::create_directory(dir_ / "res");
  fs::create_directory(dir_ / "spool");
  fs::create_directory(dir_ / "spool2");
  load(R"({"init": true, "threads": [{"title": "poll", "url": "http://127.0.0.1:1/p", "request": {"type": "GET_FILE"},
        "response": {"type": "json_array", "folder": ")" +
       kelvora::testing::JsonPath(dir_ / "res") + R"(", "file": {"prefix": "RM", "infixs": ["${seq_no}"]}}}]})");
  const std::string outside = (dir_ / "outside").string();
  nlohmann::json meta = {
      {"title", "poll"}, {"url", "http://127.0.0.1:1/p"}, {"status", 200}, {"headers", nlohmann::json::array()}};
  meta["contents"] = nlohmann::json::array();
  const std::string names[] = {outside, "../escaped", (dir_ / "res" / "ok").string(), "fine"};
  for (std::size_t i = 0; i < 4; ++i) {
    meta["contents"].push_back(
        {{"index", i}, {"path", names[i]}, {"path_bak", ""}, {"seq_no", i + 1}, {"backup_owed", false}});
  }
  WriteText(dir_ / "spool" / "answer.1.answer", meta.dump() + "\n" + R"(["a", "b", "c", "d"])");

  // Requests: one unchanged since it was sent, one replaced since.
  WriteText(dir_ / "same.xml", "<same/>");
  WriteText(dir_ / "replaced.xml", "<old/>");
  auto stamp = [](const fs::path& p) {
    auto st = platform::StatPathNoFollow(p.string());
    return std::pair{st->size, st->modTimeNs};
  };
  for (const char* name : {"same.xml", "replaced.xml"}) {
    auto [size, mtime] = stamp(dir_ / name);
    nlohmann::json r = {{"title", "poll"},      {"url", "u"},
                        {"status", 200},        {"headers", nlohmann::json::array()},
                        {"contents", {0}},      {"request", (dir_ / name).string()},
                        {"request_size", size}, {"request_mtime_ns", mtime}};
    WriteText(dir_ / "spool2" / (std::string(name) + ".answer"), r.dump() + "\n[]");
  }
  WriteText(dir_ / "replaced.xml", "<a new request/>");
  EXPECT_EQ(SpooledRequests((dir_ / "spool2").string()), (std::set<std::string>{(dir_ / "same.xml").string()}));

  WriteSpooledAnswers((dir_ / "spool").string());
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir_ / "res")) files[e.path().filename().string()] = ReadText(e.path());
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"RM1", "a"}, {"RM2", "b"}, {"ok", "c"}, {"fine", "d"}}));
  EXPECT_NE(logs_.Console().find("the spool names a file outside the worker's response folders"), std::string::npos)
      << logs_.Console();
}

TEST_F(Supervisor, ExitOnErrorEndsOnlyThatWorker) {
  testsvc::Service svc({false, "", "", "", 1});
  ASSERT_GT(svc.Start(), 0);
  testsvc::Route bad;
  bad.status = 500;
  svc.Set("GET", "/bad", bad);
  svc.Set("GET", "/good", testsvc::Route{});
  load(R"({"init": true, "threads": [
      {"title": "bad", "url": ")" +
       svc.BaseURL() + R"(/bad", "exit_on_error": true, "request": {"type": "GET_FILE"}},
      {"title": "good", "url": ")" +
       svc.BaseURL() + R"(/good", "request": {"type": "GET_FILE"}}]})");
  ASSERT_FALSE(thread::Run(recordingHooks({false, {}}, 3)));
  EXPECT_EQ(svc.RequestCount("/bad"), 1u);
  EXPECT_EQ(svc.RequestCount("/good"), 3u);
}

}  // namespace
}  // namespace kelvora::thread
