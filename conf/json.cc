// Mapping between the configuration file's JSON and the records.
//
// nlohmann-json parses; the mapping onto records and the writer are ours,
// because the file's rules are exact: keys matched exactly or else without
// regard to letter case, unknown keys ignored, null leaving a field alone,
// strict integer types, and a writer whose layout and escapes are fixed.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "conf/fields.h"
#include "platform/files.h"

namespace kelvora::conf {
namespace {

// Fields of types that only exist at run time (the service client) are
// marked kNotInFile; the reader and writer are not even compiled for them.
template <class T>
concept InFile = !std::same_as<std::remove_cvref_t<T>, std::shared_ptr<http::ServiceClient>>;

// --- reading ----------------------------------------------------------------

// The document as parsed, with every object member in document order, a key
// repeated as often as it was written. nlohmann's own DOM keeps one value per
// key, which would let a later null wipe an earlier value.
struct Member;
struct Node {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedValue = 0;
  double floatValue = 0;
  std::string text;
  std::vector<Node> elements;
  std::vector<Member> members;

  bool isNull() const { return kind == Kind::Null; }
  // The type names in errors, as nlohmann names them.
  const char* typeName() const {
    switch (kind) {
      case Kind::Null:
        return "null";
      case Kind::Boolean:
        return "boolean";
      case Kind::Integer:
      case Kind::Unsigned:
      case Kind::Float:
        return "number";
      case Kind::String:
        return "string";
      case Kind::Array:
        return "array";
      case Kind::Object:
        return "object";
    }
    return "value";
  }
};

struct Member {
  std::string key;
  Node value;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(Node& root) : root_(root) {}

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsignedValue = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.floatValue = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    stack_.back()->members.push_back(Member{std::move(k), Node{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // The message keeps the position and the kind of mistake; the text around
  // it is left out, since the file may hold a password there.
  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    std::string quoted = "; last read: '" + lastToken + "'";
    if (auto at = error.find(quoted); at != std::string::npos) error.erase(at, quoted.size());
    return false;
  }

  std::string error;

 private:
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) return &top->elements.emplace_back();
    return &top->members.back().value;
  }
  bool put(Node n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node n) {
    Node* at = slot();
    *at = std::move(n);
    stack_.push_back(at);
    return true;
  }

