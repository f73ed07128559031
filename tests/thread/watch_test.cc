#include "thread/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "log/log.h"
#include "platform/fault.h"
#include "platform/path.h"
#include "tests/support/test_support.h"
#include "tools/service/service.h"

namespace kelvora::thread {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::TempDir;
using kelvora::testing::WaitFor;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

TEST(Rules, FirstMatchWins) {
  conf::Thread t;
  t.Request.File.Infos = std::vector<conf::FileInfo>{
      {"info", "a", "REQ", ".xml"}, {"info", "b", "", ".XML"}, {"info", "c", "", "xml"}, {"info", "d", "OTHER", ""}};
  struct Case {
    std::string name;
    std::string rule;  // content type of the rule taken, "" for none
  } cases[] = {
      {"REQ1.xml", "a"}, {"REQ1.XML", "b"},  {"x.XML", "b"},       {"a.xml", ""},  // .XML does not match .xml
      {"xml", ""},       {"OTHER.txt", "d"}, {"REQ.tar.xml", "a"}, {"REQ", ""},
  };
  for (const auto& c : cases) {
    const conf::FileInfo* r = findRule(t, "/req/" + c.name);
    EXPECT_EQ(r ? r->ContentType : "", c.rule) << c.name;
  }
  t.Request.File.Infos = std::vector<conf::FileInfo>{{"", "", "", ""}, {"", "x", "A", ".xml"}};
  EXPECT_EQ(findRule(t, "/req/A.xml"), &(*t.Request.File.Infos)[0]);  // empty rule matches all, first wins
  t.Request.File.Infos.reset();
  EXPECT_EQ(findRule(t, "/req/A.xml"), nullptr);
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(svc_.Start(), 0);
    testsvc::Route echo;
    echo.echo = true;
    svc_.Set("POST", "/up", echo);
    testsvc::Route refuse;
    refuse.status = 503;
    svc_.Set("POST", "/refuse", refuse);
    for (const char* d : {"req", "bak", "res"}) fs::create_directory(dir_ / d);
    t_.Title = "up";
    t_.URL = svc_.BaseURL() + "/up";
    t_.Request.Type = "POST_FILE";
    t_.Request.TimeoutSec = 5;
    t_.Request.QueryParams = std::map<std::string, std::string>{{"file_name", ""}};
    t_.Request.File.Folder = (dir_ / "req").string();
    t_.Request.File.FolderBak = (dir_ / "bak").string();
    t_.Request.File.Retry = 10;
    t_.Request.File.Infos =
        std::vector<conf::FileInfo>{{"info", "application/xml", "", ".xml"}, {"warn", "", "", ".txt"}};
    t_.Response.Type = "single";
    t_.Response.Folder = (dir_ / "res").string();
    t_.Response.File.Infixs = std::vector<std::string>{"${seq_no}"};
  }
  platform::WatchItem event(const std::string& name) {
    platform::WatchItem e;
    e.kind = platform::WatchItem::Kind::Event;
    e.path = (dir_ / "req" / name).string();
    e.ops = platform::kCreate;
    return e;
  }
  std::string logs() { return logs_.Console() + "\n---file---\n" + logs_.File(); }
  // A handler's state whose pauses do not wait.
  WatchState state() {
    WatchState st;
    st.clock = &clock_;
    return st;
  }
  kelvora::testing::StepClock clock_;
  testsvc::Service svc_{{false, "", "", "", 1}};
  TempDir dir_;
  conf::Thread t_;
  kelvora::testing::CapturedLogs logs_;
  FolderLock lock_ = std::make_shared<std::mutex>();
};

