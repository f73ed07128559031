// JSON answers read in place: hostile bodies end with a clear outcome, and
// the memory spent on top of the body stays near the largest element.
#include "thread/contents.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/support/alloc_count.h"

namespace kelvora::thread {
namespace {

using kelvora::testing::kCounting;

template <class F>
std::size_t peakDuring(F&& f) {
  return kelvora::testing::PeakDuring(std::forward<F>(f));
}

// Joins first once and rest n - 1 times, so only the later elements bring their comma: first a,
// rest ,a and n 3 give a,a,a. An n of 0 still gives first.
std::string repeat(std::string_view first, std::string_view rest, std::size_t n) {
  std::string s(first);
  for (std::size_t i = 1; i < n; ++i) s += rest;
  return s;
}

// Decodes each body and takes every content under one measurement, so a limit that only holds
// during decoding would not pass. The first two cases sit on both sides of the count limit: 10000
// texts decode, 2,000,000 are refused.
TEST(Contents, HostileBodies) {
  constexpr std::size_t MiB = 1 << 20;
  using T = Contents::Type;
  // The memory limits follow from the bodies: 16 Mi escapes of two bytes each are 32 MiB as
  // written, and 32 MiB of Base64 decode to 24 MiB, three bytes for every four characters.
  struct Case {
    std::string name;
    T type;
    std::string body;
    // Offsets in these texts count from 0: in ["ok", "\x"] byte 8 is the backslash. The Base64
    // error counts within its element instead, so the ! of Q!== is byte 1.
    std::string error;     // start of the error; empty: decodes
    std::size_t count;     // contents when it decodes
    std::size_t maxExtra;  // most memory beyond the body, decoding and taking every content
  } cases[] = {
      {"many small elements", T::JsonArray, "[" + repeat("\"\"", ",\"\"", 2'000'000) + "]",
       "json: the answer holds more than 10000 texts", 0, MiB},
      {"as many elements as allowed", T::JsonArray, "[" + repeat("\"a\"", ",\"a\"", 10000) + "]", "", 10000, MiB},
      {"deep nesting", T::JsonArray, std::string(4'000'000, '['), "json: cannot read array value into a text element",
       0, 64 << 10},
      {"deep nesting inside", T::JsonArray, "[\"a\"," + std::string(4'000'000, '['),
       "json: cannot read array value into a text element", 0, 64 << 10},
      {"a huge plain text", T::JsonArray, "[\"" + std::string(64 * MiB, 'x') + "\"]", "", 1, 64 << 10},
      // At most the element as it stands in the body (32 MiB of escapes).
      {"a huge text with escapes", T::JsonArray, "[\"" + repeat("\\n", "\\n", 16 * MiB) + "\"]", "", 1,
       32 * MiB + (64 << 10)},
      {"a huge Base64 text", T::JsonArrayBase64, "[\"" + std::string(32 * MiB, 'A') + "\"]", "", 1,
       24 * MiB + (64 << 10)},
      {"a bad escape", T::JsonArray, R"(["ok", "\x"])", "json: syntax error at byte 8: invalid escape", 0, 0},
      {"a short \\u escape", T::JsonArray, R"(["\u12"])", "json: syntax error at byte 2: invalid \\u escape", 0, 0},
      {"an unterminated text", T::JsonArray, "[\"abc", "json: syntax error at byte 5: unexpected end of input", 0, 0},
      {"a raw control character", T::JsonArray, "[\"a\tb\"]", "json: syntax error at byte 3: a control character", 0,
       0},
      {"a trailing comma", T::JsonArray, R"(["a",])", "json: syntax error at byte 5: invalid character ']'", 0, 0},
      {"text after the array", T::JsonArray, R"(["a"] ["b"])", "json: syntax error at byte 6: invalid character '['", 0,
       0},
      {"an empty body", T::JsonArray, "", "json: syntax error at byte 0: unexpected end of input", 0, 0},
      {"null", T::JsonArray, " null ", "", 0, 0},
      {"an object", T::JsonArray, R"({"a": "b"})", "json: cannot read object value into a list of texts", 0, 0},
      {"bad Base64 in the last element", T::JsonArrayBase64, R"(["QQ==", "Q!=="])",
       "illegal base64 data at input byte 1", 0, 0},
  };
  for (const auto& c : cases) {
    std::size_t count = 0;
    Error err;
    // The error and the count live outside the lambda, as the decoded contents are gone when it
    // returns.
    const std::size_t extra = peakDuring([&] {
      auto contents = Contents::Decode(c.type, c.body);
      if (!contents) {
        err = contents.error();
        return;
      }
      count = contents->size();
      // One string serves all the elements, so its buffer is reused rather than added up.
      std::string scratch;
      for (std::size_t i = 0; i < count; ++i) (void)contents->At(i, scratch);
    });
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(count, c.count) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      // Only the start is compared; the message may go on after it.
      EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << c.name << ": " << err.Message();
    }
    // A maxExtra of 0 means that the case sets no memory limit.
    if (kCounting && c.maxExtra) {
      EXPECT_LE(extra, c.maxExtra) << c.name;
    }
  }
}

TEST(Contents, TextsAreDecoded) {
  // The literals are split after \xff and \xBD because a hex escape would take the following b as
  // one more digit. In the Base64 case the raw string leaves \r\n and \n to the JSON decoder, and
  // the Base64 decoder must then skip the line breaks they become. A Single body is one text as it
  // stands, even when it looks like JSON.
  struct Case {
    Contents::Type type;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {Contents::Type::JsonArray,
       R"([ "a" , "b\"c\\\/\n", "\u00e9\u3042", "\ud83d\ude00" ])",
       {"a", "b\"c\\/\n", "\xC3\xA9\xE3\x81\x82", "\xF0\x9F\x98\x80"}},
      // No valid Unicode: each bad sequence becomes U+FFFD.
      {Contents::Type::JsonArray,
       "[\"\\ud800x\", \"\\udc00\", \"a\xff"
       "b\"]",
       {"\xEF\xBF\xBDx", "\xEF\xBF\xBD",
        "a\xEF\xBF\xBD"
        "b"}},
      {Contents::Type::JsonArrayBase64, R"(["QUJD", "QQ==\r\n", "QU\nJD"])", {"ABC", "A", "ABC"}},
      {Contents::Type::Single, "[not json]", {"[not json]"}},
  };
  for (const auto& c : cases) {
    auto contents = Contents::Decode(c.type, c.body);
    ASSERT_TRUE(contents) << c.body << ": " << contents.error().Message();
    std::vector<std::string> got;
    std::string scratch;
    // Each text is copied into got before the next call is handed the same scratch string.
    for (std::size_t i = 0; i < contents->size(); ++i) got.emplace_back(contents->At(i, scratch));
    EXPECT_EQ(got, c.want) << c.body;
  }
}

}  // namespace
}  // namespace kelvora::thread
