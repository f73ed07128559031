// Attribute lists of log records: alternating keys and values, each written
// as " key=value" under the text rules and value forms of base/format.h.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"

namespace kelvora::log {

// A record's value for an error: empty for no error, the full text (with the
// call stack) for a stack-carrying error, else the message. A logger that
// defers stack texts has a task of its own make that text, so the caller
// never waits for the symbol tables it needs.
struct ErrorText {
  kelvora::Error err;
  std::string Text() const { return err ? err.FullText() : std::string(); }
};
// Appends the value under the text rules; while a deferring logger formats a
// record, a stack-carrying error is left as a hole that logger fills.
void AppendErrorText(std::string& out, const ErrorText& e);

inline void AppendAttrs(std::string&) {}

template <class V, class... Rest>
void AppendAttrs(std::string& out, std::string_view key, const V& value, const Rest&... rest) {
  static_assert(sizeof...(Rest) % 2 == 0, "attributes come as key/value pairs");
  out += ' ';
  base::AppendText(out, key);
  out += '=';
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    base::AppendText(out, std::string_view(value));
  } else if constexpr (std::same_as<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::same_as<V, ErrorText>) {
    AppendErrorText(out, value);
  } else if constexpr (std::integral<V>) {
    // Digits and a minus sign never need quotes.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
  } else {
    std::string v;
    using base::AppendValue;  // and the overloads beside each value's type
    AppendValue(v, value, base::Form::Named);
    base::AppendText(out, v);
  }
  AppendAttrs(out, rest...);
}

}  // namespace kelvora::log
