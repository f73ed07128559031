/*
 * Drives the configuration loader end to end: a test writes JSON to a temporary agent.json, loads
 * it and checks the stored record, the threads found by title, or the error. The cases cover
 * defaults and inheritance, key matching, repeated and null keys, encodings, the saving of a
 * migrated file and the HTTP clients built from certificate containers. The loaded record is
 * shared state behind Get(), so a test that loads several times sees the latest successful load.
 * Errors are mostly matched by how their message begins.
 */
#include <gtest/gtest.h>

#include "build_settings.h"
#include "conf/client_builder.h"
#include "conf/config.h"
#include "crypto/container.h"
#include "tests/support/certs.h"
#include "tests/support/test_support.h"

namespace kelvora::conf {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;

// Gives its tests a temporary folder and a one-step way to load a JSON text through a real file.
class LoadTest : public ::testing::Test {
 protected:
  // The path is set before each load because a load can leave configPath empty, as the first test
  // checks. The text is written byte for byte as given, which the encoding tests rely on.
  Error load(const std::string& json) {
    std::string path = (dir_ / "agent.json").string();
    WriteText(path, json);
    Get().configPath = path;
    return Load();
  }
  // The folder that ${exec_folder} is expected to turn into.
  std::string execFolder() { return execPath()->folder; }
  TempDir dir_;
};

TEST_F(LoadTest, UninitialisedFileIsStoredAsRead) {
  // With init false nothing is derived: placeholders stay, no default download address is set and
  // no client is built.
  ASSERT_FALSE(load(R"({"init": false, "log": {"level": "debug", "filename": "${exec_folder}/x.log"},
      "threads": [{"title": "A", "url": "${part_url}/a", "request": {"type": "GET_FILE", "dat_file": "c.dat"}}]})"));
  const Config& c = Get();
  EXPECT_FALSE(c.Init);
  EXPECT_EQ(c.DownloadURL, "");
  EXPECT_EQ(c.Log.Level, "debug");
  // "debug" would give -4 in an initialised file; here the number is left at 0.
  EXPECT_EQ(c.Log.LevelValue, 0);
  EXPECT_EQ(c.Log.Filename, "${exec_folder}/x.log");
  ASSERT_TRUE(c.Threads);
  EXPECT_EQ((*c.Threads)[0]->URL, "${part_url}/a");
  EXPECT_EQ((*c.Threads)[0]->Request.HttpClient, nullptr);
  // The thread is in the list, yet it cannot be looked up by title until the file is initialised.
  EXPECT_EQ(GetThread("A"), nullptr);
  EXPECT_EQ(c.configPath, "");
}

// The level's text is kept as written while its number is found without regard to case. An unknown
// word such as "verbose" keeps its text but counts as a warning, 4.
TEST_F(LoadTest, LogLevels) {
  struct Case {
    std::string level;
    std::string want;
    int value;
  } cases[] = {{"", "warning", 4},    {"INFO", "INFO", 0}, {"Debug", "Debug", -4},
               {"ERROR", "ERROR", 8}, {"warn", "warn", 4}, {"verbose", "verbose", 4}};
  for (const auto& c : cases) {
    // The empty case leaves out the whole log section, so it tests the default and not an empty
    // string.
    std::string json =
        c.level.empty() ? R"({"init": true})" : R"({"init": true, "log": {"level": ")" + c.level + R"("}})";
    ASSERT_FALSE(load(json)) << c.level;
    EXPECT_EQ(Get().Log.Level, c.want);
    EXPECT_EQ(Get().Log.LevelValue, c.value) << c.level;
  }
}

TEST_F(LoadTest, DefaultsAndInheritance) {
  // Four threads share one global section: one sets its own values, one inherits, one gives
  // negative numbers and one has no title.
  ASSERT_FALSE(load(R"({"init": true,
    "thread_global": {"clinic_id": 12345, "interval_sec": 30, "exit_on_error": true,
                      "part_url": "https://svc", "request": {"part_folder": "/oqs/req", "dat_password": "pw"},
                      "response": {"part_folder": "/oqs/res"}},
    "threads": [
      {"title": "own", "clinic_id": 7, "interval_sec": 45, "exit_on_error": false,
       "url": "${part_url}/x?${part_url}&${exec_folder}",
       "request": {"timeout_sec": 5, "file": {"folder": "${part_reqfolder}", "folder_bak": "${exec_folder}/bak",
                   "max_filecount": 3, "retry": 2}},
       "response": {"folder": "${part_resfolder}", "max_filecount": 4}},
      {"title": "inherit", "request": {"file": {"retry": -1}}},
      {"title": "negative", "interval_sec": -5, "request": {"timeout_sec": -1, "file": {"retry": 0}}},
      {"title": "", "url": "${part_url}", "request": {"file": {"folder": "${part_reqfolder}"}}}
    ]})"));
  const Config& c = Get();
  EXPECT_EQ(c.DownloadURL.rfind("https://", 0), 0u);
  EXPECT_TRUE(c.DownloadURL.ends_with("/kelvora-tools/"));
  // The global section gets its defaults as well, and threads that set no count take 10000 in
  // turn.
  EXPECT_EQ(c.ThreadGlobal.Request.MaxFileCount, 10000);
  EXPECT_EQ(c.ThreadGlobal.Response.MaxFileCount, 10000);
  EXPECT_EQ(c.ThreadGlobal.IntervalSec, 30);

  auto own = GetThread("own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->ClinicID, 7);
  EXPECT_EQ(own->IntervalSec, 45);
  EXPECT_TRUE(own->ExitOnError);  // a thread can switch it on, not off
  // Both occurrences of ${part_url} are replaced, but ${exec_folder} is not expanded in a URL.
  EXPECT_EQ(own->URL, "https://svc/x?https://svc&${exec_folder}");
  EXPECT_EQ(own->Request.TimeoutSec, 5);
  EXPECT_EQ(own->Request.File.Folder, "/oqs/req");
  EXPECT_EQ(own->Request.File.FolderBak, execFolder() + kelvora::testing::Native("/bak"));  // one separator throughout
  EXPECT_EQ(own->Request.File.MaxFileCount, 3);
  EXPECT_EQ(own->Request.File.Retry, 2);
  EXPECT_EQ(own->Response.Folder, "/oqs/res");
  EXPECT_EQ(own->Response.MaxFileCount, 4);
  // The thread gives no dat_password, so the global one applies.
  EXPECT_EQ(own->Request.P12Password, "pw");

  auto inh = GetThread("inherit");
  ASSERT_NE(inh, nullptr);
  EXPECT_EQ(inh->ClinicID, 12345);
  EXPECT_EQ(inh->IntervalSec, 30);
  // No time-out is set at either level, so this 30 is the default; the interval of 30 above comes
  // from the global section.
  EXPECT_EQ(inh->Request.TimeoutSec, 30);
  EXPECT_EQ(inh->Request.File.MaxFileCount, 10000);
  EXPECT_EQ(inh->Response.MaxFileCount, 10000);
  // A retry of -1 gives the default of 10, and so does the 0 of the next thread. A thread
  // therefore cannot switch retries off with 0.
  EXPECT_EQ(inh->Request.File.Retry, 10);
  // With neither a certificate container nor ignore_tlscert, no client of its own is built.
  EXPECT_EQ(inh->Request.HttpClient, nullptr);

  // Negative intervals and time-outs would poll without pause or never time
  // out; they fall back to the defaults.
  auto neg = GetThread("negative");
  ASSERT_NE(neg, nullptr);
  // The fallback is the built-in 600, not the 30 of the global section: only a thread that names
  // no interval inherits that.
  EXPECT_EQ(neg->IntervalSec, 600);
  EXPECT_EQ(neg->Request.TimeoutSec, 30);
  EXPECT_EQ(neg->Request.File.Retry, 10);

  // A thread without a title stays in the list but is passed over: its placeholders remain, its
  // interval stays 0 and it cannot be looked up.
  ASSERT_EQ(c.Threads->size(), 4u);
  const Thread& untitled = *(*c.Threads)[3];
  EXPECT_EQ(untitled.URL, "${part_url}");
  EXPECT_EQ(untitled.Request.File.Folder, "${part_reqfolder}");
  EXPECT_EQ(untitled.IntervalSec, 0);
  EXPECT_EQ(GetThread(""), nullptr);
}

// A missing global interval and a negative one both end at 600 for the thread.
TEST_F(LoadTest, GlobalIntervalZeroGivesSixHundred) {
  ASSERT_FALSE(load(R"({"init": true, "threads": [{"title": "t"}]})"));
  EXPECT_EQ(GetThread("t")->IntervalSec, 600);
  ASSERT_FALSE(load(R"({"init": true, "thread_global": {"interval_sec": -3}, "threads": [{"title": "t"}]})"));
  EXPECT_EQ(GetThread("t")->IntervalSec, 600);
}

// Case is ignored for keys, not for values: the titles "A" and "a" are two threads and no
// duplicates. Unknown keys are skipped, whatever they hold.
TEST_F(LoadTest, KeysMatchExactlyThenWithoutCase) {
  ASSERT_FALSE(load(R"({"Init": true, "THREADS": [{"Title": "A", "unknown": 1}, {"title": "a"}],
                        "Log": {"LEVEL": "error"}, "extra": {"x": [1, 2]}})"));
  EXPECT_TRUE(Get().Init);
  EXPECT_EQ(Get().Log.LevelValue, 8);
  EXPECT_NE(GetThread("A"), nullptr);
  EXPECT_NE(GetThread("a"), nullptr);
}

TEST_F(LoadTest, KeysFoldWithUnicodeSimpleCaseFolding) {
  // U+017F (long s) folds to s, U+212A (Kelvin sign) to k.
  ASSERT_FALSE(
      load("{\"init\": true, \"thread_global\": {\"interval_\u017Fec\": 45},"
           " \"threads\": [{\"title\": \"t\", \"request\": {\"type\": \"NONE\"},"
           " \"response\": {\"dupl_chec\u212A\": true}}]}"));
  EXPECT_EQ(Get().ThreadGlobal.IntervalSec, 45);
  EXPECT_TRUE(GetThread("t")->Response.DuplCheck);
}

// Keys are applied one after the other, whatever their case, so the last value wins. A null does
// not undo a plain value set earlier: init stays true, and the level goes from error to debug and
// stays there.
TEST_F(LoadTest, RepeatedKeysTakeEffectInDocumentOrder) {
  ASSERT_FALSE(load(R"({"init": true, "init": null,
      "log": {"level": "error", "LEVEL": "debug", "level": null},
      "threads": [{"title": "t", "request": {"query_params": {"a": "1", "a": null, "b": "2", "b": "3"}}}],
      "threads": [{"title": "u", "request": {"query_params": {"a": "1"}, "query_params": null}}]})"));
  EXPECT_TRUE(Get().Init);
  EXPECT_EQ(Get().Log.Level, "debug");
  EXPECT_EQ(GetThread("t"), nullptr);  // the later list replaced the earlier one
  ASSERT_NE(GetThread("u"), nullptr);
  EXPECT_FALSE(GetThread("u")->Request.QueryParams.has_value());  // null clears a table
  ASSERT_FALSE(load(R"({"init": true, "threads": [{"title": "t",
      "request": {"query_params": {"a": "1", "a": null, "b": "2", "b": "3"}}}]})"));
  // Inside a table, null leaves the entry as it was, so a keeps "1", while the second b replaces
  // "2" by "3".
  EXPECT_EQ(GetThread("t")->Request.QueryParams, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}

// A null section or table loads like one that is absent; it is not an error.
TEST_F(LoadTest, NullLeavesFieldsEmpty) {
  ASSERT_FALSE(load(R"({"init": true, "download_url": null, "log": null,
      "threads": [{"title": "t", "request": {"query_params": null, "file": {"infos": null}}}]})"));
  auto t = GetThread("t");
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->Request.QueryParams.has_value());
  EXPECT_FALSE(t->Request.File.Infos.has_value());
}

