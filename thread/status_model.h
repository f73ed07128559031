// The agent's state as a value: each worker's state and counts, the
// requests not sent, and what a failure was. The live state (status.h)
// holds one; the status file (status_json.h) writes and reads one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvora::thread {

enum class WorkerState { Starting, Ok, Failing, Stopped };
const char* StateName(WorkerState s);  // "starting", "ok", "failing", "stopped"

// What a failure was, told apart once, where it is recorded: the status
// file keeps it ("failure_kind", "kind"), and `check` advises by it.
enum class FailureKind {
  None,
  Network,            // the service cannot be reached (name, connection)
  Timeout,            // no answer in time
  ServiceDown,        // the service answered 5xx
  Refused,            // the service answered 4xx
  ClientCertRefused,  // the service refused the clinic's certificate
  ServerUntrusted,    // the service's certificate could not be checked
  HeldOpen,           // the terminal still holds the request file open
  Folder,             // a folder or file of the agent's (gone, no access, full)
  Other,
};
const char* FailureKindName(FailureKind k);  // "network", "timeout", ...; "" for None
FailureKind FailureKindNamed(std::string_view name);
FailureKind ClassifyFailure(const Error& err);
FailureKind ClassifyFailure(std::string_view message);

struct WorkerStatus {
  std::string title, type;
  WorkerState state = WorkerState::Starting;
  std::int64_t lastSuccess = 0;                 // seconds since 1970; 0: none yet
  std::int64_t failingSince = 0;                // when the current run of failures began; 0: not failing
  std::string lastError;                        // the error's message, without its stack
  FailureKind failureKind = FailureKind::None;  // of the last error
  std::int64_t sentToday = 0, writtenToday = 0;
  bool longFailing = false;  // failing for 5 minutes or more
};

struct NotSent {
  std::string file, reason;
  std::int64_t at = 0;
  FailureKind kind = FailureKind::None;
};

struct AgentStatus {
  std::int64_t pid = 0, started = 0;
  std::string version, config;
  // What the agent does before its workers run (the update's question or
  // download), as the staff read it; empty otherwise.
  std::string activity;
  std::string day;  // the local date the counts are of, "2026-12-18"
  std::vector<WorkerStatus> workers;
  std::vector<NotSent> notSent;
};

}  // namespace kelvora::thread