TEST_F(Watch, UploadAnswerAndMoveToBackup) {
  WriteText(dir_ / "req" / "a.xml", "<a/>");
  WatchState st = state();
  EXPECT_FALSE(handleRequestFile(lock_, event("a.xml"), t_, st));
  EXPECT_FALSE(st.err);
  EXPECT_EQ(st.seqNo, 1);
  EXPECT_FALSE(fs::exists(dir_ / "req" / "a.xml"));
  EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "<a/>");
  EXPECT_EQ(ReadText(dir_ / "res" / "1"), "<a/>");  // the echoed answer
  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "file_name=a.xml");
  EXPECT_EQ(reqs[0].contentType, "application/xml");
  std::string l = logs();
  EXPECT_NE(l.find("level=DEBUG msg=up event=Create filename=a.xml fileinfo=true\n"), std::string::npos) << l;
  EXPECT_NE(l.find("level=DEBUG msg=up filename=a.xml retry=2/10 filesize=4 err=\"\"\n"), std::string::npos) << l;
  EXPECT_NE(l.find("level=INFO msg=up filename=a.xml\n"), std::string::npos) << l;
  EXPECT_NE(l.find("level=INFO msg=up filename=a.xml filesize=4 filename_bak=" + (dir_ / "bak" / "a.xml").string()),
            std::string::npos)
      << l;
}

// An upload's answer that cannot be written (a full disk) is kept and
// written before anything else; the request's backup and removal follow.
TEST_F(Watch, AnAnswerThatCannotBeWrittenIsKeptUntilItIs) {
  WriteText(dir_ / "req" / "a.xml", "<a/>");
  const int kDiskFull = kelvora::testing::DiskFullCode();
  const std::string res = (dir_ / "res").string();
  std::atomic<int> refused{0};
  kelvora::testing::ScopedFileFault fault([&](platform::FileOp op, const std::string& path) {
    // Three tries fail; the disk is freed before the fourth.
    return op == platform::FileOp::Create && path.starts_with(res) && refused++ < 3 ? kDiskFull : 0;
  });
  WatchState st = state();
  EXPECT_FALSE(handleRequestFile(lock_, event("a.xml"), t_, st));
  fault.Clear();
  EXPECT_FALSE(st.err) << st.err.Message();
  EXPECT_EQ(svc_.Requests().size(), 1u);  // sent once
  std::vector<std::string> answers;
  for (const auto& e : fs::directory_iterator(dir_ / "res")) answers.push_back(ReadText(e.path()));
  EXPECT_EQ(answers, std::vector<std::string>{"<a/>"});
  EXPECT_FALSE(fs::exists(dir_ / "req" / "a.xml"));
  EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "<a/>");
  const std::string l = logs();
  EXPECT_NE(l.find("level=ERROR msg=up filename=a.xml contents=1 note=\"response files could not be written; the "
                   "answer is kept and written before the next file\""),
            std::string::npos)
      << l;
  EXPECT_TRUE(std::regex_search(l, std::regex("level=INFO msg=up filename=a.xml no=\\d+ note=\"the kept answer is "
                                              "written\"")))
      << l;
}

