/*
 * Builds the running configuration from the JSON text and keeps it in one static record behind a
 * mutex. Load parses into a fresh record, migrates it, fills defaults, replaces placeholders,
 * checks paths, then indexes the titled threads and gives them the global values they lack. The
 * stored record and the title index are replaced only at the end, so a Load that fails leaves the
 * earlier ones in place for Get and GetThread. The folder text helpers stand apart from this and
 * touch no shared state.
 */
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "build_settings.h"
#include "conf/client_builder.h"
#include "conf/config.h"
#include "conf/fields.h"
#include "crypto/container.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kelvora::conf {
namespace {

// mu guards both stored and titles. The index shares its Thread objects with stored.Threads, so
// the two are replaced together under one lock.
struct State {
  std::mutex mu;
  Config stored;
  std::unordered_map<std::string, std::shared_ptr<Thread>> titles;
};

State& state() {
  static State s;
  return s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains its own placeholder
  // cannot loop forever.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

struct Placeholders {
  std::string reqFolder, resFolder, execFolder;
  // A path made on the program's folder (directly, or through a part
  // folder made on it) is the agent's own join: on Windows it takes the
  // backslash throughout ("${exec_folder}/res_bak" becomes C:\...\res_bak).
  // OQS folders typed by the staff stay as they were written, as does every
  // other path.
  void apply(std::string& s) const {
    auto has = [](const std::string& text, std::string_view name) { return text.find(name) != std::string::npos; };
    // Decided before the replacements, which remove the very marks it looks for.
    const bool own = has(s, "${exec_folder}") || (has(s, "${part_reqfolder}") && has(reqFolder, "${exec_folder}")) ||
                     (has(s, "${part_resfolder}") && has(resFolder, "${exec_folder}"));
    // Part folders go first because their text may itself hold ${exec_folder}. With reqFolder
    // "${exec_folder}/req" and execFolder "C:\app", "${part_reqfolder}/in" becomes
    // "${exec_folder}/req/in", then "C:\app/req/in", and on Windows "C:\app\req\in".
    replaceAll(s, "${part_reqfolder}", reqFolder);
    replaceAll(s, "${part_resfolder}", resFolder);
    replaceAll(s, "${exec_folder}", execFolder);
    if (platform::kSeparator == '\\' && own) std::replace(s.begin(), s.end(), '/', '\\');
  }
};

// A configured path that holds a control character was almost always typed
// with single backslashes that JSON reads as escapes ("C:\bak\res" holds a
// backspace and a carriage return): refused, naming the key and the fix,
// so that nothing runs on a misread folder.
bool hasControl(std::string_view value) {
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and count as
  // below 0x20, so Japanese folder names would be refused.
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

Error checkPath(const std::string& where, const char* key, const std::string& value) {
  if (hasControl(value)) {
    return base::Errorf(
        "設定ファイルの %s%s に制御文字があります。パスの \\ は \\\\ と書いてください。 (config:load, key:%s%s: "
        "the path holds a control character; write \\\\ for each \\ in the configuration file)",
        where, key, where, key);
  }
  return {};
}

void applyDefaults(Config& c) {
  if (c.DownloadURL.empty()) c.DownloadURL = deploy::kDownloadURL;
  if (c.Log.Level.empty()) c.Log.Level = "warning";
  c.Log.LevelValue = levelValue(c.Log.Level);
  if (c.ThreadGlobal.Request.MaxFileCount < 1) c.ThreadGlobal.Request.MaxFileCount = 10000;
  if (c.ThreadGlobal.Response.MaxFileCount < 1) c.ThreadGlobal.Response.MaxFileCount = 10000;
}

void inherit(Thread& t, const Config::ThreadGlobalT& g) {
  if (t.ClinicID == 0) t.ClinicID = g.ClinicID;
  // Only 0 takes the global value; a negative one goes straight to the default. A thread with -5
  // under a global 60 gets 600, not 60. TimeoutSec below follows the same rule.
  if (t.IntervalSec == 0) t.IntervalSec = g.IntervalSec;
  if (t.IntervalSec < 1) t.IntervalSec = 600;
  // The global flag can only switch a thread on: a thread whose own flag is false still gets a
  // global true.
  if (!t.ExitOnError && g.ExitOnError) t.ExitOnError = true;
  if (!t.IgnoreTlsCert && g.IgnoreTlsCert) t.IgnoreTlsCert = true;
  if (t.Request.P12File.empty()) t.Request.P12File = g.Request.P12File;
  if (t.Request.P12Password.empty()) t.Request.P12Password = g.Request.P12Password;
  if (t.Request.TimeoutSec == 0) t.Request.TimeoutSec = g.Request.TimeoutSec;
  if (t.Request.TimeoutSec < 1) t.Request.TimeoutSec = 30;
  if (t.Request.File.MaxFileCount < 1) t.Request.File.MaxFileCount = g.Request.MaxFileCount;
  if (t.Request.File.MaxFileCount < 1) t.Request.File.MaxFileCount = 10000;
  if (t.Response.MaxFileCount < 1) t.Response.MaxFileCount = g.Response.MaxFileCount;
  if (t.Response.MaxFileCount < 1) t.Response.MaxFileCount = 10000;
  if (t.Request.File.Retry < 1) t.Request.File.Retry = 10;
}

}  // namespace

// Wrappings may be nested, so passes repeat until one removes nothing. For `" C:\in" ` the first
// pass drops the outer space and the quotes, the second the inner space, and the third finds the
// size unchanged.
std::string CleanFolderText(std::string_view typed) {
  constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
  for (;;) {
    const std::size_t before = typed.size();
    while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
    while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
    if (typed.starts_with(kIdeographicSpace)) typed.remove_prefix(kIdeographicSpace.size());
    if (typed.ends_with(kIdeographicSpace)) typed.remove_suffix(kIdeographicSpace.size());
    // The size test keeps a lone quote from counting as both ends of a pair.
    if (typed.size() >= 2 && typed.front() == '"' && typed.back() == '"') {
      typed.remove_prefix(1);
      typed.remove_suffix(1);
    }
    if (typed.size() == before) return std::string(typed);
  }
}

// Returns a short code for the kind of problem and fills e with the message; an empty result means
// none was found and e is untouched.
std::string FolderTextProblem(const std::string& folder, Error& e) {
  if (folder.empty()) return {};  // no folder: the caller's to say
  if (hasControl(folder)) {
    e = Error::Plain("FormError", "the folder name holds a control character (a tab, say)");
    return "control";
  }
  const bool windows = platform::kSeparator == '\\';
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // On Windows "C:in" is refused, since it depends on the drive's current folder; a drive needs
  // its slash, and a network path two leading ones.
  const bool full = windows ? (folder.size() >= 3 && letter(folder[0]) && folder[1] == ':' &&
                               (folder[2] == '\\' || folder[2] == '/')) ||
                                  folder.starts_with("\\\\") || folder.starts_with("//")
                            : folder.starts_with('/');
  if (!full) {
    e = Error::Plain("FormError", "not a full path: " + folder);
    return "relative";
  }
  return {};
}

// Letter case is ignored, and a name not listed here gives 4, the same as "warning".
int levelValue(std::string_view name) {
  const std::string l = base::AsciiLower(name);
  if (l == "debug") return -4;
  if (l == "info") return 0;
  if (l == "error") return 8;
  return 4;
}

namespace {
std::string& execPathOverride() {
  static std::string path;
  return path;
}
}  // namespace

void SetExecPathForTesting(std::string path) { execPathOverride() = std::move(path); }

Result<ExecPaths> execPath() {
  if (!execPathOverride().empty()) return ExecPaths{execPathOverride(), platform::DirName(execPathOverride())};
  auto p = platform::ExecutablePath();
  if (!p) return std::unexpected(p.error());
  return ExecPaths{*p, platform::DirName(*p)};
}

std::string execStem(const ExecPaths& exec) {
  std::string base = platform::BaseName(exec.path);
  return base.substr(0, base.size() - platform::Extension(base).size());
}

// Named after the program and beside it, so a renamed copy looks for its own file.
std::string defaultConfigPath(const ExecPaths& exec) {
  return platform::JoinPath(exec.folder, execStem(exec) + ".json");
}

Config& Get() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.stored;
}

// The caller shares ownership, so a thread it holds outlives a later Load that replaces the index.
// An unknown title gives nullptr.
std::shared_ptr<Thread> GetThread(const std::string& title) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.titles.find(title);
  return it == s.titles.end() ? nullptr : it->second;
}

