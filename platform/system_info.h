// What the system is, for support: its name and version, and the language
// settings text and file names are read with.
#pragma once

#include <string>

namespace kelvora::platform {

// Whether this build is for Windows (where the staff's ways differ: the
// notification icon, the Start menu).
#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// One line per fact, "name: value": POSIX "os" (uname) and the locale
// variables that are set; Windows "os" (the version the system reports,
// not the one it shows an old program), "code page" (the ANSI one and the
// console's), "locale", and "wine" with Wine's version under Wine.
std::string SystemDescription();

}  // namespace kelvora::platform
