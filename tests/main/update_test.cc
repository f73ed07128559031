// Self-update against a local HTTPS update site whose certificate the test
// CA signs (trusted through SSL_CERT_FILE), with releases made by
// release/make-site.sh and signed by publishers made here.
#include "main/update.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include "conf/config.h"
#include "gui/msgbox.h"
#include "tests/support/test_support.h"
#include "thread/status.h"
#include "tools/service/service.h"

namespace kelvora::shell {
namespace {

using kelvora::testing::CapturedLogs;
using kelvora::testing::ReadText;
using kelvora::testing::RunProcess;
using kelvora::testing::SharedPKI;
using kelvora::testing::Shell;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;
using testsvc::Route;
using testsvc::Service;
namespace fs = std::filesystem;

const std::string kPublisher = "Kelvora Development Publisher (not for release)";

// Signing certificates, made once: the trusted publisher and its renewed
// certificate (a new key from the same CA), another publisher, the
// publisher's name under a CA nobody trusts, under a second trusted root
// that copies the CA's name, and without the right to sign code.
struct Signers {
  std::string dir;
  std::string roots;  // the test CA and its name's twin, both trusted
  std::string caKey;  // the test CA's key, as the deployment setting names it
  std::string path(const std::string& name, const std::string& ext) const { return dir + "/" + name + "." + ext; }
};

const Signers& signers() {
  static Signers* s = [] {
    auto* out = new Signers;
    out->dir = kelvora::testing::MakeTempFolder("kt-signers").string();  // outlives each test's folder
    std::atexit([] { fs::remove_all(signers().dir); });
    const auto& pki = SharedPKI();
    std::string d = out->dir;
    Shell("cd '" + d +
          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue-ca.key -out rogue-ca.pem -days 5 "
          "-subj '/CN=Rogue CA' -addext basicConstraints=critical,CA:TRUE 2>/dev/null");
    auto make = [&](const std::string& name, const std::string& cn, const std::string& eku, const std::string& ca,
                    const std::string& caKey) {
      Shell("cd '" + d + "' && openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
            ".csr -subj '/CN=" + cn + "' 2>/dev/null && printf '" + eku + "\\n' > " + name +
            ".ext && openssl x509 -req -in " + name + ".csr -CA '" + ca + "' -CAkey '" + caKey +
            "' -CAcreateserial -out " + name + ".pem -days 5 -extfile " + name + ".ext 2>/dev/null");
    };
    make("publisher", kPublisher, "extendedKeyUsage=codeSigning", pki.caPem, pki.dir + "/ca.key");
    make("other", "Someone Else", "extendedKeyUsage=codeSigning", pki.caPem, pki.dir + "/ca.key");
    make("rogue", kPublisher, "extendedKeyUsage=codeSigning", d + "/rogue-ca.pem", d + "/rogue-ca.key");
    make("nocode", kPublisher, "extendedKeyUsage=clientAuth", pki.caPem, pki.dir + "/ca.key");
    make("nosign", kPublisher, "extendedKeyUsage=codeSigning\\nkeyUsage=keyEncipherment", pki.caPem,
         pki.dir + "/ca.key");
    make("renewed", kPublisher, "extendedKeyUsage=codeSigning", pki.caPem, pki.dir + "/ca.key");
    Shell("cd '" + d +
          "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout twin-ca.key -out twin-ca.pem -days 5 "
          "-subj '/CN=Kelvora Test CA' -addext basicConstraints=critical,CA:TRUE 2>/dev/null && cat '" +
          pki.caPem + "' twin-ca.pem > roots.pem");
    make("twin", kPublisher, "extendedKeyUsage=codeSigning", d + "/twin-ca.pem", d + "/twin-ca.key");
    out->roots = d + "/roots.pem";
    Shell("openssl x509 -in '" + pki.caPem +
          "' -noout -pubkey | openssl pkey -pubin -outform DER | sha256sum | "
          "cut -c1-64 > '" +
          d + "/ca-key.txt'");
    out->caKey = ReadText(d + "/ca-key.txt").substr(0, 64);
    return out;
  }();
  return *s;
}

struct Box {
  platform::BoxKind kind;
  std::string text;
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvora::testing::SetEnv("SSL_CERT_FILE", signers().roots);
    fs::create_directory(dir_ / "tmp");
    kelvora::testing::SetEnv(kelvora::testing::kTempFolderVar, (dir_ / "tmp").string());
    kelvora::testing::SetEnv("XDG_STATE_HOME", (dir_ / "state").string());
    ASSERT_GT(svc_.Start(), 0);
    conf::Get().version = "v1.3.0";
    conf::Get().DownloadURL = svc_.BaseURL() + "/kt/";
    gui::SetBoxPresenterForTesting([this](platform::BoxKind k, std::string_view, std::string_view text) {
      boxes_.push_back({k, std::string(text)});
      return k == platform::BoxKind::Confirm && agree_;
    });
    WriteText(dir_ / "installer.sh", "#!/bin/sh\necho started > \"$TMPDIR/marker\"\n");
  }
  void TearDown() override {
    gui::SetBoxPresenterForTesting({});
    kelvora::testing::UnsetEnv(kelvora::testing::kTempFolderVar);
    kelvora::testing::UnsetEnv("XDG_STATE_HOME");
  }

