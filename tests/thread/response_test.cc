#include "thread/response.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cerrno>
#include <cstring>

#include <regex>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "log/log.h"
#include "platform/fault.h"
#include "tests/support/test_support.h"

namespace kelvora::thread {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::TempDir;

// A write's outcome as a tuple, for std::tie.
std::tuple<std::int64_t, Error, std::vector<OwedFile>> written(ResWritten w) {
  return {w.seqNo, std::move(w.err), std::move(w.unwritten)};
}
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

class ResponseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "res");
    fs::create_directory(dir_ / "bak");
    t_.Title = "poll";
    t_.Request.Type = "GET_FILE";
    t_.Response.Type = "single";
    t_.Response.Folder = (dir_ / "res").string();
    t_.Response.File.Prefix = "RES_";
    t_.Response.File.Infixs = std::vector<std::string>{"${seq_no}"};
    t_.Response.File.Ext = ".xml";
  }
  http::Answer answer(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Answer a;
    a.status = 200;
    a.body = std::move(body);
    a.headers = std::move(headers);
    a.url = "https://svc/poll";
    return a;
  }
  std::vector<std::string> files(const std::string& sub) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_ / sub)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  TempDir dir_;
  conf::Thread t_;
  kelvora::testing::CapturedLogs logs_;
};

TEST_F(ResponseFiles, NamesAndContents) {
  struct Case {
    std::string name;
    std::string type;
    std::vector<std::string> infixs;
    std::vector<std::string> headerNames;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // file name, content
    std::int64_t seq;
  } cases[] = {
      {"single body", "single", {"${seq_no}"}, {}, {}, "<a/>", {{"RES_6.xml", "<a/>"}}, 6},
      {"json array with header names",
       "json_array",
       {"${X-Names}"},
       {"X-Names"},
       {{"x-names", "one,two,three"}},
       R"(["A", "B"])",
       {{"RES_one.xml", "A"}, {"RES_two.xml", "B"}},
       7},
      {"header shorter than the array",
       "json_array",
       {"${X-Names}", "_", "${seq_no}"},
       {"X-Names"},
       {{"X-Names", "one"}},
       R"(["A", "B"])",
       {{"RES_one_6.xml", "A"}, {"RES__7.xml", "B"}},
       7},
      {"base64 elements",
       "json_array_base64",
       {"${seq_no}"},
       {},
       {},
       R"(["PGE+", "YmNk\r\nZWY="])",
       {{"RES_6.xml", "<a>"}, {"RES_7.xml", "bcdef"}},
       7},
      {"only X- headers count",
       "json_array",
       {"${Names}", "${X-A}"},
       {"Names", "X-A"},
       {{"Names", "n"}, {"X-A", "a"}},
       R"(["A"])",
       {{"RES_a.xml", "A"}},
       6},
      {"placeholders only as whole parts",
       "single",
       {"A${seq_no}", "${seq_no}B"},
       {},
       {},
       "x",
       {{"RES_A${seq_no}.xml", "x"}},
       6},
      {"a header listed twice appends twice",
       "json_array",
       {"${X-N}", "${seq_no}"},
       {"X-N", "X-N"},
       {{"X-N", "p"}},
       R"(["A", "B"])",
       {{"RES_p6.xml", "A"}, {"RES_p7.xml", "B"}},
       7},  // both get "p"
      {"text that is no valid Unicode becomes U+FFFD",
       "json_array",
       {"${seq_no}"},
       {},
       {},
       "[\"\\ud800x\", \"a\\udc00\", \"\\ud83d\\ude00\", \"b\xff\xfe\", \"\\\\ud800\"]",
       {{"RES_6.xml", "\uFFFDx"},
        {"RES_7.xml", "a\uFFFD"},
        {"RES_8.xml", "\U0001F600"},
        {"RES_9.xml", "b\uFFFD\uFFFD"},
        {"RES_10.xml", "\\ud800"}},
       10},
      {"empty array", "json_array", {"${seq_no}"}, {}, {}, "[]", {}, 5},
      {"null", "json_array", {"${seq_no}"}, {}, {}, "null", {}, 5},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "res");
    fs::create_directory(dir_ / "res");
    t_.Response.Type = c.type;
    t_.Response.File.Infixs = c.infixs;
    t_.Response.Headers = c.headerNames;
    auto [seq, err, unwritten] = ResFiles(t_, answer(c.body, c.headers), 5);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(seq, c.seq) << c.name;
    std::vector<std::string> want;
    for (const auto& [n, content] : c.want) {
      want.push_back(n);
      EXPECT_EQ(ReadText(dir_ / "res" / n), content) << c.name;
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(files("res"), want) << c.name;
  }
}