// One file through the handler under each setting: where it ends, what was
// sent, the sequence number and the record that says so.
TEST_F(Watch, OutcomesByRule) {
  struct Case {
    std::string name;
    std::function<void(conf::Thread&)> set;
    std::string file, content;
    bool exitOnError;
    bool stop;           // the handler asks the watch to stop
    std::size_t sent;    // uploads made
    bool inReq, inBak;   // where the file is afterwards
    std::int64_t seq;    // the watch's number afterwards (it starts at 4)
    std::string record;  // a record that must be there
  } cases[] = {
      {"empty file is uploaded empty", nullptr, "empty.xml", "", false, false, 1, false, true, 5,
       "level=INFO msg=up filename=empty.xml filesize=0"},
      {"no rule: left alone", nullptr, "a.csv", "x", false, false, 0, true, false, 4,
       "level=DEBUG msg=up event=Create filename=a.csv fileinfo=false"},
      {"no content type: logged at the rule's level and moved", nullptr, "n.txt", "note", false, false, 0, false, true,
       4, "level=WARN msg=up filename=n.txt\n"},
      {"no backup folder: uploaded, stays", [](conf::Thread& t) { t.Request.File.FolderBak.clear(); }, "b.xml", "<b/>",
       false, false, 1, true, false, 5, "level=INFO msg=up filename=b.xml filesize=4 filename_bak=\"\""},
      {"refused upload: stays, the count restarts", [this](conf::Thread& t) { t.URL = svc_.BaseURL() + "/refuse"; },
       "r.xml", "<r/>", false, false, 1, true, false, 0, "level=WARN msg=up filename=r.xml err=\"PlainError url:"},
      {"refused upload with exit_on_error: the watch stops",
       [this](conf::Thread& t) { t.URL = svc_.BaseURL() + "/refuse"; }, "s.xml", "<s/>", true, true, 1, true, false, 0,
       "level=WARN msg=up filename=s.xml err="},
      {"backup folder missing: uploaded, stays",
       [this](conf::Thread& t) { t.Request.File.FolderBak = (dir_ / "nobak").string(); }, "k.xml", "<k/>", false, false,
       1, true, false, 5,
       "level=ERROR msg=up filename=k.xml filename_bak=" + (dir_ / "nobak" / "k.xml").string() +
           " error_level=info err="},
  };
  const conf::Thread base = t_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_ = base;
    t_.ExitOnError = c.exitOnError;
    if (c.set) c.set(t_);
    logs_.Clear();
    fs::remove_all(dir_ / "res");  // each answer starts from an empty response folder
    fs::create_directory(dir_ / "res");
    const std::size_t before = svc_.Requests().size();
    WriteText(dir_ / "req" / c.file, c.content);
    WatchState st = state();
    st.seqNo = 4;
    EXPECT_EQ(handleRequestFile(lock_, event(c.file), t_, st), c.stop);
    const auto reqs = svc_.Requests();
    ASSERT_EQ(reqs.size() - before, c.sent);
    if (c.sent > 0) {
      EXPECT_EQ(reqs[before].body, c.content);
      EXPECT_EQ(reqs[before].query, "file_name=" + c.file);
    }
    EXPECT_EQ(fs::exists(dir_ / "req" / c.file), c.inReq);
    EXPECT_EQ(fs::exists(dir_ / "bak" / c.file), c.inBak);
    if (c.inBak) {
      EXPECT_EQ(ReadText(dir_ / "bak" / c.file), c.content);
    }
    EXPECT_EQ(st.seqNo, c.seq);
    EXPECT_NE(logs().find(c.record), std::string::npos) << logs();
  }
}

// Requests with names as long as the file system takes are sent and moved
// whole (their copies are written through short temporary names).
TEST_F(Watch, NamesAsLongAsTheSystemTakes) {
  std::string jp;
  for (int i = 0; i < 83; ++i) jp += "\u3042";
  for (const std::string& name : {std::string(251, 'r') + ".xml", jp + "ab.xml"}) {
    WriteText(dir_ / "req" / fs::u8path(name), "<long/>");
    WatchState st = state();
    const auto arrived =
        platform::WatchItem::Change(platform::JoinPath(t_.Request.File.Folder, name), platform::kCreate);
    EXPECT_FALSE(handleRequestFile(lock_, arrived, t_, st));
    EXPECT_FALSE(st.err) << st.err.Message();
    EXPECT_FALSE(fs::exists(dir_ / "req" / fs::u8path(name)));
    EXPECT_EQ(ReadText(dir_ / "bak" / fs::u8path(name)), "<long/>");
  }
  EXPECT_EQ(svc_.RequestCount("/up"), 2u);
}

// A request gone before it was sent (another worker of the folder took it)
// is one Debug record, not an error: nothing was lost, and nothing ends.
TEST_F(Watch, VanishedFileIsOneDebugRecord) {
  t_.Request.File.Retry = 2;
  for (bool exitOnError : {false, true}) {
    t_.ExitOnError = exitOnError;
    logs_.Clear();
    WatchState st = state();
    EXPECT_FALSE(handleRequestFile(lock_, event("gone.xml"), t_, st));
    EXPECT_FALSE(st.err);
    const std::string l = logs();
    EXPECT_EQ(l.find("level=ERROR"), std::string::npos) << l;
    const std::string gone = "level=DEBUG msg=up filename=gone.xml retry=1/2 note=\"gone from the folder";
    EXPECT_NE(l.find(gone), std::string::npos) << l;
    EXPECT_EQ(l.find("gone from the folder"), l.rfind("gone from the folder")) << l;
  }
}

