// `kelvora-tools check`: a report for support staff on what the agent needs
// (configuration, folders, certificate container, trusted roots, the
// service's TLS handshake, log file, version), one line per item with OK,
// WARN or FAIL and the reason. Changes nothing on disk, starts no worker and
// sends no request that could take or deliver a prescription: only the
// connection and the TLS handshake are tried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "thread/status.h"

namespace kelvora::shell {

struct CheckItem {
  enum class Status { Ok, Warn, Fail };
  Status status = Status::Ok;
  std::string item;    // what was checked, e.g. "folder req"
  std::string detail;  // the reason in plain words
  // For WARN and FAIL: what to do next, in one short line (Japanese for the
  // clinic's staff, then English for support).
  std::string todo;
};

struct CheckReport {
  std::vector<CheckItem> items;
  // The state in plain Japanese for the clinic's staff: whether the agent
  // runs, one line per worker (正常 or 異常 since when and why), one per
  // request not sent and what happens to it, one per other problem.
  std::vector<std::string> summary;
  bool Failed() const;
  std::string Text() const;  // one line per item, and its todo on a second line
  // For a person at a console window, which shows the end: the items with
  // the problems last (WARN, then FAIL), then the summary.
  std::string PersonText() const;
  std::string Json() const;  // {"ok": ..., "items": [{"status", "item", "detail"[, "todo"]}]}
};

struct CheckOptions {
  std::string configPath;  // empty: the default configuration
  std::int64_t now = 0;    // seconds since 1970; 0: the system's time
  long handshakeTimeoutSec = 15;
  long versionTimeoutSec = 15;
};

CheckReport RunCheck(const CheckOptions& opts);

// The time of a log record ("time=2026-12-16T07:32:19.854+09:00 level=..."),
// in seconds since 1970; nothing for a line that is not a record.
std::optional<std::int64_t> RecordTime(std::string_view line);

// A worker's error in plain Japanese ("サービスにつながりません..."), and
// what to do about it (Japanese, then English).
std::string PlainReason(thread::FailureKind kind);
std::string PlainTodo(thread::FailureKind kind);
std::string PlainReason(std::string_view err);
std::string PlainTodo(std::string_view err);

}  // namespace kelvora::shell