TEST_F(ResponseFiles, DateTemplates) {
  t_.Response.File.Infixs = std::vector<std::string>{"${cur_datetime}", "_", "${seq_no}", "_", "${cur_date}"};
  ASSERT_FALSE(ResFiles(t_, answer("x"), 0).err);
  auto names = files("res");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(RES_\d{14}_1_\d{8}\.xml)"))) << names[0];
  EXPECT_NE(logs_.File().find("level=DEBUG msg=makeValue index=0 s=${seq_no} v=1\n"), std::string::npos)
      << logs_.File();
}

TEST_F(ResponseFiles, BadBodiesWriteNothing) {
  std::string tooMany = "[\"x\"";
  for (int i = 1; i < 10001; ++i) tooMany += ",\"x\"";
  tooMany += "]";
  struct Case {
    std::string type, body, message;
  } cases[] = {
      {"json_array", R"({"a": "b"})", "url:https://svc/poll, status:200, err:json: cannot read object value"},
      {"json_array", "[1]", "url:https://svc/poll, status:200, err:json: cannot read number value"},
      {"json_array", "not json",
       "url:https://svc/poll, status:200, err:json: syntax error at byte 0: invalid character 'n' looking for the "
       "beginning of a value"},
      {"json_array", "[\"a\"] \xff",
       "url:https://svc/poll, status:200, err:json: syntax error at byte 6: invalid character byte 0xff after the "
       "top-level value"},
      {"json_array", tooMany,
       "url:https://svc/poll, status:200, err:json: the answer holds more than 10000 texts; none is written"},
      {"json_array_base64", R"(["QQ==", "not base64!", "Qg=="])",
       "url:https://svc/poll, status:200, err:illegal base64 data at input byte"},
  };
  for (const auto& c : cases) {
    t_.Response.Type = c.type;
    auto [seq, err, unwritten] = ResFiles(t_, answer(c.body), 3);
    EXPECT_EQ(seq, 0) << c.body;
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    EXPECT_TRUE(files("res").empty()) << c.body;
  }
  // A body that did not arrive whole.
  http::Answer a = answer("");
  a.bodyErr = Error::Plain("TimeoutError", "GET \"https://svc/poll\": Timeout was reached");
  auto [seq, err, unwritten] = ResFiles(t_, a, 3);
  EXPECT_EQ(seq, 0);
  EXPECT_EQ(err.Message(),
            "url:https://svc/poll, status:200, err:GET \"https://svc/poll\": Timeout was reached: GET "
            "\"https://svc/poll\": Timeout was reached");
}

TEST_F(ResponseFiles, NoTypeOrFolderIgnoresTheAnswer) {
  t_.Response.Type = "";
  auto [seq, err, unwritten] = ResFiles(t_, answer("x"), 9);
  EXPECT_EQ(seq, 0);
  EXPECT_FALSE(err);
  t_.Response.Type = "single";
  t_.Response.Folder = "";
  http::Answer a = answer("x");
  a.bodyErr = Error::Plain("HttpError", "unread");  // the body is not even looked at
  EXPECT_EQ(ResFiles(t_, a, 9).seqNo, 0);
  EXPECT_FALSE(ResFiles(t_, a, 9).err);
  EXPECT_EQ(logs_.File(), "");
}

