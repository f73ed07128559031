/*
 * Pins down how a configuration is turned into JSON text, migrated, and saved next to its
 * encrypted certificate container. The first tests work on Config values in memory. The CreateTest
 * ones run against a temporary folder: they set the executable path, put a JSON file beside it,
 * call Create or ChangeSettings, then read both files back from disk. Executable path, current
 * configuration and container key live outside the fixture and carry over between calls, so the
 * path must be set before a load or save, and the key for the right clinic before a container is
 * decrypted.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "crypto/container.h"
#include "tests/support/test_support.h"

namespace kelvora::conf {
namespace {

// The comparison is byte for byte, so key order, tab indentation and the missing newline at the
// end all count. A new field that gets written has to be added to the expected text at its exact
// place.
TEST(Marshal, ExactLayoutAndEscapes) {
  Config c;
  c.Init = true;
  c.version = "v9";  // never written
  // The numeric level does not reach the text: the expected log object still shows an empty level
  // string.
  c.Log.LevelValue = 8;
  auto t = std::make_shared<Thread>();
  t->Title = "受付";
  t->URL = "https://x/?a=1&b=<2>";
  // Inserted as z, a but expected as a, z, because std::map iterates in key order. U+2028 must
  // come out as an escape although it is valid UTF-8, and the tab as \t.
  t->Request.QueryParams = std::map<std::string, std::string>{{"z", "1"}, {"a", "\u2028\t"}};
  t->Request.File.Infos = std::vector<FileInfo>{{"info", "application/xml", "P", ".xml"}};
  // A list that is set but empty is written as [], while one left unset is written as null, as
  // infixs shows in the expected text.
  t->Response.Headers = std::vector<std::string>{};
  // The byte 0xFF can't occur in UTF-8. The writer has to replace it with the escape for U+FFFD
  // instead of failing or passing it through.
  t->Response.File.Suffix = "bad\xff";
  c.Threads = std::vector<std::shared_ptr<Thread>>{t};
  std::string got = marshalConfig(c);
  std::string want =
      "{\n"
      "\t\"init\": true,\n"
      "\t\"log\": {\n\t\t\"level\": \"\",\n\t\t\"filename\": \"\",\n\t\t\"max_size\": 0,\n\t\t\"max_backups\": "
      "0\n\t},\n"
      "\t\"thread_global\": {\n"
      "\t\t\"clinic_id\": 0,\n\t\t\"interval_sec\": 0,\n\t\t\"exit_on_error\": false,\n\t\t\"ignore_tlscert\": false,\n"
      "\t\t\"part_url\": \"\",\n"
      "\t\t\"request\": {\n\t\t\t\"part_folder\": \"\",\n\t\t\t\"move_file\": false,\n\t\t\t\"dat_file\": \"\",\n"
      "\t\t\t\"dat_password\": \"\",\n\t\t\t\"timeout_sec\": 0,\n\t\t\t\"max_filecount\": 0\n\t\t},\n"
      "\t\t\"response\": {\n\t\t\t\"part_folder\": \"\",\n\t\t\t\"move_file\": false,\n\t\t\t\"max_filecount\": "
      "0\n\t\t}\n"
      "\t},\n"
      "\t\"threads\": [\n"
      "\t\t{\n"
      "\t\t\t\"title\": \"受付\",\n\t\t\t\"clinic_id\": 0,\n"
      "\t\t\t\"url\": \"https://x/?a=1\\u0026b=\\u003c2\\u003e\",\n"
      "\t\t\t\"interval_sec\": 0,\n\t\t\t\"exit_on_error\": false,\n\t\t\t\"ignore_tlscert\": false,\n"
      "\t\t\t\"request\": {\n"
      "\t\t\t\t\"type\": \"\",\n\t\t\t\t\"dat_file\": \"\",\n\t\t\t\t\"dat_password\": \"\",\n"
      "\t\t\t\t\"timeout_sec\": 0,\n"
      "\t\t\t\t\"query_params\": {\n\t\t\t\t\t\"a\": \"\\u2028\\t\",\n\t\t\t\t\t\"z\": \"1\"\n\t\t\t\t},\n"
      "\t\t\t\t\"file\": {\n"
      "\t\t\t\t\t\"folder\": \"\",\n\t\t\t\t\t\"folder_bak\": \"\",\n\t\t\t\t\t\"max_filecount\": 0,\n"
      "\t\t\t\t\t\"retry\": 0,\n"
      "\t\t\t\t\t\"infos\": [\n"
      "\t\t\t\t\t\t{\n\t\t\t\t\t\t\t\"error_level\": \"info\",\n\t\t\t\t\t\t\t\"content_type\": \"application/xml\",\n"
      "\t\t\t\t\t\t\t\"prefix\": \"P\",\n\t\t\t\t\t\t\t\"ext\": \".xml\"\n\t\t\t\t\t\t}\n"
      "\t\t\t\t\t]\n"
      "\t\t\t\t}\n"
      "\t\t\t},\n"
      "\t\t\t\"response\": {\n"
      "\t\t\t\t\"type\": \"\",\n\t\t\t\t\"headers\": [],\n\t\t\t\t\"folder\": \"\",\n\t\t\t\t\"folder_bak\": \"\",\n"
      "\t\t\t\t\"max_filecount\": 0,\n\t\t\t\t\"dupl_check\": false,\n"
      "\t\t\t\t\"file\": {\n\t\t\t\t\t\"prefix\": \"\",\n\t\t\t\t\t\"infixs\": null,\n"
      "\t\t\t\t\t\"suffix\": \"bad\\ufffd\",\n\t\t\t\t\t\"ext\": \"\"\n\t\t\t\t}\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t]\n"
      "}";
  EXPECT_EQ(got, want);

  // Reading the written text back gives the same record texts.
  Config back;
  // A returned error converts to true, so ASSERT_FALSE means success here and in the calls below.
  ASSERT_FALSE(parseConfig(got, back));
  EXPECT_EQ((*back.Threads)[0]->URL, t->URL);
  EXPECT_EQ((*back.Threads)[0]->Request.QueryParams, t->Request.QueryParams);
  // An empty download_url is left out altogether, unlike the other empty strings, which are
  // written as "". Once set, it has to stand directly before log.
  EXPECT_EQ(marshalConfig(back).find("download_url"), std::string::npos);
  back.DownloadURL = "https://d/";
  EXPECT_NE(marshalConfig(back).find("\t\"download_url\": \"https://d/\",\n\t\"log\""), std::string::npos);
}

// A prefix gets an M unless it is empty or already ends in a capital M; the test is
// case-sensitive, so abcm becomes abcmM. The return value says whether anything changed, which
// makes a second run return false.
TEST(Migrate, AppendsMToPrefixes) {
  Config c;
  auto t = std::make_shared<Thread>();
  t->Request.File.Infos = std::vector<FileInfo>{
      {"", "", "ABC", ""}, {"", "", "ABCM", ""}, {"", "", "abcm", ""}, {"", "", "", ""}, {"", "", "受付", ""}};
  t->Response.File.Prefix = "RES_";
  // The second worker keeps its defaults, so migrate also has to get past one without any file
  // infos or prefix.
  c.Threads = std::vector<std::shared_ptr<Thread>>{t, std::make_shared<Thread>()};
  EXPECT_TRUE(migrate(c));
  // The configuration holds the same Thread object through its shared pointer, so what migrate
  // changes is visible through t.
  const auto& infos = *t->Request.File.Infos;
  EXPECT_EQ(infos[0].Prefix, "ABCM");
  EXPECT_EQ(infos[1].Prefix, "ABCM");
  EXPECT_EQ(infos[2].Prefix, "abcmM");
  EXPECT_EQ(infos[3].Prefix, "");
  EXPECT_EQ(infos[4].Prefix, "受付M");
  EXPECT_EQ(t->Response.File.Prefix, "RES_M");
  EXPECT_FALSE(migrate(c));
}

}  // namespace
}  // namespace kelvora::conf

namespace kelvora::conf {
namespace {

using kelvora::testing::JsonPath;
using kelvora::testing::Native;
using kelvora::testing::ReadText;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

// Gives each test a folder of its own to act as the program's folder. TearDown runs before dir_ is
// destroyed, so the executable path is reset while the folder still exists.
class CreateTest : public ::testing::Test {
 protected:
  void TearDown() override { SetExecPathForTesting(""); }
  // Places the "executable" in the test's folder and writes its configuration.
  void install(const std::string& exe, const std::string& json) {
    // The configuration takes the executable's stem: agent.exe and agent both lead to agent.json.
    // The executable itself is not created, only its path is set.
    SetExecPathForTesting((dir_ / exe).string());
    // The object behind Get() outlives a test, so a path remembered from an earlier one would
    // point into that test's folder.
    Get().configPath.clear();
    WriteText(dir_ / (fs::path(exe).stem().string() + ".json"), json);
  }
  // Derives the key for the given clinic first, and that key stays in force after the return. A
  // failed decryption is recorded with EXPECT, since ASSERT can't be used in a function that
  // returns a value.
  std::string decrypted(const std::string& name, std::int64_t clinicID) {
    std::string data = ReadText(dir_ / name);
    crypto::Init(clinicID);
    EXPECT_FALSE(crypto::Decrypt(data));
    return data;
  }
  TempDir dir_;
  // The length is given because the bytes contain zeros: 4 + 6 ("pkcs12") + 1 + 5 ("bytes") = 16.
  // Built from the literal alone, the string would end after three bytes.
  const std::string p12_ = std::string("\x30\x82\x01\x00pkcs12\0bytes", 16);
};

// With init false, the placeholders must survive the save as text. Create adds only what it was
// given: the clinic ID, the two folders and the container's path, and it turns init to true.
TEST_F(CreateTest, UninitialisedFileKeepsItsPlaceholders) {
  install("agent.exe", R"({"init": false, "log": {"filename": "${exec_folder}/agent.log"},
      "threads": [{"title": "poll", "url": "${part_url}/p", "request": {"file": {"folder": "${part_reqfolder}"}}}]})");
  ASSERT_FALSE(Create(123, "/oqs/req", "/oqs/res", p12_));
  std::string saved = ReadText(dir_ / "agent.json");
  // The container's path ends in the platform's own separator.
  const std::string datFile = "\"dat_file\": \"" + JsonPath(Native("${exec_folder}/agent.dat")) + "\"";
  for (std::string want :
       {std::string("\"init\": true"), std::string("\"filename\": \"${exec_folder}/agent.log\""),
        std::string("\"clinic_id\": 123"), std::string("\"part_folder\": \"/oqs/req\""),
        std::string("\"part_folder\": \"/oqs/res\""), datFile, std::string("\"url\": \"${part_url}/p\""),
        std::string("\"folder\": \"${part_reqfolder}\"")}) {
    EXPECT_NE(saved.find(want), std::string::npos) << want << "\n" << saved;
  }
  // The address is still empty for a file that was not initialised, so the key is left out. An
  // initialised file gets a default one, as a later test checks.
  EXPECT_EQ(saved.find("download_url"), std::string::npos) << saved;
  EXPECT_EQ(decrypted("agent.dat", 123), p12_);
  // Both may hold secrets (the key, a password): the owner's alone.
#ifndef _WIN32  // permission bits
  EXPECT_EQ(fs::status(dir_ / "agent.dat").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ / "agent.json").permissions(), fs::perms(0600));
#endif
  // The file loads as an initialised configuration now.
  ASSERT_FALSE(Load(ServiceClients::Skip));  // the bytes are no real certificate
  EXPECT_TRUE(Get().Init);
  // Loading expands the placeholder that the file still holds: ${exec_folder}/agent.dat becomes
  // the full path in this test's folder.
  EXPECT_EQ(Get().ThreadGlobal.Request.P12File, (dir_ / "agent.dat").string());
}

// A configuration and a container reached through links (placed elsewhere
// on purpose) are saved into the links' targets; the links stay.
TEST_F(CreateTest, SavesThroughLinksWriteTheirTargets) {
  TempDir elsewhere;
  WriteText(elsewhere / "agent.json", R"({"init": false})");
  WriteText(elsewhere / "agent.dat", "old container");
  // Repeats the steps of install by hand, because the JSON file must be reached through a link
  // instead of being written into dir_.
  SetExecPathForTesting((dir_ / "agent").string());
  Get().configPath.clear();
  KELVORA_MAKE_LINK(elsewhere / "agent.json", dir_ / "agent.json", false);
  KELVORA_MAKE_LINK(elsewhere / "agent.dat", dir_ / "agent.dat", false);
  ASSERT_FALSE(Create(10002, "R", "S", p12_));
  for (const char* name : {"agent.json", "agent.dat"}) {
    // Renaming a finished temporary file onto the link's own path would replace the link with a
    // plain file. The target's folder is also searched for temporary files left behind.
    EXPECT_TRUE(kelvora::testing::IsLink(dir_ / name)) << name;
    EXPECT_TRUE(kelvora::testing::TempFilesUnder(elsewhere.path()).empty()) << name;
  }
  EXPECT_NE(ReadText(elsewhere / "agent.json").find("\"init\": true"), std::string::npos);
  EXPECT_EQ(decrypted("agent.dat", 10002), p12_);
}

// Here loading has already expanded placeholders and filled in defaults, and those completed
// values are what gets saved. The container's path is the exception: it is written with its
// placeholder again.
TEST_F(CreateTest, InitialisedFileIsSavedWithItsCompletedValues) {
  install("agent", R"({"init": true, "log": {"filename": "${exec_folder}/agent.log"}})");
  ASSERT_FALSE(Create(10002, "R", "S", p12_));
  std::string saved = ReadText(dir_ / "agent.json");
  for (std::string want :
       {"\"filename\": \"" + JsonPath(dir_.path() / "agent.log") + "\"", std::string("\"level\": \"warning\""),
        std::string("\"max_filecount\": 10000"), std::string("\"download_url\": \"https://"),
        "\"dat_file\": \"" + JsonPath(Native("${exec_folder}/agent.dat")) + "\""}) {
    EXPECT_NE(saved.find(want), std::string::npos) << want << "\n" << saved;
  }
  EXPECT_EQ(decrypted("agent.dat", 10002), p12_);  // no extension: the whole base name
}

// A new certificate from the settings page goes into every container of
// the clinic opened with the default password (the global one and a
// worker's own); another clinic's and one with a password of its own stay.
// Each previous one is kept beside its successor.
TEST_F(CreateTest, ANewCertificateRenewsEveryContainerOfTheClinic) {
  // The paths are pasted into JSON source below, so they must already be escaped for a JSON
  // string.
  auto at = [&](const char* name) { return JsonPath(dir_.path() / name); };
  // The worker poll names no container and relies on the global one. The workers own and pw give
  // no clinic, so 10002 applies to them, while other sets 10003.
  install("agent", R"({"init": true, "thread_global": {"clinic_id": 10002,
      "request": {"dat_file": "${exec_folder}/agent.dat"}}, "threads": [
    {"title": "poll", "url": "https://x/p", "request": {"type": "GET_FILE"}},
    {"title": "own", "url": "https://x/o", "request": {"type": "GET_FILE", "dat_file": ")" +
                       at("own.dat") + R"("}},
    {"title": "other", "clinic_id": 10003, "url": "https://x/q",
     "request": {"type": "GET_FILE", "dat_file": ")" +
                       at("other.dat") + R"("}},
    {"title": "pw", "url": "https://x/r",
     "request": {"type": "GET_FILE", "dat_file": ")" +
                       at("pw.dat") + R"(", "dat_password": "own"}}]})");
  // Each file holds its own name, which later proves which file a backup came from. These texts
  // are shorter than the 16 bytes a container needs, so the renewal has to succeed without
  // decrypting the old content.
  for (const char* name : {"agent.dat", "own.dat", "other.dat", "pw.dat"}) WriteText(dir_ / name, name);
  const std::string config = ReadText(dir_ / "agent.json");
  Error e = ChangeSettings("", "", p12_);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(decrypted("agent.dat", 10002), p12_);
  EXPECT_EQ(decrypted("own.dat", 10002), p12_);
  EXPECT_EQ(ReadText(dir_ / "agent.dat.bak"), "agent.dat");
  EXPECT_EQ(ReadText(dir_ / "own.dat.bak"), "own.dat");
  for (const char* name : {"other.dat", "pw.dat"}) {
    EXPECT_EQ(ReadText(dir_ / name), name);
    EXPECT_FALSE(fs::exists(dir_ / (std::string(name) + ".bak"))) << name;
  }
  EXPECT_EQ(ReadText(dir_ / "agent.json"), config) << "no folder given: the file stays as written";
}

// New folders change only those values: keys the page does not know stay
// as written and no default field is added; a configuration that cannot be
// written leaves the containers as they were (one change, or none).
TEST_F(CreateTest, ASettingsChangeChangesOnlyItsValuesOrNothing) {
  // The worker up uses the same folder as the global setting, while other has a different one.
  // Only the first may follow when the global folder changes.
  install("agent", R"({"init": true, "extra": {"kept": [1, 2.5, null]}, "thread_global": {"clinic_id": 10002,
      "request": {"part_folder": "/old/req", "dat_file": "${exec_folder}/c/agent.dat"}},
    "threads": [{"title": "up", "note": "mine", "request": {"type": "POST_FILE", "file": {"folder": "/old/req"}}},
                {"title": "other", "request": {"type": "POST_FILE", "file": {"folder": "/elsewhere"}}}]})");
  // The container sits in a subfolder so that the fault set up below can hit the configuration's
  // folder alone.
  fs::create_directory(dir_ / "c");
  WriteText(dir_ / "c" / "agent.dat", "in use");
  ASSERT_FALSE(ChangeSettings("/new/req", "", ""));
  const std::string saved = ReadText(dir_ / "agent.json");
  auto j = nlohmann::json::parse(saved);
  EXPECT_EQ(j["extra"], nlohmann::json::parse(R"({"kept": [1, 2.5, null]})")) << saved;
  EXPECT_EQ(j["threads"][0]["note"], "mine");
  EXPECT_EQ(j["thread_global"]["request"]["part_folder"], "/new/req");
  EXPECT_EQ(j["threads"][0]["request"]["file"]["folder"], "/new/req");
  EXPECT_EQ(j["threads"][1]["request"]["file"]["folder"], "/elsewhere");
  // log is searched for with its quotes so that only a key of that name matches.
  for (const char* added : {"dat_password", "max_filecount", "download_url", "\"log\""}) {
    EXPECT_EQ(saved.find(added), std::string::npos) << added << "\n" << saved;
  }
  // The configuration's folder is full; the containers' is not.
  const std::string containers = (dir_ / "c").string();
  // A non-zero code makes that file call fail, and 0 lets it through. Only creating files outside
  // the container folder fails, so the new container could be written while the configuration
  // could not.
  kelvora::testing::ScopedFileFault full([&](platform::FileOp op, const std::string& path) {
    return op == platform::FileOp::Create && !path.starts_with(containers) ? kelvora::testing::DiskFullCode() : 0;
  });
  Error e = ChangeSettings("/newer/req", "", p12_);
  full.Clear();
  ASSERT_TRUE(e);
  // The old container must be back or untouched: a new certificate beside unchanged settings would
  // be half a change.
  EXPECT_EQ(ReadText(dir_ / "c" / "agent.dat"), "in use");
  EXPECT_EQ(ReadText(dir_ / "agent.json"), saved);
}

TEST_F(CreateTest, Failures) {
  install("agent.exe", R"({"init": false})");
  const std::string before = ReadText(dir_ / "agent.json");
  fs::create_directory(dir_ / "agent.dat");  // the container cannot be written there
  Error e = Create(1, "R", "S", p12_);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("agent.dat"), std::string::npos) << e.Message();
  // The configuration must not be marked initialised when its container could not be written.
  EXPECT_EQ(ReadText(dir_ / "agent.json"), before);

  fs::remove(dir_ / "agent.json");
  // agent.dat is still a directory, so an error naming agent.json shows that the load is tried
  // before the container is written.
  e = Create(1, "R", "S", p12_);  // the load fails: nothing written
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("agent.json"), std::string::npos) << e.Message();
  EXPECT_FALSE(fs::exists(dir_ / "agent.json"));
}

}  // namespace
}  // namespace kelvora::conf
