// The built agent run as a process against temporary folders.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "conf/client_builder.h"
#include "platform/dir.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace kelvora::testing {
namespace {

const std::regex kStderrLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");

class AgentProcess : public ::testing::Test {
 protected:
  void SetUp() override { agent_ = InstallAgent(dir_.path()); }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), agent_);
    return RunProcess(args, dir_.str());
  }
  void writeConfig(const std::string& json) { WriteText(dir_ / "kelvora-tools.json", json); }
  TempDir dir_;
  std::string agent_;
};

TEST_F(AgentProcess, VersionForms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outPattern;
    std::string errStart;
  } cases[] = {
      {{"version"},
       0,
       "Version\t\t: v\\d+\\.\\d+\\.\\d+\nCommit hash\t: [0-9a-f]{7}\nGCC versin\t: \\d+\\.\\d+\\.\\d+\n",
       ""},
      {{"version", "-detail=false"}, 0, "v\\d+\\.\\d+\\.\\d+\n", ""},
      {{"version", "-detail", "false"}, 0, "Version\t\t: .*\n.*\n.*\n", ""},
      {{"version", "-x"}, 2, "", "flag provided but not defined: -x\nUsage of kelvora-tools version:\n"},
      {{"version", "-help"}, 0, "", "Usage of kelvora-tools version:\n  -detail\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args);
    std::string line = c.args.size() > 1 ? c.args[1] : "";
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.outPattern))) << line << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << line << ": " << r.err;
  }
  // version needs no configuration and writes nothing beside the agent.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(AgentProcess, CommandWordsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    bool withConfig;
    int status;
    std::string errContains;
  } cases[] = {
      {{"enc"}, false, 1, "Usage of kelvora-tools enc or dec:\n  -delete\n"},
      {{"dec"}, true, 1, "Usage of kelvora-tools enc or dec:"},
      {{"enc", "-in"}, false, 1, "kelvora-tools.json: " + kelvora::testing::NoSuchFileText()},  // load comes first
      {{"enc", "-in"}, true, 2, "flag needs an argument: -in"},
      {{"run", "-detail"}, true, 2, "flag provided but not defined: -detail\nUsage of kelvora-tools run:\n"},
      {{"run", "-h"}, false, 0, "Usage of kelvora-tools run:\n  -config string\n    \tconfig path\n"},
      {{}, false, 1, "kelvora-tools.json: " + kelvora::testing::NoSuchFileText()},
      {{"run", "stray", "-config", "x.json"}, true, 0, ""},
      {{"Run", "-config", "other.json"}, true, 0, ""},
      {{"VERSION"}, true, 0, ""},
      {{"-config", "other.json"}, false, 1, "kelvora-tools.json: " + kelvora::testing::NoSuchFileText()},
      {{"help"}, true, 0, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    if (c.withConfig) {
      writeConfig(R"({"init": true})");
    } else {
      fs::remove(dir_ / "kelvora-tools.json");
    }
    ProcessResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << line << "\n" << r.err;
    // Only an agent that started writes to standard output (its records).
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << line;
    }
  }
}

TEST_F(AgentProcess, ConfigOptionAndFatalStops) {
  WriteText(dir_ / "other.json", R"({"init": true, "threads": []})");
  ProcessResult r = run({"run", "-config", "other.json"});
  EXPECT_EQ(r.status, 0) << r.err;

  WriteText(dir_ / "broken.json", R"({"init": true, "thread_global": {"interval_sec": "30"}})");
  r = run({"run", "-config=broken.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, kStderrLine)) << r.err;
  EXPECT_NE(r.err.find("json: cannot read string value into integer field thread_global.interval_sec "
                       "(configuration file broken.json)"),
            std::string::npos)
      << r.err;
  // A syntax error gives the line and the column.
  WriteText(dir_ / "syntax.json", "{\"init\": true,\n  \"log\": {]\n}");
  r = run({"run", "-config", "syntax.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2, column 11"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(configuration file syntax.json)"), std::string::npos) << r.err;

  writeConfig(R"({"init": true, "threads": [{"title": "A"}, {"title": "A"}]})");
  r = run({});
  EXPECT_EQ(r.status, 1);
  // The loader's own text, with the file it is about.
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} config:load, title:A, )"
                                                 R"(duplicate:true \(configuration file .*kelvora-tools\.json\)\n)")))
      << r.err;
}