TEST_F(ResponseFiles, HeaderItemsCannotLeaveTheFolder) {
  t_.Response.Type = "json_array";
  t_.Response.Headers = std::vector<std::string>{"X-Name"};
  t_.Response.File.Infixs = std::vector<std::string>{"${X-Name}"};
  t_.Response.File.Prefix = "";
  t_.Response.File.Ext = "";
  t_.Response.FolderBak = (dir_ / "bak").string();
  for (std::string item : {"..", ".", "../evil", "a/b", "a\\b", "c:d",
                           // names Windows refuses or reads as devices, on every platform
                           "a?b", "a*b", "a<b", "a>b", "a|b", "a\"b", "tab\tx", "del\x7f", "CON", "nul.xml", "Com1",
                           "LPT9.log", "AUX .txt", "COM\u00B9", "CONIN$", "conout$.xml", "trail.", "trail ",
                           // no valid UTF-8, or a line break in disguise
                           "bad\xff", "half\xe3\x81", "nel\u0085x", "ls\u2028x", "ps\u2029x"}) {
    logs_.Clear();
    auto [seq, err, unwritten] = ResFiles(t_, answer(R"(["X"])", {{"X-Name", item}}), 0);
    EXPECT_TRUE(err) << item;
    EXPECT_EQ(seq, 1) << item;  // exit_on_error off: the count reached is returned
    EXPECT_NE(logs_.Console().find("level=ERROR msg=poll filename="), std::string::npos) << item;
    EXPECT_EQ(logs_.Console().find("level=INFO msg=poll filename="), std::string::npos) << item;  // nothing there
  }
  EXPECT_TRUE(files("res").empty());
  EXPECT_TRUE(files("bak").empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
  // Only look alike; or as long as a name may be (255 bytes, 85 Japanese
  // characters): written through a temporary name of their own length.
  std::string jp;
  for (int i = 0; i < 85; ++i) jp += "\u540d";
  for (std::string item : {std::string("CONSOLE"), std::string("COM10"), std::string("nul_1"), std::string("a.b"),
                           std::string(255, 'n'), jp}) {
    auto [seq, err, unwritten] = ResFiles(t_, answer(R"(["X"])", {{"X-Name", item}}), 0);
    EXPECT_FALSE(err) << item << ": " << err.Message();
    EXPECT_TRUE(fs::exists(dir_ / "res" / fs::u8path(item))) << item;
  }
}

TEST_F(ResponseFiles, FailingWrites) {
  t_.Response.Type = "json_array";
  t_.Response.Folder = (dir_ / "missing").string();
  // exit_on_error off: every file that could not be written logs an Error
  // line (and no Info line for a file that is not there); the failure comes
  // back with the count reached.
  auto [seq, err, unwritten] = ResFiles(t_, answer(R"(["A", "B"])"), 0);
  EXPECT_EQ(seq, 2);
  EXPECT_TRUE(err);
  EXPECT_EQ(logs_.ConsoleLines(), 2u) << logs_.Console();

  // A failed response write is a failure of the exchange, whatever its
  // backup copy did.
  t_.Response.FolderBak = (dir_ / "bak").string();
  std::tie(seq, err, std::ignore) = written(ResFiles(t_, answer(R"(["A"])"), 0));
  EXPECT_EQ(seq, 1);
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_1.xml"), "A");

  // exit_on_error on: the first failure ends the answer with 0.
  t_.ExitOnError = true;
  logs_.Clear();
  std::tie(seq, err, std::ignore) = written(ResFiles(t_, answer(R"(["A", "B"])"), 0));
  EXPECT_EQ(seq, 0);
  EXPECT_TRUE(err);
  EXPECT_EQ(logs_.ConsoleLines(), 1u) << logs_.Console();

  // A failing backup write is a file-only Warn.
  t_.ExitOnError = false;
  t_.Response.Folder = (dir_ / "res").string();
  t_.Response.FolderBak = (dir_ / "nobak").string();
  logs_.Clear();
  std::tie(seq, err, std::ignore) = written(ResFiles(t_, answer(R"(["A"])"), 0));
  EXPECT_TRUE(err);
  EXPECT_NE(logs_.File().find("level=WARN msg=poll filenameBak=" + (dir_ / "nobak").string()), std::string::npos)
      << logs_.File();
}

// Contents whose response files could not be written are owed under the
// names they were given: a later write uses those names (no new number, no
// second backup copy), owes a backup copy that failed too, and takes a new
// name only when someone has placed a file under the old one.
TEST_F(ResponseFiles, OwedFilesKeepTheirNames) {
  t_.Response.Type = "json_array";
  t_.Response.FolderBak = (dir_ / "bak").string();
  t_.Response.DuplCheck = true;
  const std::string res = (dir_ / "res").string(), bak = (dir_ / "bak").string();
  const int kDiskFull = kelvora::testing::DiskFullCode();
  bool bakFull = false;
  kelvora::testing::ScopedFileFault fault([&](platform::FileOp op, const std::string& path) {
    const bool full = path.starts_with(res) || (bakFull && path.starts_with(bak));
    return full && op == platform::FileOp::Create ? kDiskFull : 0;
  });
  const http::Answer a = answer(R"(["A", "B", "C"])");
  auto [seq, err, owed] = ResFiles(t_, a, 10);
  EXPECT_TRUE(err);
  ASSERT_EQ(owed.size(), 3u);
  EXPECT_EQ(files("bak"), (std::vector<std::string>{"RES_11.xml", "RES_12.xml", "RES_13.xml"}));

  // Still full: the same names, no new number, no further copy.
  std::vector<OwedFile> still;
  std::tie(seq, err, still) = written(ResFiles(t_, a, 13, ResScope::Owed(owed)));
  EXPECT_EQ(seq, 13);
  EXPECT_EQ(still.size(), 3u);
  EXPECT_EQ(files("bak").size(), 3u);

  // Room again; a file has been placed under the name of the second.
  fault.Clear();
  WriteText(dir_ / "res" / "RES_12.xml", "someone else's");
  std::tie(seq, err, still) = written(ResFiles(t_, a, 13, ResScope::Owed(owed)));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(still.empty());
  EXPECT_EQ(seq, 14);
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_11.xml"), "A");
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_12.xml"), "someone else's");
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_14.xml"), "B");  // not taken for a duplicate of its own copy
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_13.xml"), "C");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_14.xml"), "B");

  // A backup copy that failed with its response file is owed and written
  // with it.
  for (const char* d : {"res", "bak"}) {
    fs::remove_all(dir_ / d);
    fs::create_directory(dir_ / d);
  }
  bakFull = true;
  kelvora::testing::ScopedFileFault bothFull([&](platform::FileOp op, const std::string& path) {
    return op == platform::FileOp::Create && (path.starts_with(res) || path.starts_with(bak)) ? kDiskFull : 0;
  });
  std::tie(seq, err, owed) = written(ResFiles(t_, answer(R"(["D"])"), 0));
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_TRUE(owed[0].backupOwed);
  bothFull.Clear();
  std::tie(seq, err, still) = written(ResFiles(t_, answer(R"(["D"])"), 1, ResScope::Owed(owed)));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_1.xml"), "D");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_1.xml"), "D");
}

