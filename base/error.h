// Error values for the whole program.
//
// An `Error` is empty on success (a null pointer, so success costs nothing)
// and otherwise carries an underlying error (kind name and message), an
// optional prefix and, for stack-carrying errors, the call stack captured
// where the error was made (at most 50 frames, innermost first).
//
// Failures are never thrown across package boundaries: operations return an
// Error (or a Result<T>) and the caller decides to log, pass upward or stop.
// Errors are immutable once made and may be passed between tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kelvora {

class Error;
namespace base {
Error Wrap(Error e);
Error WrapPrefix(Error e, std::string_view prefix);
Error newStackedError(std::string kind, std::string message);
// The function name shown in a stack entry for a demangled signature.
std::string FunctionNameForTesting(std::string_view signature);
}  // namespace base

// What a failure was, for callers that act on it (the kind's text is for
// the records). Platform errors get theirs from the system's code, in one
// place per platform (platform/errors.h).
enum class ErrorKind {
  Other,
  NotFound,          // no such file or folder
  Exists,            // the name is taken
  PermissionDenied,  // this user may not
  NoSpace,           // the disk (or quota) is full
  Stopping,          // the process is ending; nothing new is started
  BadName,           // the name can never be used here (too long, or not valid for the file system)
  InUse,             // another program holds the file open in a way that shuts this one out (for now)
  TooLarge,          // larger than the reader's bound
};

// The error value of the whole program (the logging operation of the same
// name lives in kelvora::log; inside that namespace this type is written
// kelvora::Error).
class Error {
 public:
  Error() = default;  // success

  // A plain error without a call stack, as platform and library failures
  // come back before the program's own code wraps them.
  static Error Plain(std::string kind, std::string message);
  // The same with what the failure was.
  static Error Plain(ErrorKind what, std::string kind, std::string message);

  // True when this holds a failure.
  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // Kind name of the underlying error; empty on success.
  std::string_view Kind() const;
  // What the underlying failure was; Other on success and when not known.
  ErrorKind What() const noexcept { return rep_ ? rep_->what : ErrorKind::Other; }
  bool IsNotFound() const noexcept { return What() == ErrorKind::NotFound; }
  bool IsExists() const noexcept { return What() == ErrorKind::Exists; }
  bool IsBadName() const noexcept { return What() == ErrorKind::BadName; }
  bool IsInUse() const noexcept { return What() == ErrorKind::InUse; }
  bool IsTooLarge() const noexcept { return What() == ErrorKind::TooLarge; }
  // Prefix, ": " and the underlying message (or the underlying message alone
  // when there is no prefix); empty on success.
  std::string Message() const;
  std::string_view Prefix() const;
  std::string_view UnderlyingMessage() const;
  bool HasStack() const noexcept { return rep_ && rep_->stacked; }
  std::size_t StackDepth() const noexcept { return rep_ ? rep_->frames.size() : 0; }

  // Kind, a blank, the message, a line feed, then one entry per frame: the
  // source file, ":", the line, " (0x<address>)" and a line feed, followed by
  // "\t<function>: <source line>\n" when the source file can be read. For an
  // error without a stack this is the message alone.
  std::string FullText() const;

 private:
  struct Rep {
    std::string kind;
    std::string message;
    std::string prefix;
    std::vector<std::uintptr_t> frames;
    bool stacked = false;
    ErrorKind what = ErrorKind::Other;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  friend Error base::Wrap(Error e);
  friend Error base::WrapPrefix(Error e, std::string_view prefix);
  friend Error base::newStackedError(std::string kind, std::string message);

  std::shared_ptr<const Rep> rep_;
};

// A value together with an error. On failure only the error is set.
template <class T>
using Result = std::expected<T, Error>;

// Value form of an error: its message; <nil> when empty.
void AppendValue(std::string& out, const Error& e, base::Form form);

namespace base {

// An empty error gives an empty error; a stack-carrying error comes back
// unchanged; any other error gets the stack of the caller of Wrap.
Error Wrap(Error e);
// Wraps as above and sets the prefix; an existing prefix P becomes
// "<prefix>: P".
Error WrapPrefix(Error e, std::string_view prefix);
// Makes a new stack-carrying error of kind "PlainError", with the stack of its
// caller.
Error newStackedError(std::string kind, std::string message);

// Names a stack frame (a return address) that the symbol tables give no
// source file for, or "" (Windows: "kelvora-tools.exe+0x1a2b", by the
// platform, set up by log::Init). Any task may call; the last one counts.
using FrameNamer = std::string (*)(std::uintptr_t address);
void SetFrameNamer(FrameNamer namer);

// What the symbol tables say of one stack frame: its source file and line
// ("" and 0 where they name none) and its function's full signature.
struct FrameInfo {
  std::string file;
  std::size_t line = 0;
  std::string function;
};
// Looks up code addresses (each inside its call: a return address less one)
// in this process's own symbol tables. The first look-up reads them, and
// they are kept for good (on Linux some 25 MiB of the program's debug
// information).
std::vector<FrameInfo> LookUpFramesHere(const std::vector<std::uintptr_t>& pcs);
// How a full text looks its frames up: LookUpFramesHere unless the platform
// sets another (log::Init sets one that keeps the tables out of the agent).
// Gives one FrameInfo per address, in order.
using FrameLookUp = std::vector<FrameInfo> (*)(const std::vector<std::uintptr_t>& pcs);
void SetFrameLookUp(FrameLookUp lookUp);

// Formatted stack-carrying error: Errorf("url:%s, status:%d", url, status).
template <class... Args>
[[gnu::noinline]] Error Errorf(std::string_view format, const Args&... args) {
  return newStackedError("PlainError", Sprintf(format, args...));
}

}  // namespace base
}  // namespace kelvora