TEST_F(AgentProcess, MigratedPrefixesAreSavedBeforeCompletion) {
  writeConfig(R"({"init": true, "log": {"filename": "${exec_folder}/a.log"},
      "threads": [{"title": "t", "request": {"file": {"infos": [{"prefix": "ABC"}, {"prefix": "XM"}]}}}]})");
  ProcessResult r = run({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string saved = ReadText(dir_ / "kelvora-tools.json");
  EXPECT_NE(saved.find("\"prefix\": \"ABCM\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"prefix\": \"XM\""), std::string::npos) << saved;
  // Saved as read: no defaults, placeholders kept, no download_url.
  EXPECT_NE(saved.find("\"filename\": \"${exec_folder}/a.log\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("download_url"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"level\": \"\""), std::string::npos) << saved;

  // A record read with -config goes back into that file; the default file
  // is not touched.
  const std::string other = R"({"init": true, "threads": [{"title": "o", "response": {"file": {"prefix": "RES"}}}]})";
  WriteText(dir_ / "other.json", other);
  const std::string before = ReadText(dir_ / "kelvora-tools.json");
  r = run({"run", "-config", "other.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(dir_ / "kelvora-tools.json"), before);
  saved = ReadText(dir_ / "other.json");
  EXPECT_NE(saved.find("\"prefix\": \"RESM\""), std::string::npos) << saved;
#ifndef _WIN32  // permission bits
  EXPECT_EQ(fs::status(dir_ / "other.json").permissions(), fs::perms(0600));
#endif
}

TEST_F(AgentProcess, EncDecRoundTripThenRuns) {
  const auto& pki = SharedPKI();
  const std::string original = ReadText(pki.clientP12);
  writeConfig(R"({"init": true, "thread_global": {"clinic_id": 10002}})");
  fs::copy_file(pki.clientP12, dir_ / "clinic.p12");

  ProcessResult r = run({"enc", "-in", "clinic.p12"});
  ASSERT_EQ(r.status, 0) << r.err;  // converted, then ran with no workers
  std::string container = ReadText(dir_ / "clinic.dat");
  ASSERT_EQ(container.size(), original.size() + 16);
  EXPECT_TRUE(fs::exists(dir_ / "clinic.p12"));
#ifndef _WIN32                                                                // permission bits
  EXPECT_EQ(fs::status(dir_ / "clinic.dat").permissions(), fs::perms(0600));  // it holds the private key
#endif

  fs::remove(dir_ / "clinic.p12");
  r = run({"dec", "-in=clinic.dat", "-delete"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(dir_ / "clinic.p12"), original);
  EXPECT_FALSE(fs::exists(dir_ / "clinic.dat"));
#ifndef _WIN32  // permission bits; the openssl tool
  EXPECT_EQ(fs::status(dir_ / "clinic.p12").permissions(), fs::perms(0600));
  Shell("openssl pkcs12 -in '" + (dir_ / "clinic.p12").string() +
        "' -noout -passin 'pass:" + conf::DefaultPassword(10002) + "'");
#endif

  // Another clinic's ID: a fatal stop; nothing written, the container kept.
  r = run({"enc", "-in", "clinic.p12", "-delete"});
  ASSERT_EQ(r.status, 0) << r.err;
  writeConfig(R"({"init": true, "thread_global": {"clinic_id": 10003}})");
  r = run({"dec", "-in", "clinic.dat", "-delete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the container does not open with this clinic ID"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "clinic.dat"));
  EXPECT_FALSE(fs::exists(dir_ / "clinic.p12"));

  // Inputs that are no certificate file stop at once, without reading on.
  WriteText(dir_ / "short.dat", "0123456789");
  struct Case {
    std::string in, err;
  } cases[] = {
      {"absent.p12", "absent.p12: no such file"},
#ifndef _WIN32  // special files
      {"fifo.p12", "fifo.p12: not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
#endif
      {"short.dat", "crypto:decrypt"},
  };
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir_ / "fifo.p12").c_str(), 0600), 0);
#endif
  for (const auto& c : cases) {
    r = run({c.in.ends_with(".p12") || c.in == "/dev/zero" ? "enc" : "dec", "-in", c.in});
    EXPECT_EQ(r.status, 1) << c.in;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.in << ": " << r.err;
  }
  fs::resize_file(dir_ / "short.dat", (16 << 20) + 1);
  r = run({"dec", "-in", "short.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("larger than 16 MiB"), std::string::npos) << r.err;
}

TEST_F(AgentProcess, StartupClearsStaleFilesAndStopsOnMissingFolder) {
  for (const char* d : {"req", "res", "bak"}) fs::create_directory(dir_ / d);
  WriteText(dir_ / "req" / "old.xml", "stale");
  std::string cfg = R"({"init": true, "log": {"level": "debug", "filename": "${exec_folder}/logs/agent.log"},
      "thread_global": {"request": {"part_folder": "${exec_folder}/req"}, "response": {"part_folder": "RES"}},
      "threads": [{"title": "up", "request": {"type": "CHECK_ONLY",
                   "file": {"folder": "${part_reqfolder}", "folder_bak": "${exec_folder}/bak"}},
                   "response": {"folder": "${exec_folder}/res"}}]})";
  writeConfig(cfg);
  ProcessResult r = RunProcess({agent_}, dir_.str(), "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "req" / "old.xml"));
  EXPECT_EQ(ReadText(dir_ / "bak" / "old.xml"), "stale");
  std::string log = ReadText(dir_ / "logs" / "agent.log");
  EXPECT_NE(log.find("level=DEBUG msg=config thread="), std::string::npos) << log;
  EXPECT_NE(log.find("level=INFO msg=up req_folder=" + Native(dir_.str() + "/req")), std::string::npos) << log;
  EXPECT_EQ(r.out.find("req_folder"), std::string::npos);  // file only

  // A missing response folder: the request folder is cleared, then the box.
  WriteText(dir_ / "req" / "new.xml", "stale too");
  fs::remove(dir_ / "res");
  r = RunProcess({agent_}, dir_.str(), "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "req" / "new.xml"));
  std::string shown = Native(dir_.str() + "/res");  // the agent's join of "${exec_folder}/res"
#ifndef _WIN32                                      // Windows shows a MessageBoxW (its calls are tested on their own)
  EXPECT_NE(r.err.find("ERROR: ケルボラ\n| OQSネットワークフォルダにアクセスできません。\n| （" + shown +
                       "）\n| OQS端末を確認してください。\n"),
            std::string::npos)
      << r.err;
#endif
  EXPECT_NE(r.out.find("level=ERROR msg=up msg="), std::string::npos) << r.out;
}

// A stop signal while records are being written: every record that reached
// the console is in the file too, and the process ends as the signal does.
TEST_F(AgentProcess, StopSignalsWriteEveryPendingRecord) {
  KELVORA_NEEDS_REAL_WINDOWS("Wine delivers no console control event to a process without a terminal");
  // Forty workers announce themselves on both sinks at once: the stop falls
  // into that burst, and no record may reach the console alone.
  std::string threads;
  for (int i = 0; i < 40; ++i) {
    threads += std::string(i ? "," : "") + R"({"title": "p)" + std::to_string(i) +
               R"(", "url": "http://127.0.0.1:1/x", "interval_sec": 1, "request": {"type": "GET_FILE"}})";
  }
  writeConfig(R"({"init": true, "log": {"level": "debug", "filename": "${exec_folder}/a.log"}, "threads": [)" +
              threads + "]}");
  std::vector<int> signals;
#ifdef _WIN32
  signals = {SIGBREAK};  // the console's Ctrl+Break
#else
  for (int k = 0; k < 32; ++k) signals.push_back(k % 2 ? SIGTERM : SIGINT);
  signals.push_back(SIGHUP);
#endif
  for (int sig : signals) {
    fs::remove(dir_ / "a.log");
    BackgroundProcess agent({agent_}, dir_.str());
    for (int i = 0; i < 5000 && agent.Output().find(" ClinicID=") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ProcessResult r = agent.Stop(sig);
#ifdef _WIN32
    EXPECT_EQ(static_cast<unsigned>(r.status), 0xC000013Au) << sig << r.err;  // STATUS_CONTROL_C_EXIT
#else
    EXPECT_EQ(r.status, 128 + sig) << sig << r.err;
#endif
    const std::string file = ReadText(dir_ / "a.log");
    std::istringstream lines(r.out);
    std::size_t checked = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("time=")) continue;
      // Each sink reads the clock itself: the record without its time.
      const std::string record = line.substr(line.find(' '));
      EXPECT_NE(file.find(record + "\n"), std::string::npos) << sig << ": " << line;
      ++checked;
    }
    EXPECT_GT(checked, 0u) << sig;
  }
}