// A response file or its backup copy never replaces a file: the sequence
// number counts on to a name that is free in both folders, and the Info
// record names the file written.
TEST_F(ResponseFiles, NeverReplacesAFile) {
  t_.Response.FolderBak = (dir_ / "bak").string();
  WriteText(dir_ / "res" / "RES_1.xml", "unread");  // not yet taken by the terminal
  WriteText(dir_ / "bak" / "RES_2.xml", "older copy");
  // The response folder alone decides the name: RES_1 is taken there, RES_2
  // is free there (its copy takes the next free name in the backup folder).
  auto [seq, err, unwritten] = ResFiles(t_, answer("new"), 0);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seq, 2);
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_1.xml"), "unread");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_2.xml"), "older copy");
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_2.xml"), "new");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_2_2.xml"), "new");
  EXPECT_NE(logs_.Console().find("level=INFO msg=poll filename=" + (dir_ / "res" / "RES_2.xml").string() +
                                 " filenameBak=" + (dir_ / "bak" / "RES_2_2.xml").string() + " no=2 filesize=3"),
            std::string::npos)
      << logs_.Console();

  // A name without a number that changes takes "_2", "_3", ... before its
  // extension: the unread file stays, the new answer is not lost.
  t_.Response.File.Infixs = std::vector<std::string>{"FIXED"};
  WriteText(dir_ / "res" / "RES_FIXED.xml", "first");
  WriteText(dir_ / "bak" / "RES_FIXED_2.xml", "older copy");
  logs_.Clear();
  std::tie(seq, err, std::ignore) = written(ResFiles(t_, answer("second"), 0));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_FIXED.xml"), "first");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_FIXED_2.xml"), "older copy");
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_FIXED_2.xml"), "second");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_FIXED_2_2.xml"), "second");
  EXPECT_NE(logs_.Console().find("level=INFO msg=poll filename=" + (dir_ / "res" / "RES_FIXED_2.xml").string()),
            std::string::npos)
      << logs_.Console();

  // A fixed name that is free in the response folder is written under
  // exactly that name, whatever the backup folder holds: a terminal that
  // reads a fixed name finds it.
  fs::remove(dir_ / "res" / "RES_FIXED.xml");
  fs::remove(dir_ / "res" / "RES_FIXED_2.xml");
  WriteText(dir_ / "bak" / "RES_FIXED.xml", "taken earlier");
  std::tie(seq, err, std::ignore) = written(ResFiles(t_, answer("third"), 0));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadText(dir_ / "res" / "RES_FIXED.xml"), "third");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_FIXED.xml"), "taken earlier");
  EXPECT_EQ(ReadText(dir_ / "bak" / "RES_FIXED_3.xml"), "third");
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_ / "res")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// Each file call failing in turn (a full disk, an I/O error, a refusal):
// every name holds a whole file or nothing, no temporary file is left, and a
// record says what failed.
TEST_F(ResponseFiles, EachFailingFileCallLeavesWholeFilesOnly) {
  t_.Response.Type = "json_array";
  t_.Response.FolderBak = (dir_ / "bak").string();
  const std::set<std::string> contents{"first content", "second"};
  Error err;
  kelvora::testing::ForEachFileFault(
      [&] {
        for (const char* d : {"res", "bak"}) {
          fs::remove_all(dir_ / d);
          fs::create_directory(dir_ / d);
        }
        logs_.Clear();
        err = ResFiles(t_, answer(R"(["first content", "second"])"), 0).err;
      },
      [&](const kelvora::testing::InjectedFault& f) {
        EXPECT_EQ(kelvora::testing::TempFilesUnder(dir_.path()), std::vector<std::string>{});
        for (const char* d : {"res", "bak"}) {
          for (const auto& e : fs::directory_iterator(dir_ / d)) EXPECT_TRUE(contents.contains(ReadText(e.path())));
        }
        if (f.call == 0) {
          EXPECT_FALSE(err);
          EXPECT_EQ(files("res").size(), 2u);
          return;
        }
        const std::string all = logs_.Console() + logs_.File();
        EXPECT_NE(all.find(f.Text()), std::string::npos) << all;
        // A response file that is missing is a failure of the exchange.
        if (files("res").size() < 2) {
          EXPECT_TRUE(err);
        }
      });
}

