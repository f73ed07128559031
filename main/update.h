// Self-update, offered at every initialised start after logging has begun
// and before the folder checks: the download site's version text is read,
// and when a release that sorts after this one (byte-wise) is published and
// the staff agree, its archive is downloaded, the installer taken out of it,
// its code signature checked, the installer started and the agent ended.
// Every failure after the staff agreed is shown with its step number and
// start-up goes on with the running version; failures of the version check
// itself are only logged.
//
// Runs on the main task before any worker exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvora::shell {

// Removes every character that is not "v", a digit or ".".
std::string reduceVersion(std::string_view body);

enum class UpdateOutcome { NoUpdate, Failed, InstallerStarted };

struct UpdateOptions {
  long versionTimeoutSec = 30;  // the version request as a whole
  // Largest installer taken out of the archive (0: the deployment's
  // KELVORA_MAX_INSTALLER_BYTES): a small archive may inflate to gigabytes.
  std::uint64_t maxInstallerBytes = 0;
  // The publisher's CA key (none: the deployment's
  // KELVORA_UPDATE_PUBLISHER_CA_KEY).
  std::optional<std::string> publisherCaKey;
  // The download fails below this progress (bytes over seconds), and after
  // this time in all: a slow site must not hold the start for days.
  long downloadLowSpeedBytes = 10 * 1024;
  long downloadLowSpeedSec = 60;
  long downloadTotalSec = 30 * 60;
};

// The version the download site publishes (reduced), read as the check
// reads it, or why it could not be read. Shows nothing, logs nothing.
// Whether the download site is a placeholder (its host under ".invalid",
// a name that never resolves): a development build has no update site, and
// nothing is asked of it.
bool NoUpdateSite(const std::string& downloadURL);

Result<std::string> publishedVersion(const std::string& downloadURL, long timeoutSec = 30);
// Whether `published` is a newer release than `current` (byte-wise order).
bool isNewer(std::string_view current, std::string_view published);

// The whole check; after InstallerStarted the ready box has been closed and
// the caller ends the process.
UpdateOutcome runUpdateCheck(const UpdateOptions& opts = {});

// runUpdateCheck, ending the process with status 0 once the installer runs.
void checkNewVersion();

}  // namespace kelvora::shell
