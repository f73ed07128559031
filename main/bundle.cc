/*
 * Gathers the check report, versions, system description, folder listings, configuration, status
 * and log tails as texts and packs them into one zip. WriteSupportBundle drives the work: it
 * refuses a target that is one of the reported files, then hands the texts to a Bundle and stops
 * at the first one that cannot be added. Bundle is used in the order open, add, close; the archive
 * grows in memory and the target path is written only at the end of close. The configuration goes
 * through hideIn first, which walks the parsed JSON alongside the field tables, so values marked
 * secret are replaced before the text reaches the archive.
 */
#include "main/bundle.h"

#include <openssl/crypto.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/owned.h"
#include "conf/config.h"
#include "conf/fields.h"
#include "http/client.h"
#include "main/build_id.h"
#include "main/paths.h"
#include "platform/console.h"
#include "platform/dir.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/system_info.h"

namespace kelvora::shell {
namespace {

using ZipPtr = Owned<zip_t, zip_discard>;

// A key the field tables do not know, whose name says it holds a secret
// ("old_password", say): hidden too, and so is any such key inside
// what no table describes.
bool secretLooking(const std::string& key) {
  // Lower case first, so "Old_Password" is caught as well as "old_password"; the words may stand
  // anywhere in the key.
  const std::string k = base::AsciiLower(key);
  return k.find("password") != std::string::npos || k.find("pass_phrase") != std::string::npos ||
         k.find("secret") != std::string::npos;
}
// Walks JSON that has no field table. A matching key loses its whole value, even an object or
// array, and is not searched further; under other keys the walk goes on, and a plain value at the
// end stays as it is.
void hideUnknown(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (secretLooking(key)) {
        value = "(hidden)";
      } else {
        hideUnknown(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) hideUnknown(v);
  }
}

// The values the field tables mark secret are hidden, record by record, as
// the configuration nests them.
using Json = nlohmann::ordered_json;
// The overloads are declared ahead of their bodies because they call one another.
// Argument-dependent lookup does not search this namespace, so a template body finds only the
// overloads declared above it. Without these lines a vector of records would pick the plain-value
// overload and its secrets would stay in the text.
template <class T>
void hideIn(Json& j, const T&);
template <class T>
void hideIn(Json& j, const std::vector<T>&);
template <class T>
void hideIn(Json& j, const std::optional<T>&);
template <class T>
void hideIn(Json& j, const std::shared_ptr<T>&);
template <class R>
  requires conf::Mapped<R>
void hideIn(Json& j, const R& r);

template <class T>
void hideIn(Json&, const T&) {}  // a plain value
template <class T>
void hideIn(Json& j, const std::vector<T>&) {
  if (!j.is_array()) return;
  // T{} only carries the element type that selects the overload; the values come from the JSON.
  // The default Config used by configText therefore describes lists of any length, even where its
  // own vectors are empty.
  for (auto& v : j) hideIn(v, T{});
}
template <class T>
void hideIn(Json& j, const std::optional<T>&) {
  hideIn(j, T{});
}
template <class T>
void hideIn(Json& j, const std::shared_ptr<T>&) {
  using Plain = std::remove_const_t<T>;
  // The pointer itself is never followed, so a null one does no harm: a default object stands in
  // for the type. const is removed first so that a pointer to const selects the same overload.
  if constexpr (std::is_default_constructible_v<Plain>) hideIn(j, Plain{});
}
template <class R>
  requires conf::Mapped<R>
void hideIn(Json& j, const R& r) {
  // Two passes over one object: the first handles the keys in the record's table and notes them,
  // the second handles what is left over.
  if (!j.is_object()) return;
  std::set<std::string> known;
  conf::mapFields(r, [&](const conf::Field& f, const auto& member) {
    // A field without a key has no place in the JSON, so there is nothing to hide or descend into.
    if (!f.key) return;
    known.insert(f.key);
    auto it = j.find(f.key);
    if (it == j.end()) return;
    // The whole value is replaced whatever its JSON type, and an empty string too, so the output
    // does not show whether a secret was set.
    if (f.flags & conf::kSecret) {
      *it = "(hidden)";
    } else {
      hideIn(*it, member);
    }
  });
  // The comparison with the known keys is exact. A key that differs from the table's only in case
  // counts as unknown here and is judged by its name instead.
  for (auto& [key, value] : j.items()) {
    if (known.contains(key)) continue;
    if (secretLooking(key)) {
      value = "(hidden)";
    } else {
      hideUnknown(value);
    }
  }
}

std::string configText(const conf::Config& cfg) {
  auto text = platform::ReadRegularFile(cfg.loadedPath, nullptr, 16 << 20);
  if (!text) return "{\"bundle\": \"the configuration could not be read: " + text.error().Message() + "\"}\n";
  // The last argument turns exceptions off: a syntax error gives a discarded value, tested below.
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  // Not JSON: left out, as it may hold a secret in a form not recognised.
  if (j.is_discarded()) return "{\"bundle\": \"the configuration is not JSON; left out\"}\n";
  hideIn(j, conf::Config{});
  // Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
  // would throw on them. The ordered JSON type keeps the keys in the order of the file.
  return j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The log files of the agent (the current one and its rotated ones),
// newest first.
std::vector<std::string> logFiles(const conf::Config& cfg) {
  const std::string current = LogFilePath(cfg, platform::Make::No);
  const std::string folder = platform::DirName(current);
  std::string stem = platform::BaseName(current);
  // "agent.log" gives the stem "agent", which also matches a rotated
  // "agent-2024-01-02T03-04-05.678.log". A name that is just ".log" is kept whole, as cutting it
  // would leave an empty stem that matches every name.
  if (stem.size() > 4 && stem.ends_with(".log")) stem.resize(stem.size() - 4);
  std::vector<platform::DirEntry> found;
  if (auto entries = platform::ListDir(folder)) {
    for (auto& e : *entries) {
      if (e.isRegular && e.name.starts_with(stem) && e.name.ends_with(".log")) found.push_back(e);
    }
  }
  // The order matters to WriteSupportBundle, which spends its byte budget from the front of this
  // list.
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    // The current file first, then the rotated ones, newest first.
    const bool aCurrent = platform::JoinPath(folder, a.name) == current;
    const bool bCurrent = platform::JoinPath(folder, b.name) == current;
    if (aCurrent != bCurrent) return aCurrent;
    return a.modTime > b.modTime;
  });
  std::vector<std::string> out;
  for (const auto& e : found) out.push_back(platform::JoinPath(folder, e.name));
  return out;
}

// A folder's entries, newest first (at most `newest`; 0: all), one line
// each: name, size in bytes, modification time. What support asks next
// (is there a .dat.bak? what went to the backup folder unsent?), never a
// file's content.
std::string listing(const std::string& folder, std::size_t newest) {
  auto entries = platform::ListDir(folder);
  if (!entries) return folder + ": " + entries.error().Message() + "\n\n";
  struct Line {
    std::string name;
    // These values stay when the entry cannot be examined: it is still listed, with size -1 and
    // the time of the epoch, and sorts behind entries with later times.
    std::int64_t size = -1, modTimeNs = 0;
    bool dir = false;
  };
  std::vector<Line> lines;
  for (const auto& e : *entries) {
    Line l{e.name, -1, 0, e.isDir};
    if (auto st = platform::StatPathNoFollow(platform::JoinPath(folder, e.name)); st && st->exists) {
      l.size = st->size;
      l.modTimeNs = st->modTimeNs;
    }
    lines.push_back(std::move(l));
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    // Equal times fall back to the name, so the order does not depend on how the folder was read.
    return a.modTimeNs != b.modTimeNs ? a.modTimeNs > b.modTimeNs : a.name < b.name;
  });
  // The count is taken before the list is cut: 350 entries with a limit of 200 give "(350 entries,
  // the newest 200)".
  std::string out = folder + " (" + std::to_string(lines.size()) + " entries";
  if (newest && lines.size() > newest) {
    lines.resize(newest);
    out += ", the newest " + std::to_string(newest);
  }
  out += ")\n";
  for (const Line& l : lines) {
    std::tm tm{};
    const auto secs = static_cast<std::time_t>(l.modTimeNs / 1000000000);
    platform::LocalTime(secs, tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    out += "  " + l.name + (l.dir ? "/" : "") + "\t" + (l.dir ? std::string("-") : std::to_string(l.size)) + "\t" +
           when + "\n";
  }
  return out + "\n";
}

// The program's folder, the spool, and the backup folders' newest entries.
std::string filesText(const conf::Config& cfg) {
  std::string out;
  if (auto exec = conf::execPath()) out += listing(exec->folder, 0);
  if (const std::string spool = SpoolFolder(); !spool.empty()) {
    if (auto st = platform::StatPath(spool); st && st->exists) out += listing(spool, 0);
  }
  std::vector<std::string> backups;
  // Threads may share a backup folder, so one already noted is not listed again. The linear search
  // keeps the folders in configuration order.
  auto add = [&](const std::string& folder) {
    if (!folder.empty() && std::find(backups.begin(), backups.end(), folder) == backups.end()) {
      backups.push_back(folder);
    }
  };
  if (cfg.Threads) {
    for (const auto& t : *cfg.Threads) {
      add(t->Request.File.FolderBak);
      add(t->Response.FolderBak);
    }
  }
  for (const std::string& folder : backups) out += listing(folder, kBundleNewestBackups);
  return out;
}

std::string versionText() {
  std::string out = base::Sprintf("kelvora-tools %s\ncommit %s\n%s %s\n", buildid::kVersion, buildid::kCommitHash,
                                  buildid::kToolchainName, buildid::kToolchainVersion);
  // OpenSSL and libzip are asked at run time, so the text names the libraries actually loaded,
  // which can differ from the headers used in the build.
  out += std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
  out += "libzip " + std::string(zip_libzip_version()) + "\n";
  out += http::LibraryVersion() + "\n";
  return out;
}

// The zip is made in memory, then written as a new file of the owner's
// only (never through a link, never over a file half written).
class Bundle {
 public:
  Error open() {
    zip_error_t ze;
    zip_error_init(&ze);
    // An empty buffer source that libzip enlarges as it writes the archive.
    src_ = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (src_) zip_.reset(zip_open_from_source(src_, ZIP_TRUNCATE, &ze));
    if (!zip_) {
      // The message is copied into the Error before zip_error_fini releases the storage it may
      // point to.
      Error e = Error::Plain("ZipError", std::string("open: ") + zip_error_strerror(&ze));
      zip_error_fini(&ze);
      // A failed open leaves the source with the caller. Clearing the pointer afterwards keeps the
      // destructor from freeing it twice.
      if (src_) zip_source_free(src_);
      src_ = nullptr;
      return e;
    }
    zip_error_fini(&ze);
    // The opened archive owns one reference and drops it in zip_close. This second one keeps the
    // finished bytes readable in close() and is given back by the destructor.
    zip_source_keep(src_);  // read after the close
    return {};
  }
  ~Bundle() {
    if (src_) zip_source_free(src_);
  }
  Bundle() = default;
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Every text goes in with a URL's user-info hidden.
  Error add(const std::string& name, const std::string& data) {
    texts_.push_back(base::HideUrlUserInfo(data));  // libzip reads it at the close
    const std::string& kept = texts_.back();
    zip_source_t* src = zip_source_buffer(zip_.get(), kept.data(), kept.size(), 0);
    // The archive takes over the source only when the add succeeds; after a failure it still
    // belongs to this method and is freed here. An entry of the same name is replaced.
    if (!src || zip_file_add(zip_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      if (src) zip_source_free(src);
      return Error::Plain("ZipError", "add " + name + ": " + zip_strerror(zip_.get()));
    }
    return {};
  }
  Error close(const std::string& path) {
    // A successful zip_close frees the archive, so the owner must let go of it without discarding
    // it again. After a failure the archive still exists: its error text can be read, and the
    // owner disposes of it.
    if (zip_close(zip_.get()) != 0) return Error::Plain("ZipError", "write " + path + ": " + zip_strerror(zip_.get()));
    (void)zip_.release();
    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(src_, &st) != 0 || zip_source_open(src_) != 0) {
      return Error::Plain("ZipError", "write " + path + ": the zip made in memory could not be read");
    }
    bytes.resize(static_cast<std::size_t>(st.size));
    const zip_int64_t n = zip_source_read(src_, bytes.data(), bytes.size());
    zip_source_close(src_);
    // A short read counts as a failure, so a cut-off archive is not written to the path.
    if (n != static_cast<zip_int64_t>(bytes.size())) {
      return Error::Plain("ZipError", "write " + path + ": the zip made in memory could not be read");
    }
    return platform::WriteFile(path, bytes, 0600);
  }

