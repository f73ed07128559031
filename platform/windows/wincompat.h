// The one place that includes <windows.h>, with the settings the program
// needs. Every Windows source of the platform layer includes this instead.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace kelvora::platform {
// UTF-8 to UTF-16 and back at the Windows edge; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
}  // namespace kelvora::platform
