// A support bundle: one zip that support staff ask a clinic for, holding
// what `check` sees and the agent wrote, never a secret.
#pragma once

#include <string>

#include "base/error.h"
#include "main/check.h"

namespace kelvora::shell {

// The newest log records a bundle holds, over all log files.
inline constexpr std::int64_t kBundleLogBytes = 10 << 20;
// The newest entries of each backup folder a bundle lists.
inline constexpr std::size_t kBundleNewestBackups = 200;

// Writes the bundle to `zipPath` as a new file readable by its owner only
// (replacing a file or link there, never writing through it; refused when
// that is a file the bundle reports on or reads: the configuration, a
// container, a log, the status file, the program): the check's
// report as text and JSON (check.txt, check.json), the status file
// (status.json), the configuration with every password's value hidden
// (config.json), the newest records of the log files (logs/, 10 MiB in
// all, each cut at a line's start), the versions (version.txt: the
// program's, its build identity and the third-party libraries'), the
// system (system.txt: OS and version, locale, code page) and the names of
// the files support asks about (files.txt: the program's folder, the spool,
// the backup folders' newest 200; name, size, time). Never the
// certificate container, a certificate or a key; a URL's user-info is
// hidden. The configuration must be loaded (RunCheck does).
Error WriteSupportBundle(const std::string& zipPath, const CheckReport& report);

}  // namespace kelvora::shell