Error Load(ServiceClients clients, Writes writes) {
  auto exec = execPath();
  if (!exec) return base::Wrap(exec.error());
  State& s = state();
  // Held until Load returns. The mutex is not recursive, so nothing called from here may call Get
  // or GetThread.
  std::unique_lock lock(s.mu);

  Config fresh;
  fresh.version = s.stored.version;
  fresh.commitHash = s.stored.commitHash;
  if (s.stored.configPath.empty()) s.stored.configPath = defaultConfigPath(*exec);

  auto text = platform::ReadFile(s.stored.configPath);
  if (!text) return base::Wrap(text.error());
  if (Error e = parseConfig(*text, fresh)) return base::Wrap(e);
  fresh.loadedPath = s.stored.configPath;

  crypto::Init(fresh.ThreadGlobal.ClinicID);

  // The record is kept as parsed, without defaults, path checks or clients, and titles from an
  // earlier Load are no longer found.
  if (!fresh.Init) {
    s.stored = std::move(fresh);
    s.titles.clear();
    return {};
  }

  // migrate stands first so that the record in memory is migrated even when writing is not
  // allowed. Saving comes before defaults and placeholders are applied, so neither those defaults
  // nor the resolved folders end up in the file.
  if (migrate(fresh) && writes == Writes::Allowed) {
    // Back into the file it came from, whichever that is.
    if (Error e = save(fresh, s.stored.configPath)) return e;
  }

  applyDefaults(fresh);
  Placeholders ph{fresh.ThreadGlobal.Request.PartFolder, fresh.ThreadGlobal.Response.PartFolder, exec->folder};
  // Every path the field tables mark: placeholders replaced where they say,
  // then checked.
  Error pathErr;
  auto paths = [&](const std::string& where) {
    // where is captured by value because the returned function outlives the call that made it; the
    // rest refers to locals of Load.
    return [&, where](const std::string& key, unsigned flags, std::string& value) {
      // The first bad path is the one reported; later visits do nothing.
      if (pathErr) return;
      if (flags & kPlaceholders) ph.apply(value);
      pathErr = checkPath(where, key.c_str(), value);
    };
  };
  ForEachPath(fresh, "", paths(""));
  if (pathErr) return pathErr;

  std::unordered_map<std::string, std::shared_ptr<Thread>> titles;
  if (fresh.Threads) {
    for (const auto& t : *fresh.Threads) {
      // A thread without a title stays in the list but gets no index entry, inherited values or
      // client.
      if (t->Title.empty()) continue;
      if (titles.contains(t->Title)) {
        return base::Errorf("config:load, title:%s, duplicate:true", t->Title);
      }
      titles.emplace(t->Title, t);
      replaceAll(t->URL, "${part_url}", fresh.ThreadGlobal.PartURL);
      ForEachPath(*t, "", paths("threads[" + t->Title + "]."));
      if (pathErr) return pathErr;
      // Must come before the client is built, so that the record passed on already has its
      // inherited values.
      inherit(*t, fresh.ThreadGlobal);
      if (clients == ServiceClients::Skip) continue;
      auto client = BuildServiceClient(*t);
      if (!client) return client.error();
      t->Request.HttpClient = std::move(*client);
    }
  }

  // The move carries the shared pointers, not the Thread objects, so titles still points at the
  // records now in stored.
  s.stored = std::move(fresh);
  s.titles = std::move(titles);
  return {};
}

}  // namespace kelvora::conf