// Numbers must be written as integers: 1e3 is refused although it is whole, and
// 9223372036854775808 is one more than a signed 64-bit field holds. The last case parses well and
// fails only because two threads share the title A.
TEST_F(LoadTest, Failures) {
  struct Case {
    std::string json;
    std::string message;  // start of the error message
  } cases[] = {
      {R"({"init": true, "thread_global": {"interval_sec": "30"}})", "json: cannot read string value into integer"},
      {R"({"init": true, "thread_global": {"interval_sec": 1.5}})", "json: number 1.5 is not an integer"},
      {R"({"init": true, "thread_global": {"interval_sec": 1e3}})", "json: number 1000.0 is not an integer"},
      {R"({"init": true, "thread_global": {"clinic_id": 9223372036854775808}})", "json: number"},
      {R"({"init": "yes"})", "json: cannot read string value into boolean field init"},
      {R"({"threads": {"title": "x"}})", "json: cannot read object value into list field threads"},
      {R"({"init": true,})", "json: [json.exception.parse_error"},
      {R"({"init": true, "dat_password": "S3cretPass1" x})", "json: [json.exception.parse_error"},
      {R"({"init": true, "thread_global": {"request": {"dat_password": "S3cretPass1)",
       "json: [json.exception.parse_error"},
      {"", "json: [json.exception.parse_error"},
      {R"([1, 2])", "json: cannot read array value into record"},
      {R"({"init": true, "threads": [{"title": "A"}, {"title": "B"}, {"title": "A"}]})",
       "config:load, title:A, duplicate:true"},
  };
  for (const auto& c : cases) {
    Error e = load(c.json);
    ASSERT_TRUE(e) << c.json;
    EXPECT_TRUE(e.HasStack()) << c.json;
    // Only the start is compared, since the JSON library's own wording follows it in several
    // cases.
    EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << c.json << "\n" << e.Message();
    // A syntax error gives its place, never the text around it.
    EXPECT_EQ(e.Message().find("S3cret"), std::string::npos) << e.Message();
  }
}

