// The configuration records and their loading.
//
// One JSON file configures the agent. `Load` reads it into a fresh `Config`,
// completes it (defaults, placeholders, inheritance from `ThreadGlobal`,
// service clients) and stores it as the one shared record, replacing the
// stored record's content in place. `Get` and `GetThread` hand out references
// under the configuration's reader lock; the records are read afterwards
// without a lock, which is sound because every load finishes before the first
// worker starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/client.h"

namespace kelvora::conf {

// A rule for request files (`request.file.infos[]`).
struct FileInfo {
  std::string ErrorLevel;
  std::string ContentType;
  std::string Prefix;
  std::string Ext;
};

struct Thread {
  struct RequestFile {
    std::string Folder;
    std::string FolderBak;
    std::int64_t MaxFileCount = 0;
    std::int64_t Retry = 0;
    std::optional<std::vector<FileInfo>> Infos;
  };
  struct RequestT {
    std::string Type;
    std::string P12File;
    std::string P12Password;
    std::shared_ptr<http::ServiceClient> HttpClient;  // not in the file
    std::int64_t TimeoutSec = 0;
    std::optional<std::map<std::string, std::string>> QueryParams;
    RequestFile File;
  };
  struct ResponseFile {
    std::string Prefix;
    std::optional<std::vector<std::string>> Infixs;
    std::string Suffix;
    std::string Ext;
  };
  struct ResponseT {
    std::string Type;
    std::optional<std::vector<std::string>> Headers;
    std::string Folder;
    std::string FolderBak;
    std::int64_t MaxFileCount = 0;
    bool DuplCheck = false;
    ResponseFile File;
  };

  std::string Title;
  std::int64_t ClinicID = 0;
  std::string URL;
  std::int64_t IntervalSec = 0;
  bool ExitOnError = false;
  bool IgnoreTlsCert = false;
  RequestT Request;
  ResponseT Response;
};

struct Config {
  struct LogT {
    std::string Level;
    int LevelValue = 0;  // not in the file
    std::string Filename;
    std::int64_t MaxSize = 0;
    std::int64_t MaxBackups = 0;
  };
  struct GlobalRequest {
    std::string PartFolder;
    bool MoveFile = false;
    std::string P12File;
    std::string P12Password;
    std::int64_t TimeoutSec = 0;
    std::int64_t MaxFileCount = 0;
  };
  struct GlobalResponse {
    std::string PartFolder;
    bool MoveFile = false;
    std::int64_t MaxFileCount = 0;
  };
  struct ThreadGlobalT {
    std::int64_t ClinicID = 0;
    std::int64_t IntervalSec = 0;
    bool ExitOnError = false;
    bool IgnoreTlsCert = false;
    std::string PartURL;
    GlobalRequest Request;
    GlobalResponse Response;
  };

  // Not in the file: written by the start-up, kept across loads.
  std::string version;
  std::string commitHash;
  // Not in the file: the path the next load reads; empty means the default.
  std::string configPath;
  // Not in the file: keys of the file that no record knows ("threads[0].fiel"),
  // in file order; loading ignores them, the start-up reports them.
  std::vector<std::string> unknownKeys;
  // Not in the file: the file the last successful load read.
  std::string loadedPath;

  bool Init = false;
  std::string DownloadURL;
  LogT Log;
  ThreadGlobalT ThreadGlobal;
  std::optional<std::vector<std::shared_ptr<Thread>>> Threads;

  const std::string& Version() const { return version; }
  const std::string& CommitHash() const { return commitHash; }
};

// Whether a load builds the threads' service clients. The certificate
// conversions load without them: the container they are about to write may
// not exist yet.
enum class ServiceClients { Build, Skip };
// Whether a load may write: a migrated record is saved back to its file
// (the agent) or kept in memory only (`check`, which changes nothing).
enum class Writes { Allowed, None };

// Loads the configuration file and stores it as the shared record. On failure
// the stored record is unchanged (except that an empty configPath now holds
// the default path) and the error says why.
Error Load(ServiceClients clients = ServiceClients::Build, Writes writes = Writes::Allowed);
// The shared record; valid for the life of the process.
Config& Get();
// The thread registered under exactly this title, or null.
std::shared_ptr<Thread> GetThread(const std::string& title);

struct ExecPaths {
  std::string path;    // the running executable
  std::string folder;  // its folder, without a trailing separator
};
Result<ExecPaths> execPath();
// Makes execPath give this path instead of the running executable's, so
// tests can place the default configuration and container in their own
// folder; empty restores the real one.
void SetExecPathForTesting(std::string path);
// The default configuration path: the executable's folder, its base name
// without extension, ".json".
std::string defaultConfigPath(const ExecPaths& exec);
// The executable's base name without its extension.
std::string execStem(const ExecPaths& exec);

// Parses JSON text into a fresh record (no completion). Exposed for tests and
// for writing back.
Error parseConfig(std::string_view text, Config& out);
// Appends "M" to every non-empty file prefix that does not end in "M".
bool migrate(Config& c);
// The configuration file text for a record, in the file's exact format.
std::string marshalConfig(const Config& c);
// The configuration file's text with new OQS folders (empty: kept) in the
// global part folders and in every worker's folder that named the same
// one; every other key, known or not, stays as it was written, and no
// field is added.
Result<std::string> moveFolders(std::string_view text, const std::string& reqFolder, const std::string& resFolder);
// Writes the record to the default configuration path, or to `path` (the
// file a migrated record was read from); owner-only, never half written.
Error save(const Config& c);
Error save(const Config& c, const std::string& path);

// Turns the stored configuration into an initialised one with the set-up's
// values: loads the default configuration file, sets `Init`, the global
// clinic ID, both OQS folders and the container path ("${exec_folder}", the
// separator, the executable's base name, ".dat"), writes the PKCS#12 bytes
// as that container (encrypted for the clinic) and saves the record. A
// container that cannot be written leaves the configuration file as it was.
// Calls never overlap: a second one waits for the first.
Error Create(std::int64_t clinicID, const std::string& reqFolder, const std::string& resFolder, std::string_view p12);

// The settings page's change to the loaded configuration: new OQS folders
// (empty: kept) replace the global part folders and every worker's folder
// that named the same one, in the file as written (placeholders kept); a
// new certificate (empty: kept) replaces the clinic's containers (the
// global one and every worker's own of the same clinic without a password
// of its own) atomically, each previous one kept beside it as
// "<container>.bak". Calls never overlap.
Error ChangeSettings(const std::string& reqFolder, const std::string& resFolder, std::string_view p12);
// The containers a new certificate from the settings page replaces (see
// ChangeSettings); none when every one has a password of its own.
std::vector<std::string> RenewableContainers(const Config& loaded);

// The one judge of an OQS folder's text, for the pages and the load alike.
// A folder as typed or pasted: surrounding blanks (ASCII and the
// ideographic space) and the double quotes of Explorer's "Copy as path"
// are removed.
std::string CleanFolderText(std::string_view typed);
// Why a folder's text cannot be an OQS folder, empty when it can:
// "control" (a control character, such as a tab) or "relative" (not a full
// path: "/..." on POSIX, "C:\..." or "\\server\..." on Windows); `e` says why.
std::string FolderTextProblem(const std::string& folder, Error& e);

// Numeric file-logger level for a level name: debug -4, info 0, error 8,
// anything else 4 (warning); letter case is ignored.
int levelValue(std::string_view name);

}  // namespace kelvora::conf
