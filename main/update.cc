#include "main/update.h"

#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "base/owned.h"
#include "build_settings.h"
#include "conf/config.h"
#include "gui/msgbox.h"
#include "http/client.h"
#include "log/log.h"
#include "platform/code_signature.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/process.h"
#include "thread/status.h"

namespace kelvora::shell {
namespace {

// Opened read-only: nothing to write back, so the archive is discarded.
using ZipPtr = Owned<zip_t, zip_discard>;
using ZipFilePtr = Owned<zip_file_t, zip_fclose>;

constexpr std::string_view kArchiveName = "setup-kelvora-tools.zip";
constexpr std::string_view kInstallerName = "setup-kelvora-tools.exe";
constexpr std::string_view kSignatureName = "setup-kelvora-tools.exe.p7s";
constexpr std::size_t kMaxVersionBody = 4096;
constexpr std::size_t kMaxDownload = std::size_t{1} << 30;

// How long each request may take. The version text is tiny: the whole
// request is bounded. A download on a slow clinic line may take longer, but
// not for ever (the agent's workers wait for it): it fails when it moves
// less than 10 KiB/s over a minute, and after 30 minutes in all.
struct Limits {
  long totalSec;
  std::size_t maxBody;
  long lowSpeedBytes = 0;  // with lowSpeedSec: the least progress that counts
  long lowSpeedSec = 0;
};

struct Fetched {
  enum class Outcome { Ok, RequestFailed, Status, BodyFailed } outcome = Outcome::Ok;
  long status = 0;
  std::string body;
  Error err;
};

// A GET under the download policy of the http layer's default client (the
// server checked against the trusted roots, no client certificate,
// redirects followed as a download client follows them). With `sink`, the
// body goes there as it arrives instead of into `body`.
Fetched fetch(const std::string& url, const Limits& limits, std::function<bool(std::string_view)> sink = {},
              std::function<void(std::uint64_t)> announced = {}) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeoutSec = limits.totalSec;
  req.follow = http::Follow::Download;
  req.maxBody = limits.maxBody;
  req.connectTimeoutSec = 30;
  req.lowSpeedBytes = limits.lowSpeedBytes;
  req.lowSpeedSec = limits.lowSpeedSec;
  req.sink = std::move(sink);
  req.announced = std::move(announced);
  auto answer = http::ServiceClient::Default().Perform(req, [](long status) { return status == 200; });
  Fetched f;
  if (!answer) {
    f.outcome = Fetched::Outcome::RequestFailed;
    f.err = answer.error();
    return f;
  }
  f.status = answer->status;
  if (answer->status != 200) {
    f.outcome = Fetched::Outcome::Status;
  } else if (answer->bodyErr) {
    f.outcome = Fetched::Outcome::BodyFailed;
    f.err = answer->bodyErr;
  } else {
    f.body = std::move(answer->body);
  }
  return f;
}

// The version text's request, for the check and for `check`.
std::string versionURL(const std::string& downloadURL) { return downloadURL + "version.txt"; }
Fetched fetchVersion(const std::string& downloadURL, long timeoutSec) {
  return fetch(versionURL(downloadURL), Limits{timeoutSec, kMaxVersionBody});
}

bool sortsBefore(std::string_view a, std::string_view b) { return a < b; }  // byte-wise, shorter first

// The steps of a download and an installer's start, by the numbers the box
// and the record show (support reads them; there is no step 9).
enum class Step : int {
  Request = 1,          // the archive could not be asked for
  Status = 2,           // the site answered other than 200
  Body = 3,             // the answer broke off
  SaveArchive = 4,      // the archive could not be written
  OpenArchive = 5,      // it is no readable archive
  FindInstaller = 6,    // it holds no installer
  CreateInstaller = 7,  // the installer's file could not be made
  CopyInstaller = 8,    // the installer could not be copied out whole
  StartInstaller = 10,  // its signature was refused, or it did not start
};

std::string downloadFailure(int step) {
  return base::Sprintf("ツールのダウンロードに失敗しました(%d)。現在のバージョンでツールを起動します。", step);
}
std::string installerFailure(int step) {
  return base::Sprintf("ツールのインストーラーの起動に失敗しました(%d)。現在のバージョンでツールを起動します。", step);
}

std::string mebibytes(std::uint64_t bytes) {
  const std::uint64_t tenths = bytes * 10 / (1 << 20);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The cause of a failed step in plain words, shown under the step's text.
std::string causeOf(Step at, const Error& err, long status, platform::SignatureProblem signature) {
  using platform::SignatureProblem;
  if (err.What() == ErrorKind::NoSpace) return "ディスクの空き容量が足りません。";
  if (err.IsTooLarge() && at >= Step::SaveArchive)
    return "インストーラーが大きすぎます（壊れたファイルの可能性があります）。";
  switch (at) {
    case Step::Request:
      return "更新サイトに接続できないか、応答がありませんでした。ネットワークを確認してください。";
    case Step::Status:
      return base::Sprintf("更新サイトに新しいバージョンのファイルがありません（HTTP %d）。", static_cast<int>(status));
    case Step::Body:
      return "ダウンロードが途中で止まりました。";
    case Step::SaveArchive:
    case Step::CreateInstaller:
    case Step::CopyInstaller:
      return "ダウンロードしたファイルを保存できませんでした。";
    case Step::OpenArchive:
      return "ダウンロードしたファイルが壊れています。";
    case Step::FindInstaller:
      return "ダウンロードしたファイルにインストーラーがありません。";
    case Step::StartInstaller:
      break;
  }
  switch (signature) {
    case SignatureProblem::Missing:
      return "インストーラーに署名がありません。";
    case SignatureProblem::NotValid:
      return "インストーラーの署名が正しくありません（ファイルが変更されている可能性があります）。";
    case SignatureProblem::Untrusted:
      return "インストーラーの署名者を信頼できません。";
    case SignatureProblem::NotForCode:
      return "インストーラーの署名の証明書が、プログラムの署名用ではありません。";
    case SignatureProblem::OtherPublisher:
      return "インストーラーの署名者が、このツールの発行元ではありません。";
    case SignatureProblem::Unreadable:
      return "インストーラーを読み取れませんでした。";
    case SignatureProblem::None:
      break;
  }
  return "インストーラーを起動できませんでした。";
}

Error zipError(zip_t* z) { return Error::Plain("ZipError", zip_strerror(z)); }

// The first non-folder entry named exactly `name`, in central-directory order.
zip_int64_t findEntry(zip_t* z, std::string_view name) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* entry = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!entry) continue;
    std::string_view e(entry);
    if (!e.empty() && e.back() == '/') continue;
    if (e == name) return i;
  }
  return -1;
}