  // Publishes `version` with the installer signed by `signer` (empty: no
  // signature) and serves the site's files.
  void publish(const std::string& version, const std::string& signer = "publisher") {
    std::string args = "'" + (dir_ / "site").string() + "' " + version + " '" + (dir_ / "installer.sh").string() + "'";
    if (!signer.empty()) {
      args += " '" + signers().path(signer, "pem") + "' '" + signers().path(signer, "key") + "'";
    }
    Shell(std::string(KELVORA_SOURCE_DIR) + "/release/make-site.sh " + args);
    serve("/kt/version.txt", ReadText(dir_ / "site" / "version.txt"));
    serve("/kt/" + version + "/setup-kelvora-tools.zip", ReadText(dir_ / "site" / version / "setup-kelvora-tools.zip"));
  }
  void serve(const std::string& path, const std::string& body, int status = 200) {
    Route r;
    r.body = body;
    r.status = status;
    svc_.Set("GET", path, r);
  }
  bool installerRan() {
    return kelvora::testing::WaitFor([&] { return fs::exists(dir_ / "tmp" / "marker"); }, 2);
  }

  TempDir dir_;
  const fs::path own_ = dir_ / "state" / "kelvora-tools";  // where the archive and the installer go
  Service svc_{{true, SharedPKI().serverPem, SharedPKI().serverKey, "", 1}};
  CapturedLogs logs_;
  std::vector<Box> boxes_;
  bool agree_ = false;
};

TEST_F(Update, VersionTexts) {
  struct Case {
    std::string text;
    bool offered;
    std::string newVersion;
  } cases[] = {
      {"v1.4.0\n", true, "v1.4.0"},  {"v1.3.0", false, "v1.3.0"},    {"v1.10.0", false, "v1.10.0"},
      {"version 1.4", true, "v1.4"}, {"Version 1.4", false, "1.4"},  {"", false, "\"\""},
      {"v1.3.1", true, "v1.3.1"},    {"v2.0.0\r\n", true, "v2.0.0"},
  };
  for (const auto& c : cases) {
    boxes_.clear();
    logs_.Clear();
    serve("/kt/version.txt", c.text);
    EXPECT_EQ(runUpdateCheck(), UpdateOutcome::NoUpdate) << c.text;  // "no" is answered
    EXPECT_NE(logs_.File().find("level=INFO msg=VersionCheck currentVersion=v1.3.0 newVersion=" + c.newVersion + "\n"),
              std::string::npos)
        << c.text << "\n"
        << logs_.File();
    ASSERT_EQ(boxes_.size(), c.offered ? 1u : 0u) << c.text;
    if (c.offered) {
      EXPECT_EQ(boxes_[0].kind, platform::BoxKind::Confirm);
      EXPECT_EQ(boxes_[0].text,
                "新しいツールがリリースされています。更新しますか？\n\n現在のバージョン: v1.3.0\n"
                "新しいバージョン: " +
                    c.newVersion);
    }
  }
  EXPECT_EQ(svc_.Requests().size(), std::size(cases));  // nothing downloaded after a "no"
}

TEST_F(Update, VersionCheckFailuresAreSilent) {
  Route slow;
  slow.delayMs = 5000;
  svc_.Set("GET", "/slow/version.txt", slow);
  serve("/ktversion.txt", "v9.0.0");  // only reached by a base without its slash
  struct Case {
    std::string base;
    std::string record;
  } cases[] = {
      {svc_.BaseURL() + "/kt",
       "level=ERROR msg=VersionCheck verUrl=" + svc_.BaseURL() + "/ktversion.txt statusCode=404"},
      {"https://127.0.0.1:1/kt/", "level=ERROR msg=VersionCheck verUrl=https://127.0.0.1:1/kt/version.txt err="},
      {svc_.BaseURL() + "/slow/", "level=ERROR msg=VersionCheck verUrl=" + svc_.BaseURL() + "/slow/version.txt err="},
      // A development build's placeholder site is not asked: one Info.
      {"https://downloads.kelvora.invalid/kelvora-tools/",
       "level=INFO msg=VersionCheck note=\"no update site (a development build's placeholder): not asked\" "
       "verUrl=https://downloads.kelvora.invalid/kelvora-tools/version.txt"},
  };
  svc_.Set("GET", "/ktversion.txt", Route{404, "", {}, 0, false, false, false, 0, {}});
  for (const auto& c : cases) {
    logs_.Clear();
    conf::Get().DownloadURL = c.base;
    UpdateOptions quick;
    quick.versionTimeoutSec = 1;
    EXPECT_EQ(runUpdateCheck(quick), UpdateOutcome::NoUpdate) << c.base;
    EXPECT_NE(logs_.File().find(c.record), std::string::npos) << logs_.File();
    EXPECT_EQ(logs_.Console(), "") << c.base;  // file only
    EXPECT_TRUE(boxes_.empty()) << c.base;
  }
}

TEST_F(Update, FailedStepsAreShownLoggedAndTheInstallerNeverStarts) {
  agree_ = true;
  publish("v9.9.9");
  const std::string zipPath = "/kt/v9.9.9/setup-kelvora-tools.zip";
  const std::string good = ReadText(dir_ / "site" / "v9.9.9" / "setup-kelvora-tools.zip");
  auto sitePublish = [&](const std::string& signer) { publish("v9.9.9", signer); };
  // An archive whose installer sits in a folder.
  fs::create_directories(dir_ / "nested" / "sub");
  fs::copy_file(dir_ / "installer.sh", dir_ / "nested" / "sub" / "setup-kelvora-tools.exe");
  Shell("cd '" + (dir_ / "nested").string() + "' && zip -q -r nested.zip sub");
  const std::string nested = ReadText(dir_ / "nested" / "nested.zip");

  UpdateOptions opts;
  std::optional<kelvora::testing::ScopedFileFault> diskFull;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int step;
    std::string errPart;  // in the Error record's err
    std::string cause;    // in the box, under the step's text
  } cases[] = {
      {"404", [&] { serve(zipPath, "", 404); }, 2, "", "ファイルがありません（HTTP 404）"},
      // Nowhere to put the archive: a site without the release still fails
      // as a download (the archive's file is made once the site answers 200).
      {"404 with no place for the archive",
       [&] {
         fs::create_directories(dir_ / "state");
         WriteText(own_, "a file where the folder belongs");
         serve(zipPath, "", 404);
       },
       2, "", "ファイルがありません（HTTP 404）"},
      // Answered, then cut off before the body: the status still counts.
      {"404 cut off before its body",
       [&] {
         Route r;
         r.status = 404;
         r.body = "x";
         r.cutBody = true;
         svc_.Set("GET", zipPath, r);
       },
       2, "", "ファイルがありません（HTTP 404）"},
      {"200 with no place for the archive",
       [&] {
         WriteText(own_, "a file where the folder belongs");
         serve(zipPath, good);
       },
       4, "is not a folder", "保存できませんでした"},
      {"200 cut off before its body",
       [&] {
         Route r;
         r.body = "x";
         r.cutBody = true;
         svc_.Set("GET", zipPath, r);
       },
       3, "err=", "途中で止まりました"},
      {"body cut off",
       [&] {
         Route r;
         r.body = good;
         r.cutBody = true;
         svc_.Set("GET", zipPath, r);
       },
       3, "err=", "途中で止まりました"},
      // A site too slow to finish within bounded time fails its step.
      {"a site that stalls",
       [&] {
         Route r;
         r.body = good;
         r.stallBody = true;
         svc_.Set("GET", zipPath, r);
         opts.downloadLowSpeedSec = 1;
       },
       3, "err=", "途中で止まりました"},
      {"a site that takes too long in all",
       [&] {
         Route r;
         r.body = good;
         r.delayMs = 4000;
         svc_.Set("GET", zipPath, r);
         opts.downloadTotalSec = 1;
       },
       1, "err=", "応答がありませんでした"},
      {"archive not writable",
       [&] {
         serve(zipPath, good);
         fs::create_directories(own_ / "setup-kelvora-tools.zip" / "x");
       },
       4, "err=", "保存できませんでした"},
      {"not a zip",
       [&] {
         fs::remove_all(own_ / "setup-kelvora-tools.zip");
         serve(zipPath, "no archive at all");
       },
       5, "err=", "壊れています"},
      {"installer only in a folder", [&] { serve(zipPath, nested); }, 6, "err=<nil>", "インストーラーがありません"},
      {"installer larger than the bound",
       [&] {
         serve(zipPath, good);
         opts.maxInstallerBytes = 16;
       },
       8, "larger than 16 bytes", "大きすぎます"},
      // The disk fills while the installer is copied out: said as such, and
      // the half installer goes (its space with it).
      {"disk full",
       [&] {
         serve(zipPath, good);
         diskFull.emplace([](platform::FileOp op, const std::string& path) {
           return op == platform::FileOp::Write && path.find("setup-kelvora-tools.exe") != std::string::npos
                      ? kelvora::testing::DiskFullCode()
                      : 0;
         });
       },
       8, "err=", "ディスクの空き容量が足りません"},
      {"no signature", [&] { sitePublish(""); }, 10, "no signature", "署名がありません"},
      {"another publisher", [&] { sitePublish("other"); }, 10, "Someone Else", "このツールの発行元ではありません"},
      {"untrusted root", [&] { sitePublish("rogue"); }, 10, "not trusted", "署名者を信頼できません"},
      {"not for code", [&] { sitePublish("nocode"); }, 10, "not allowed to sign code", "署名用ではありません"},
      {"a key not for signatures", [&] { sitePublish("nosign"); }, 10, "not allowed to sign code",
       "署名用ではありません"},
      // The publisher's name from a second trusted root that copies the
      // CA's name: the CA's key decides.
      {"the CA's name under another key", [&] { sitePublish("twin"); }, 10, "under another key",
       "このツールの発行元ではありません"},
      {"changed after signing",
       [&] {
         publish("v9.9.9");
         // Same signature, other installer bytes.
         Shell("cd '" + (dir_ / "site" / "v9.9.9").string() +
               "' && mkdir -p t && cd t && unzip -q -o ../setup-kelvora-tools.zip"
               " && echo 'rm -rf ~' >> setup-kelvora-tools.exe && zip -q ../changed.zip setup-kelvora-tools.exe*");
         serve(zipPath, ReadText(dir_ / "site" / "v9.9.9" / "changed.zip"));
       },
       10, "not valid", "署名が正しくありません"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "tmp" / "marker");
    if (fs::is_regular_file(own_)) fs::remove(own_);
    boxes_.clear();
    logs_.Clear();
    opts = {};
    opts.publisherCaKey = signers().caKey;
    c.arrange();
    EXPECT_EQ(runUpdateCheck(opts), UpdateOutcome::Failed) << c.name;
    diskFull.reset();
    // A half-copied installer is removed (it would be unsigned anyway), and
    // so is a refused one; a failed download leaves no archive.
    if (c.step == 7 || c.step == 8 || c.step == 10) {
      EXPECT_FALSE(fs::exists(own_ / "setup-kelvora-tools.exe")) << c.name;
    }
    ASSERT_EQ(boxes_.size(), 2u) << c.name;
    EXPECT_EQ(boxes_[1].kind, platform::BoxKind::Error) << c.name;
    const std::string want = c.step <= 3 ? "ツールのダウンロードに失敗しました(" + std::to_string(c.step) +
                                               ")。現在のバージョンでツールを起動します。"
                                         : "ツールのインストーラーの起動に失敗しました(" + std::to_string(c.step) +
                                               ")。現在のバージョンでツールを起動します。";
    EXPECT_EQ(boxes_[1].text.substr(0, want.size()), want) << c.name;
    EXPECT_NE(boxes_[1].text.find("\n\n"), std::string::npos) << c.name;
    EXPECT_NE(boxes_[1].text.find(c.cause), std::string::npos) << c.name << ": " << boxes_[1].text;
    std::string log = logs_.File();
    std::string record =
        "level=ERROR msg=VersionCheck no=" + std::to_string(c.step) + " dlUrl=" + svc_.BaseURL() + zipPath;
    if (c.step == 2) record += " statusCode=404";
    if (c.step >= 4) {
      // Without its folder the archive's name alone stands in the record.
      record += " zipFile=" + (fs::is_regular_file(own_) ? std::string("setup-kelvora-tools.zip")
                                                         : (own_ / "setup-kelvora-tools.zip").string());
    }
    EXPECT_NE(log.find(record), std::string::npos) << c.name << "\n" << log;
    if (!c.errPart.empty()) {
      std::string line = log.substr(log.find(record));
      line = line.substr(0, line.find('\n'));
      EXPECT_NE(line.find(c.errPart), std::string::npos) << c.name << ": " << line;
    }
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "marker")) << c.name;
    if (c.step <= 3) {
      EXPECT_FALSE(fs::exists(own_ / "setup-kelvora-tools.zip")) << c.name;
    }
  }
}

