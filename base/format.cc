/*
 * Turns texts and type-erased arguments into the strings that records and messages carry, with the
 * UTF-8, case-folding and escaping helpers this needs. DecodeRune is the base: EqualFold,
 * NeedsQuoting and, through WalkUtf8, the escape loops take their code points from it and treat a
 * length of 0 as one bad byte. NeedsQuoting and AppendQuoted both ask isPrintable, so the choice
 * to quote and the escapes written inside the quotes agree. The Append functions add to the
 * caller's string and keep what it already holds. Shared data is limited to constant tables, so no
 * order of calls is needed.
 */
#include "base/format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace kelvora::base {

std::string Echoed(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[cut] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back: with max 4, the bytes 61 62 63 C3 A9 78 are cut at 3 and
  // give "abc... (6 bytes)".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "... (" + std::to_string(s.size()) + " bytes)";
}

namespace {

struct Range {
  char32_t lo, hi;
};
// Both ends of a range are inclusive. The ranges must stay in ascending order without overlap,
// because isPrintableSlow searches them by halving.
constexpr Range kNotPrintable[] = {
#include "base/unicode_tables.inc"
};

bool isPrintableSlow(char32_t c) {
  const Range* end = std::end(kNotPrintable);
  // Finds the first range that starts after c; the one before it is then the only range that can
  // hold c.
  const Range* it =
      std::upper_bound(std::begin(kNotPrintable), end, c, [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return !(c >= it->lo && c <= it->hi);
}

// One bit per code point of the Basic Multilingual Plane, where nearly all
// text lives (Japanese included): a record's texts are checked per character.
constexpr std::size_t kBmpWords = 0x10000 / 64;
constexpr auto kBmpPrintable = [] {
  std::array<std::uint64_t, kBmpWords> bits{};
  for (auto& w : bits) w = ~std::uint64_t{0};
  for (const Range& r : kNotPrintable) {
    // The bound on c stops a range that runs past the plane from writing beyond the array. U+00E9
    // (233) is bit 41 of word 3.
    for (char32_t c = r.lo; c <= r.hi && c < 0x10000; ++c) bits[c / 64] &= ~(std::uint64_t{1} << (c % 64));
  }
  return bits;
}();

bool isPrintable(char32_t c) {
  if (c < 0x10000) return (kBmpPrintable[c / 64] >> (c % 64)) & 1;
  return isPrintableSlow(c);
}

}  // namespace

void AppendQueryEscaped(std::string& out, std::string_view v) {
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works byte by byte, so a two-byte character becomes two escapes. A literal "+" lands here
      // too and becomes %2B, which keeps it distinct from a blank.
      out += '%';
      AppendHexByte(out, c, kHexUpper);
    }
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  AppendQueryEscaped(out, s);
  return out;
}

namespace {

void appendHex(std::string& out, const char* prefix, unsigned long v, int width) {
  char buf[16];
  // The width is a minimum, padded with zeros. A code point or byte needs at most 8 digits, so the
  // buffer has room.
  std::snprintf(buf, sizeof buf, "%0*lx", width, v);
  out += prefix;
  out += buf;
}

}  // namespace

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  struct Pair {
    char32_t from, to;
  };
  static constexpr Pair kTable[] = {
#include "base/casefold_table.inc"
  };
  // The binary search relies on the table being sorted by `from`; a code point without an entry
  // comes back unchanged.
  auto it =
      std::lower_bound(std::begin(kTable), std::end(kTable), c, [](const Pair& p, char32_t v) { return p.from < v; });
  return it != std::end(kTable) && it->from == c ? it->to : c;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so unequal sizes settle it. EqualFold can't use this
  // shortcut, as folded partners may differ in encoded length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, la] = DecodeRune(a, i);
    auto [cb, lb] = DecodeRune(b, j);
    if (la == 0 || lb == 0) {
      // A bad byte equals only the same bad byte.
      if (la != lb || a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (ca != cb && SimpleFold(ca) != SimpleFold(cb)) return false;
    i += la, j += lb;
  }
  // Both texts must be used up, otherwise a text would equal its own prefix.
  return i == a.size() && j == b.size();
}

// The caller must ensure i < s.size(). The lead byte gives the length and top bits, then each
// continuation byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 80 is overlong (below min), ED A0 80 is a
  // surrogate and F4 90 80 80 lies above U+10FFFF.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, len};
}