  Node& root_;
  std::vector<Node*> stack_;  // elements and members are appended only to the top
};

Error typeError(const Node& j, std::string_view want, const std::string& where) {
  return Error::Plain("JsonError", "json: cannot read " + std::string(j.typeName()) + " value into " +
                                       std::string(want) + " field " + where);
}

Error decode(const Node& j, std::string& out, const std::string& where) {
  if (j.kind != Node::Kind::String) return typeError(j, "text", where);
  out = j.text;
  return {};
}

Error decode(const Node& j, bool& out, const std::string& where) {
  if (j.kind != Node::Kind::Boolean) return typeError(j, "boolean", where);
  out = j.boolean;
  return {};
}

Error decode(const Node& j, std::int64_t& out, const std::string& where) {
  switch (j.kind) {
    case Node::Kind::Integer:
      out = j.integer;
      return {};
    case Node::Kind::Unsigned:
      if (j.unsignedValue <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(j.unsignedValue);
        return {};
      }
      return Error::Plain("JsonError",
                          "json: number " + std::to_string(j.unsignedValue) + " overflows the integer field " + where);
    case Node::Kind::Float:
      return Error::Plain(
          "JsonError", "json: number " + nlohmann::json(j.floatValue).dump() + " is not an integer for field " + where);
    default:
      return typeError(j, "integer", where);
  }
}

template <Mapped R>
Error decode(const Node& j, R& r, const std::string& where);

// Keys that no record knows, as "place.key", collected by parseConfig.
thread_local std::vector<std::string>* t_unknownKeys = nullptr;

template <class T>
Error decode(const Node& j, std::optional<std::vector<T>>& out, const std::string& where) {
  if (j.kind != Node::Kind::Array) return typeError(j, "list", where);
  out.emplace();
  out->reserve(j.elements.size());
  for (std::size_t i = 0; i < j.elements.size(); ++i) {
    T v{};
    if (!j.elements[i].isNull()) {
      if (Error e = decode(j.elements[i], v, where + "[" + std::to_string(i) + "]")) return e;
    }
    out->push_back(std::move(v));
  }
  return {};
}

// A null element of `threads` gives no thread record: it is dropped.
Error decode(const Node& j, std::optional<std::vector<std::shared_ptr<Thread>>>& out, const std::string& where) {
  if (j.kind != Node::Kind::Array) return typeError(j, "list", where);
  out.emplace();
  for (std::size_t i = 0; i < j.elements.size(); ++i) {
    if (j.elements[i].isNull()) continue;
    auto t = std::make_shared<Thread>();
    if (Error e = decode(j.elements[i], *t, where + "[" + std::to_string(i) + "]")) return e;
    out->push_back(std::move(t));
  }
  return {};
}

// Entries in document order: a repeated name takes its last non-null value.
Error decode(const Node& j, std::optional<std::map<std::string, std::string>>& out, const std::string& where) {
  if (j.kind != Node::Kind::Object) return typeError(j, "table", where);
  out.emplace();
  for (const auto& [k, v] : j.members) {
    std::string& entry = (*out)[k];
    if (v.isNull()) continue;
    if (Error e = decode(v, entry, where + "." + k)) return e;
  }
  return {};
}

// Members in document order, so a key written twice ends with its last
// value; null leaves a scalar field as it is and clears a list or table.
template <Mapped R>
Error decode(const Node& j, R& r, const std::string& where) {
  if (j.kind != Node::Kind::Object) return typeError(j, "record", where);
  for (const auto& [key, value] : j.members) {
    Error err;
    bool found = false;
    auto visit = [&](bool exact) {
      mapFields(r, [&](const Field& m, auto& field) {
        if constexpr (!InFile<decltype(field)>) {
          return;
        } else {
          if (found || (m.flags & kNotInFile)) return;
          const char* k = m.key;
          if (exact ? key == k : base::EqualFold(key, k)) {
            found = true;
            if (value.isNull()) {
              using FT = std::remove_cvref_t<decltype(field)>;
              if constexpr (requires { field.reset(); }) field = FT{};
              return;
            }
            err = decode(value, field, where.empty() ? std::string(k) : where + "." + k);
          }
        }
      });
    };
    visit(true);
    if (!found) visit(false);
    if (err) return err;
    if (!found && t_unknownKeys) t_unknownKeys->push_back(where.empty() ? key : where + "." + key);
  }
  return {};
}

// --- writing ----------------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  out += '"';
  base::WalkUtf8(
      s,
      [&](unsigned char b) {
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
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
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '<':
            out += "\\u003c";
            break;
          case '>':
            out += "\\u003e";
            break;
          case '&':
            out += "\\u0026";
            break;
          default:
            if (b < 0x20) {
              out += "\\u00";
              base::AppendHexByte(out, b);
            } else {
              out += static_cast<char>(b);
            }
        }
      },
      [&](char32_t c, std::string_view bytes) {
        if (c == 0x2028) {
          out += "\\u2028";
        } else if (c == 0x2029) {
          out += "\\u2029";
        } else {
          out.append(bytes);
        }
      },
      // Invalid UTF-8 bytes become U+FFFD.
      [&](unsigned char) { out += "\\ufffd"; });
  out += '"';
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth), '\t');
}

void encode(std::string& out, const std::string& s, int) { writeString(out, s); }
void encode(std::string& out, bool b, int) { out += b ? "true" : "false"; }
void encode(std::string& out, std::int64_t v, int) { out += std::to_string(v); }

template <Mapped R>
void encode(std::string& out, const R& r, int depth);

template <class T>
void encode(std::string& out, const std::shared_ptr<T>& p, int depth) {
  if (!p) {
    out += "null";
  } else {
    encode(out, *p, depth);
  }
}

template <class T>
void encode(std::string& out, const std::optional<std::vector<T>>& v, int depth) {
  if (!v) {
    out += "null";
    return;
  }
  if (v->empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (i) out += ',';
    newline(out, depth + 1);
    encode(out, (*v)[i], depth + 1);
  }
  newline(out, depth);
  out += ']';
}

void encode(std::string& out, const std::optional<std::map<std::string, std::string>>& m, int depth) {
  if (!m) {
    out += "null";
    return;
  }
  if (m->empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : *m) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    newline(out, depth + 1);
    writeString(out, k);
    out += ": ";
    writeString(out, v);
  }
  newline(out, depth);
  out += '}';
}