#ifndef _WIN32  // a small mounted file system
// A real full disk: a small file system of its own (mounted when the test
// may; skipped otherwise). An answer that does not fit leaves no file at all,
// the one that fits is whole, and the failure is reported.
TEST_F(ResponseFiles, FullDiskLeavesNoPartialFile) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  kelvora::testing::SmallFileSystem fsys(small, "256k");
  if (!fsys.mounted()) GTEST_SKIP() << fsys.error();
  fs::create_directory(small / "res");
  t_.Response.Type = "json_array";
  t_.Response.Folder = (small / "res").string();
  const std::string big(300 * 1024, 'b'), fits(100 * 1024, 'f');
  auto [seq, err, unwritten] = ResFiles(t_, answer("[\"" + fits + "\", \"" + big + "\"]"), 0);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find(std::strerror(ENOSPC)), std::string::npos) << err.Message();
  EXPECT_EQ(ReadText(small / "res" / "RES_1.xml"), fits);
  EXPECT_FALSE(fs::exists(small / "res" / "RES_2.xml"));
  EXPECT_EQ(kelvora::testing::TempFilesUnder(small), std::vector<std::string>{});
  EXPECT_NE(logs_.Console().find("level=ERROR msg=poll filename=" + (small / "res" / "RES_2.xml").string()),
            std::string::npos)
      << logs_.Console();
}
#endif

#ifndef _WIN32  // the umask
TEST_F(ResponseFiles, ModesFollowTheUmask) {
  t_.Response.Type = "single";
  t_.Response.FolderBak = (dir_ / "bak").string();
  for (mode_t mask : {022, 077}) {
    const mode_t old = ::umask(mask);
    fs::remove_all(dir_ / "res");
    fs::remove_all(dir_ / "bak");
    fs::create_directory(dir_ / "res");
    fs::create_directory(dir_ / "bak");
    auto [seq, err, unwritten] = ResFiles(t_, answer("x"), 0);
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    for (const char* d : {"res", "bak"}) {
      EXPECT_EQ(fs::status(dir_ / d / "RES_1.xml").permissions(), fs::perms(0777 & ~mask)) << d << " " << mask;
    }
  }
}
#endif

TEST_F(ResponseFiles, DuplicateCheck) {
  t_.Title = "dupl-" + std::to_string(::getpid());
  t_.Response.DuplCheck = true;
  t_.Response.FolderBak = (dir_ / "bak").string();
  std::vector<std::int64_t> seqs;
  std::int64_t seq = 0;
  for (int i = 0; i < 4; ++i) {
    seq = ResFiles(t_, answer("same"), seq).seqNo;
    seqs.push_back(seq);
  }
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3, 4}));  // skipped answers still use a number
  // Written, skipped, written again, skipped.
  EXPECT_EQ(files("res"), (std::vector<std::string>{"RES_1.xml", "RES_3.xml"}));
  // Without a backup folder there is no check at all.
  t_.Response.FolderBak.clear();
  seq = ResFiles(t_, answer("same"), seq).seqNo;
  EXPECT_EQ(files("res").size(), 3u);
}

}  // namespace
}  // namespace kelvora::thread
