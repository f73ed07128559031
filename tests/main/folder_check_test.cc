#include "main/folder_check.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/format.h"
#include "gui/msgbox.h"
#include "log/log.h"
#include "tests/support/test_support.h"

namespace kelvora::shell {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

std::shared_ptr<conf::Thread> thread(const std::string& title, const std::string& req, const std::string& reqBak,
                                     const std::string& res, const std::string& resBak = "",
                                     std::int64_t reqMax = 10000, std::int64_t resMax = 10000) {
  auto t = std::make_shared<conf::Thread>();
  t->Title = title;
  t->Request.Type = "POST_FILE";
  t->Request.P12Password = "secret-password";
  t->Request.File.Folder = req;
  t->Request.File.FolderBak = reqBak;
  t->Request.File.MaxFileCount = reqMax;
  t->Response.Folder = res;
  t->Response.FolderBak = resBak;
  t->Response.MaxFileCount = resMax;
  return t;
}

class FolderCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::SetBoxPresenterForTesting([this](platform::BoxKind k, std::string_view cap, std::string_view text) {
      boxes_.push_back(std::to_string(static_cast<int>(k)) + "|" + std::string(cap) + "|" + std::string(text));
      return false;
    });
    for (const char* d : {"req", "bak", "res"}) fs::create_directory(dir_ / d);
  }
  void TearDown() override { gui::SetBoxPresenterForTesting(nullptr); }
  FolderCheckResult check(std::vector<std::shared_ptr<conf::Thread>> threads) {
    conf::Config cfg;
    cfg.Threads = std::move(threads);
    return checkFolders(cfg);
  }
  // A value as it reads inside a quoted one ("\" escaped).
  static std::string inQuotes(const std::string& v) {
    std::string q;
    base::AppendQuoted(q, v);
    return q.substr(1, q.size() - 2);
  }
  std::string p(const std::string& name) { return kelvora::testing::Native((dir_ / name).string()); }
  TempDir dir_;
  kelvora::testing::CapturedLogs logs_;
  std::vector<std::string> boxes_;
};

TEST_F(FolderCheck, StaleFilesAreCopiedAndRemovedSubfoldersStay) {
  WriteText(dir_ / "req" / "a.xml", "A");
  WriteText(dir_ / "req" / "b.txt", "BB");
  fs::create_directory(dir_ / "req" / "old");
  WriteText(dir_ / "req" / "old" / "c.xml", "C");
  auto before = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  fs::last_write_time(dir_ / "req" / "a.xml", before - std::chrono::hours(48));

#ifndef _WIN32
  const mode_t umask = ::umask(027);
#endif
  auto r = check({thread("T", p("req"), p("bak"), p("res"))});
#ifndef _WIN32
  ::umask(umask);
#endif
  ASSERT_FALSE(r.exitStatus);
  EXPECT_FALSE(fs::exists(dir_ / "req" / "a.xml"));
  EXPECT_FALSE(fs::exists(dir_ / "req" / "b.txt"));
  EXPECT_EQ(ReadText(dir_ / "req" / "old" / "c.xml"), "C");
  EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "A");
  EXPECT_EQ(ReadText(dir_ / "bak" / "b.txt"), "BB");
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_ / "bak" / "a.xml").permissions(), fs::perms(0640));  // 0666 through the umask
#endif
  EXPECT_GT(fs::last_write_time(dir_ / "bak" / "a.xml"), before);  // time of the copy
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(r.table, (BackupTable{{p("bak"), 10000}}));

  // The thread record is logged with its fields, the password left out;
  // the folder records go to the file only.
  const std::string file = logs_.File(), console = logs_.Console();
  // Each request that leaves unsent is named, on both sinks.
  for (const char* f : {"a.xml", "b.txt"}) {
    std::string record = "level=WARN msg=T";
    log::AppendAttrs(record, "src", p("req/") + f, "note", "not sent; moved to the backup folder at the start");
    EXPECT_NE(console.find(record + "\n"), std::string::npos) << f << "\n" << console;
    EXPECT_NE(file.find(record + "\n"), std::string::npos) << f;
  }
  EXPECT_NE(file.find("level=DEBUG msg=config thread=\"{Title:T ClinicID:0 URL:"), std::string::npos) << file;
  EXPECT_NE(file.find("Request:{Type:POST_FILE P12File: HttpClient:<nil> TimeoutSec:0 QueryParams:map[] "
                      "File:{Folder:" +
                      inQuotes(p("req"))),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("secret-password"), std::string::npos);
  EXPECT_NE(file.find("level=INFO msg=T req_folder=" + p("req") + " res_folder=" + p("res") + "\n"), std::string::npos);
  EXPECT_NE(file.find("level=DEBUG msg=T req_folder_bak=" + p("bak") + " res_folder_bak=\"\"\n"), std::string::npos);
  EXPECT_EQ(console.find("req_folder"), std::string::npos);
  EXPECT_EQ(console.find("msg=config"), std::string::npos);
}

