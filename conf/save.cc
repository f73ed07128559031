#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "conf/config.h"
#include "crypto/container.h"
#include "platform/files.h"
#include "platform/path.h"

namespace kelvora::conf {

bool migrate(Config& c) {
  bool changed = false;
  auto fix = [&](std::string& prefix) {
    if (!prefix.empty() && prefix.back() != 'M') {
      prefix += 'M';
      changed = true;
    }
  };
  if (!c.Threads) return false;
  for (const auto& t : *c.Threads) {
    if (t->Request.File.Infos) {
      for (FileInfo& info : *t->Request.File.Infos) fix(info.Prefix);
    }
    fix(t->Response.File.Prefix);
  }
  return changed;
}

Error save(const Config& c, const std::string& path) {
  // It may hold a certificate password: readable by its owner only. Written
  // aside and moved onto the name, so the file is never left half written;
  // a link at the name stays and its target gets the new text.
  return platform::WriteFile(platform::FinalTarget(path), marshalConfig(c), 0600);
}

Error save(const Config& c) {
  auto exec = execPath();
  if (!exec) return exec.error();
  return save(c, defaultConfigPath(*exec));
}

Error Create(std::int64_t clinicID, const std::string& reqFolder, const std::string& resFolder, std::string_view p12) {
  // Two submissions of the set-up form may arrive together; each writes
  // the container and the configuration whole before the other starts.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (Error e = Load()) return e;
  auto exec = execPath();
  if (!exec) return exec.error();

  Config& c = Get();
  c.Init = true;
  c.ThreadGlobal.ClinicID = clinicID;
  c.ThreadGlobal.Request.PartFolder = reqFolder;
  c.ThreadGlobal.Response.PartFolder = resFolder;
  // The stored path keeps the placeholder, so the folder can move.
  const std::string placeholder = "${exec_folder}";
  c.ThreadGlobal.Request.P12File = placeholder + platform::kSeparator + execStem(*exec) + ".dat";

  crypto::Init(clinicID);
  std::string container = crypto::Encrypt(p12);
  std::string path = c.ThreadGlobal.Request.P12File;
  path.replace(0, placeholder.size(), exec->folder);
  if (Error e = platform::WriteFile(platform::FinalTarget(path), container, 0600)) return e;
  return save(c);
}

std::vector<std::string> RenewableContainers(const Config& loaded) {
  // Every container the clinic's certificate is in: the global one and a
  // worker's own, where the worker is of the same clinic and opens it with
  // the default password (the one the new certificate was checked with).
  // Another clinic's container, or one with a password of its own, stays.
  std::vector<std::string> containers;
  auto renew = [&](const std::string& container) {
    if (!container.empty() && std::find(containers.begin(), containers.end(), container) == containers.end())
      containers.push_back(container);
  };
  if (loaded.ThreadGlobal.Request.P12Password.empty()) renew(loaded.ThreadGlobal.Request.P12File);
  if (loaded.Threads) {
    for (const auto& t : *loaded.Threads) {
      if (t->ClinicID == loaded.ThreadGlobal.ClinicID && t->Request.P12Password.empty()) renew(t->Request.P12File);
    }
  }
  return containers;
}

Error ChangeSettings(const std::string& reqFolder, const std::string& resFolder, std::string_view p12) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The container's path and the clinic as the agent resolves them.
  if (Error e = Load(ServiceClients::Skip, Writes::None)) return e;
  const Config& loaded = Get();
  const std::string path = loaded.loadedPath;
  const std::int64_t clinicID = loaded.ThreadGlobal.ClinicID;
  const std::vector<std::string> containers = RenewableContainers(loaded);

  // The file as written (placeholders kept): the OQS folders change where
  // they are given, in the global part and in every worker that names the
  // same folder; nothing else in it changes.
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  Config raw;
  if (Error e = parseConfig(*text, raw)) return e;
  std::string newText;
  if (!reqFolder.empty() || !resFolder.empty()) {
    auto moved = moveFolders(*text, reqFolder, resFolder);
    if (!moved) return moved.error();
    newText = std::move(*moved);
  }

  // One change: the containers and the configuration both change, or
  // neither does (each container written before is put back).
  struct Replaced {
    std::string path;
    std::optional<std::string> before;  // none: there was no file
  };
  std::vector<Replaced> replaced;
  auto rollBack = [&](Error e) {
    for (const Replaced& r : replaced) {
      if (r.before) {
        (void)platform::WriteFile(platform::FinalTarget(r.path), *r.before, 0600);
      } else {
        (void)platform::Remove(r.path);
      }
    }
    return e;
  };
  if (!p12.empty()) {
    if (containers.empty())
      return Error::Plain(
          "ConfigError",
          "config:settings, err:no certificate container of the clinic opened with its default password");
    crypto::Init(clinicID);
    const std::string sealed = crypto::Encrypt(p12);
    for (const std::string& container : containers) {
      Replaced r{container, std::nullopt};
      if (auto old = platform::ReadRegularFile(container)) r.before = std::move(*old);
      // The container in use stays beside the new one until the new one
      // has proved itself.
      if (r.before) {
        if (Error e = platform::WriteFile(container + ".bak", *r.before, 0600)) return rollBack(e);
      }
      if (Error e = platform::WriteFile(platform::FinalTarget(container), sealed, 0600)) return rollBack(e);
      replaced.push_back(std::move(r));
    }
  }
  if (newText.empty()) return {};
  // It may hold a certificate password: readable by its owner only; a link
  // at the name stays and its target gets the new text.
  if (Error e = platform::WriteFile(platform::FinalTarget(path), newText, 0600)) return rollBack(e);
  return {};
}

}  // namespace kelvora::conf
