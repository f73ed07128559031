#include "thread/kept.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "conf/config.h"
#include "log/log.h"
#include "platform/dir.h"
#include "platform/files.h"
#include "platform/path.h"
#include "thread/response.h"

namespace kelvora::thread {
namespace {

constexpr std::string_view kSpoolExt = ".answer";

// A spool file: one line of JSON (the worker, the answer's URL, status and
// headers, the contents still to write), then the answer's body as it came.
std::string spoolText(const std::string& title, const KeptAnswer& k) {
  nlohmann::json meta;
  meta["title"] = title;
  meta["url"] = k.answer.url;
  meta["status"] = k.answer.status;
  if (!k.request.empty()) {
    // With the request file as it was sent: only that file counts as sent
    // at the next start, not another one put under its name since.
    meta["request"] = k.request;
    if (auto st = platform::StatPathNoFollow(k.request); st && st->exists) {
      meta["request_size"] = st->size;
      meta["request_mtime_ns"] = st->modTimeNs;
    }
  }
  meta["headers"] = nlohmann::json::array();
  for (const auto& [name, value] : k.answer.headers) meta["headers"].push_back({name, value});
  // Each content with the names it was given, if any: the next start writes
  // it under them (no new number, no second backup copy) in the worker's
  // response and backup folders; one without a name gets a name then.
  meta["contents"] = nlohmann::json::array();
  for (const OwedFile& o : k.contents) {
    if (o.path.empty()) {
      meta["contents"].push_back(o.index);
    } else {
      meta["contents"].push_back({{"index", o.index},
                                  {"path", platform::BaseName(o.path)},
                                  {"path_bak", o.pathBak.empty() ? "" : platform::BaseName(o.pathBak)},
                                  {"seq_no", o.seqNo},
                                  {"backup_owed", o.backupOwed}});
    }
  }
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" + k.answer.body;
}

// The request a spool file answers, with the file as it was sent (size and
// modification time); none when the file did not say.
struct SpooledRequest {
  std::string path;
  std::optional<platform::FileStatus> sent;
};

bool parseSpool(const std::string& text, std::string& title, KeptAnswer& k, SpooledRequest* request = nullptr) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  auto meta = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return false;
  try {
    title = meta.at("title").get<std::string>();
    k.answer.url = meta.at("url").get<std::string>();
    k.answer.status = meta.at("status").get<long>();
    if (meta.contains("request")) k.request = meta.at("request").get<std::string>();
    if (request) {
      request->path = k.request;
      if (meta.contains("request_size") && meta.contains("request_mtime_ns")) {
        platform::FileStatus st;
        st.size = meta.at("request_size").get<std::int64_t>();
        st.modTimeNs = meta.at("request_mtime_ns").get<std::int64_t>();
        request->sent = st;
      }
    }
    for (const auto& h : meta.at("headers"))
      k.answer.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    for (const auto& c : meta.at("contents")) {
      if (c.is_number_unsigned()) {
        k.contents.push_back(OwedFile::Unnamed(c.get<std::size_t>()));
        continue;
      }
      k.contents.push_back(OwedFile{c.at("index").get<std::size_t>(), c.at("path").get<std::string>(),
                                    c.at("path_bak").get<std::string>(), c.at("seq_no").get<std::int64_t>(),
                                    c.at("backup_owed").get<bool>()});
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  k.answer.body = text.substr(nl + 1);
  return true;
}

// A spooled name resolved in its folder: a bare name, or (as older spool
// files wrote them) a path directly in that folder. Anything else is
// refused: a spool file must never make the agent write elsewhere.
std::optional<std::string> resolveIn(const std::string& folder, const std::string& name) {
  if (name.empty() || folder.empty()) return std::nullopt;
  if (platform::BaseName(name) == name && name != "." && name != "..") return platform::JoinPath(folder, name);
  if (platform::DirName(name) == folder && platform::BaseName(name) != ".." && platform::BaseName(name) != ".") {
    return name;
  }
  return std::nullopt;
}

// Every named content of a spooled answer, its names resolved in the
// worker's folders; a content whose names lead elsewhere is refused with a
// record and written under a new name instead (it is still owed).
void resolveNames(const conf::Thread& t, const std::string& spool, KeptAnswer& k) {
  for (OwedFile& o : k.contents) {
    if (o.path.empty()) continue;
    auto path = resolveIn(t.Response.Folder, o.path);
    std::optional<std::string> bak =
        o.pathBak.empty() ? std::optional<std::string>(std::string()) : resolveIn(t.Response.FolderBak, o.pathBak);
    if (path && bak) {
      o.path = *path;
      o.pathBak = *bak;
      continue;
    }
    log::Error(t.Title, "spool", spool, "filename", o.path, "filenameBak", o.pathBak, "err",
               "the spool names a file outside the worker's response folders; refused, the content gets a new name");
    o = OwedFile::Unnamed(o.index);
  }
}

bool sameOwed(const OwedFile& a, const OwedFile& b) {
  return a.index == b.index && a.path == b.path && a.pathBak == b.pathBak && a.seqNo == b.seqNo &&
         a.backupOwed == b.backupOwed;
}

}  // namespace

bool WriteKeptAnswer(const conf::Thread& t, KeptAnswer& kept, std::int64_t& seqNo) {
  // Content by content under the lock (ResFiles with the answer live).
  auto [reached, err, unwritten] = ResFiles(t, kept.answer, seqNo, ResScope::Live(kept));
  if (err.What() == ErrorKind::Stopping) return false;
  if (reached) seqNo = reached;
  if (kept.contents.empty()) ReleaseKeptAnswer(kept);
  return true;
}

int SpoolKeptAnswers(const std::string& folder) {
  KeptRegistry& r = keptRegistry();
  std::lock_guard lock(r.mu);
  if (r.spooled) return 0;  // one stop spools once
  r.spooled = true;
  r.folder = folder;
  int n = 0;
  for (const auto& [kept, title] : r.kept) {
    if (!kept->spool.empty()) {
      // Being written out from its spool file: the file keeps exactly what
      // is not written yet, or goes once nothing is left.
      if (kept->contents.empty()) {
        (void)platform::Remove(kept->spool);
        continue;
      }
      if (Error e = platform::WriteFile(kept->spool, spoolText(title, *kept), 0600, platform::Existing::Replace)) {
        log::Error(title, "spool", kept->spool, "err", log::ErrMsg(e), "note",
                   "the spool file could not be brought up to date; contents written now may be written again");
      }
      ++n;
      continue;
    }
    if (kept->contents.empty()) continue;
    if (n == 0) (void)platform::MakeDirs(folder);
    const std::string path = platform::JoinPath(folder, "answer." + platform::RandomName() + std::string(kSpoolExt));
    if (Error e = platform::WriteFile(path, spoolText(title, *kept), 0600, platform::Existing::Keep)) {
      log::Error(title, "spool", path, "err", log::ErrMsg(e), "note", "an answer not yet written is lost at this stop");
      continue;
    }
    log::Warn(title, "spool", path, "contents", static_cast<std::int64_t>(kept->contents.size()), "note",
              "an answer not yet written is kept here; the next start writes it");
    ++n;
  }
  return n;
}

bool SpoolLateAnswer(const std::string& title, const KeptAnswer& kept) {
  KeptRegistry& r = keptRegistry();
  std::lock_guard lock(r.mu);
  if (!r.spooled || r.folder.empty() || kept.contents.empty()) return false;
  (void)platform::MakeDirs(r.folder);
  const std::string path = platform::JoinPath(r.folder, "answer." + platform::RandomName() + std::string(kSpoolExt));
  if (Error e = platform::WriteFile(path, spoolText(title, kept), 0600, platform::Existing::Keep)) {
    log::Error(title, "spool", path, "url", kept.answer.url, "err", log::ErrMsg(e), "note",
               "an answer that arrived as the agent stopped could not be kept; it is lost");
    return false;
  }
  log::Warn(title, "spool", path, "contents", static_cast<std::int64_t>(kept.contents.size()), "note",
            "an answer that arrived as the agent stopped is kept here; the next start writes it");
  return true;
}

void ResumeKeptWrites() {
  KeptRegistry& r = keptRegistry();
  std::lock_guard lock(r.mu);
  r.spooled = false;
  r.folder.clear();
}

std::set<std::string> SpooledRequests(const std::string& folder) {
  std::set<std::string> out;
  auto entries = platform::ListDir(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.isRegular || !e.name.ends_with(kSpoolExt)) continue;
    auto text = platform::ReadRegularFile(platform::JoinPath(folder, e.name));
    std::string title;
    KeptAnswer k;
    SpooledRequest req;
    if (!text || !parseSpool(*text, title, k, &req) || req.path.empty() || !req.sent) continue;
    // Sent only if the file there now is the one that was sent.
    auto now = platform::StatPathNoFollow(req.path);
    if (now && now->exists && now->isRegular && now->size == req.sent->size && now->modTimeNs == req.sent->modTimeNs) {
      out.insert(req.path);
    }
  }
  return out;
}

void WriteSpooledAnswers(const std::string& folder) {
  auto entries = platform::ListDir(folder);
  if (!entries) return;  // no spool: nothing kept at the last stop
  for (const auto& e : *entries) {
    if (!e.isRegular || !e.name.ends_with(kSpoolExt)) continue;
    const std::string path = platform::JoinPath(folder, e.name);
    auto text = platform::ReadRegularFile(path);
    std::string title;
    KeptAnswer k;
    if (!text || !parseSpool(*text, title, k)) {
      log::Error("spool", "file", path, "err", text ? "not a spooled answer" : text.error().Message());
      continue;
    }
    auto t = conf::GetThread(title);
    if (!t) {
      log::Warn("spool", "file", path, "title", title, "note", "no worker of this title is configured; the file stays");
      continue;
    }
    resolveNames(*t, path, k);
    if (k.contents.empty()) {
      (void)platform::Remove(path);  // nothing owed
      continue;
    }
    // Written as a live answer: each content leaves the list as it is
    // written, and a stop meanwhile (or before this spool file is brought up
    // to date below) leaves in the file exactly what is not written yet.
    const std::vector<OwedFile> before = k.contents;
    k.spool = path;
    KeptRegistration registered(title, &k);
    if (ResFiles(*t, k.answer, 0, ResScope::Live(k)).err.What() == ErrorKind::Stopping) return;
    bool written = false;
    const bool go = WriteKept([&] {
      if (k.contents.empty()) {
        (void)platform::Remove(path);
        written = true;
        return;
      }
      // What was written now is not written again: the file keeps only what
      // is still owed, under the names just given.
      if (k.contents.size() < before.size() ||
          !std::equal(k.contents.begin(), k.contents.end(), before.begin(), sameOwed)) {
        if (Error err = platform::WriteFile(path, spoolText(title, k), 0600, platform::Existing::Replace)) {
          log::Error(title, "spool", path, "err", log::ErrMsg(err), "note",
                     "the spool file could not be brought up to date; contents written now may be written again");
        }
      }
    });
    if (!go) return;  // the stop's spool has it
    if (!written) {
      log::Error(title, "spool", path, "contents", static_cast<std::int64_t>(k.contents.size()), "note",
                 "a spooled answer could not be written yet; it stays for the next start");
      continue;
    }
    log::Info(title, "spool", path, "note", "the answer kept at the last stop is written");
  }
}

}  // namespace kelvora::thread
