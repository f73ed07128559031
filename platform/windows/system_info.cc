/*
 * Builds a short text about the system, one fact per line. A fact that cannot be had is left out,
 * so readers must not count on a fixed number of lines.
 */
#include "platform/system_info.h"

#include "platform/windows/wincompat.h"

namespace kelvora::platform {

std::string SystemDescription() {
  std::string out;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    // The version the system is (GetVersionEx answers what a program
    // without a manifest for it may be told).
    using GetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto get = reinterpret_cast<GetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW v{};
    // RtlGetVersion expects the size to be filled in before the call; it returns 0 on success.
    v.dwOSVersionInfoSize = sizeof v;
    if (get && get(&v) == 0) {
      out += "os: Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
             std::to_string(v.dwBuildNumber) + "\n";
    }
    using WineVersionFn = const char*(CDECL*)();
    // Wine's ntdll exports this name and Windows' own does not, so a null pointer means no Wine
    // line.
    auto wine = reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    if (wine) out += std::string("wine: ") + wine() + "\n";
  }
  out += "code page: " + std::to_string(GetACP()) + " (console " + std::to_string(GetConsoleOutputCP()) + ")\n";
  wchar_t name[LOCALE_NAME_MAX_LENGTH];
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) out += "locale: " + Narrow(name) + "\n";
  return out;
}

}  // namespace kelvora::platform