// A download site behind a redirect (a moved host, a CDN): the version text
// and the archive are followed to another host, up to 10 redirects, never
// from https to http; the signature check stays the trust decision.
TEST_F(Update, RedirectsAreFollowedWithinHttps) {
  Service mirror{{true, SharedPKI().serverPem, SharedPKI().serverKey, "", 1}};
  Service plain{Service::Options{}};
  const int mirrorPort = mirror.Start(), plainPort = plain.Start();
  ASSERT_GT(mirrorPort, 0);
  ASSERT_GT(plainPort, 0);
  const std::string mirrorBase = "https://localhost:" + std::to_string(mirrorPort);  // another host name
  auto redirect = [](Service& from, const std::string& path, const std::string& to, int status = 302) {
    Route r;
    r.status = status;
    r.headers = {{"Location", to}};
    from.Set("GET", path, r);
  };
  agree_ = true;
  publish("v9.9.9");
  for (const std::string f : {"version.txt", "v9.9.9/setup-kelvora-tools.zip"}) {
    Route r;
    r.body = ReadText(dir_ / "site" / f);
    mirror.Set("GET", "/cdn/" + f, r);
    redirect(svc_, "/kt/" + f, mirrorBase + "/hop/" + f, 301);
    redirect(mirror, "/hop/" + f, "/cdn/" + f, 307);  // relative, on the new host
  }
  EXPECT_EQ(runUpdateCheck(), UpdateOutcome::InstallerStarted) << logs_.File();
  EXPECT_TRUE(installerRan());
  ASSERT_EQ(boxes_.size(), 2u) << logs_.File();
  EXPECT_EQ(boxes_[0].kind, platform::BoxKind::Confirm);
  EXPECT_NE(logs_.File().find("msg=VersionCheck currentVersion=v1.3.0 newVersion=v9.9.9"), std::string::npos)
      << logs_.File();

  // Refused: from https to http, and more than 10 redirects. A failed version
  // check is silent; it names the request's error, not the redirect's status.
  Route version;
  version.body = "v9.9.9\n";
  plain.Set("GET", "/version.txt", version);
  for (int i = 0; i < 11; ++i) {
    redirect(mirror, "/loop" + std::to_string(i) + "/version.txt", "/loop" + std::to_string(i + 1) + "/version.txt");
  }
  mirror.Set("GET", "/loop11/version.txt", version);
  struct Case {
    std::string name, to;
  } cases[] = {
      {"https to http", "http://127.0.0.1:" + std::to_string(plainPort) + "/version.txt"},
      {"11 redirects", mirrorBase + "/loop0/version.txt"},
  };
  for (const auto& c : cases) {
    boxes_.clear();
    logs_.Clear();
    redirect(svc_, "/kt/version.txt", c.to);
    EXPECT_EQ(runUpdateCheck(), UpdateOutcome::NoUpdate) << c.name;
    EXPECT_TRUE(boxes_.empty()) << c.name;
    EXPECT_NE(logs_.File().find("level=ERROR msg=VersionCheck verUrl=" + svc_.BaseURL() + "/kt/version.txt err="),
              std::string::npos)
        << c.name << "\n"
        << logs_.File();
  }
  EXPECT_EQ(plain.Requests().size(), 0u);
  EXPECT_EQ(mirror.RequestCount("/loop11/version.txt"), 0u);
}