#ifndef _WIN32  // links, FIFOs, sockets and permission bits of POSIX
// Hostile entries in the shared request folder: only plain files are
// requests; nothing else is read, sent, copied or waited on.
TEST_F(Watch, OnlyPlainFilesAreRequests) {
  WriteText(dir_ / "private", "root only");
  fs::permissions(dir_ / "private", fs::perms(0600));
  fs::create_symlink(dir_ / "private", dir_ / "req" / "link.xml");
  ASSERT_EQ(::mkfifo((dir_ / "req" / "fifo.xml").c_str(), 0666), 0);
  fs::create_directory(dir_ / "req" / "folder.xml");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = (dir_ / "req" / "s.xml").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const char* name : {"link.xml", "fifo.xml", "folder.xml", "s.xml"}) {
    logs_.Clear();
    WatchState st = state();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(handleRequestFile(lock_, event(name), t_, st)) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << name;  // never waits
    EXPECT_NE(logs_.Console().find("level=WARN msg=up filename=" + std::string(name) +
                                   " err=\"not a regular file; left alone\""),
              std::string::npos)
        << name << "\n"
        << logs();
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "req" / name))) << name;
    EXPECT_FALSE(fs::exists(dir_ / "bak" / name)) << name;
  }
  ::close(sock);
  EXPECT_EQ(svc_.RequestCount("/up"), 0u);

  // A link planted at the next response file's name is neither written
  // through nor replaced: the answer takes the next free name.
  WriteText(dir_ / "victim", "untouched");
  fs::create_symlink(dir_ / "victim", dir_ / "res" / "1");
  WriteText(dir_ / "req" / "a.xml", "<a/>");
  WatchState st = state();
  EXPECT_FALSE(handleRequestFile(lock_, event("a.xml"), t_, st));
  EXPECT_EQ(ReadText(dir_ / "victim"), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir_ / "res" / "1"));
  EXPECT_EQ(ReadText(dir_ / "res" / "2"), "<a/>");
}
#endif

// Each file call of an upload failing in turn: the request is either still
// in the request folder or whole in the backup folder, every response file
// is whole, no temporary file is left, and a record says what failed.
TEST_F(Watch, EachFailingFileCallLosesNothing) {
  t_.Response.FolderBak = (dir_ / "resbak").string();
  kelvora::testing::StepClock clock;
  WatchState st;
  kelvora::testing::ForEachFileFault(
      [&] {
        for (const char* d : {"req", "bak", "res", "resbak"}) {
          fs::remove_all(dir_ / d);
          fs::create_directory(dir_ / d);
        }
        WriteText(dir_ / "req" / "a.xml", "<a/>");
        logs_.Clear();
        st = WatchState{};
        st.clock = &clock;
        handleRequestFile(lock_, event("a.xml"), t_, st);
      },
      [&](const kelvora::testing::InjectedFault& f) {
        EXPECT_EQ(kelvora::testing::TempFilesUnder(dir_.path()), std::vector<std::string>{});
        const bool inReq = fs::exists(dir_ / "req" / "a.xml");
        if (inReq) {
          EXPECT_EQ(ReadText(dir_ / "req" / "a.xml"), "<a/>");
        }
        if (!inReq) {
          EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "<a/>");  // never gone without its copy
        }
        for (const char* d : {"res", "resbak"}) {
          for (const auto& e : fs::directory_iterator(dir_ / d)) EXPECT_EQ(ReadText(e.path()), "<a/>");
        }
        if (f.call == 0) {
          EXPECT_FALSE(inReq);
          return;
        }
        // The answer's or the copy's name might not survive a power cut: the
        // request stays, to be sent again.
        if (f.op == platform::FileOp::SyncFolder) {
          EXPECT_TRUE(inReq) << f.path;
        }
        // A request that could not be removed after its copy is not reported
        // (both are whole); every other failure is.
        if (f.op != platform::FileOp::Remove) {
          EXPECT_NE(logs().find(f.Text()), std::string::npos) << logs();
        }
      });
}

