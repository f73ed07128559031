// The contents one service answer stands for, read in place.
//
// A "json_array" or "json_array_base64" answer is a JSON array of texts, one
// response file per element. It may be as large as the answer bound, so it
// is never parsed into a tree nor copied whole: Decode checks the whole body
// first (syntax, element types, escapes, Base64) and notes where each element
// lies; At then gives one element at a time, as a view into the body when it
// needs no decoding, or decoded into the caller's scratch text. Peak memory
// is the body, the largest element (twice for Base64) and the element table.
//
// An answer with more than `maxContents` elements fails in Decode, before any
// file is written. Text that is not valid UTF-8, and an unpaired surrogate
// escape, become U+FFFD.
//
// Not shared between tasks; the body must outlive the Contents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvora::thread {

// The most response files one answer may make.
inline constexpr std::size_t kMaxContents = 10000;

class Contents {
 public:
  enum class Type { Single, JsonArray, JsonArrayBase64 };

  // Checks the body under `type`; a Single body is one content as it is.
  static Result<Contents> Decode(Type type, std::string_view body, std::size_t maxContents = kMaxContents);

  std::size_t size() const { return spans_.size(); }
  // Content `i` (i < size()); valid until the next call with this scratch.
  std::string_view At(std::size_t i, std::string& scratch) const;

 private:
  struct Span {
    std::size_t offset;  // of the text between the quotes (the whole body for Single)
    std::size_t length;
    bool plain;  // no escape and valid UTF-8: the bytes are the text
  };
  Type type_ = Type::Single;
  std::string_view body_;
  std::vector<Span> spans_;
};

// Decodes standard Base64 with padding; line breaks are ignored. With a null
// `out` it only checks. The error names the first bad byte (line breaks not
// counted).
Error DecodeBase64Into(std::string_view text, std::string* out);

}  // namespace kelvora::thread
