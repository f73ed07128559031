// Text rules and value forms shared by every log record, message and
// formatted error.
//
// Text rules: a text is written bare unless it is empty, holds a blank, "=",
// a double quote, an ASCII control character, a non-ASCII character that is a
// space or not printable, or invalid UTF-8; then it is quoted with escapes.
//
// Value forms: AppendValue(out, value, form) renders one value. Integers,
// booleans, texts, errors, lists ("[a b]"), tables ("map[k:v k2:v2]" in key
// order), records and references to records plug in here. A record type takes
// part by declaring, next to it,
//   template <class F> void VisitFields(const T& r, F&& f) { f("Name", r.Name); ... }
// It is then written "{Name:value ...}" (Form::Named) or "{value ...}"
// (Form::Plain); a reference to it "&{...}" at the top and "{...}" nested.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvora::base {

enum class Form { Plain, Named };

// Decodes the UTF-8 sequence at s[i]: the code point and its length, or
// length 0 for an invalid, truncated or overlong sequence or a surrogate.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);

// Unicode simple case folding of one code point (itself when it has none).
char32_t SimpleFold(char32_t c);
// True when a and b are equal under simple case folding, code point by code
// point; invalid UTF-8 bytes compare as themselves.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII letters only, for protocol tokens (header names, schemes, levels,
// answers typed at a prompt): "A"-"Z" become "a"-"z", every other byte stays.
std::string AsciiLower(std::string_view s);

// The text with every URL's user-info ("https://user:pw@host") shown as
// "https://(hidden)@host": a password in a URL is never shown.
std::string HideUrlUserInfo(std::string_view text);
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Walks UTF-8 text once: each ASCII byte goes to `ascii`, each valid
// multi-byte sequence to `rune` (the code point and its bytes), each byte
// that starts no valid sequence to `bad`. The escape loops of quoted log
// texts and of the configuration writer are built on it.
template <class Ascii, class Rune, class Bad>
void WalkUtf8(std::string_view s, Ascii&& ascii, Rune&& rune, Bad&& bad) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ascii(b);
      ++i;
      continue;
    }
    auto [c, len] = DecodeRune(s, i);
    if (len == 0) {
      bad(b);
      ++i;
      continue;
    }
    rune(c, s.substr(i, len));
    i += len;
  }
}

// A value from outside (a form field, a header) as a record shows it: whole
// up to `max` bytes, else its first bytes (never half a character) and
// "... (<n> bytes)".
std::string Echoed(std::string_view s, std::size_t max = 256);

// The digits of a byte in hexadecimal, as two characters ("0a" or "0A").
inline constexpr std::string_view kHexLower = "0123456789abcdef", kHexUpper = "0123456789ABCDEF";
inline void AppendHexByte(std::string& out, unsigned char b, std::string_view digits = kHexLower) {
  out += digits[b >> 4];
  out += digits[b & 15];
}

// The escape of a URL's query and of a form's values: letters, digits and
// "-_.~" as they are, a blank as "+", every other byte as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s);
std::string QueryEscape(std::string_view s);

bool NeedsQuoting(std::string_view s);
// Appends s in double quotes with escapes, whatever its content.
void AppendQuoted(std::string& out, std::string_view s);
// Appends s bare or quoted, as the text rules say.
void AppendText(std::string& out, std::string_view s);
// Appends s as a terminal may show it: quotes and backslashes as they are
// (Windows paths stay readable), every control or unprintable character as
// an escape ("\x1b", "\u202e") and every byte of ill-formed UTF-8 as
// "\xNN", so nothing read from outside can move the cursor or recolour.
void AppendVisible(std::string& out, std::string_view s);

// --- value forms -----------------------------------------------------------

inline void AppendValue(std::string& out, std::string_view s, Form) { out += s; }
inline void AppendValue(std::string& out, const std::string& s, Form) { out += s; }
inline void AppendValue(std::string& out, const char* s, Form) { out += s; }
inline void AppendValue(std::string& out, bool b, Form) { out += b ? "true" : "false"; }

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void AppendValue(std::string& out, T v, Form) {
  out += std::to_string(v);
}