// A request file replaced while its upload runs: the backup copy holds what
// was sent, and the new content stays as a new arrival that is sent next.
TEST_F(Watch, FileReplacedDuringItsUploadIsSentAgain) {
  testsvc::Route slow;
  slow.echo = true;
  std::promise<void> uploading, replaced;
  std::shared_future<void> replacedF = replaced.get_future().share();
  std::atomic<int> calls{0};
  slow.onRequest = [&, replacedF] {
    if (calls++ == 0) {
      uploading.set_value();
      replacedF.wait_for(std::chrono::seconds(10));
    }
  };
  svc_.Set("POST", "/slow", slow);
  t_.URL = svc_.BaseURL() + "/slow";
  kelvora::testing::StepClock clock;
  WriteText(dir_ / "req" / "a.xml", "<version1/>");
  auto f = std::async(std::launch::async, [&] { return WatchRequestFolder(t_, lock_, clock); });
  ASSERT_EQ(uploading.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << logs();
  WriteText(dir_ / "req" / "a.xml", "<version2/>");  // rewritten in place
  replaced.set_value();
  bool sentTwice = WaitFor([&] { return fs::exists(dir_ / "bak" / "a_2.xml"); }, 20);
  fs::rename(dir_ / "req", dir_ / "req-away");  // ends the watch
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(sentTwice) << logs();
  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "<version1/>");
  EXPECT_EQ(reqs[1].body, "<version2/>");
  EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "<version1/>");  // what was sent, not what is there now
  EXPECT_EQ(ReadText(dir_ / "bak" / "a_2.xml"), "<version2/>");
  EXPECT_NE(logs().find("the file changed while it was uploaded"), std::string::npos) << logs();
}

