// Lexical path operations with the platform's separators ("/" on POSIX;
// "\" and "/" on Windows, where "\" is written). Nothing here touches the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::platform {

extern const char kSeparator;
bool IsSeparator(char c);

// Shortest equivalent path: repeated separators, "." elements and
// "name/.." pairs removed; "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with the separator and cleans the result;
// all empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);
// Everything but the last element, cleaned; "." when there is no folder.
std::string DirName(std::string_view p);
// The last element after trailing separators are removed; "." for "".
std::string BaseName(std::string_view p);
// The extension of the last element: from its last "." on, or "".
std::string Extension(std::string_view p);
// The path with its last element's stem numbered: "<stem>_<n><ext>".
std::string NumberedName(std::string_view p, int n);

// The form of an absolute Windows path that is not held to the 260-character
// limit: "\\?\C:\a\b" for a drive path, "\\?\UNC\server\share\a"
// for a share. That form takes every character as it is, so "/" becomes "\"
// and "." and ".." elements are resolved first. A relative or drive-relative
// path, a device path ("\\.\") or one already in that form comes back
// unchanged. Windows rules on every platform (it is text alone).
std::string WindowsLongPath(std::string_view p);

}  // namespace kelvora::platform
