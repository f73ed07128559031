#include "thread/kept.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "log/log.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "thread/response.h"

namespace kelvora::thread {
namespace {

struct Registry {
  std::mutex mu;
  std::map<const KeptAnswer*, std::string> kept;  // the answer, its worker's title
  bool spooled = false;
};
Registry& registry() {
  static auto* r = new Registry;  // used until the process ends
  return *r;
}

constexpr std::string_view kSpoolExt = ".answer";

// A spool file: one line of JSON (the worker, the answer's URL, status and
// headers, the contents still to write), then the answer's body as it came.
std::string spoolText(const std::string& title, const KeptAnswer& k) {
  nlohmann::json meta;
  meta["title"] = title;
  meta["url"] = k.answer.url;
  meta["status"] = k.answer.status;
  if (!k.request.empty()) meta["request"] = k.request;
  meta["headers"] = nlohmann::json::array();
  for (const auto& [name, value] : k.answer.headers) meta["headers"].push_back({name, value});
  // Each content with the names it was given, if any: the next start writes
  // it under them (no new number, no second backup copy); one without a name
  // gets a name then.
  meta["contents"] = nlohmann::json::array();
  for (const OwedFile& o : k.contents) {
    if (o.path.empty()) {
      meta["contents"].push_back(o.index);
    } else {
      meta["contents"].push_back({{"index", o.index}, {"path", o.path}, {"path_bak", o.pathBak}, {"seq_no", o.seqNo},
                                  {"backup_owed", o.backupOwed}});
    }
  }
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" + k.answer.body;
}

bool parseSpool(const std::string& text, std::string& title, KeptAnswer& k) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  auto meta = nlohmann::json::parse(text.substr(0, nl), nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return false;
  try {
    title = meta.at("title").get<std::string>();
    k.answer.url = meta.at("url").get<std::string>();
    k.answer.status = meta.at("status").get<long>();
    if (meta.contains("request")) k.request = meta.at("request").get<std::string>();
    for (const auto& h : meta.at("headers")) k.answer.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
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

bool sameOwed(const OwedFile& a, const OwedFile& b) {
  return a.index == b.index && a.path == b.path && a.pathBak == b.pathBak && a.seqNo == b.seqNo &&
         a.backupOwed == b.backupOwed;
}

}  // namespace

KeptRegistration::KeptRegistration(const std::string& title, const KeptAnswer* kept) : kept_(kept) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.kept[kept_] = title;
}

KeptRegistration::~KeptRegistration() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.kept.erase(kept_);
}

bool WriteKept(const std::function<void()>& write) {
  // Under the lock, so that a stop spools what is left after this try,
  // never an answer half written and half spooled.
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.spooled) return false;
  write();
  return true;
}

bool WriteKeptAnswer(const conf::Thread& t, KeptAnswer& kept, std::int64_t& seqNo) {
  // Content by content under the lock (ResFiles with the answer live).
  auto [reached, err, unwritten] = ResFiles(t, kept.answer, seqNo, ResScope::Live(kept));
  if (err.What() == ErrorKind::Stopping) return false;
  if (reached) seqNo = reached;
  if (kept.contents.empty()) ReleaseKeptAnswer(kept);
  return true;
}

void ReleaseKeptAnswer(KeptAnswer& kept) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  kept.contents.clear();
  kept.answer = http::Answer();
}

int SpoolKeptAnswers(const std::string& folder) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.spooled = true;
  int n = 0;
  for (const auto& [kept, title] : r.kept) {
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

std::set<std::string> SpooledRequests(const std::string& folder) {
  std::set<std::string> out;
  auto entries = platform::ListDir(folder);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.isRegular || !e.name.ends_with(kSpoolExt)) continue;
    auto text = platform::ReadRegularFile(platform::JoinPath(folder, e.name));
    std::string title;
    KeptAnswer k;
    if (text && parseSpool(*text, title, k) && !k.request.empty()) out.insert(k.request);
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
    std::vector<OwedFile> still = ResFiles(*t, k.answer, 0, ResScope::Owed(k.contents)).unwritten;
    if (!still.empty()) {
      // What was written now is not written again: the file keeps only what
      // is still owed, under the names just given.
      if (still.size() < k.contents.size() || !std::equal(still.begin(), still.end(), k.contents.begin(), sameOwed)) {
        k.contents = std::move(still);
        if (Error err = platform::WriteFile(path, spoolText(title, k), 0600, platform::Existing::Replace)) {
          log::Error(title, "spool", path, "err", log::ErrMsg(err), "note",
                     "the spool file could not be brought up to date; contents written now may be written again");
        }
      }
      log::Error(title, "spool", path, "contents", static_cast<std::int64_t>(k.contents.size()), "note",
                 "a spooled answer could not be written yet; it stays for the next start");
      continue;
    }
    (void)platform::RemoveFile(path);
    log::Info(title, "spool", path, "note", "the answer kept at the last stop is written");
  }
}

}  // namespace kelvora::thread