// The configuration file as Notepad saves it: a UTF-8 byte-order mark is
// skipped; UTF-16 (either order, with or without its mark) and Shift_JIS are
// named, with what mends them, Japanese first.
TEST_F(LoadTest, EncodingsAsNotepadSavesThem) {
  // Plain ASCII, so that the UTF-16 forms below can be made by adding a zero byte to each
  // character.
  const std::string json = R"({"init": true, "threads": [{"title": "t"}]})";
  ASSERT_FALSE(load("\xEF\xBB\xBF" + json));
  EXPECT_NE(GetThread("t"), nullptr);
  // Little-endian puts the zero byte second, big-endian first: { becomes 7B 00 or 00 7B. The
  // two-character strings are built from lists because a literal would end at the zero.
  auto utf16 = [&](bool little, bool mark) {
    std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char c : json) {
      out += little ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
  };
  // The Shift_JIS title begins with byte 90, which cannot start a UTF-8 character, so the text
  // cannot pass as UTF-8.
  struct Case {
    std::string name, text, encoding;
  } cases[] = {
      {"UTF-16 little-endian with its mark", utf16(true, true), "UTF-16"},
      {"UTF-16 big-endian with its mark", utf16(false, true), "UTF-16"},
      {"UTF-16 without a mark", utf16(true, false), "UTF-16"},
      {"Shift_JIS", "{\"init\": true, \"threads\": [{\"title\": \"\x90\xDD\x92\xE8\"}]}", "Shift_JIS"},
  };
  for (const auto& c : cases) {
    Error e = load(c.text);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.Message().rfind("設定ファイルの文字コードが UTF-8 ではありません（" + c.encoding +
                                    "）。メモ帳で「UTF-8」を選んで保存し直してください。",
                                0),
              0u)
        << c.name << ": " << e.Message();
  }
}