TEST_F(Update, SignedInstallerIsStartedThroughNoPlantedLink) {
  agree_ = true;
  publish("v9.9.9");
  // Someone else's link at the installer's name: replaced, never followed;
  // another user's files at the names in the shared temporary folder change
  // nothing (the update's files are never there).
  WriteText(dir_ / "victim", "keep me");
  fs::create_directories(own_);
  fs::permissions(own_, fs::perms::owner_all);
  fs::create_symlink(dir_ / "victim", own_ / "setup-kelvora-tools.exe");
  fs::create_symlink(dir_ / "victim", own_ / "setup-kelvora-tools.zip");
  for (const char* name : {"setup-kelvora-tools.exe", "setup-kelvora-tools.zip"}) {
    WriteText(dir_ / "tmp" / name, "planted");
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((dir_ / "tmp" / name).c_str(), 65534, 65534), 0);
    }
    fs::permissions(dir_ / "tmp" / name, fs::perms::owner_read);
  }
  UpdateOptions pinned;
  pinned.publisherCaKey = signers().caKey;
  EXPECT_EQ(runUpdateCheck(pinned), UpdateOutcome::InstallerStarted) << logs_.File();
  EXPECT_TRUE(installerRan());
  EXPECT_EQ(ReadText(dir_ / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(own_ / "setup-kelvora-tools.exe"));
  EXPECT_EQ(fs::status(own_ / "setup-kelvora-tools.exe").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(fs::symlink_status(own_ / "setup-kelvora-tools.zip")));  // its installer is out
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].kind, platform::BoxKind::Info);
  EXPECT_EQ(boxes_[1].text, "新しいツールに更新する準備が完了しました。ツールを終了します。");
  EXPECT_NE(
      logs_.File().find("level=DEBUG msg=VersionCheck dlUrl=" + svc_.BaseURL() + "/kt/v9.9.9/setup-kelvora-tools.zip"),
      std::string::npos);
  // The publisher's renewed certificate (a new key, the same CA) passes.
  fs::remove(dir_ / "tmp" / "marker");
  publish("v9.9.9", "renewed");
  EXPECT_EQ(runUpdateCheck(pinned), UpdateOutcome::InstallerStarted) << logs_.File();
  EXPECT_TRUE(installerRan());
}