 private:
  zip_source_t* src_ = nullptr;
  ZipPtr zip_;
  std::vector<std::string> texts_;
};

// The files the bundle reports on or reads: its name must be none of them.
std::vector<std::string> filesReported(const conf::Config& cfg) {
  std::vector<std::string> files = logFiles(cfg);
  if (!cfg.loadedPath.empty()) files.push_back(cfg.loadedPath);
  if (const std::string status = StatusFilePath(); !status.empty()) files.push_back(status);
  // Notes a container together with its ".bak" neighbour, so neither can be chosen as the bundle's
  // name; an empty path adds nothing.
  auto container = [&](const std::string& path) {
    if (path.empty()) return;
    files.push_back(path);
    files.push_back(path + ".bak");
  };
  container(cfg.ThreadGlobal.Request.P12File);
  if (cfg.Threads) {
    for (const auto& t : *cfg.Threads) container(t->Request.P12File);
  }
  if (auto exec = conf::execPath()) files.push_back(exec->path);
  return files;
}

}  // namespace

Error WriteSupportBundle(const std::string& zipPath, const CheckReport& report) {
  const conf::Config& cfg = conf::Get();
  // Only an existing target can be one of the reported files, so a new name skips the comparison.
  // Files are compared by identity, not by the spelling of the path.
  if (auto there = platform::StatPath(zipPath); there && there->exists) {
    const std::string id = platform::FileIdentity(zipPath);
    for (const std::string& f : filesReported(cfg)) {
      if (platform::FileIdentity(f) == id) {
        return Error::Plain("BundleError", zipPath + ": the agent's own file (" + f +
                                               "); name a new file for the bundle, such as kelvora-tools-support.zip");
      }
    }
  }
  Bundle b;
  if (Error e = b.open()) return e;
  // The first error stays in e and the later steps are skipped. It is returned before close(), so
  // a failed bundle leaves the target path untouched.
  Error e = b.add("check.txt", report.Text());
  if (!e) e = b.add("check.json", report.Json());
  if (!e) e = b.add("version.txt", versionText());
  if (!e) e = b.add("system.txt", platform::SystemDescription());
  if (!e) e = b.add("files.txt", filesText(cfg));
  if (!e && !cfg.loadedPath.empty()) e = b.add("config.json", configText(cfg));
  if (const std::string status = StatusFilePath(); !e && !status.empty()) {
    // A status file that cannot be read is left out without failing the bundle.
    if (auto text = platform::ReadRegularFile(status, nullptr, 16 << 20)) e = b.add("status.json", std::move(*text));
  }
  // One budget for the log files together, spent newest first: if the current log takes 3 MiB of
  // the 10, the rotated ones share the remaining 7, and the loop ends once nothing is left.
  std::int64_t left = kBundleLogBytes;
  for (const std::string& log : logFiles(cfg)) {
    if (e || left <= 0) break;
    auto text = platform::ReadTail(log, left);
    if (!text) continue;  // gone meanwhile, or not readable: the rest still goes
    left -= static_cast<std::int64_t>(text->size());
    e = b.add("logs/" + platform::BaseName(log), std::move(*text));
  }
  if (e) return e;
  return b.close(zipPath);
}

}  // namespace kelvora::shell
