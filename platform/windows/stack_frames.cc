/*
 * Names code addresses for stack traces. Lookups run inside this process, so the functions for a
 * separate helper have nothing to do.
 */
#include "platform/stack_frames.h"

#include <cstdio>

#include "platform/windows/wincompat.h"

namespace kelvora::platform {

std::vector<base::FrameInfo> LookUpFrames(const std::vector<std::uintptr_t>& pcs) {
  return base::LookUpFramesHere(pcs);
}

void StopLookingFramesApart() {}

// A module's handle is its load address, so 0x10abc in a module loaded at 0x10000 gives the file
// name and "+0xabc". An address outside every loaded module gives an empty string.
std::string ModuleAndOffset(std::uintptr_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  wchar_t wide[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, wide, MAX_PATH);
  std::string name;
  for (DWORD i = n; i > 0; --i) {
    if (wide[i - 1] == L'\\' || wide[i - 1] == L'/') {
      // Non-ASCII units become '?', which needs no conversion.
      for (DWORD j = i; j < n; ++j) name += wide[j] < 0x80 ? static_cast<char>(wide[j]) : '?';
      break;
    }
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "+0x%llx",
                static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(module)));
  return name + hex;
}

void SetFrameChildForTesting(std::chrono::milliseconds, std::chrono::milliseconds) {}
int FrameChildrenForTesting() { return 0; }

}  // namespace kelvora::platform