// While the question waits and while the update downloads, the state says
// so (yellow, the version asked about); a download that waits for data says
// that it waits, at least every 2 s; nothing stays said afterwards.
TEST_F(Update, TheQuestionAndASlowDownloadShowInTheState) {
  agree_ = true;
  publish("v9.9.9");
  Route slow;
  slow.body = ReadText(dir_ / "site" / "v9.9.9" / "setup-kelvora-tools.zip");
  slow.delayMs = 2500;
  svc_.Set("GET", "/kt/v9.9.9/setup-kelvora-tools.zip", slow);
  thread::Summary asked, failed;
  gui::SetBoxPresenterForTesting([&](platform::BoxKind k, std::string_view, std::string_view text) {
    if (k == platform::BoxKind::Confirm) asked = thread::Summarize(thread::StatusSnapshot());
    if (k == platform::BoxKind::Error) {
      // Past the progress's 2 s: nothing of the download speaks meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2200));
      failed = thread::Summarize(thread::StatusSnapshot());
    }
    boxes_.push_back({k, std::string(text)});
    return k == platform::BoxKind::Confirm;
  });
  EXPECT_EQ(runUpdateCheck(), UpdateOutcome::InstallerStarted);
  EXPECT_EQ(asked.level, thread::Glance::Yellow);
  EXPECT_NE(asked.line.find("更新の確認を待っています（v9.9.9）"), std::string::npos) << asked.line;
  EXPECT_NE(logs_.Console().find("msg=VersionCheck downloaded=\"0.0 MiB\" note=\"waiting for data: none for 2 s\""),
            std::string::npos)
      << logs_.Console();
  EXPECT_EQ(thread::StatusSnapshot().activity, "");

  // Half the announced archive, then nothing: the lines say how far of how
  // much, and that it waits; the box says the download stopped.
  Route stalled;
  stalled.body = slow.body;
  stalled.stallBody = true;
  svc_.Set("GET", "/kt/v9.9.9/setup-kelvora-tools.zip", stalled);
  logs_.Clear();
  boxes_.clear();
  UpdateOptions opts;
  opts.downloadLowSpeedSec = 5;
  EXPECT_EQ(runUpdateCheck(opts), UpdateOutcome::Failed);
  EXPECT_TRUE(std::regex_search(logs_.Console(),
                                std::regex(R"re(msg=VersionCheck downloaded="0\.0 MiB / 0\.0 MiB \([1-9][0-9]?%\)" )re"
                                           R"re(note="waiting for data: none for 2 s")re")))
      << logs_.Console();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_NE(boxes_[1].text.find("ダウンロードが途中で止まりました"), std::string::npos) << boxes_[1].text;
  // The failure's box holds the start: not shown as all well meanwhile.
  EXPECT_EQ(failed.level, thread::Glance::Yellow);
  EXPECT_NE(failed.line.find("更新に失敗しました"), std::string::npos) << failed.line;
  EXPECT_EQ(thread::StatusSnapshot().activity, "");
}