// Without a configured file the log goes into the user's own folder: on
// POSIX the state folder (made 0700), never the shared temporary folder; on
// Windows the user's temporary folder.
TEST_F(AgentProcess, LogFileDefaultsToTheUsersOwnFolder) {
  fs::create_directory(dir_ / "tmp");
  writeConfig(R"({"init": true, "log": {"level": "debug"}, "threads": [{"title": "x", "request": {"type": "NONE"}}]})");
  kelvora::testing::SetEnv(kelvora::testing::kTempFolderVar, (dir_ / "tmp").string());
#ifndef _WIN32
  kelvora::testing::SetEnv("XDG_STATE_HOME", (dir_ / "state").string());
  const fs::path logFile = dir_ / "state" / "kelvora-tools" / "kelvora-tools.log";
#else
  const fs::path logFile = dir_ / "tmp" / "kelvora-tools.log";
#endif
  ProcessResult r = run({});
  kelvora::testing::UnsetEnv(kelvora::testing::kTempFolderVar);
#ifndef _WIN32
  kelvora::testing::UnsetEnv("XDG_STATE_HOME");
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "kelvora-tools.log"));
  EXPECT_EQ(fs::status(dir_ / "state" / "kelvora-tools").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  ASSERT_EQ(r.status, 0) << r.err;
  std::string log = ReadText(logFile);
  EXPECT_NE(log.find("level=DEBUG msg=config thread="), std::string::npos) << log;
  EXPECT_NE(log.find("level=INFO msg=kelvora-tools Version=v"), std::string::npos) << log;
}