// A stale request file leaves the folder only once its backup copy is
// complete; without one it stays and an Error record says why.
// Only what was there when the program started is stale: a request that
// arrived, or was written again, while the start asked about an update stays
// for the watch to send.
TEST_F(FolderCheck, RequestsThatArriveDuringTheStartAreNotStale) {
  WriteText(dir_ / "req" / "old.xml", "old");
  WriteText(dir_ / "req" / "rewritten.xml", "before");
  conf::Config cfg;
  cfg.Threads = std::vector<std::shared_ptr<conf::Thread>>{thread("t", p("req"), p("bak"), p("res"))};
  const StartingRequests atStart = RequestsAtStart(cfg);
  EXPECT_EQ(atStart.size(), 2u);
  // Meanwhile (the update question):
  WriteText(dir_ / "req" / "new.xml", "new");
  WriteText(dir_ / "req" / "rewritten.xml", "after, longer");
  ASSERT_FALSE(checkFolders(cfg, {}, StaleRequests::Clear, &atStart).exitStatus);
  EXPECT_FALSE(fs::exists(dir_ / "req" / "old.xml"));
  EXPECT_EQ(ReadText(dir_ / "bak" / "old.xml"), "old");
  EXPECT_EQ(ReadText(dir_ / "req" / "new.xml"), "new");
  EXPECT_EQ(ReadText(dir_ / "req" / "rewritten.xml"), "after, longer");
}

TEST_F(FolderCheck, StaleFilesStayWithoutACompleteCopy) {
  WriteText(dir_ / "req" / "a.xml", "A");
  WriteText(dir_ / "req" / "b.xml", "B");
  WriteText(dir_ / "file", "not a folder");
  auto r = check({thread("T", p("req"), p("file/bak"), "")});  // cannot be made
  ASSERT_FALSE(r.exitStatus);
  const std::string made = "level=ERROR msg=T folder_bak=" + p("file/bak") + " err=";
  const std::size_t first = logs_.Console().find(made);
  EXPECT_NE(first, std::string::npos) << logs_.Console();
  EXPECT_EQ(logs_.Console().find(made, first + 1), std::string::npos) << "one record per worker\n" << logs_.Console();
  for (const char* f : {"a.xml", "b.xml"}) {
    EXPECT_TRUE(fs::exists(dir_ / "req" / f)) << f;
    // The error names the copy's own name, not a temporary one.
    std::string want = "level=ERROR msg=T src=" + p("req/") + f + " dst=" + p("file/bak/") + f + " err=\"open " +
                       inQuotes(p("file/bak/") + f) + ": ";
    EXPECT_NE(logs_.Console().find(want), std::string::npos) << logs_.Console();
    EXPECT_NE(logs_.Console().find("level=ERROR msg=T src=" + p("req/") + f +
                                   " err=\"the request file stays: it has no complete backup copy\""),
              std::string::npos)
        << logs_.Console();
  }
  // A copy already at the name is kept; the new one gets the next free name.
  fs::create_directory(dir_ / "bak");
  WriteText(dir_ / "bak" / "a.xml", "earlier");
  r = check({thread("T", p("req"), p("bak"), "")});
  EXPECT_TRUE(fs::is_empty(dir_ / "req"));
  EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), "earlier");
  EXPECT_EQ(ReadText(dir_ / "bak" / "a_2.xml"), "A");
  EXPECT_EQ(ReadText(dir_ / "bak" / "b.xml"), "B");
}

// The stale-file copy with each file call failing in turn: the request is
// still there or whole in the backup folder, and a record says what failed.
TEST_F(FolderCheck, EachFailingFileCallLosesNoStaleFile) {
  FolderCheckResult r;
  kelvora::testing::ForEachFileFault(
      [&] {
        fs::remove_all(dir_ / "bak");
        fs::create_directory(dir_ / "bak");
        WriteText(dir_ / "req" / "a.xml", std::string(100000, 'a'));
        logs_.Clear();
        r = check({thread("T", p("req"), p("bak"), "")});
      },
      [&](const kelvora::testing::InjectedFault& f) {
        EXPECT_EQ(kelvora::testing::TempFilesUnder(dir_.path()), std::vector<std::string>{});
        const std::string whole(100000, 'a');
        if (!fs::exists(dir_ / "req" / "a.xml")) {
          EXPECT_EQ(ReadText(dir_ / "bak" / "a.xml"), whole);
        } else {
          EXPECT_EQ(ReadText(dir_ / "req" / "a.xml"), whole);
        }
        if (f.call != 0) {
          EXPECT_NE(logs_.Console().find(f.Text()), std::string::npos) << logs_.Console();
        }
      });
}