TEST_F(Watch, GrowingFileIsUploadedWholeOrNotAtAll) {
  // Grows for about 2 s in 100 ms steps, then stops.
  std::string whole;
  std::thread writer([&] {
    std::ofstream out(dir_ / "req" / "grow.xml", std::ios::binary);
    for (int i = 0; i < 20; ++i) {
      std::string chunk(1000, static_cast<char>('a' + i % 26));
      out << chunk << std::flush;
      whole += chunk;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WatchState st;
  EXPECT_FALSE(handleRequestFile(lock_, event("grow.xml"), t_, st));
  writer.join();
  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, whole);

  // A file that keeps growing past the attempts is not uploaded.
  t_.Request.File.Retry = 1;
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    std::ofstream out(dir_ / "req" / "endless.xml", std::ios::binary);
    while (!stop) {
      out << "x" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(handleRequestFile(lock_, event("endless.xml"), t_, st));
  stop = true;
  grower.join();
  EXPECT_EQ(svc_.Requests().size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "req" / "endless.xml"));
  EXPECT_NE(logs().find("msg=up filename=endless.xml retry=2/1 err=\"the file size did not settle"), std::string::npos)
      << logs();
}

TEST_F(Watch, TwoWorkersOnOneFolderTakeTurns) {
  conf::Thread second = t_;
  second.Title = "second";
  WriteText(dir_ / "req" / "a.xml", "<a/>");
  t_.Request.File.Retry = 1;
  second.Request.File.Retry = 1;
  WatchState s1 = state(), s2 = state();
  auto run = [&](const conf::Thread& t, WatchState& st) { handleRequestFile(lock_, event("a.xml"), t, st); };
  std::thread a([&] { run(t_, s1); });
  std::thread b([&] { run(second, s2); });
  a.join();
  b.join();
  EXPECT_EQ(svc_.RequestCount("/up"), 1u) << logs();  // uploaded once
  // The later one found it gone: one Debug record, no error.
  EXPECT_FALSE(s1.err);
  EXPECT_FALSE(s2.err);
  const std::string l = logs();
  EXPECT_EQ(l.find("level=ERROR"), std::string::npos) << l;
  const auto taken = [&](const std::string& text) { return l.find(text) != std::string::npos; };
  EXPECT_TRUE(taken("taken by another worker of this folder") != taken("gone from the folder")) << l;
  EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "<a/>");
}

// Starts a watch and returns once it sees changes: probe files (no rule
// matches them) are dropped until the watch logs one.
std::future<std::pair<bool, Error>> startWatch(const conf::Thread& t, const FolderLock& lock,
                                               const std::function<std::string()>& logs) {
  auto f = std::async(std::launch::async, [&t, lock] { return WatchRequestFolder(t, lock); });
  for (int i = 0; i < 100; ++i) {
    std::string probe = "probe" + std::to_string(i);
    WriteText(fs::u8path(t.Request.File.Folder) / probe, "");  // the folder is UTF-8 text
    if (WaitFor([&] { return logs().find("filename=" + probe + " fileinfo=false") != std::string::npos; }, 1)) break;
  }
  return f;
}

TEST_F(Watch, WatchEndsWhenTheFolderGoes) {
  KELVORA_NEEDS_REAL_WINDOWS("Wine keeps a removed folder until its last handle closes, and says nothing");
  auto f = startWatch(t_, lock_, [this] { return logs(); });
  WriteText(dir_ / "req" / "first.xml", "<1/>");
  bool handled = WaitFor([&] { return fs::exists(dir_ / "bak" / "first.xml"); }, 20);
  fs::rename(dir_ / "req", dir_ / "req-away");  // ends the watch in every case
  ASSERT_TRUE(handled) << logs();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [retry, err] = f.get();
  EXPECT_TRUE(retry);
  EXPECT_TRUE(err);
  EXPECT_NE(logs().find("level=ERROR msg=up func=w.Errors ok=true reqFolder=" + t_.Request.File.Folder),
            std::string::npos)
      << logs();

  t_.ExitOnError = true;
  fs::rename(dir_ / "req-away", dir_ / "req");
  f = startWatch(t_, lock_, [this] { return logs(); });
  fs::remove_all(dir_ / "req");
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(f.get().first);
}

// More changes than the system's queue holds arrive while the worker is busy:
// the lost changes are reported, the folder is read again, and every request
// is sent exactly once.
TEST_F(Watch, LostChangesAreFoundByReadingTheFolder) {
  KELVORA_NEEDS_REAL_WINDOWS("Wine does not report an overflow of the change buffer");
  int limit = 16384;
  if (auto f = std::ifstream("/proc/sys/fs/inotify/max_queued_events")) f >> limit;
  kelvora::testing::StepClock clock;
  clock.Close();  // the first file holds the worker until everything has arrived
  auto f = std::async(std::launch::async, [&] { return WatchRequestFolder(t_, lock_, clock); });
  WriteText(dir_ / "req" / "first.xml", "<first/>");
  ASSERT_TRUE(WaitFor([&] { return clock.Pauses() > 0; }, 10)) << logs();
  for (int i = 0; i < limit + 1000; ++i) WriteText(dir_ / "req" / ("n" + std::to_string(i) + ".tmp"), "");
  for (int i = 0; i < 10; ++i) WriteText(dir_ / "req" / ("r" + std::to_string(i) + ".xml"), std::to_string(i));
  clock.Open();
  bool all = WaitFor([&] { return svc_.RequestCount("/up") >= 11 && fs::exists(dir_ / "bak" / "r9.xml"); }, 60);
  fs::rename(dir_ / "req", dir_ / "req-away");  // ends the watch
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(all) << svc_.RequestCount("/up") << "\n" << logs_.File().substr(0, 4000);
  std::map<std::string, int> sent;
  for (const auto& q : svc_.Requests()) sent[q.query]++;
  EXPECT_EQ(sent["file_name=first.xml"], 1);
  for (int i = 0; i < 10; ++i) {
    std::string name = "r" + std::to_string(i) + ".xml";
    EXPECT_EQ(sent["file_name=" + name], 1) << name;
    EXPECT_EQ(ReadText(dir_ / "bak" / name), std::to_string(i));
  }
  EXPECT_EQ(svc_.Requests().size(), 11u);
  EXPECT_NE(logs_.File().find("err=\"the folder is read again\""), std::string::npos);
}

// A burst of requests waits one settle, not one each: they settle together
// on the watch's clock and are sent one after another, each once, in the
// order they arrived.
TEST_F(Watch, ABurstSettlesTogetherAndIsSentInArrivalOrder) {
  kelvora::testing::StepClock clock;
  clock.Close();  // the first request holds the worker until all have arrived
  auto f = std::async(std::launch::async, [&] { return WatchRequestFolder(t_, lock_, clock); });
  const int kBurst = 10;
  WriteText(dir_ / "req" / "r0.xml", "0");
  ASSERT_TRUE(WaitFor([&] { return clock.Pauses() > 0; }, 10)) << logs();
  for (int i = 1; i < kBurst; ++i) WriteText(dir_ / "req" / ("r" + std::to_string(i) + ".xml"), std::to_string(i));
  clock.Open();
  bool all = WaitFor([&] { return fs::exists(dir_ / "bak" / ("r" + std::to_string(kBurst - 1) + ".xml")); }, 30);
  fs::rename(dir_ / "req", dir_ / "req-away");  // ends the watch
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(all) << logs();
  const auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(reqs[i].query, "file_name=r" + std::to_string(i) + ".xml");
  // One settle's pauses (100 ms, 1 s, 100 ms) with a little slack, where one
  // settle after another would pause about 12 s.
  EXPECT_LE(clock.Paused(), std::chrono::milliseconds(2500));
  const std::string l = logs();
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_NE(l.find("level=DEBUG msg=up filename=r" + std::to_string(i) + ".xml retry=2/10 filesize=1 err=\"\""),
              std::string::npos)
        << l;
  }
}