template <Mapped R>
void encode(std::string& out, const R& r, int depth) {
  out += '{';
  bool first = true;
  mapFields(r, [&](const Field& m, const auto& field) {
    if constexpr (!InFile<decltype(field)>) {
      return;
    } else {
      if (m.flags & kNotInFile) return;
      const char* k = m.key;
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::string>) {
        if ((m.flags & kOmitWhenEmpty) && field.empty()) return;
      }
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      writeString(out, k);
      out += ": ";
      encode(out, field, depth + 1);
    }
  });
  if (!first) newline(out, depth);
  out += '}';
}

}  // namespace

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = base::DecodeRune(s, i).second;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Shift_JIS as Notepad writes it ("ANSI" on a Japanese Windows): at least
// one double-byte character, and nothing that breaks its rules.
bool shiftJis(std::string_view s) {
  bool doubleByte = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 || (c >= 0xA1 && c <= 0xDF)) continue;
    if (!((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) || i + 1 == s.size()) return false;
    const auto t = static_cast<unsigned char>(s[++i]);
    if (t < 0x40 || t == 0x7F || t > 0xFC) return false;
    doubleByte = true;
  }
  return doubleByte;
}

// UTF-16 with or without its byte-order mark: NUL bytes beside the JSON's
// ASCII characters.
bool utf16(std::string_view s) {
  if (s.size() >= 2 && ((s[0] == '\xFF' && s[1] == '\xFE') || (s[0] == '\xFE' && s[1] == '\xFF'))) return true;
  return s.size() >= 2 && s.size() % 2 == 0 && (s[0] == '\0' || s[1] == '\0');
}

Error notUtf8(const char* encoding) {
  return Error::Plain("JsonError",
                      std::string("設定ファイルの文字コードが UTF-8 ではありません（") + encoding +
                          "）。メモ帳で「UTF-8」を選んで保存し直してください。 (the configuration file is " + encoding +
                          ", not UTF-8: save it again as UTF-8)");
}

}  // namespace

Error parseConfig(std::string_view text, Config& out) {
  // As Notepad saves files: a UTF-8 byte-order mark is skipped; another
  // encoding is named, with what mends it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (utf16(text)) return notUtf8("UTF-16");
  if (!validUtf8(text) && shiftJis(text)) return notUtf8("Shift_JIS");
  Node root;
  TreeBuilder builder(root);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    return Error::Plain("JsonError", "json: " + builder.error);
  }
  if (root.isNull()) return {};
  out.unknownKeys.clear();
  t_unknownKeys = &out.unknownKeys;
  Error err = decode(root, out, "");
  t_unknownKeys = nullptr;
  return err;
}

std::string marshalConfig(const Config& c) {
  std::string out;
  encode(out, c, 0);
  return out;
}

namespace {

// Any JSON value in the file's own format (as marshalConfig writes it).
void encodeAny(std::string& out, const nlohmann::ordered_json& j, int depth) {
  if (j.is_object()) {
    if (j.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      writeString(out, k);
      out += ": ";
      encodeAny(out, v, depth + 1);
    }
    newline(out, depth);
    out += '}';
  } else if (j.is_array()) {
    if (j.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i) out += ',';
      newline(out, depth + 1);
      encodeAny(out, j[i], depth + 1);
    }
    newline(out, depth);
    out += ']';
  } else if (j.is_string()) {
    writeString(out, j.get_ref<const std::string&>());
  } else {
    out += j.dump();
  }
}

// The string at `path` below `j` when every step is there.
nlohmann::ordered_json* stringAt(nlohmann::ordered_json& j, std::initializer_list<const char*> path) {
  nlohmann::ordered_json* at = &j;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return at->is_string() ? at : nullptr;
}

}  // namespace

Result<std::string> moveFolders(std::string_view text, const std::string& reqFolder, const std::string& resFolder) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(Error::Plain("JsonError", "config:settings, err:the configuration is not a JSON object"));
  }
  auto move = [&](const char* part, const std::string& to, std::initializer_list<const char*> workerPath) {
    if (to.empty()) return;
    nlohmann::ordered_json& tg = j["thread_global"];
    if (!tg.is_object()) tg = nlohmann::ordered_json::object();
    nlohmann::ordered_json& side = tg[part];
    if (!side.is_object()) side = nlohmann::ordered_json::object();
    const std::string from = side.contains("part_folder") && side["part_folder"].is_string()
                                 ? side["part_folder"].get<std::string>()
                                 : std::string();
    side["part_folder"] = to;
    if (from.empty() || !j.contains("threads") || !j["threads"].is_array()) return;
    for (auto& t : j["threads"]) {
      if (auto* folder = stringAt(t, workerPath); folder && folder->get<std::string>() == from) *folder = to;
    }
  };
  move("request", reqFolder, {"request", "file", "folder"});
  move("response", resFolder, {"response", "folder"});
  std::string out;
  encodeAny(out, j, 0);
  return out;
}

}  // namespace kelvora::conf
