#include "base/error.h"

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

namespace kelvora {
namespace {

constexpr std::size_t kMaxFrames = 50;

// Where the symbol tables name no source file, the platform may name a
// frame (Windows: its module and the offset into it); see SetFrameNamer.
std::atomic<base::FrameNamer> g_frameNamer{nullptr};
std::atomic<base::FrameLookUp> g_frameLookUp{base::LookUpFramesHere};

// The caller's stack: captureStack itself and the `skip` entry-point frames
// above it are left out (boost leaves out its own).
[[gnu::noinline]] std::vector<std::uintptr_t> captureStack(std::size_t skip) {
  boost::stacktrace::stacktrace st(skip + 1, kMaxFrames);
  std::vector<std::uintptr_t> frames;
  frames.reserve(st.size());
  for (const auto& f : st) frames.push_back(reinterpret_cast<std::uintptr_t>(f.address()));
  return frames;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Source lines are looked up when a full text is made, which happens only
// when an error is logged; the files are cached because one error tends to
// be followed by others from the same places.
bool sourceLine(const std::string& file, std::size_t line, std::string& out) {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(file);
  if (it == cache.end()) {
    std::vector<std::string> lines;
    std::ifstream in(file, std::ios::binary);
    for (std::string l; in && std::getline(in, l);) lines.push_back(std::move(l));
    if (cache.size() > 64) cache.clear();
    it = cache.emplace(file, std::move(lines)).first;
  }
  if (line == 0 || line > it->second.size()) return false;
  out = trimBlanks(it->second[line - 1]);
  return true;
}

// The parameter lists of the scopes in a lambda's name go, as does its
// call operator: "ns::f(int)::{lambda(char)#1}::operator()" -> "ns::f::{lambda#1}".
std::string lambdaName(std::string_view sig) {
  std::string out;
  for (std::size_t i = 0; i < sig.size();) {
    if (sig[i] == '(') {
      // A parenthesised group that follows a name (not "operator" itself).
      int depth = 0;
      std::size_t j = i;
      for (; j < sig.size(); ++j) {
        if (sig[j] == '(') ++depth;
        if (sig[j] == ')' && --depth == 0) break;
      }
      if (j >= sig.size()) break;
      const bool ofOperator = out.size() >= 8 && out.compare(out.size() - 8, 8, "operator") == 0;
      if (ofOperator) out.append(sig.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    out += sig[i++];
  }
  const std::string call = "::operator()";
  if (out.size() > call.size() && out.compare(out.size() - call.size(), call.size(), call) == 0) {
    out.resize(out.size() - call.size());
  }
  // A return type in front of the name.
  int depth = 0;
  for (std::size_t i = out.size(); i-- > 0;) {
    const char c = out[i];
    if (c == ')' || c == '>' || c == ']' || c == '}') ++depth;
    if (c == '(' || c == '<' || c == '[' || c == '{') --depth;
    if (c == ' ' && depth == 0) return out.substr(i + 1);
  }
  return out;
}

// "ns::f<A>(int) const" -> "ns::f<A>", and a template function's return
// type in front of the name is dropped too: the entry names the function,
// its arguments are on the source line after it.
std::string functionName(std::string_view sig) {
  auto opens = [](char c) { return c == '(' || c == '<' || c == '[' || c == '{'; };
  auto closes = [](char c) { return c == ')' || c == '>' || c == ']' || c == '}'; };
  // The parameter list is the last parenthesised group; what follows it are
  // qualifiers such as " const" or " [clone .cold]".
  std::size_t close = sig.rfind(')');
  if (close == std::string_view::npos) return std::string(sig);
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (sig[i] == ')') ++depth;
    if (sig[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return std::string(sig);
  sig = sig.substr(0, open);
  // A lambda is named by its enclosing function: "f(int)::{lambda()#1}::
  // operator()" reads "f::{lambda#1}" (the enclosing signature may run to
  // hundreds of characters).
  if (sig.find("{lambda") != std::string_view::npos) return lambdaName(sig);
  // A return type ends at the last blank outside brackets before the name;
  // an operator's own "<" is no bracket, so only the text before the word
  // "operator" is looked at for it.
  std::string_view head = sig.substr(0, std::min(sig.size(), sig.find("operator")));
  depth = 0;
  for (std::size_t i = head.size(); i-- > 0;) {
    if (closes(head[i])) ++depth;
    if (opens(head[i])) --depth;
    if (head[i] == ' ' && depth == 0) return std::string(sig.substr(i + 1));
  }
  return std::string(sig);
}

}  // namespace

std::string base::FunctionNameForTesting(std::string_view signature) { return functionName(signature); }

Error Error::Plain(std::string kind, std::string message) {
  return Plain(ErrorKind::Other, std::move(kind), std::move(message));
}

Error Error::Plain(ErrorKind what, std::string kind, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->kind = std::move(kind);
  rep->message = std::move(message);
  rep->what = what;
  return Error(std::move(rep));
}

std::string_view Error::Kind() const { return rep_ ? std::string_view(rep_->kind) : std::string_view(); }
std::string_view Error::Prefix() const { return rep_ ? std::string_view(rep_->prefix) : std::string_view(); }
std::string_view Error::UnderlyingMessage() const {
  return rep_ ? std::string_view(rep_->message) : std::string_view();
}

std::string Error::Message() const {
  if (!rep_) return {};
  if (rep_->prefix.empty()) return rep_->message;
  return rep_->prefix + ": " + rep_->message;
}

std::string Error::FullText() const {
  if (!rep_) return {};
  if (!rep_->stacked) return Message();
  std::string out = rep_->kind + " " + Message() + "\n";
  // Every frame kept is a return address: the instruction after a call.
  // One byte back is inside the call, whose line is the one to show.
  std::vector<std::uintptr_t> pcs;
  pcs.reserve(rep_->frames.size());
  for (std::uintptr_t addr : rep_->frames) pcs.push_back(addr - 1);
  const std::vector<base::FrameInfo> infos = g_frameLookUp.load()(pcs);
  for (std::size_t i = 0; i < rep_->frames.size(); ++i) {
    const std::uintptr_t addr = rep_->frames[i];
    const base::FrameInfo info = i < infos.size() ? infos[i] : base::FrameInfo{};
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(addr));
    if (info.file.empty()) {
      // No source: the module and offset, else the function's name.
      const base::FrameNamer namer = g_frameNamer.load();
      std::string where = namer ? namer(addr) : std::string();
      if (where.empty()) where = functionName(info.function);
      out += (where.empty() ? std::string("?") : where) + " (0x" + hex + ")\n";
      continue;
    }
    out += info.file + ":" + std::to_string(info.line) + " (0x" + hex + ")\n";
    std::string src;
    if (sourceLine(info.file, info.line, src)) out += "\t" + functionName(info.function) + ": " + src + "\n";
  }
  return out;
}

namespace base {

void SetFrameNamer(FrameNamer namer) { g_frameNamer.store(namer); }

std::vector<FrameInfo> LookUpFramesHere(const std::vector<std::uintptr_t>& pcs) {
  std::vector<FrameInfo> infos;
  infos.reserve(pcs.size());
  for (std::uintptr_t pc : pcs) {
    boost::stacktrace::frame f(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc));
    infos.push_back({f.source_file(), f.source_line(), f.name()});
  }
  return infos;
}

void SetFrameLookUp(FrameLookUp lookUp) { g_frameLookUp.store(lookUp ? lookUp : LookUpFramesHere); }

[[gnu::noinline]] Error newStackedError(std::string kind, std::string message) {
  auto rep = std::make_shared<Error::Rep>();
  rep->kind = std::move(kind);
  rep->message = std::move(message);
  // Skip this function and the template Errorf that called it.
  rep->frames = captureStack(2);
  rep->stacked = true;
  return Error(std::move(rep));
}

[[gnu::noinline]] Error Wrap(Error e) {
  if (!e.rep_ || e.rep_->stacked) return e;
  auto rep = std::make_shared<Error::Rep>(*e.rep_);
  rep->frames = captureStack(1);
  rep->stacked = true;
  return Error(std::move(rep));
}

[[gnu::noinline]] Error WrapPrefix(Error e, std::string_view prefix) {
  if (!e.rep_) return e;
  auto rep = std::make_shared<Error::Rep>(*e.rep_);
  if (!rep->stacked) {
    rep->frames = captureStack(1);
    rep->stacked = true;
  }
  rep->prefix = rep->prefix.empty() ? std::string(prefix) : std::string(prefix) + ": " + rep->prefix;
  return Error(std::move(rep));
}

}  // namespace base

void AppendValue(std::string& out, const Error& e, base::Form) {
  if (!e) {
    out += "<nil>";
    return;
  }
  out += e.Message();
}

}  // namespace kelvora