// A request the service refused stays, and is sent at its next change: a
// touch by the staff once the service is back.
TEST_F(Watch, ARequestNotSentIsSentAtItsNextChange) {
  testsvc::Route refuse;
  refuse.status = 503;
  svc_.Set("POST", "/up", refuse);
  kelvora::testing::StepClock clock;
  WriteText(dir_ / "req" / "a.xml", "<a/>");
  auto f = std::async(std::launch::async, [&] { return WatchRequestFolder(t_, lock_, clock); });
  ASSERT_TRUE(WaitFor([&] { return svc_.RequestCount("/up") == 1; }, 10)) << logs();
  ASSERT_TRUE(WaitFor([&] { return logs_.File().find("msg=up filename=a.xml err=") != std::string::npos; }, 10));
  testsvc::Route echo;
  echo.echo = true;
  svc_.Set("POST", "/up", echo);
  fs::last_write_time(dir_ / "req" / "a.xml", fs::last_write_time(dir_ / "req" / "a.xml") + std::chrono::seconds(2));
  bool sent = WaitFor([&] { return fs::exists(dir_ / "bak" / "a.xml"); }, 10);
  fs::rename(dir_ / "req", dir_ / "req-away");  // ends the watch
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(sent) << logs();
  EXPECT_EQ(svc_.RequestCount("/up"), 2u);
  EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "<a/>");
}

