/*
 * Names the states and failure kinds, and sorts failures into kinds. An Error is judged by its
 * ErrorKind first and by its message only when that does not settle it; bare text goes straight to
 * the message search. One table serves both directions of the kind names, so they agree.
 */
#include "thread/status_model.h"

#include <utility>

namespace kelvora::thread {

namespace {
constexpr std::pair<FailureKind, const char*> kFailureKinds[] = {
    {FailureKind::Network, "network"},
    {FailureKind::Timeout, "timeout"},
    {FailureKind::ServiceDown, "service_down"},
    {FailureKind::Refused, "refused"},
    {FailureKind::ClientCertRefused, "client_certificate_refused"},
    {FailureKind::ServerUntrusted, "server_untrusted"},
    {FailureKind::HeldOpen, "held_open"},
    {FailureKind::Folder, "folder"},
    {FailureKind::Other, "other"},
};
}  // namespace

// None is not in the table and so gives the empty name, which FailureKindNamed turns back into
// None.
const char* FailureKindName(FailureKind k) {
  for (const auto& [kind, name] : kFailureKinds) {
    if (kind == k) return name;
  }
  return "";
}

FailureKind FailureKindNamed(std::string_view name) {
  if (name.empty()) return FailureKind::None;
  for (const auto& [kind, known] : kFailureKinds) {
    if (name == known) return kind;
  }
  return FailureKind::Other;
}

FailureKind ClassifyFailure(std::string_view err) {
  auto has = [&](std::string_view s) { return err.find(s) != std::string_view::npos; };
  if (err.empty()) return FailureKind::None;
  // The first match wins, so the order matters: "connect timed out" holds both "timed out" and
  // "connect" and is Timeout, not Network. The search is case-sensitive.
  if (has("held open")) return FailureKind::HeldOpen;
  if (has("refused the client certificate")) return FailureKind::ClientCertRefused;
  if (has("server's certificate is not trusted")) return FailureKind::ServerUntrusted;
  if (has("Timeout") || has("timed out")) return FailureKind::Timeout;
  if (has("status:5")) return FailureKind::ServiceDown;
  if (has("status:4")) return FailureKind::Refused;
  if (has("resolve") || has("connect") || has("NetError")) return FailureKind::Network;
  // Tried last, so a folder prefix does not hide a time-out named behind it.
  if (has("reqFolder:") || has("watched folder")) return FailureKind::Folder;
  return FailureKind::Other;
}

FailureKind ClassifyFailure(const Error& err) {
  if (!err) return FailureKind::None;
  switch (err.What()) {
    case ErrorKind::NotFound:
    case ErrorKind::PermissionDenied:
    case ErrorKind::NoSpace:
    case ErrorKind::BadName:
      return FailureKind::Folder;
    case ErrorKind::InUse:
      return FailureKind::HeldOpen;
    default:
      return ClassifyFailure(err.Message());
  }
}

const char* StateName(WorkerState s) {
  switch (s) {
    case WorkerState::Starting:
      return "starting";
    case WorkerState::Ok:
      return "ok";
    case WorkerState::Failing:
      return "failing";
    case WorkerState::Stopped:
      return "stopped";
  }
  return "";
}

}  // namespace kelvora::thread
