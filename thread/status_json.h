// The status file's text, written by the agent's state writer
// (thread/status.h) and read back by `check` and by the next start (the
// day's counts): one format, one writer, one reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "thread/status_model.h"

namespace kelvora::thread {

// The status file's text (JSON; times in RFC 3339 with the local offset).
std::string StatusJson(const AgentStatus& s);

// The text read back. Each value is taken only when it has the type it is
// written with (others stay empty or 0); a file that is not a JSON object
// with an "agent" and its "pid", or whose lists are not lists, is an error
// saying so.
Result<AgentStatus> ParseStatusJson(std::string_view text);

// A time as the file writes it ("2026-12-16T09:41:00+09:00"; empty for 0),
// and read back (0 when it is not of that form).
std::string StatusTimeText(std::int64_t t);
std::int64_t StatusTimeFromText(const std::string& text);

}  // namespace kelvora::thread