#ifndef _WIN32  // links, FIFOs and permission bits of POSIX
// Only plain files are stale requests: a link, FIFO or socket is left alone
// (one Warn each), and the check never blocks on a FIFO.
TEST_F(FolderCheck, OnlyPlainFilesAreStaleRequests) {
  WriteText(dir_ / "private", "root only");
  fs::permissions(dir_ / "private", fs::perms(0600));
  fs::create_symlink(dir_ / "private", dir_ / "req" / "link.xml");
  ASSERT_EQ(::mkfifo((dir_ / "req" / "fifo.xml").c_str(), 0666), 0);
  WriteText(dir_ / "req" / "plain.xml", "P");
  auto r = check({thread("T", p("req"), p("bak"), p("res"))});
  ASSERT_FALSE(r.exitStatus);
  EXPECT_EQ(ReadText(dir_ / "bak" / "plain.xml"), "P");
  for (const char* name : {"link.xml", "fifo.xml"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "req" / name))) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "bak" / name))) << name;
    EXPECT_NE(
        logs_.Console().find("level=WARN msg=T src=" + p("req/") + name + " err=\"not a regular file; left alone\""),
        std::string::npos)
        << logs_.Console();
  }
  EXPECT_EQ(ReadText(dir_ / "private"), "root only");
}
#endif

TEST_F(FolderCheck, InaccessibleFoldersEndTheStart) {
  WriteText(dir_ / "notadir", "x");
  struct Case {
    std::string req, res, shown;
    bool reqCleared;
  } cases[] = {
      {p("notadir"), p("res"), p("notadir"), false},
      {p("missing"), p("res"), p("missing"), false},
      {p("req"), p("nores"), p("nores"), true},  // the request folder was cleared first
  };
  for (const auto& c : cases) {
    boxes_.clear();
    logs_.Clear();
    WriteText(dir_ / "req" / "stale.xml", "S");
    auto r = check({thread("first", "", "", ""), thread("T", c.req, "", c.res), thread("after", p("req"), "", "")});
    ASSERT_EQ(r.exitStatus, 1) << c.shown;
    std::string msg = folderMessage(c.shown);
    EXPECT_EQ(msg, "OQSネットワークフォルダにアクセスできません。\n（" + c.shown + "）\nOQS端末を確認してください。");
    EXPECT_EQ(boxes_, std::vector<std::string>{"0|ケルボラ|" + msg});
    EXPECT_NE(logs_.Console().find("level=ERROR msg=T msg=\"OQSネットワークフォルダにアクセスできません。\\n（"),
              std::string::npos)
        << logs_.Console();
    EXPECT_EQ(fs::exists(dir_ / "req" / "stale.xml"), !c.reqCleared) << c.shown;
  }
}

// Backup folders are the agent's own: a missing one is made with its parents
// (one Info record) before the stale files are copied into it. The terminal's
// folders are never made, even where another thread names one as a backup.
TEST_F(FolderCheck, MissingBackupFoldersAreMade) {
  WriteText(dir_ / "req" / "a.xml", "A");
  auto r = check({thread("T", p("req"), p("new/req_bak"), p("res"), p("new/res_bak"))});
  ASSERT_FALSE(r.exitStatus);
  EXPECT_EQ(ReadText(dir_ / "new" / "req_bak" / "a.xml"), "A");
  EXPECT_FALSE(fs::exists(dir_ / "req" / "a.xml"));
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "res_bak"));
  for (const char* f : {"new/req_bak", "new/res_bak"}) {
    std::string record = "level=INFO msg=T";
    log::AppendAttrs(record, "folder_bak", p(f), "note", "made: the backup folder did not exist");
    EXPECT_NE(logs_.Console().find(record + "\n"), std::string::npos) << f << "\n" << logs_.Console();
  }
  logs_.Clear();
  r = check({thread("T", p("req"), p("new/req_bak"), p("res"), p("new/res_bak"))});
  EXPECT_EQ(logs_.Console().find("folder_bak="), std::string::npos) << logs_.Console();  // made once

  // "U" names the missing response folder of "V" as its backup folder.
  r = check({thread("U", p("req"), "", p("res"), p("oqs_res")), thread("V", p("req"), "", p("oqs_res"))});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_FALSE(fs::exists(dir_ / "oqs_res"));
  EXPECT_EQ(boxes_, std::vector<std::string>{"0|ケルボラ|" + folderMessage(p("oqs_res"))});
}

TEST_F(FolderCheck, BackupTable) {
  auto r = check({
      thread("", "", p("b1"), "", p("b2"), 100, 200),  // untitled threads count too
      thread("B", "", p("b1"), "", p("b1"), 50, 60),   // keeps 100
      thread("C", "", p("b3"), "", p("b3"), 70, 80),   // request count wins
      thread("D", "", p("b3") + "/", "", "", 90),      // a trailing separator is another folder
      thread("E", p("req"), "", p("res")),             // shares nothing, clears nothing more
      thread("F", p("req"), "", ""),                   // same folder: already cleared
  });
  ASSERT_FALSE(r.exitStatus);
  EXPECT_EQ(r.table, (BackupTable{{p("b1"), 100}, {p("b2"), 200}, {p("b3"), 70}, {p("b3") + "/", 90}}));
  EXPECT_EQ(logs_.Console().find("level=ERROR"), std::string::npos) << logs_.Console();
}

}  // namespace
}  // namespace kelvora::shell
