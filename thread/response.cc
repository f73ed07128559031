#include "thread/response.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

#include "log/log.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/path.h"
#include "thread/contents.h"
#include "thread/kept_registry.h"

namespace kelvora::thread {
namespace {

std::string localNow(const char* format) {
  std::tm tm{};
  platform::LocalTime(std::time(nullptr), tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Header text that could lead outside the folders, or that Windows refuses
// in a file name (reserved characters, control characters), or that is no
// valid UTF-8 or holds a line or paragraph separator (U+0085, U+2028,
// U+2029: a name that breaks a line in listings and logs). Refused on every
// platform, so a configuration behaves the same on both.
bool unsafeName(std::string_view s) {
  if (s == "." || s == "..") return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;
      if (std::string_view("/\\:?*<>|\"").find(static_cast<char>(c)) != std::string_view::npos) return true;
      ++i;
      continue;
    }
    auto [rune, len] = base::DecodeRune(s, i);
    if (len == 0) return true;
    if ((rune >= 0x80 && rune <= 0x9F) || rune == 0x2028 || rune == 0x2029) return true;
    i += len;
  }
  return false;
}

// A whole file name that Windows refuses (a trailing dot or blank) or reads
// as a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, with
// any extension).
bool windowsReservedName(std::string_view name) {
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  stem = base::AsciiLower(stem);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$") {
    return true;
  }
  if (stem.size() >= 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    std::string_view n = std::string_view(stem).substr(3);
    if (n.size() == 1 && n[0] >= '0' && n[0] <= '9') return true;
    if (n == "\u00B9" || n == "\u00B2" || n == "\u00B3") return true;  // superscript digits count too
  }
  return false;
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

Error bodyError(const http::Answer& a, const Error& cause) {
  return base::WrapPrefix(cause, base::Sprintf("url:%s, status:%d, err:%+v", a.url, a.status, cause.Message()));
}

struct DuplTable {
  std::mutex mu;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> byTitle;
};
DuplTable& duplTable() {
  static DuplTable* t = new DuplTable();
  return *t;
}

}  // namespace

static Contents::Type contentsType(const conf::Thread& t) {
  if (t.Response.Type == "json_array") return Contents::Type::JsonArray;
  if (t.Response.Type == "json_array_base64") return Contents::Type::JsonArrayBase64;
  return Contents::Type::Single;
}

std::string makeValue(std::size_t index, const std::string& part, std::int64_t seqNo, const HeaderValues& vals,
                      bool* fromHeader) {
  std::string v;
  if (fromHeader) *fromHeader = false;
  if (part == "${seq_no}") {
    v = std::to_string(seqNo);
  } else if (part == "${cur_date}") {
    v = localNow("%Y%m%d");
  } else if (part == "${cur_datetime}") {
    v = localNow("%Y%m%d%H%M%S");
  } else if (part.starts_with("${")) {
    auto it = vals.find(part);
    if (it != vals.end() && index < it->second.size()) v = it->second[index];
    if (fromHeader) *fromHeader = true;
  } else {
    v = part;
  }
  log::Debug("makeValue", "index", static_cast<std::int64_t>(index), "s", part, "v", v);
  return v;
}

ResFileName makeResFileName(std::size_t index, const conf::Thread& t, std::int64_t seqNo, const HeaderValues& vals) {
  ResFileName r;
  std::string name;
  bool anyFromHeader = false;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    bool fromHeader = false;
    std::string v = makeValue(index, part, seqNo, vals, &fromHeader);
    if (fromHeader && !r.err && unsafeName(v)) {
      r.err = base::Errorf("makeResFileName, part:%s, value:%s, err:a header value cannot lead outside the folder",
                           part, v);
    }
    anyFromHeader = anyFromHeader || fromHeader;
    name += v;
  };
  const auto& f = t.Response.File;
  add(f.Prefix);
  if (f.Infixs) {
    for (const auto& infix : *f.Infixs) add(infix);
  }
  add(f.Suffix);
  add(f.Ext);
  if (anyFromHeader && !r.err && windowsReservedName(name)) {
    r.err = base::Errorf(
        "makeResFileName, name:%s, err:a header value makes a name Windows refuses or reads as a device", name);
  }
  if (!t.Response.FolderBak.empty()) r.pathBak = platform::JoinPath(t.Response.FolderBak, name);
  r.path = platform::JoinPath(t.Response.Folder, name);
  return r;
}