#ifndef _WIN32
// The instance locks live in a folder only this user can write. What another
// user could plant there (a link or a FIFO at the lock's name) stops the
// start with a clear message: the agent never runs without its lock, since
// two agents would send every request twice.
TEST_F(AgentProcess, LocksThatCannotBeTakenStopTheStart) {
  writeConfig(R"({"init": true, "threads": [{"title": "x", "request": {"type": "NONE"}}]})");
  auto own = platform::PrivateFolder(platform::PrivateUse::Locks);
  ASSERT_TRUE(own) << own.error().Message();
  const fs::path lock =
      fs::path(*own) /
      (platform::InstanceLockName("config " + platform::CanonicalPath((dir_ / "kelvora-tools.json").string())) +
       ".lock");
  WriteText(dir_ / "victim", "keep me");
  struct Case {
    std::string name;
    std::function<bool()> plant;
    std::string why;
  } cases[] = {
      {"a link at the lock's name", [&] { return fs::create_symlink(dir_ / "victim", lock), true; }, "open "},
      {"a FIFO at the lock's name", [&] { return ::mkfifo(lock.c_str(), 0666) == 0; },
       "not a lock file of this user's"},
  };
  for (const auto& c : cases) {
    fs::remove(lock);
    ASSERT_TRUE(c.plant()) << c.name;
    ProcessResult r = run({});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("二重起動を防ぐロックを取得できませんでした"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(ReadText(dir_ / "victim"), "keep me") << c.name;
  }
  fs::remove(lock);
}

// A second agent on the same configuration is refused however its
// environment differs from the first's: the locks' place follows none of it.
TEST_F(AgentProcess, OneAgentWhateverTheEnvironment) {
  fs::create_directories(dir_ / "req");
  writeConfig(R"({"init": true, "threads": [{"title": "up", "url": "http://127.0.0.1:9/", "request":
      {"type": "POST_FILE", "file": {"folder": "${exec_folder}/req", "infos": [{"ext": ".xml"}]}},
      "response": {"folder": "${exec_folder}"}}]})");
  const std::string key = "config " + platform::CanonicalPath((dir_ / "kelvora-tools.json").string());
  for (const char* d : {"run", "home", "state"}) {
    fs::create_directories(dir_ / d);
    fs::permissions(dir_ / d, fs::perms::owner_all);
  }
  UnsetEnv("XDG_RUNTIME_DIR");
  BackgroundProcess first({agent_}, dir_.str());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto held = platform::InstanceLockHolder(key);
        return held && held->held;
      },
      20))
      << first.Output();
  struct Variation {
    const char* name;
    const char* value;
  } variations[] = {{"XDG_RUNTIME_DIR", "run"}, {"HOME", "home"}, {"XDG_STATE_HOME", "state"}, {"TMPDIR", "run"}};
  for (const auto& v : variations) {
    const char* before = std::getenv(v.name);
    const std::string saved = before ? before : "";
    SetEnv(v.name, (dir_ / v.value).string());
    ProcessResult r = RunProcess({agent_}, dir_.str(), {}, 10);  // a second agent would run on
    if (before) {
      SetEnv(v.name, saved);
    } else {
      UnsetEnv(v.name);
    }
    EXPECT_EQ(r.status, 1) << v.name << ": " << r.err;
    EXPECT_NE(r.err.find("ツールは既に起動しています"), std::string::npos) << v.name << ": " << r.err;
  }
  first.Stop();
}