// A Windows path typed with single backslashes that JSON reads as escapes
// ("C:\bak\res": a backspace and a carriage return) is refused at load,
// naming the key and the fix; written with "\\" it loads.
TEST_F(LoadTest, PathsWithControlCharactersAreRefused) {
  // In this raw string, folder is written correctly with doubled backslashes, so the error has to
  // single out folder_bak, where \b and \r are valid JSON escapes.
  Error e = load(R"({"init": true, "threads": [{"title": "up", "request": {"file": {"folder": "C:\\oqs\\req",
      "folder_bak": "C:\bak\res"}}}]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("設定ファイルの threads[up].request.file.folder_bak に制御文字があります。パスの \\ は "
                              "\\\\ と書いてください。",
                              0),
            0u)
      << e.Message();
  // The same key is repeated in a plain key: part of the message, with the thread named by its
  // title and not by its position.
  EXPECT_NE(e.Message().find("key:threads[up].request.file.folder_bak"), std::string::npos) << e.Message();
  // The check covers the log file's name too; here \t and \n are the escapes.
  EXPECT_TRUE(load(R"({"init": true, "log": {"filename": "C:\temp\new.log"}})"));
  ASSERT_FALSE(
      load(R"({"init": true, "threads": [{"title": "up", "request": {"file": {"folder_bak": "C:\\bak\\res"}}}]})"));
  EXPECT_EQ(GetThread("up")->Request.File.FolderBak, "C:\\bak\\res");
}