bool CheckAndAddDuplFile(const conf::Thread& t, std::string_view view, const std::string& path) {
  if (!t.Response.DuplCheck || t.Response.FolderBak.empty()) return false;
  const std::string content(view);  // kept only with the check on
  DuplTable& table = duplTable();
  std::unique_lock lock(table.mu);
  auto& inner = table.byTitle[t.Title];
  auto it = inner.find(content);
  if (it != inner.end()) {
    std::string earlier = platform::JoinPath(t.Response.FolderBak, platform::BaseName(it->second));
    auto st = platform::StatPath(earlier);
    if (st && st->exists) {
      inner.erase(it);
      return true;
    }
  }
  inner[content] = path;
  return false;
}

void RecordDuplFile(const conf::Thread& t, std::string_view content, const std::string& path) {
  if (!t.Response.DuplCheck || t.Response.FolderBak.empty()) return;
  DuplTable& table = duplTable();
  std::unique_lock lock(table.mu);
  table.byTitle[t.Title][std::string(content)] = path;
}

namespace {

// Writes a response file under a name that is free in the response folder,
// never replacing a file: while the name is taken there (an answer the
// terminal has not taken yet) the sequence number counts on; a template whose
// name does not change with the number gets "_2", "_3", ... before its
// extension. The response folder alone decides: a terminal that reads a
// fixed name finds it. `name` and `seqNo` end as the ones used.
Error writeNew(std::size_t index, const conf::Thread& t, const HeaderValues& vals, std::string_view content,
               std::int64_t& seqNo, ResFileName& name) {
  const ResFileName first = name;
  // Written and flushed once; each name tried is one move.
  auto file = platform::DurableFile::Create(name.path, 0777);
  if (!file) return file.error();
  if (Error e = file->Append(content)) return e;
  int suffix = 0;  // above 0: the template's own name is taken for good
  Error err;
  for (int tries = 0;; ++tries) {
    file->Rename(name.path);
    err = file->Commit(platform::Existing::Keep, platform::FolderSync::Later);
    if (!err.IsExists() || tries >= platform::kMaxTakenNames) break;
    if (suffix == 0) {
      ResFileName next = makeResFileName(index, t, seqNo + 1, vals);
      if (!next.err && next.path != name.path) {
        ++seqNo;
        name = std::move(next);
        continue;
      }
      suffix = 1;
    }
    ++suffix;
    name.path = platform::NumberedName(first.path, suffix);
    if (!first.pathBak.empty()) name.pathBak = platform::NumberedName(first.pathBak, suffix);
  }
  if (!err && name.path != first.path) RecordDuplFile(t, content, name.path);
  return err;
}

// The backup copy of a response file, never over a file: under the response
// file's name when that is free in the backup folder, else the next free
// "_2", "_3", ... of it. `pathBak` ends as the name used.
Error writeBackup(std::string& pathBak, std::string_view content) {
  auto free = platform::WriteUnderFreeName(pathBak, content, 0777, platform::FolderSync::Later);
  if (!free) return free.error();
  pathBak = free->path;
  return {};
}

}  // namespace

namespace {

// The header values the file name templates use (`${X-...}`), from the
// answer's headers the worker names.
HeaderValues headerValues(const conf::Thread& t, const http::Answer& answer) {
  HeaderValues vals;
  if (!t.Response.Headers) return vals;
  for (const std::string& name : *t.Response.Headers) {
    if (!name.starts_with("X-")) continue;
    auto& list = vals["${" + name + "}"];
    for (auto& item : splitComma(answer.Header(name).value_or(""))) list.push_back(std::move(item));
  }
  return vals;
}

// One answer's writing: its contents one at a time, what each leaves owed,
// and the folders synced once at the end.
struct AnswerWriter {
  const conf::Thread& t;
  const HeaderValues& vals;
  const Contents& contents;
  std::int64_t& seqNo;
  std::string scratch;
  Error last;                                    // the outcome of the last write made
  Error failedWrite;                             // the first response file that could not be written
  std::set<std::string> resFolders, bakFolders;  // synced once, after all of their new names
  std::optional<Error> ended;                    // exit_on_error: the first failure ends the answer