#ifdef _WIN32
// Requests their writer still holds open while it writes them slowly,
// whatever it lets others do meanwhile: each is sent once, whole, once it is
// let go; and a read-only request leaves the folder as a move would take it.
TEST_F(Watch, ARequestItsWriterStillHoldsIsSentWholeOnceItIsFree) {
  struct Holder {
    const char* name;
    DWORD share;
  } holders[] = {{"none.xml", 0},
                 {"readers.xml", FILE_SHARE_READ},
                 {"all.xml", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}};
  const std::string part = "<request>0123";  // 15 bytes written three times, 2 s apart
  const std::string whole = part + part + part;
  WriteText(dir_ / "req-ro.xml", "<ro/>");
  SetFileAttributesW((dir_ / "req-ro.xml").wstring().c_str(), FILE_ATTRIBUTE_READONLY);
  auto f = startWatch(t_, lock_, [this] { return logs(); });
  std::vector<std::thread> writers;
  std::atomic<int> opened{0};
  for (const Holder& h : holders) {
    writers.emplace_back([&, h] {
      HANDLE file = CreateFileW((dir_ / "req" / h.name).wstring().c_str(), GENERIC_WRITE, h.share, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return;
      ++opened;
      for (int i = 0; i < 3; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        DWORD n = 0;
        WriteFile(file, part.data(), static_cast<DWORD>(part.size()), &n, nullptr);
      }
      CloseHandle(file);
    });
  }
  for (std::thread& w : writers) w.join();
  ASSERT_EQ(opened.load(), 3);
  fs::rename(dir_ / "req-ro.xml", dir_ / "req" / "ro.xml");
  bool all = WaitFor(
      [&] {
        for (const char* name : {"none.xml", "readers.xml", "all.xml", "ro.xml"}) {
          if (!fs::exists(dir_ / "bak" / name) || fs::exists(dir_ / "req" / name)) return false;
        }
        return true;
      },
      20);
  fs::rename(dir_ / "req", dir_ / "req-away");  // ends the watch
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(all) << logs();
  std::map<std::string, std::vector<std::string>> sent;
  for (const auto& q : svc_.Requests()) sent[q.query].push_back(q.body);
  for (const Holder& h : holders) {
    EXPECT_EQ(sent["file_name=" + std::string(h.name)], std::vector<std::string>{whole}) << h.name;
    EXPECT_EQ(ReadText(dir_ / "bak" / h.name), whole) << h.name;
  }
  EXPECT_EQ(sent["file_name=ro.xml"], std::vector<std::string>{"<ro/>"});
  EXPECT_EQ(logs().find("could not be removed"), std::string::npos) << logs();
}
#endif

// Files that arrived before a watch began are taken when it starts; files
// the worker handled before and that stayed are not sent again.
TEST_F(Watch, AWatchTakesWhatArrivedBeforeItOnce) {
  kelvora::testing::StepClock clock;
  t_.Request.File.FolderBak.clear();  // uploaded files stay
  WriteText(dir_ / "req" / "early.xml", "<early/>");
  for (int round = 0; round < 2; ++round) {
    auto f = std::async(std::launch::async, [&] { return WatchRequestFolder(t_, lock_, clock); });
    ASSERT_TRUE(WaitFor([&] { return svc_.RequestCount("/up") >= 1; }, 10)) << logs();
    // Restart the watch the way a watcher error does.
    fs::rename(dir_ / "req", dir_ / "req-away");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    fs::rename(dir_ / "req-away", dir_ / "req");
  }
  EXPECT_EQ(svc_.RequestCount("/up"), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "req" / "early.xml"));
}

TEST_F(Watch, SetupFailuresEndWithoutRetry) {
  t_.Request.File.Folder = (dir_ / "absent").string();
  auto [retry, err] = WatchRequestFolder(t_, lock_);
  EXPECT_FALSE(retry);
  EXPECT_TRUE(err);
  EXPECT_NE(logs().find("level=WARN msg=up func=w.Add(t.Request.File.Folder) err="), std::string::npos) << logs();

  t_.Request.File.Folder.clear();  // would otherwise watch the working folder
  std::tie(retry, err) = WatchRequestFolder(t_, nullptr);
  EXPECT_FALSE(retry);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("request folder is empty"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::thread