// Saving a migrated record with each file call failing in turn: the file
// holds the old text or the new one, whole, and the load says what failed.
TEST_F(LoadTest, MigrationSaveIsAllOrNothing) {
  // The prefix RES is an old value that loading turns into RESM and writes back, which makes this
  // load save the file.
  const std::string old = R"({"init": true, "threads": [{"title": "t", "response": {"file": {"prefix": "RES"}}}]})";
  const std::string path = (dir_ / "agent.json").string();
  Error err;
  // The first function is the work under test, the second checks its outcome together with the
  // fault that was injected.
  kelvora::testing::ForEachFileFault(
      [&] {
        // The old text is put back at the start, so a run does not build on a file that an earlier
        // one has migrated.
        WriteText(path, old);
        Get().configPath = path;
        err = Load();
      },
      [&](const kelvora::testing::InjectedFault& f) {
        // Whether the save worked or failed, no temporary file may stay behind.
        EXPECT_EQ(kelvora::testing::TempFilesUnder(dir_.path()), std::vector<std::string>{});
        const std::string now = kelvora::testing::ReadText(path);
        Config parsed;
        // A file cut off halfway would fail to parse, so this holds for the old text and the new
        // one alike.
        EXPECT_FALSE(parseConfig(now, parsed)) << now;
        // Call 0 stands for a run in which no fault struck, so the load must succeed and the new
        // prefix must be on disk.
        if (f.call == 0) {
          EXPECT_FALSE(err) << err.Message();
          EXPECT_NE(now.find("\"prefix\": \"RESM\""), std::string::npos) << now;
          return;
        }
        ASSERT_TRUE(err);
        EXPECT_NE(err.Message().find(f.Text()), std::string::npos) << err.Message();
        // The folder is synced after the rename, so a failure there is reported although the file
        // already holds the new text. A failure at another step must leave the old text untouched.
        if (f.op == platform::FileOp::SyncFolder) {
          // The new name was in place when its folder could not be synced.
          EXPECT_NE(now.find("\"prefix\": \"RESM\""), std::string::npos) << now;
        } else {
          EXPECT_EQ(now, old);
        }
      });
}

TEST_F(LoadTest, FailedLoadKeepsStoredRecord) {
  ASSERT_FALSE(load(R"({"init": true, "threads": [{"title": "keep"}]})"));
  // The duplicate title is found while the new record is being prepared, before it could replace
  // the stored one.
  ASSERT_TRUE(load(R"({"init": true, "threads": [{"title": "new"}, {"title": "new"}]})"));
  ASSERT_TRUE(Get().Threads);
  // "keep" is still there, so the program can go on with its last good settings after a bad edit.
  EXPECT_EQ((*Get().Threads)[0]->Title, "keep");
  // A missing file is the platform's error, wrapped.
  Get().configPath = (dir_ / "absent.json").string();
  Error e = Load();
  ASSERT_TRUE(e);
  // Wrapping adds context but keeps the kind, so callers can still tell a system error from a bad
  // file.
  EXPECT_EQ(e.Kind(), "SystemError");
  EXPECT_NE(e.Message().find("absent.json"), std::string::npos);
}

TEST_F(LoadTest, ContainerPathsAndClients) {
  // A thread without its own dat_file reads the global one after
  // ${exec_folder} is replaced; a thread's own keeps the placeholder.
  Error e = load(R"({"init": true, "thread_global": {"request": {"dat_file": "${exec_folder}/none.dat"}},
                          "threads": [{"title": "t"}]})");
  ASSERT_TRUE(e);
  // A missing container says what it is and what makes it.
  const std::string missing =
      " of t: does not exist; the set-up (first run) or `kelvora-tools enc -in <certificate>.p12` makes it";
  // The two messages differ only in the path: the expanded one here, the placeholder as typed
  // below.
  EXPECT_EQ(e.Message(), "certificate container " + execFolder() + kelvora::testing::Native("/none.dat") + missing);
  e = load(R"({"init": true, "threads": [{"title": "t", "request": {"dat_file": "${exec_folder}/none.dat"}}]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "certificate container ${exec_folder}/none.dat" + missing);

  // A container shorter than its header does not open (what `check` says);
  // the message names the clinic ID its key was made from, the global one.
  WriteText(dir_ / "short.dat", "tiny");
  // The thread's clinic 10003 differs from the global 10002 on purpose, to show which of the two
  // the message names.
  e = load(R"({"init": true, "thread_global": {"clinic_id": 10002},
               "threads": [{"title": "t", "clinic_id": 10003, "request": {"dat_file": ")" +
           kelvora::testing::JsonPath(dir_ / "short.dat") + R"("}}]})");
  ASSERT_TRUE(e);
  EXPECT_NE(
      e.Message().find("short.dat of t: does not open with clinic ID 10002 (made for another clinic, or damaged)"),
      std::string::npos)
      << e.Message();

  // ignore_tlscert without a container still builds a client, one that neither checks the server
  // nor presents a certificate.
  ASSERT_FALSE(load(R"({"init": true, "thread_global": {"ignore_tlscert": true}, "threads": [{"title": "t"}]})"));
  auto t = GetThread("t");
  ASSERT_NE(t->Request.HttpClient, nullptr);
  EXPECT_FALSE(t->Request.HttpClient->VerifiesServer());
  EXPECT_FALSE(t->Request.HttpClient->HasClientCertificate());
}