  // Writes content `i` (under the name it was given before, when `owed`
  // says so) and its backup copy. What stays owed: the content when its
  // response file could not be written, under the name it was given.
  std::optional<OwedFile> write(std::size_t i, const OwedFile* owed);
  // The answers' names reach the disk before the caller removes the request
  // they answer (a power cut must not keep the removal and lose the names).
  void syncFolders();
};

std::optional<OwedFile> AnswerWriter::write(std::size_t i, const OwedFile* owed) {
  const std::string_view content = contents.At(i, scratch);
  const auto size = static_cast<std::int64_t>(content.size());
  ResFileName name;
  std::int64_t fileNo = 0;
  bool backup = true;
  Error err;
  const bool wasOwed = owed != nullptr;
  if (owed) {
    // The name this content was given at its first attempt.
    name.path = owed->path;
    name.pathBak = owed->pathBak;
    fileNo = owed->seqNo;
    backup = owed->backupOwed;
    log::Debug(t.Title, "ReqType", t.Request.Type, "filename", name.path, "filenameBak", name.pathBak, "filesize",
               size);
    err = platform::WriteFile(name.path, content, 0777, platform::Existing::Keep, platform::FolderSync::Later);
    // Someone has placed a file under that name meanwhile: a new name.
    if (err.IsExists()) owed = nullptr;
  }
  if (!owed) {
    ++seqNo;
    name = makeResFileName(i, t, seqNo, vals);
    log::Debug(t.Title, "ReqType", t.Request.Type, "filename", name.path, "filenameBak", name.pathBak, "filesize",
               size);
    // An owed content is the answer's own, never a duplicate of its backup.
    if (!wasOwed && CheckAndAddDuplFile(t, content, name.path)) return std::nullopt;
    // A refused name writes nothing at all and counts as a failed write of
    // the response file.
    err = name.err ? name.err : writeNew(i, t, vals, content, seqNo, name);
    fileNo = seqNo;
    backup = true;
  }
  const bool written = !err;
  // A name the system can never take (too long for the file system, or not
  // valid there) is refused like a name the rules refuse: no file, no backup
  // copy, nothing kept for later, and the worker goes on.
  const bool refused = name.err || (err && err.IsBadName());
  if (err && wasOwed) {
    // A kept answer tried again: its Error was said at the first attempt.
    log::Debug(t.Title, "filename", name.path, "no", fileNo, "err", log::ErrMsg(err), "note",
               "still not written; tried again later");
  } else if (err) {
    log::Error(t.Title, "filename", name.path, "no", fileNo, "err", log::ErrMsg(err));
  }
  if (err) {
    if (t.ExitOnError) {
      ended = err;
      return std::nullopt;
    }
    if (!failedWrite) failedWrite = err;
  }
  if (written) resFolders.insert(platform::DirName(name.path));
  Error bakErr;
  if (backup && !name.pathBak.empty() && !refused) {
    bakErr = writeBackup(name.pathBak, content);
    if (!bakErr) bakFolders.insert(platform::DirName(name.pathBak));
    if (bakErr) {
      log::fileLogger().Warn(t.Title, "filenameBak", name.pathBak, "no", fileNo, "err", log::ErrMsg(bakErr));
      if (t.ExitOnError) {
        ended = bakErr;
        return std::nullopt;
      }
    }
  }
  // Only a file that is there is announced; a failed one has its Error.
  if (written) log::Info(t.Title, "filename", name.path, "filenameBak", name.pathBak, "no", fileNo, "filesize", size);
  last = written ? bakErr : err;
  // A refused name never becomes writable; anything else may (a full disk,
  // permission, a folder gone, a sharing violation).
  if (err && !refused) return OwedFile{i, name.path, name.pathBak, fileNo, static_cast<bool>(bakErr)};
  return std::nullopt;
}

void AnswerWriter::syncFolders() {
  for (const auto& folder : resFolders) {
    if (Error e = platform::SyncFolder(folder)) {
      log::Error(t.Title, "folder", folder, "no", seqNo, "err", log::ErrMsg(e));
      if (!failedWrite) failedWrite = e;
    }
  }
  for (const auto& folder : bakFolders) {
    if (Error e = platform::SyncFolder(folder)) {
      log::fileLogger().Warn(t.Title, "folderBak", folder, "no", seqNo, "err", log::ErrMsg(e));
      last = e;
    }
  }
}

}  // namespace

