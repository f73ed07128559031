// The settings page, for the day after the set-up: a new certificate or a
// moved OQS folder, by the clinic's staff, in the browser.
//
// `kelvora-tools settings` serves it on localhost:12380 (as the set-up page,
// with the same Host and Origin checks), guarded by a random one-use key of
// 128 bits that only the address it prints and opens carries, in its
// fragment (never sent to a server, never in a Referer). The page's script
// sends it in the X-Settings-Key header, which another origin cannot send
// without a preflight (refused): the settings and their change answer 403
// without it. The pages' own files need no key. The page shows the clinic ID, both OQS folders
// and the certificate in use, and takes new folders and/or a new
// certificate (an empty folder field keeps the folder). They are checked
// as the set-up checks them; a change that passes is saved (the
// configuration through its writer, the container replaced with the
// previous one kept as `.dat.bak`), the running agent of that configuration
// is asked to restart with it, and the server ends. The key ends after
// 15 minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "assets/assets.h"
#include "base/error.h"

namespace kelvora::web {

inline constexpr std::chrono::minutes kSettingsKeyLife{15};

// What the page shows of the configuration in use.
struct CurrentSettings {
  std::int64_t clinicID = 0;
  std::string reqFolder, resFolder;
  std::string certificate;  // "subject, valid until 2027-01-10 (389 days left)"
};

// A change that passed the checks. `p12` is empty when the certificate
// stays.
struct SettingsChange {
  std::string reqFolder, resFolder;  // empty: kept
  std::string p12;
};

struct SettingsOptions {
  int port = 12380;  // 0: any free port (tests)
  std::string key;   // the one-use key (128 bits, hexadecimal)
  CurrentSettings current;
  // The caller's own check of a change that passed JudgeSettings (the page's
  // reason word, empty when it passes; `why` says more).
  std::function<std::string(const SettingsChange&, Error* why)> check;
  // What the page shows after a change was saved (none: what it showed).
  std::function<CurrentSettings()> refresh;
  // Saves a change; an error is shown as "not_saved".
  std::function<Error(const SettingsChange&)> apply;
  std::function<void(int)> onListening;  // told the port once it listens
  std::chrono::milliseconds keyLife{kSettingsKeyLife};
  std::chrono::milliseconds donePause{5000};  // the pages are served this long after a change
  std::int64_t now = 0;                       // seconds since 1970 for the certificate's end; 0: the clock
};

// Serves until a change was saved (and donePause has passed) or the key
// has ended; gives whether a change was saved, or the error when the
// server cannot listen.
Result<bool> ServeSettings(std::span<const assets::File> files, SettingsOptions opts);

// Why a change is refused (the page's reason word), empty when it passes:
// folders exist and this user may read and write them; the certificate
// opens with the clinic's default password, its key belongs to it and it
// has not ended. `field` (when given) is set to the field refused: "req",
// "res" or "cert".
std::string JudgeSettings(std::int64_t clinicID, const SettingsChange& change, std::int64_t now, Error* why,
                          std::string* field = nullptr);

}  // namespace kelvora::web