// Writes a container of the shared client certificate under clinic `keyID`'s
// key; the PKCS#12 password is that of clinic `passwordID` unless given.
std::string writeContainer(const fs::path& path, std::int64_t keyID, const std::string& password) {
  // Init sets the key that Encrypt then uses, so it has to come first. The key is shared state and
  // stays set after the return.
  crypto::Init(keyID);
  WriteText(path, crypto::Encrypt(kelvora::testing::LegacyClientP12(kelvora::testing::SharedPKI(), password)));
  return path.string();
}

TEST_F(LoadTest, CertificateClients) {
  // The container's key comes from the global clinic ID, the PKCS#12 password from the thread's
  // own ID or a configured one. In the second case the key is therefore that of 10002 and the
  // password that of 555. A key of another clinic fails before the password matters.
  struct Case {
    std::string name;
    std::int64_t keyID;  // clinic whose key made the container
    std::string p12Password;
    std::string globalExtra;  // inside thread_global
    std::string threadExtra;  // inside the thread
    std::string wantError;    // start of the load error; empty for success
  } cases[] = {
      {"default password", 10002, DefaultPassword(10002), R"("clinic_id": 10002)", "", ""},
      {"own clinic ID gives the password", 10002, DefaultPassword(555), R"("clinic_id": 10002)", R"("clinic_id": 555,)",
       ""},
      {"configured password", 10002, "given", R"("clinic_id": 10002, "request": {"dat_password": "given"})", "", ""},
      {"another clinic's key", 10002, DefaultPassword(10003), R"("clinic_id": 10003)", "", "certificate container "},
      {"with ignore_tlscert", 10002, DefaultPassword(10002), R"("clinic_id": 10002, "ignore_tlscert": true)", "", ""},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so it must be written before the load that reads
    // it.
    std::string dat = writeContainer(dir_.path() / "c.dat", c.keyID, c.p12Password);
    // The thread's extra text brings its own trailing comma, so an empty one still gives valid
    // JSON.
    Error e = load(R"({"init": true, "thread_global": {)" + c.globalExtra + R"(},
        "threads": [{"title": "t", )" +
                   c.threadExtra + R"( "request": {"dat_file": ")" + kelvora::testing::JsonPath(dat) + R"("}}]})");
    // A case that expects an error ends here, since there is no new client to look at.
    if (!c.wantError.empty()) {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e.Message().rfind(c.wantError, 0), 0u) << c.name << ": " << e.Message();
      continue;
    }
    ASSERT_FALSE(e) << c.name << ": " << e.Message();
    auto client = GetThread("t")->Request.HttpClient;
    ASSERT_NE(client, nullptr) << c.name;
    EXPECT_TRUE(client->HasClientCertificate()) << c.name;
    EXPECT_TRUE(client->VerifiesServer()) << c.name;  // ignore_tlscert never weakens a certificate client
  }
}

// The clinic ID is padded with zeros to at least five digits and never cut: 123 gives 00123,
// 123456 keeps its six digits and 0 gives 00000.
TEST(DefaultPassword, PrefixAndFiveDigits) {
  const std::string prefix = deploy::kDefaultPasswordPrefix;
  EXPECT_EQ(DefaultPassword(123), prefix + "00123");
  EXPECT_EQ(DefaultPassword(123456), prefix + "123456");
  EXPECT_EQ(DefaultPassword(0), prefix + "00000");
}

}  // namespace
}  // namespace kelvora::conf