namespace {
// Per byte: 0 safe ASCII, 1 forces quotes, 2 starts a non-ASCII character.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      t[b] = 2;
    } else if (b < 0x20 || b == 0x7F || b == ' ' || b == '=' || b == '"') {
      t[b] = 1;
    }
  }
  return t;
}();
}  // namespace

// A backslash alone doesn't force quotes, so C:\dir stays bare, though AppendQuoted doubles it
// once something else calls for quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char cls = kByteClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) return true;
    auto [c, len] = DecodeRune(s, i);
    if (len == 0 || !isPrintable(c)) return true;
    i += len;
  }
  return false;
}

namespace {

// A character as it is when `shown`, else as its \u or \U escape.
void appendRune(std::string& out, char32_t c, std::string_view bytes, bool shown) {
  if (shown) {
    out.append(bytes);
  } else if (c < 0x10000) {
    appendHex(out, "\\u", c, 4);
  } else {
    appendHex(out, "\\U", c, 8);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  WalkUtf8(
      s,
      [&](unsigned char b) {
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            // Doubling keeps a backslash followed by "n" in the text distinct from an escaped line
            // feed.
            out += "\\\\";
            break;
          case '\a':
            out += "\\a";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\v':
            out += "\\v";
            break;
          default:
            if (b < 0x20 || b == 0x7F) {
              appendHex(out, "\\x", b, 2);
            } else {
              out += static_cast<char>(b);
            }
        }
      },
      [&](char32_t c, std::string_view bytes) { appendRune(out, c, bytes, isPrintable(c)); },
      [&](unsigned char b) { appendHex(out, "\\x", b, 2); });
  out += '"';
}

void AppendVisible(std::string& out, std::string_view s) {
  WalkUtf8(
      s,
      [&](unsigned char b) {
        if (b < 0x20 || b == 0x7F) {
          appendHex(out, "\\x", b, 2);
        } else {
          out += static_cast<char>(b);
        }
      },
      [&](char32_t c, std::string_view bytes) {
        appendRune(out, c, bytes, isPrintable(c) || c == 0x3000);  // the ideographic space is a name's own
      },
      [&](unsigned char b) { appendHex(out, "\\x", b, 2); });
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string FormatArgs(std::string_view format, const FormatArg* args, std::size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char ch = format[i];
    // A "%" that ends the format has no verb and is written as it is.
    if (ch != '%' || i + 1 == format.size()) {
      out += ch;
      continue;
    }
    char verb = format[++i];
    bool plus = false;
    if (verb == '+' && i + 1 < format.size()) {
      plus = true;
      verb = format[++i];
    }
    // Tested before an argument is taken, so "%%" uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    // Apart from "x" on an integer, the verb doesn't select the rendering: the argument's own type
    // does. Arguments beyond the last placeholder are ignored.
    if (verb == 'x' && a.isInteger) {
      char buf[24];
      if (a.integer < 0) {
        // Negating the smallest long long would overflow, so one is added before negating and
        // again afterwards as unsigned: -255 gives 254, then 255, printed "-ff".
        std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(a.integer + 1)) + 1ULL);
      } else {
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.integer));
      }
      out += buf;
    } else {
      a.append(out, a.value, plus ? Form::Named : Form::Plain);
    }
  }
  return out;
}

std::string JoinOperands(const FormatArg* args, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // A text on either side suppresses the blank: 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !args[i - 1].isText && !args[i].isText) out += ' ';
    args[i].append(out, args[i].value, Form::Plain);
  }
  return out;
}

std::string HideUrlUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const std::size_t host = at + 3;
    // The authority ends at the path, query or fragment, or where the text
    // around the URL goes on.
    std::size_t end = host;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n<>,;").find(text[end]) == std::string_view::npos) ++end;
    // The last "@" counts, so one inside the password doesn't leave the rest of it showing.
    const std::size_t userEnd = text.substr(host, end - host).rfind('@');
    if (userEnd == std::string_view::npos) continue;
    out.append(text.substr(from, host - from));
    out += "(hidden)";
    from = host + userEnd;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace kelvora::base