// The agent's own folders are used only when they are this user's alone:
// what another user could plant there gives an error that says why.
TEST(PrivateFolders, OnlyThisUsersOwnFolder) {
  TempDir dir;
  const fs::path state = dir / "state", own = state / "kelvora-tools";
  struct Case {
    std::string name;
    std::function<bool()> plant;  // false: cannot be planted here
    std::string why;
  } cases[] = {
      {"a folder others may write",
       [&] {
         fs::create_directories(own);
         fs::permissions(own, fs::perms::all);
         return true;
       },
       "other users may write it"},
      {"a link where the folder belongs",
       [&] {
         fs::create_directories(state);
         fs::create_directory(dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", own);
         return true;
       },
       "is not a folder"},
      {"another user's folder",
       [&] {
         fs::create_directories(own);
         fs::permissions(own, fs::perms::owner_all);
         return ::geteuid() == 0 && ::chown(own.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
  };
  SetEnv("XDG_STATE_HOME", state.string());
  for (const auto& c : cases) {
    fs::remove_all(state);
    fs::remove_all(dir / "elsewhere");
    if (!c.plant()) {
      std::cout << "skipped: " << c.name << " cannot be planted here\n";
      continue;
    }
    auto folder = platform::PrivateFolder(platform::PrivateUse::State);
    ASSERT_FALSE(folder) << c.name;
    EXPECT_NE(folder.error().Message().find(c.why), std::string::npos) << c.name << ": " << folder.error().Message();
  }
  UnsetEnv("XDG_STATE_HOME");
}
#endif

// A certificate renewed from a file named in Japanese, its path given on
// the command line (on Windows whatever the code page: the arguments are
// read as the system keeps them).
TEST_F(AgentProcess, JapanesePathsOnTheCommandLine) {
  const auto& pki = SharedPKI();
  const std::string stem = "\u8a3c\u660e\u66f8\u3000\u5c71\u7530";  // 証明書　山田
  // enc writes the container beside its input, named after it; the run
  // after it opens the container the configuration names.
  writeConfig(R"({"init": true, "thread_global": {"clinic_id": 10002, "request": {"dat_file": "${exec_folder}/)" +
              stem + R"(.dat"}}, "threads": [{"title": "x", "request": {"type": "NONE"}}]})");
  fs::copy_file(pki.clientP12, dir_.path() / fs::u8path(stem + ".p12"));
  ProcessResult r = run({"enc", "-in", dir_.str() + Native("/") + stem + ".p12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_.path() / fs::u8path(stem + ".dat"))) << r.err;
}

TEST_F(AgentProcess, EncMakesTheContainerTheConfigurationNames) {
  const auto& pki = SharedPKI();
  // The run after it opens the new container, whatever the input's name;
  // one it replaces stays beside it.
  for (const char* name : {"clinic", "other"}) {
    writeConfig(
        std::string(
            R"({"init": true, "thread_global": {"clinic_id": 10002, "request": {"dat_file": "${exec_folder}/)") +
        name + R"(.dat"}}, "threads": [{"title": "x", "request": {"type": "NONE"}}]})");
    for (const char* old : {"clinic.dat", "other.dat", "clinic.dat.bak", "other.dat.bak"}) fs::remove(dir_ / old);
    WriteText(dir_ / "other.dat", "the container in use");
    fs::copy_file(pki.clientP12, dir_ / "clinic.p12", fs::copy_options::overwrite_existing);
    ProcessResult r = run({"enc", "-in", "clinic.p12"});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_NE(r.err.find(std::string(name) + ".dat (written)"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir_ / (std::string(name) + ".dat")).size(), ReadText(pki.clientP12).size() + 16) << name;
    EXPECT_EQ(r.err.find("kelvora-tools enc"), std::string::npos) << "no advice to run it again: " << r.err;
  }
  EXPECT_EQ(ReadText(dir_ / "other.dat.bak"), "the container in use");
  EXPECT_FALSE(fs::exists(dir_ / "clinic.dat"));
}

}  // namespace
}  // namespace kelvora::testing