template <class T>
concept FieldRecord = requires(const T& r) { VisitFields(r, [](const char*, const auto&) {}); };

template <FieldRecord T>
void AppendValue(std::string& out, const T& r, Form form);

template <class T>
void AppendValue(std::string& out, const std::vector<T>& v, Form form) {
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, e, form);
  }
  out += ']';
}

template <class K, class V, class C>
void AppendValue(std::string& out, const std::map<K, V, C>& m, Form form) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, k, form);
    out += ':';
    AppendValue(out, v, form);
  }
  out += ']';
}

// An absent list or table is written as an empty one.
template <class T>
void AppendValue(std::string& out, const std::optional<T>& v, Form form) {
  if (v) {
    AppendValue(out, *v, form);
  } else {
    AppendValue(out, T{}, form);
  }
}

namespace detail {
template <class T>
void appendNested(std::string& out, const T& v, Form form) {
  AppendValue(out, v, form);
}
// A reference nested inside a record or container is written without "&".
template <class T>
void appendNested(std::string& out, const std::shared_ptr<T>& p, Form form) {
  if (!p) {
    out += "<nil>";
  } else {
    AppendValue(out, *p, form);
  }
}
template <class T>
void appendNested(std::string& out, const std::vector<std::shared_ptr<T>>& v, Form form) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    appendNested(out, v[i], form);
  }
  out += ']';
}
template <class T>
void appendNested(std::string& out, const std::optional<std::vector<std::shared_ptr<T>>>& v, Form form) {
  if (v) {
    appendNested(out, *v, form);
  } else {
    out += "[]";
  }
}
}  // namespace detail

template <FieldRecord T>
void AppendValue(std::string& out, const T& r, Form form) {
  out += '{';
  bool first = true;
  VisitFields(r, [&](const char* name, const auto& value) {
    if (!first) out += ' ';
    first = false;
    if (form == Form::Named) {
      out += name;
      out += ':';
    }
    detail::appendNested(out, value, form);
  });
  out += '}';
}

// A reference at the top: "&{...}" for a record, <nil> when absent.
template <class T>
void AppendValue(std::string& out, const std::shared_ptr<T>& p, Form form) {
  if (!p) {
    out += "<nil>";
    return;
  }
  if constexpr (FieldRecord<T>) out += '&';
  AppendValue(out, *p, form);
}

template <class T>
std::string ValueText(const T& v, Form form = Form::Named) {
  std::string s;
  AppendValue(s, v, form);
  return s;
}

// --- formatting ------------------------------------------------------------

// One formatting argument, type-erased so that the format loop is compiled
// once and not per argument list.
struct FormatArg {
  const void* value;
  bool isText;
  bool isInteger;
  long long integer;
  void (*append)(std::string& out, const void* value, Form form);
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  FormatArg a{&v, false, false, 0,
              [](std::string& out, const void* p, Form f) { AppendValue(out, *static_cast<const T*>(p), f); }};
  if constexpr (std::is_convertible_v<const T&, std::string_view>) a.isText = true;
  if constexpr (std::integral<T> && !std::same_as<T, bool>) {
    a.isInteger = true;
    a.integer = static_cast<long long>(v);
  }
  return a;
}

// Placeholders: %s text, %d decimal integer, %x lower-case hexadecimal,
// %v and %+v value forms (%+v names record fields), %% a percent sign.
std::string FormatArgs(std::string_view format, const FormatArg* args, std::size_t n);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {MakeFormatArg(args)...};
    return FormatArgs(format, list, sizeof...(Args));
  }
}

// Operands joined as the fatal stop joins them: a blank between two adjacent
// operands only when neither of them is a text.
std::string JoinOperands(const FormatArg* args, std::size_t n);

}  // namespace kelvora::base