ResWritten ResFiles(const conf::Thread& t, const http::Answer& answer, std::int64_t seqNo, const ResScope& scope) {
  if (t.Response.Type.empty() || t.Response.Folder.empty()) return {};
  const HeaderValues vals = headerValues(t, answer);
  if (answer.bodyErr) return {0, bodyError(answer, answer.bodyErr), {}};
  // The whole answer is checked before the first file is written; its
  // contents are then taken one at a time from the body received.
  auto contents = Contents::Decode(contentsType(t), answer.body);
  if (!contents) return {0, bodyError(answer, contents.error()), {}};

  // The record's key "len(fcs)" is fixed: log readers match it as written.
  log::Debug(t.Title, "ReqType", t.Request.Type, "valsMap", vals, "len(fcs)",
             static_cast<std::int64_t>(contents->size()));

  // A live answer (registered as kept) lists what it still owes at every
  // moment: all of its contents when it is fresh, and each one leaves the
  // list under the kept answers' lock once it is written (or stays, under
  // the names it was given, when it cannot be). A stop that spools it
  // meanwhile spools exactly what is not yet written.
  const std::vector<OwedFile>* only = scope.owed;
  KeptAnswer* const live = scope.live;
  std::vector<OwedFile> unwritten;  // not for a live answer: its list says
  std::vector<OwedFile> resumed;
  if (live) {
    if (live->contents.empty()) {
      std::vector<OwedFile> all;
      all.reserve(contents->size());
      for (std::size_t i = 0; i < contents->size(); ++i) all.push_back(OwedFile::Unnamed(i));
      if (!WriteKept([&] { live->contents = all; })) {
        // Arrived after the stop spooled what was owed: the caller keeps
        // it on its own.
        live->contents = std::move(all);
        if (scope.late) *scope.late = true;
        return {seqNo, stoppingError(), {}};
      }
    } else {
      resumed = live->contents;
      only = &resumed;
    }
  }

  AnswerWriter w{t, vals, *contents, seqNo, {}, {}, {}, {}, {}, {}};
  for (std::size_t i = 0; i < contents->size() && !w.ended; ++i) {
    const OwedFile* owed = nullptr;
    if (only) {
      auto it = std::find_if(only->begin(), only->end(), [&](const OwedFile& o) { return o.index == i; });
      if (it == only->end()) continue;
      if (!it->path.empty()) owed = &*it;
    }
    if (!live) {
      if (auto still = w.write(i, owed)) unwritten.push_back(std::move(*still));
      continue;
    }
    // The write and the list's change are one step for a stop that spools.
    const bool go = WriteKept([&] {
      std::optional<OwedFile> still = w.write(i, owed);
      auto at =
          std::find_if(live->contents.begin(), live->contents.end(), [&](const OwedFile& o) { return o.index == i; });
      if (at == live->contents.end()) return;
      if (still) {
        *at = std::move(*still);
      } else {
        live->contents.erase(at);
      }
    });
    if (!go) return {seqNo, stoppingError(), {}};  // spooled: what is left is in the spool
  }
  if (w.ended) return {0, std::move(*w.ended), std::move(unwritten)};
  w.syncFolders();
  return {seqNo, w.failedWrite ? w.failedWrite : w.last, std::move(unwritten)};
}

Error stoppingError() {
  return Error::Plain(ErrorKind::Stopping, "Stopping", "the agent is stopping; what is not yet written is spooled");
}

}  // namespace kelvora::thread
