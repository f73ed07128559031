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

#include <cstdint>
#include <string>
#include <string_view>

#include "base/owned.h"

namespace kelvora::platform {
// UTF-8 to UTF-16 and back at the Windows edge; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view s);
// A path for the file calls: widened, and when it is long enough to meet
// the 260-character limit (or the 248 of a folder's creation) in the form
// that is not held to it (WindowsLongPath). Short paths are only widened.
std::wstring WidePath(std::string_view path);
std::string Narrow(std::wstring_view s);
// An environment variable as UTF-8 (read as the system keeps it, UTF-16:
// the C library's getenv gives it in the code page); empty when unset.
std::string EnvironmentVariable(const wchar_t* name);
}  // namespace kelvora::platform

namespace kelvora::platform::windows {

// Owned system objects. A KernelHandle holds what a call gives as null on
// failure (events, mutexes, processes, threads); a file or folder opened
// with CreateFileW (INVALID_HANDLE_VALUE on failure) is an os::Handle.
using KernelHandle = Owned<void, CloseHandle>;
using FindHandle = Owned<void, FindClose>;

// Nanoseconds since 1970 of a file time (100 ns ticks since 1601).
std::int64_t UnixNanoseconds(const FILETIME& t);

// The path of an open file or folder as the system resolves it (links
// followed), in its plain form (no "\\?\" prefix); empty at a failure.
std::wstring FinalPath(HANDLE h);

// Writes all bytes, in pieces the system takes. False at a failure
// (GetLastError says why); `written` gets what was written before it.
bool WriteAllTo(HANDLE h, std::string_view data, std::size_t* written = nullptr);

// Starts a program without waiting for it; its process and thread handles
// are let go. False at a failure (GetLastError says why).
bool StartDetached(const std::wstring& program, std::wstring commandLine, DWORD flags);

// A program of Windows by its full path: in the system folder (cmd.exe,
// notepad.exe) or the Windows folder (explorer.exe); empty when the folder
// cannot be read. A search by name would begin in the program's own folder,
// where anyone who may write there could plant one.
enum class WindowsFolder { System, Windows };
std::wstring WindowsProgram(WindowsFolder folder, const wchar_t* name);

// Runs the stop requested from outside (the handler HandleStopRequests was
// given) once, whichever comes first: a console close or the end of the
// session. A second caller waits until it is done.
void RunStopRequest();

}  // namespace kelvora::platform::windows