// Reads an entry whole (for the small detached signature).
std::string readEntry(zip_t* z, zip_int64_t index) {
  std::string out;
  ZipFilePtr f(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
  if (!f) return out;
  char buf[8192];
  for (zip_int64_t n; (n = zip_fread(f.get(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  return out;
}

// The download's progress, at least every 2 seconds, in a record (the
// console shows it) and in the state (the icon's tooltip, the status file):
// the bytes so far, or that it waits for data when none came since the last.
class DownloadProgress {
 public:
  DownloadProgress() : task_([this] { run(); }) {}
  ~DownloadProgress() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
    task_.join();
    thread::StatusSetActivity("");
  }
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  void Add(std::size_t n) {
    std::lock_guard lock(mu_);
    bytes_ += n;
  }
  // The size the site announced (none: the bytes alone are shown).
  void SetTotal(std::uint64_t total) {
    std::lock_guard lock(mu_);
    total_ = total;
  }

 private:
  static constexpr std::chrono::seconds kEvery{2};

  void run() {
    std::unique_lock lock(mu_);
    std::uint64_t last = 0;
    int quiet = 0;
    while (!changed_.wait_for(lock, kEvery, [&] { return done_; })) {
      const std::uint64_t now = bytes_;
      quiet = now == last ? quiet + 1 : 0;
      last = now;
      std::string done = mebibytes(now);
      if (total_ > 0) {
        done = base::Sprintf("%s / %s (%d%%)", done, mebibytes(total_),
                             static_cast<int>(std::min<std::uint64_t>(now, total_) * 100 / total_));
      }
      std::string text = "更新をダウンロードしています: " + done;
      if (quiet > 0) text += "（データを待っています）";
      thread::StatusSetActivity(text + " (downloading the update)");
      if (quiet > 0) {
        log::Info("VersionCheck", "downloaded", done, "note",
                  base::Sprintf("waiting for data: none for %d s", static_cast<int>(quiet * kEvery.count())));
      } else {
        log::Info("VersionCheck", "downloaded", done);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t bytes_ = 0, total_ = 0;
  bool done_ = false;
  std::thread task_;
};

class Updater {
 public:
  // The archive and the installer live in the user's own folder (Linux:
  // the private state folder; Windows: the user's own temporary folder),
  // never a shared one where another user could plant or hold their names.
  Updater(const conf::Config& cfg, const UpdateOptions& opts) : cfg_(cfg), opts_(opts) {
    // A folder that cannot be used fails the download's save (step 4) when
    // the archive is to be made; its names alone stand in the records.
    auto own = platform::PrivateFolder(platform::PrivateUse::State, platform::Make::No);
    archive_ = own ? platform::JoinPath(*own, std::string(kArchiveName)) : std::string(kArchiveName);
    installer_ = own ? platform::JoinPath(*own, std::string(kInstallerName)) : std::string(kInstallerName);
  }

  UpdateOutcome run() {
    const std::string verUrl = versionURL(cfg_.DownloadURL);
    if (NoUpdateSite(cfg_.DownloadURL)) {
      log::fileLogger().Info("VersionCheck", "note", "no update site (a development build's placeholder): not asked",
                             "verUrl", verUrl);
      return UpdateOutcome::NoUpdate;
    }
    log::fileLogger().Debug("VersionCheck", "verUrl", verUrl);
    Fetched v = fetchVersion(cfg_.DownloadURL, opts_.versionTimeoutSec);
    switch (v.outcome) {
      case Fetched::Outcome::RequestFailed:
        log::fileLogger().Error("VersionCheck", "verUrl", verUrl, "err", v.err);
        return UpdateOutcome::NoUpdate;
      case Fetched::Outcome::Status:
        log::fileLogger().Error("VersionCheck", "verUrl", verUrl, "statusCode", static_cast<std::int64_t>(v.status));
        return UpdateOutcome::NoUpdate;
      case Fetched::Outcome::BodyFailed:
        log::fileLogger().Error("VersionCheck", "verUrl", verUrl, "err", v.err);
        return UpdateOutcome::NoUpdate;
      case Fetched::Outcome::Ok:
        break;
    }
    const std::string published = reduceVersion(v.body);
    log::Info("VersionCheck", "currentVersion", cfg_.Version(), "newVersion", published);
    if (!sortsBefore(cfg_.Version(), published)) return UpdateOutcome::NoUpdate;
    // The state says why nothing flows while the question waits.
    thread::StatusSetActivity("更新の確認を待っています（" + published +
                              "） - 要求の送信は回答の後に始まります (waiting for the update answer)");
    const bool yes = gui::ShowConfirmBox(
        gui::kCaption, "新しいツールがリリースされています。更新しますか？\n\n現在のバージョン: " + cfg_.Version() +
                           "\n新しいバージョン: " + published);
    thread::StatusSetActivity("");
    if (!yes) return UpdateOutcome::NoUpdate;
    return install(published);
  }

 private:
  UpdateOutcome fail(Step at, const Error& err, long status = 0,
                     platform::SignatureProblem signature = platform::SignatureProblem::None) {
    const int step = static_cast<int>(at);
    const bool download = at <= Step::Body;
    // The box holds the start: the state says so meanwhile.
    thread::StatusSetActivity("更新に失敗しました - メッセージを閉じると要求の送信が始まります (the update failed)");
    gui::ShowErrMsgBox(gui::kCaption, (download ? downloadFailure(step) : installerFailure(step)) + "\n\n" +
                                          causeOf(at, err, status, signature));
    thread::StatusSetActivity("");
    const auto no = static_cast<std::int64_t>(step);
    if (at == Step::Status) {
      log::fileLogger().Error("VersionCheck", "no", no, "dlUrl", dlUrl_, "statusCode",
                              static_cast<std::int64_t>(status));
    } else if (download) {
      log::fileLogger().Error("VersionCheck", "no", no, "dlUrl", dlUrl_, "err", err);
    } else {
      log::fileLogger().Error("VersionCheck", "no", no, "dlUrl", dlUrl_, "zipFile", archive_, "err", err);
    }
    return UpdateOutcome::Failed;
  }

  // Download, unpack, verify, start: each step a function that answers the
  // outcome of its failure, or nothing when the next step may go on.
  UpdateOutcome install(const std::string& published) {
    dlUrl_ = cfg_.DownloadURL + published + "/" + std::string(kArchiveName);
    log::fileLogger().Debug("VersionCheck", "dlUrl", dlUrl_);
    if (auto failed = download()) return *failed;
    std::string signature;
    if (auto failed = unpack(signature)) return *failed;
    return verifyAndStart(signature);
  }

  std::optional<UpdateOutcome> download() {
    // Streamed into the archive as it arrives, never held whole in memory;
    // the archive's file is made once the site has answered 200 (a site
    // without the release fails as a download, whatever the folder), and
    // has its name only once it is whole.
    std::optional<platform::DurableFile> saved;
    Error writeErr;
    auto open = [&] {
      if (saved || writeErr) return;
      if (auto made = platform::PrivateFolder(platform::PrivateUse::State); !made) {
        writeErr = made.error();
        return;
      }
      auto file = platform::DurableFile::Create(archive_, 0600);
      if (!file) {
        writeErr = file.error();
        return;
      }
      saved = std::move(*file);
    };
    // Ended before a failure's box: nothing reports progress while it waits.
    std::optional<DownloadProgress> progress;
    progress.emplace();
    thread::StatusSetActivity("更新をダウンロードしています (downloading the update)");
    Fetched d = fetch(
        dlUrl_, Limits{opts_.downloadTotalSec, kMaxDownload, opts_.downloadLowSpeedBytes, opts_.downloadLowSpeedSec},
        [&](std::string_view piece) {
          progress->Add(piece.size());
          open();
          if (!writeErr) writeErr = saved->Append(piece);
          return !writeErr;
        },
        [&](std::uint64_t total) { progress->SetTotal(total); });
    progress.reset();
    if (d.outcome == Fetched::Outcome::Ok) {
      open();  // an empty archive is still the site's answer
      if (saved && !writeErr) writeErr = saved->Commit();
    }
    saved.reset();  // half an archive goes
    if (writeErr) return fail(Step::SaveArchive, writeErr);
    if (d.outcome == Fetched::Outcome::RequestFailed) return fail(Step::Request, d.err);
    if (d.outcome == Fetched::Outcome::Status) return fail(Step::Status, {}, d.status);
    if (d.outcome == Fetched::Outcome::BodyFailed) return fail(Step::Body, d.err);
    return std::nullopt;
  }

  // The installer out of the archive (and the signature beside it, when the
  // archive has one); the archive goes once its installer is out.
  std::optional<UpdateOutcome> unpack(std::string& signature) {
    int zerr = 0;
    ZipPtr zip(zip_open(archive_.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!zip) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, zerr);
      Error e = Error::Plain("ZipError", zip_error_strerror(&ze));
      zip_error_fini(&ze);
      return fail(Step::OpenArchive, e);
    }
    zip_int64_t entry = findEntry(zip.get(), kInstallerName);
    if (entry < 0) return fail(Step::FindInstaller, {});
    ZipFilePtr in(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(entry), 0));
    if (!in) return fail(Step::FindInstaller, zipError(zip.get()));
    const std::uint64_t maxBytes = opts_.maxInstallerBytes ? opts_.maxInstallerBytes : deploy::kMaxInstallerBytes;
    // An installer that says it is larger than the bound is not begun; one
    // that says less and inflates past it is stopped at the bound (below).
    if (zip_stat_t st; zip_stat_index(zip.get(), static_cast<zip_uint64_t>(entry), 0, &st) == 0 &&
                       (st.valid & ZIP_STAT_SIZE) && st.size > maxBytes) {
      return fail(Step::CopyInstaller,
                  Error::Plain(ErrorKind::TooLarge, "ZipError",
                               "the installer in the archive is larger than " + std::to_string(maxBytes) + " bytes"));
    }

    // Only the owner may run or change it between the check and the start;
    // what is checked and started is what the disk holds, and its name only
    // ever holds a whole installer.
    auto out = platform::DurableFile::Create(installer_, 0700);
    if (!out) return fail(Step::CreateInstaller, out.error());
    std::uint64_t copied = 0;
    Error copyErr;
    char buf[65536];
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
      if (n < 0) {
        copyErr = Error::Plain("ZipError", zip_file_strerror(in.get()));
        break;
      }
      if (n == 0) break;
      copied += static_cast<std::uint64_t>(n);
      if (copied > maxBytes) {
        copyErr = Error::Plain(ErrorKind::TooLarge, "ZipError",
                               "the installer in the archive is larger than " + std::to_string(maxBytes) + " bytes");
        break;
      }
      if (Error werr = out->Append(std::string_view(buf, static_cast<std::size_t>(n)))) {
        copyErr = werr;
        break;
      }
    }
    in.reset();
    if (!copyErr) copyErr = out->Commit();
    if (copyErr) return fail(Step::CopyInstaller, copyErr);  // half an installer goes with `out`

    if (zip_int64_t s = findEntry(zip.get(), kSignatureName); s >= 0) signature = readEntry(zip.get(), s);
    zip.reset();
    (void)platform::Remove(archive_);  // its installer is out
    return std::nullopt;
  }

  UpdateOutcome verifyAndStart(const std::string& signature) {
    const std::string_view caKey = opts_.publisherCaKey ? std::string_view(*opts_.publisherCaKey)
                                                        : std::string_view(deploy::kUpdatePublisherCaKey);
    if (auto refused = platform::VerifyCodeSignature(installer_, signature, {deploy::kUpdatePublisher, caKey})) {
      (void)platform::Remove(installer_);  // refused: no program of unknown origin is left behind
      return fail(Step::StartInstaller, refused.err, 0, refused.problem);
    }
    if (Error e = platform::StartProcess(installer_)) {
      (void)platform::Remove(installer_);
      return fail(Step::StartInstaller, e);
    }
    gui::ShowInfoMsgBox(gui::kCaption, "新しいツールに更新する準備が完了しました。ツールを終了します。");
    return UpdateOutcome::InstallerStarted;
  }

  const conf::Config& cfg_;
  UpdateOptions opts_;
  std::string archive_, installer_, dlUrl_;
};

}  // namespace

std::string reduceVersion(std::string_view body) {
  std::string out;
  for (char c : body) {
    if (c == 'v' || c == '.' || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

UpdateOutcome runUpdateCheck(const UpdateOptions& opts) { return Updater(conf::Get(), opts).run(); }

void checkNewVersion() {
  if (runUpdateCheck() != UpdateOutcome::InstallerStarted) return;
  thread::StopStatusFile();  // the installer takes over: no worker runs
  log::Flush();
  std::_Exit(0);
}

bool NoUpdateSite(const std::string& downloadURL) {
  std::string_view host = downloadURL;
  if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  host = host.substr(0, host.find_first_of("/:?#"));
  const std::string lower = base::AsciiLower(host);
  return lower == "invalid" || lower.ends_with(".invalid");
}

Result<std::string> publishedVersion(const std::string& downloadURL, long timeoutSec) {
  const std::string verUrl = versionURL(downloadURL);
  Fetched v = fetchVersion(downloadURL, timeoutSec);
  switch (v.outcome) {
    case Fetched::Outcome::Ok:
      return reduceVersion(v.body);
    case Fetched::Outcome::Status:
      return std::unexpected(Error::Plain("HttpError", "Get \"" + verUrl + "\": status " + std::to_string(v.status)));
    default:
      return std::unexpected(v.err);
  }
}

bool isNewer(std::string_view current, std::string_view published) { return sortsBefore(current, published); }

}  // namespace kelvora::shell
