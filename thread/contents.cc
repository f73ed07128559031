/*
 * Turns the body of an answer into a list of texts, either the whole body as one text or the
 * strings of a JSON array, optionally base64. Decode checks the entire body first and records for
 * each text a span: its offset, its length and whether its bytes can be used as they stand. At
 * then cuts one text out by its span and does the unescaping or base64 decoding at that point, so
 * memory is spent on one text at a time. Because spans point into the body, its bytes must outlive
 * the Contents. The scanning and unescaping helpers have to agree on what is valid, since the
 * second pass repeats few of the checks of the first.
 */
#include "thread/contents.h"

#include <array>

#include "base/format.h"

namespace kelvora::thread {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives s.size() when nothing but blanks is left, so callers compare against the size before they
// index.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

Error syntax(std::size_t at, std::string_view what) {
  return Error::Plain("JsonError", "json: syntax error at byte " + std::to_string(at) + ": " + std::string(what));
}

// Gives -1 for too few characters or a non-hex digit, which no real value (0 to 65535) can equal.
// For "00e9" v goes 0, 0, 14, 233.
long hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Does not look for surrogates; unescape replaces them before calling. U+3042 takes the three-byte
// branch and becomes E3 81 82.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The string whose opening quote is at s[i]: gives the index after its
// closing quote; `plain` says whether its bytes are its text.
Result<std::size_t> scanString(std::string_view s, std::size_t i, bool& plain) {
  plain = true;
  for (++i;;) {
    if (i >= s.size()) return std::unexpected(syntax(i, "unexpected end of input in a string"));
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::unexpected(syntax(i, "a control character in a string must be escaped"));
    if (c == '\\') {
      plain = false;
      // A backslash as the last byte gives '\0' here, which matches no escape and ends in the
      // error below.
      const char e = i + 1 < s.size() ? s[i + 1] : '\0';
      if (e == 'u') {
        // Only the four digits are checked. An unpaired surrogate passes and becomes U+FFFD in
        // unescape.
        if (hex4(s, i + 2) < 0) return std::unexpected(syntax(i, "invalid \\u escape"));
        i += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
      } else {
        return std::unexpected(syntax(i, "invalid escape in a string"));
      }
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto [rune, len] = base::DecodeRune(s, i);
    if (len == 0) {
      // Invalid UTF-8 is no error, but the text must then go through unescape, so it cannot count
      // as plain.
      plain = false;  // becomes U+FFFD
      ++i;
    } else {
      i += len;
    }
  }
}

// The text of a checked string's inside.
void unescape(std::string_view s, std::string& out) {
  out.clear();
  // Only a first estimate: an invalid byte grows from one byte to three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Reading s[i + 1] without a bounds check relies on scanString having accepted this text.
      const char e = s[i + 1];
      if (e != 'u') {
        out += e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        i += 2;
        continue;
      }
      const long unit = hex4(s, i + 2);
      i += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // i is already past the first escape. If no low surrogate follows, i stays put and
        // whatever comes next is decoded on its own.
        const long low = (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') ? hex4(s, i + 2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          appendUtf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
          i += 6;
        } else {
          appendUtf8(out, 0xFFFD);
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        appendUtf8(out, 0xFFFD);
      } else {
        appendUtf8(out, static_cast<char32_t>(unit));
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [rune, len] = base::DecodeRune(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

// The JSON type a value starting at s[i] has, for the messages; null when
// no value starts there.
const char* typeAt(std::string_view s, std::size_t i) {
  // Needs i < s.size(). Words are compared only as far as their own length, which is enough to
  // choose a message.
  switch (s[i]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return (s.substr(i, 4) == "true" || s.substr(i, 5) == "false") ? "boolean" : nullptr;
    case 'n':
      return s.substr(i, 4) == "null" ? "null" : nullptr;
    default:
      return (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) ? "number" : nullptr;
  }
}

Error invalidCharacter(std::string_view s, std::size_t i, std::string_view context) {
  const auto c = static_cast<unsigned char>(s[i]);
  // "byte 0x" doubles as the mark that the hex digits are still to be added; a printable character
  // starts with a quote instead.
  std::string shown = c >= 0x20 && c < 0x7F ? "'" + std::string(1, static_cast<char>(c)) + "'" : "byte 0x";
  if (shown.starts_with("byte")) base::AppendHexByte(shown, c);
  return syntax(i, "invalid character " + shown + " " + std::string(context));
}

}  // namespace

Result<Contents> Contents::Decode(Type type, std::string_view body, std::size_t maxContents) {
  Contents c;
  c.type_ = type;
  c.body_ = body;
  if (type == Type::Single) {
    // An empty body still counts as one text, of length 0.
    c.spans_.push_back({0, body.size(), true});
    return c;
  }
  std::size_t i = skipSpace(body, 0);
  if (i == body.size()) return std::unexpected(syntax(i, "unexpected end of input"));
  if (body[i] != '[') {
    const char* t = typeAt(body, i);
    if (!t) return std::unexpected(invalidCharacter(body, i, "looking for the beginning of a value"));
    if (std::string_view(t) == "null") {
      // No contents at all, when nothing follows.
      std::size_t end = skipSpace(body, i + 4);
      if (end != body.size()) return std::unexpected(invalidCharacter(body, end, "after the top-level value"));
      return c;
    }
    return std::unexpected(
        Error::Plain("JsonError", std::string("json: cannot read ") + t + " value into a list of texts"));
  }
  i = skipSpace(body, i + 1);
  // The empty array is handled apart so that the loop can demand a string after each comma: in
  // ["a",] the bracket is an invalid character.
  if (i < body.size() && body[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i >= body.size()) return std::unexpected(syntax(i, "unexpected end of input in an array"));
      if (body[i] != '"') {
        const char* t = typeAt(body, i);
        if (!t) return std::unexpected(invalidCharacter(body, i, "looking for the beginning of a value"));
        return std::unexpected(
            Error::Plain("JsonError", std::string("json: cannot read ") + t + " value into a text element"));
      }
      // Tested before the next string is scanned, so exactly maxContents texts pass and one more
      // fails the whole body.
      if (c.spans_.size() == maxContents) {
        return std::unexpected(Error::Plain("JsonError", "json: the answer holds more than " +
                                                             std::to_string(maxContents) + " texts; none is written"));
      }
      bool plain = true;
      auto end = scanString(body, i, plain);
      if (!end) return std::unexpected(end.error());
      // Leaves out both quotes. In ["ab"] i is 1 and *end is 5, giving offset 2 and length 2.
      c.spans_.push_back({i + 1, *end - i - 2, plain});
      i = skipSpace(body, *end);
      if (i >= body.size()) return std::unexpected(syntax(i, "unexpected end of input in an array"));
      if (body[i] == ']') {
        ++i;
        break;
      }
      if (body[i] != ',') return std::unexpected(invalidCharacter(body, i, "after an array element"));
      i = skipSpace(body, i + 1);
    }
  }
  i = skipSpace(body, i);
  if (i != body.size()) return std::unexpected(invalidCharacter(body, i, "after the top-level value"));

  if (type == Type::JsonArrayBase64) {
    // Every text must decode before the first file is written.
    std::string text;
    for (const Span& s : c.spans_) {
      std::string_view v = body.substr(s.offset, s.length);
      if (!s.plain) {
        unescape(v, text);
        v = text;
      }
      if (Error e = DecodeBase64Into(v, nullptr)) return std::unexpected(e);
    }
  }
  return c;
}

// i must be a valid index. The view points into the body or into scratch, so it may go stale once
// scratch is changed or reused for another text.
std::string_view Contents::At(std::size_t i, std::string& scratch) const {
  const Span& s = spans_[i];
  std::string_view v = body_.substr(s.offset, s.length);
  if (type_ == Type::Single) return v;
  if (type_ == Type::JsonArray) {
    if (s.plain) return v;
    unescape(v, scratch);
    return scratch;
  }
  // Unescaped into a string of its own, because DecodeBase64Into clears scratch before it reads
  // its input.
  std::string text;
  if (!s.plain) {
    unescape(v, text);
    v = text;
  }
  (void)DecodeBase64Into(v, &scratch);  // checked by Decode
  return scratch;
}

// With a null `out` it only checks. After an error `out` may hold the groups decoded so far.
Error DecodeBase64Into(std::string_view text, std::string* out) {
  // Every byte outside the alphabet maps to -1, "=" included, so misplaced padding fails like any
  // other bad character.
  static constexpr auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  auto bad = [](std::size_t at) {
    return Error::Plain("Base64Error", "illegal base64 data at input byte " + std::to_string(at));
  };
  // Positions count the text without its line breaks.
  std::size_t n = 0;
  // The total is needed beforehand to recognise the last group of four, the only one that may hold
  // padding.
  for (char c : text) n += (c != '\r' && c != '\n') ? 1 : 0;
  // Reports the start of the incomplete group: 6 characters give position 4.
  if (n % 4 != 0) return bad(n / 4 * 4);
  if (out) {
    out->clear();
    out->reserve(n / 4 * 3);
  }
  int v[4];
  int k = 0, pad = 0;
  std::size_t pos = 0;  // of the next character, line breaks not counted
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    const std::size_t quadStart = pos - static_cast<std::size_t>(k);
    // Padding may stand only in the third and fourth place of the last group. "TQ==" ends with pad
    // 2 and yields the single byte "M".
    if (c == '=' && quadStart + 4 == n && k >= 2) {
      v[k] = 0;
      ++pad;
    } else {
      // Once padding has begun nothing else may follow: "TQ=A" fails at position 3.
      if (pad > 0) return bad(pos);
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return bad(pos);
    }
    ++pos;
    if (++k < 4) continue;
    k = 0;
    if (out) {
      unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
      *out += static_cast<char>(triple >> 16);
      if (pad < 2) *out += static_cast<char>((triple >> 8) & 0xFF);
      if (pad < 1) *out += static_cast<char>(triple & 0xFF);
    }
  }
  return {};
}

}  // namespace kelvora::thread