TEST_F(Update, TheAgentEndsWithStatusZeroOnceTheInstallerRuns) {
  publish("v9.9.9");
  const std::string agent = kelvora::testing::InstallAgent(dir_.path());
  fs::create_directory(dir_ / "req");
  WriteText(dir_ / "kelvora-tools.json", R"({"init": true, "download_url": ")" + svc_.BaseURL() + R"(/kt/",
                "log": {"level": "debug", "filename": "${exec_folder}/agent.log"},
                "threads": [{"title": "up", "request": {"type": "POST_FILE", "file": {"folder": "${exec_folder}/req"}}}]})");
  WriteText(dir_ / "req" / "waiting.xml", "x");
  // "y" to the question, Enter to close the ready box.
  auto r = RunProcess({agent}, dir_.str(), "y\n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(installerRan());
  EXPECT_NE(r.err.find("新しいツールに更新する準備が完了しました。ツールを終了します。"), std::string::npos) << r.err;
  // Nothing of the start-up after the update: the folders were not checked.
  EXPECT_TRUE(fs::exists(dir_ / "req" / "waiting.xml"));
  EXPECT_EQ(ReadText(dir_ / "agent.log").find("msg=up"), std::string::npos);
}

TEST(UpdateVersion, Reduction) {
  EXPECT_EQ(reduceVersion("version 1.4\r\n"), "v1.4");
  EXPECT_EQ(reduceVersion("Version 1.4"), "1.4");
  EXPECT_EQ(reduceVersion("<b>v2.0.0</b>"), "v2.0.0");  // the b's go, the digits stay
}

}  // namespace
}  // namespace kelvora::shell
