/*
 * Converts text and paths between UTF-8 and UTF-16, and wraps the Windows calls for environment
 * variables, file times, resolved paths, writing and starting programs. The text and folder
 * helpers signal failure by an empty result, while the write and start helpers return false.
 */
#include "platform/windows/wincompat.h"

#include <algorithm>

#include "platform/path.h"

namespace kelvora::platform {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures, the second fills a buffer of that size. Empty input returned
  // earlier, because the call refuses a length of 0.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::wstring WidePath(std::string_view path) {
  // A folder's creation meets the limit 12 characters early (room for an
  // 8.3 name inside it).
  constexpr std::size_t kLongFrom = MAX_PATH - 12;
  std::wstring w = Widen(path);
  // Counted in UTF-16 units: 247 stay as they are, 248 (260 - 12) already take the long form.
  if (w.size() < kLongFrom) return w;
  return Widen(WindowsLongPath(path));
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string EnvironmentVariable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  // The measured size includes the closing null, the second result does not. A result of n or more
  // means that the value grew between the calls, and it is given up as empty.
  if (got == 0 || got >= n) return {};
  value.resize(got);
  return Narrow(value);
}

}  // namespace kelvora::platform

namespace kelvora::platform::windows {

std::int64_t UnixNanoseconds(const FILETIME& t) {
  const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // The constant is 1970 in ticks since 1601, so that very tick gives 0 and the next one 100.
  return (ticks - 116444736000000000LL) * 100;
}

std::wstring FinalPath(HANDLE h) {
  std::wstring buf(32768, L'\0');
  const DWORD n =
      GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buf.size()) return {};
  buf.resize(n);
  // The UNC form must be tested first, since the shorter prefix matches it too: \\?\UNC\srv\x
  // becomes \\srv\x.
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + buf.substr(8);
  if (buf.rfind(L"\\\\?\\", 0) == 0) return buf.substr(4);
  return buf;
}

bool WriteAllTo(HANDLE h, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 30));
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
      ok = false;
      break;
    }
    done += n;
  }
  if (written) *written = done;
  return ok;
}

std::wstring WindowsProgram(WindowsFolder folder, const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  const UINT n =
      folder == WindowsFolder::System ? GetSystemDirectoryW(dir, MAX_PATH) : GetWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\" + name;
}

bool StartDetached(const std::wstring& program, std::wstring commandLine, DWORD flags) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, which is why it is taken by value.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  KernelHandle process(pi.hProcess), thread(pi.hThread);
  return true;
}

}  // namespace kelvora::platform::windows
