/*
 * Turns the agent's state into JSON text and back. StatusJson walks the struct, writing times
 * through StatusTimeText and enums by their names; ParseStatusJson takes each member through
 * type-checking helpers and turns times and names back into values. The two directions share no
 * schema, only the same key strings, so a key renamed on one side alone reads back as empty, 0 or
 * a default, or fails the parse for "agent" and "pid". Nothing is kept between calls.
 */
#include "thread/status_json.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/console.h"

namespace kelvora::thread {

std::string StatusTimeText(std::int64_t t) {
  if (t == 0) return {};
  std::tm tm{};
  // The offset from the platform: the Windows C runtime's %z is a zone name.
  const long offset = platform::LocalTime(static_cast<std::time_t>(t), tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The sign is taken off before dividing, since / and % on a negative offset would put a minus in
  // both fields. An offset of -12600 s gives 210 minutes and so -03:30.
  const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(buf) + zone;
}

// StatusTimeText's text read back (0: not of that form).
std::int64_t StatusTimeFromText(const std::string& text) {
  int y, mo, d, h, mi, sec, oh, om;
  char sign;
  // All nine fields must be read, so the empty text that stands for 0 comes back as 0; a time
  // ending in "Z" fills only seven and gives 0 too.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &sec, &sign, &oh, &om) != 9 ||
      (sign != '+' && sign != '-')) {
    return 0;
  }
  // Days since 1970-01-01 of the civil date (proleptic Gregorian).
  const int yy = y - (mo <= 2);
  // Years are counted from March, which puts the leap day last. The -399 makes the division round
  // down for years before 0.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2026-12-16 the era is 5, yoe 26, doy 275 + 15 = 290 and doe 9490 + 6 - 0 + 290 = 9786;
  // 730485 + 9786 - 719468 gives 20803 days.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  return days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

std::string StatusJson(const AgentStatus& a) {
  nlohmann::ordered_json j;
  j["agent"] = {{"pid", a.pid},           {"started", StatusTimeText(a.started)},
                {"version", a.version},   {"config", a.config},
                {"activity", a.activity}, {"day", a.day}};
  // Set even when there are no workers, so the text holds [] rather than lacking the key.
  j["workers"] = nlohmann::ordered_json::array();
  for (const auto& w : a.workers) {
    j["workers"].push_back({{"title", w.title},
                            {"type", w.type},
                            {"state", StateName(w.state)},
                            {"last_success", StatusTimeText(w.lastSuccess)},
                            {"failing_since", StatusTimeText(w.failingSince)},
                            {"last_error", w.lastError},
                            {"failure_kind", FailureKindName(w.failureKind)},
                            {"sent_today", w.sentToday},
                            {"written_today", w.writtenToday}});
  }
  j["not_sent"] = nlohmann::ordered_json::array();
  for (const auto& n : a.notSent)
    j["not_sent"].push_back(
        {{"file", n.file}, {"reason", n.reason}, {"kind", FailureKindName(n.kind)}, {"at", StatusTimeText(n.at)}});
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw and no text
  // would come out.
  return j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

using Json = nlohmann::json::value_t;

// A member of `o` when it has the type asked for, else nothing.
const nlohmann::json* member(const nlohmann::json& o, const char* key, Json type) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end()) return nullptr;
  // The parser stores 5 as number_unsigned and -5 as number_integer, so comparing type() would
  // refuse an ordinary pid; is_number_integer accepts both.
  if (type == Json::number_integer) return it->is_number_integer() ? &*it : nullptr;
  return it->type() == type ? &*it : nullptr;
}
std::string textOf(const nlohmann::json& o, const char* key) {
  const auto* v = member(o, key, Json::string);
  return v ? v->get<std::string>() : std::string();
}
std::int64_t countOf(const nlohmann::json& o, const char* key) {
  const auto* v = member(o, key, Json::number_integer);
  return v && v->get<std::int64_t>() > 0 ? v->get<std::int64_t>() : 0;
}
// Compares against StateName, so the names stand in one place; an unknown or missing name reads as
// Stopped, not as a running worker.
WorkerState stateNamed(const std::string& name) {
  for (WorkerState s : {WorkerState::Starting, WorkerState::Ok, WorkerState::Failing, WorkerState::Stopped}) {
    if (name == StateName(s)) return s;
  }
  return WorkerState::Stopped;
}
Error unreadable(const std::string& why) { return Error::Plain("StatusFileError", why); }

}  // namespace

Result<AgentStatus> ParseStatusJson(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(unreadable("it is not JSON"));
  if (!j.is_object()) return std::unexpected(unreadable("it is not a JSON object"));
  const nlohmann::json* agent = member(j, "agent", Json::object);
  const nlohmann::json* pid = agent ? member(*agent, "pid", Json::number_integer) : nullptr;
  if (!agent || !pid) return std::unexpected(unreadable("it has no \"agent\" with its \"pid\""));
  AgentStatus a;
  a.pid = pid->get<std::int64_t>();
  a.started = StatusTimeFromText(textOf(*agent, "started"));
  a.version = textOf(*agent, "version");
  a.config = textOf(*agent, "config");
  a.activity = textOf(*agent, "activity");
  a.day = textOf(*agent, "day");
  const nlohmann::json* ws = member(j, "workers", Json::array);
  const nlohmann::json* ns = member(j, "not_sent", Json::array);
  // A missing list is accepted and reads as empty; only one present with another type is refused.
  if ((j.contains("workers") && !ws) || (j.contains("not_sent") && !ns)) {
    return std::unexpected(unreadable("\"workers\" and \"not_sent\" must be lists"));
  }
  for (const auto& w : ws ? *ws : nlohmann::json::array()) {
    if (!w.is_object()) return std::unexpected(unreadable("a worker is not a JSON object"));
    WorkerStatus s;
    s.title = textOf(w, "title");
    s.type = textOf(w, "type");
    s.state = stateNamed(textOf(w, "state"));
    s.lastSuccess = StatusTimeFromText(textOf(w, "last_success"));
    s.failingSince = StatusTimeFromText(textOf(w, "failing_since"));
    s.lastError = textOf(w, "last_error");
    // A file written before kinds were kept: told from the message.
    s.failureKind = w.contains("failure_kind") ? FailureKindNamed(textOf(w, "failure_kind"))
                    : s.lastError.empty()      ? FailureKind::None
                                               : ClassifyFailure(s.lastError);
    s.sentToday = countOf(w, "sent_today");
    s.writtenToday = countOf(w, "written_today");
    a.workers.push_back(std::move(s));
  }
  for (const auto& n : ns ? *ns : nlohmann::json::array()) {
    if (!n.is_object()) return std::unexpected(unreadable("a request not sent is not a JSON object"));
    NotSent x;
    x.file = textOf(n, "file");
    x.reason = textOf(n, "reason");
    x.at = StatusTimeFromText(textOf(n, "at"));
    // Without the member the kind comes from the reason; a member that is not a string reads as
    // empty and so as None.
    x.kind = n.contains("kind") ? FailureKindNamed(textOf(n, "kind")) : ClassifyFailure(x.reason);
    a.notSent.push_back(std::move(x));
  }
  return a;
}

}  // namespace kelvora::thread
