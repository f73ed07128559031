#include "main/update.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zip.h>

#include <cstdlib>
#include <memory>

#include "base/owned.h"
#include "build_settings.h"
#include "conf/config.h"
#include "gui/msgbox.h"
#include "log/log.h"
#include "platform/code_signature.h"
#include "platform/file.h"
#include "platform/os_file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/trusted_roots.h"

namespace kelvora::shell {
namespace {

// Opened read-only: nothing to write back, so the archive is discarded.
using ZipPtr = Owned<zip_t, zip_discard>;
using ZipFilePtr = Owned<zip_file_t, zip_fclose>;
using CurlPtr = Owned<CURL, curl_easy_cleanup>;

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

struct Transfer {
  CURL* handle;
  const Limits* limits;
  bool headersDone = false;
  bool refused = false;
  bool tooLarge = false;
  bool location = false;  // the answer whose headers are being read has a Location
  long status = 0;
  std::string body;
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The status is taken when the final answer's headers are complete, so an
// answer cut off or stalled before its body still counts as answered (with
// its status), not as a request that failed. A redirect is not the final
// answer: libcurl follows it (within the limits fetch sets) and the headers
// of the next answer come through here again.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (t->headersDone) return len;
  if (startsWithNoCase(line, "http/")) {
    t->location = false;  // a new answer's status line
    return len;
  }
  if (startsWithNoCase(line, "location:")) {
    t->location = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
    return len;
  }
  if (len > 2 || (len > 0 && data[0] != '\r' && data[0] != '\n')) return len;
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim answer; the real one follows
  if (code >= 300 && code < 400 && code != 304 && t->location) return len;  // followed
  t->headersDone = true;
  t->status = code;
  if (code != 200) {
    t->refused = true;
    return 0;
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->headersDone) {
    t->headersDone = true;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) {
      t->refused = true;
      return 0;
    }
  }
  if (t->body.size() + size * n > t->limits->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

// The system's trusted roots (SSL_CERT_FILE wins where it is set), beside
// libcurl's own bundle.
CURLcode sslContext(CURL*, void* ctx, void*) {
  (void)platform::AddSystemRoots(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx)));
  return CURLE_OK;
}

// A plain GET: the server checked against the trusted roots, no client
// certificate. Redirects are followed as a download client follows them (a
// download site behind a CDN or a moved host): up to 10, to any host, but
// never away from the configured scheme (https stays https; an http site
// stays http). What is downloaded is trusted for its signature, not for
// where it came from.
Fetched fetch(const std::string& url, const Limits& limits) {
  CurlPtr h(curl_easy_init());
  if (!h) {
    Fetched f;
    f.outcome = Fetched::Outcome::RequestFailed;
    f.err = Error::Plain("HttpError", "Get \"" + url + "\": libcurl could not make a handle");
    return f;
  }
  Transfer t{h.get(), &limits, false, false, false, false, 0, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, startsWithNoCase(url, "https:") ? "https" : "http");
  curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, &sslContext);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, limits.totalSec);
  if (limits.lowSpeedSec > 0) {
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSec);
  }
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(h.get());
  if (!t.headersDone && rc == CURLE_OK) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &t.status);

  Fetched f;
  f.status = t.status;
  auto error = [&] {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Error::Plain("HttpError", "Get \"" + url + "\": " + text);
  };
  if (t.refused || (rc == CURLE_OK && t.status != 200)) {
    f.outcome = Fetched::Outcome::Status;
  } else if (t.tooLarge) {
    f.outcome = Fetched::Outcome::BodyFailed;
    f.err = Error::Plain("HttpError", "Get \"" + url + "\": the answer is larger than " +
                                          std::to_string(limits.maxBody) + " bytes");
  } else if (rc != CURLE_OK) {
    f.outcome = t.headersDone ? Fetched::Outcome::BodyFailed : Fetched::Outcome::RequestFailed;
    f.err = error();
  } else {
    f.body = std::move(t.body);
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
  return log::Sprintf("ツールのダウンロードに失敗しました(%d)。現在のバージョンでツールを起動します。", step);
}
std::string installerFailure(int step) {
  return log::Sprintf("ツールのインストーラーの起動に失敗しました(%d)。現在のバージョンでツールを起動します。", step);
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

class Updater {
 public:
  Updater(const conf::Config& cfg, const UpdateOptions& opts)
      : cfg_(cfg),
        opts_(opts),
        archive_(platform::JoinPath(platform::TempDir(), std::string(kArchiveName))),
        installer_(platform::JoinPath(platform::TempDir(), std::string(kInstallerName))) {}

  UpdateOutcome run() {
    const std::string verUrl = versionURL(cfg_.DownloadURL);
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
    if (!gui::ShowConfirmBox(gui::kCaption, "新しいツールがリリースされています。更新しますか？")) {
      return UpdateOutcome::NoUpdate;
    }
    return install(published);
  }

 private:
  UpdateOutcome fail(Step at, const Error& err, long status = 0) {
    const int step = static_cast<int>(at);
    const bool download = at <= Step::Body;
    gui::ShowErrMsgBox(gui::kCaption, download ? downloadFailure(step) : installerFailure(step));
    const auto no = static_cast<std::int64_t>(step);
    if (at == Step::Status) {
      log::fileLogger().Error("VersionCheck", "no", no, "dlUrl", dlUrl_, "statusCode", static_cast<std::int64_t>(status));
    } else if (download) {
      log::fileLogger().Error("VersionCheck", "no", no, "dlUrl", dlUrl_, "err", err);
    } else {
      log::fileLogger().Error("VersionCheck", "no", no, "dlUrl", dlUrl_, "zipFile", archive_, "err", err);
    }
    return UpdateOutcome::Failed;
  }

  // Files in the shared temporary folder are made anew, never through a
  // link someone planted at the name.
  Error writeNew(const std::string& path, std::string_view data, unsigned mode) {
    (void)platform::RemoveFile(path);
    auto f = platform::os::CreateExclusive(path, mode);
    if (!f) return f.error();
    Error err = platform::os::WriteAll(*f, data, path);
    if (!err) err = platform::os::SyncFile(*f, path);
    Error closed = f->close(path);
    return err ? err : closed;
  }

  UpdateOutcome install(const std::string& published) {
    dlUrl_ = cfg_.DownloadURL + published + "/" + std::string(kArchiveName);
    log::fileLogger().Debug("VersionCheck", "dlUrl", dlUrl_);
    Fetched d = fetch(dlUrl_, Limits{opts_.downloadTotalSec, kMaxDownload, opts_.downloadLowSpeedBytes,
                                     opts_.downloadLowSpeedSec});
    if (d.outcome == Fetched::Outcome::RequestFailed) return fail(Step::Request, d.err);
    if (d.outcome == Fetched::Outcome::Status) return fail(Step::Status, {}, d.status);
    if (d.outcome == Fetched::Outcome::BodyFailed) return fail(Step::Body, d.err);

    if (Error e = writeNew(archive_, d.body, 0600)) return fail(Step::SaveArchive, e);
    d.body = std::string();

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

    // Only the owner may run or change it between the check and the start.
    (void)platform::RemoveFile(installer_);
    auto out = platform::os::CreateExclusive(installer_, 0700);
    if (!out) {
      (void)platform::RemoveFile(installer_);  // a half-made file is no installer
      return fail(Step::CreateInstaller, out.error());
    }
    const std::uint64_t maxBytes = opts_.maxInstallerBytes ? opts_.maxInstallerBytes : deploy::kMaxInstallerBytes;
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
        copyErr = Error::Plain("ZipError", "the installer in the archive is larger than " + std::to_string(maxBytes) +
                                               " bytes");
        break;
      }
      if (Error werr = platform::os::WriteAll(*out, std::string_view(buf, static_cast<std::size_t>(n)), installer_)) {
        copyErr = werr;
        break;
      }
    }
    in.reset();
    // What is checked and started is what the disk holds.
    if (!copyErr) copyErr = platform::os::SyncFile(*out, installer_);
    if (Error closed = out->close(installer_); !copyErr) copyErr = closed;
    if (copyErr) {
      (void)platform::RemoveFile(installer_);  // half an installer, never signed: nothing to keep
      return fail(Step::CopyInstaller, copyErr);
    }

    std::string signature;
    if (zip_int64_t s = findEntry(zip.get(), kSignatureName); s >= 0) signature = readEntry(zip.get(), s);
    if (Error e = platform::VerifyCodeSignature(installer_, signature, deploy::kUpdatePublisher)) return fail(Step::StartInstaller, e);
    if (Error e = platform::StartProcess(installer_)) return fail(Step::StartInstaller, e);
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
  log::Flush();
  std::_Exit(0);
}

Result<std::string> publishedVersion(const std::string& downloadURL, long timeoutSec) {
  const std::string verUrl = versionURL(downloadURL);
  Fetched v = fetchVersion(downloadURL, timeoutSec);
  switch (v.outcome) {
    case Fetched::Outcome::Ok: return reduceVersion(v.body);
    case Fetched::Outcome::Status:
      return std::unexpected(Error::Plain("HttpError", "Get \"" + verUrl + "\": status " + std::to_string(v.status)));
    default: return std::unexpected(v.err);
  }
}

bool isNewer(std::string_view current, std::string_view published) { return sortsBefore(current, published); }

}  // namespace kelvora::shell
