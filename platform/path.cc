/*
 * Takes paths apart into an optional volume prefix and elements, and puts them together again as
 * text. CleanPath does the central work: JoinPath and DirName pass their results through it, while
 * BaseName and Extension cut pieces out of the text as given. NumberedName is built from these.
 * The platform branch at the top settles the separators and the volume prefix for all of them;
 * WindowsLongPath relies on neither and so gives the same answer on every platform.
 */
#include "platform/path.h"

#include <vector>

namespace kelvora::platform {

#ifdef _WIN32
const char kSeparator = '\\';
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
namespace {
// "C:" drive prefix or "\\server\share" UNC prefix.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    // For "\\server\share\x" the first loop stops at 8, the separator is stepped over, and the
    // second stops at 14, the length of "\\server\share".
    std::size_t i = 2;
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    if (i < p.size()) ++i;
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    return i;
  }
  return 0;
}
}  // namespace
#else
const char kSeparator = '/';
bool IsSeparator(char c) { return c == '/'; }
namespace {
// Zero makes the volume steps in the functions below do nothing.
std::size_t volumeLength(std::string_view) { return 0; }
}  // namespace
#endif

std::string CleanPath(std::string_view p) {
  std::size_t vol = volumeLength(p);
  std::string out(p.substr(0, vol));
  p.remove_prefix(vol);
  bool rooted = !p.empty() && IsSeparator(p[0]);
  // Views into the caller's text, which must stay alive until the result is built.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSeparator(p[i])) ++i;
    std::size_t start = i;
    while (i < p.size() && !IsSeparator(p[i])) ++i;
    std::string_view elem = p.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, is dropped at a root, and is otherwise kept: "/../a"
      // gives "/a", "a/../../b" gives "../b". Since this is text alone, "link/.." vanishes even
      // where the link leads elsewhere.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (rooted) out += kSeparator;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += kSeparator;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // A rooted second part does not replace the first: "/a" and "/b" give "/a/b". Its ".." elements
  // do climb, so "a" and "../b" give "b".
  std::string s(a);
  s += kSeparator;
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view p) {
  std::size_t vol = volumeLength(p);
  // A trailing separator ends the search at once, so "a/b/" gives "a/b" where "a/b" gives "a".
  std::size_t i = p.size();
  while (i > vol && !IsSeparator(p[i - 1])) --i;
  std::string dir = CleanPath(p.substr(0, i));
  return dir;
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && IsSeparator(p.back())) p.remove_suffix(1);
  p.remove_prefix(volumeLength(p));
  std::size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  // Nothing is left when the path was a bare root such as "/".
  if (p.empty()) return std::string(1, kSeparator);
  return std::string(p);
}

std::string Extension(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    // Stopping here keeps a dot in a folder's name out of it: "a.d/b" has no extension.
    if (IsSeparator(p[i - 1])) break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return {};
}

std::string NumberedName(std::string_view p, int n) {
  const std::string base = BaseName(p);
  const std::string ext = Extension(base);
  // Just the last extension moves behind the number: "/in/a.tar.gz" with 2 gives "/in/a.tar_2.gz".
  // A name like ".profile" is all extension and becomes "_2.profile".
  return JoinPath(DirName(p), base.substr(0, base.size() - ext.size()) + "_" + std::to_string(n) + ext);
}

namespace {
// The elements of `rest` ("\" separated) with "." and ".." resolved, never
// above its root, joined with "\".
std::string resolvedElements(std::string_view rest) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == '\\') ++i;
    const std::size_t start = i;
    while (i < rest.size() && rest[i] != '\\') ++i;
    std::string_view elem = rest.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Unlike in CleanPath, a leftover ".." is dropped, because the callers pass what follows a
      // drive root or a share.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  return out;
}
}  // namespace

std::string WindowsLongPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  // Compared after the slashes are turned, but the caller's own text is returned, slashes
  // included.
  if (s.starts_with("\\\\?\\") || s.starts_with("\\\\.\\")) return std::string(p);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The third character must be a separator: "C:a" depends on the drive's current folder and falls
  // through unchanged.
  if (s.size() >= 3 && letter(s[0]) && s[1] == ':' && s[2] == '\\') {
    return "\\\\?\\" + s.substr(0, 3) + resolvedElements(std::string_view(s).substr(3));
  }
  if (s.starts_with("\\\\")) {
    const std::size_t serverEnd = s.find('\\', 2);
    if (serverEnd == std::string::npos || serverEnd == 2) return std::string(p);
    std::size_t shareEnd = s.find('\\', serverEnd + 1);
    if (shareEnd == std::string::npos) shareEnd = s.size();
    if (shareEnd == serverEnd + 1) return std::string(p);
    // "//server/share/a/../b" has its share end at 14, giving "\\?\UNC\server\share" and then
    // "\b".
    std::string out = "\\\\?\\UNC\\" + s.substr(2, shareEnd - 2);
    const std::string rest = resolvedElements(std::string_view(s).substr(shareEnd));
    if (!rest.empty()) out += "\\" + rest;
    return out;
  }
  return std::string(p);
}

}  // namespace kelvora::platform
