#include "thread/request.h"

#include "thread/kept.h"

#include "log/log.h"
#include "thread/response.h"

namespace kelvora::thread {
namespace {

std::string withQuery(const std::string& url, const std::string& qs) { return qs.empty() ? url : url + "?" + qs; }

http::ServiceClient& clientOf(const conf::Thread& t) {
  return t.Request.HttpClient ? *t.Request.HttpClient : http::ServiceClient::Default();
}

}  // namespace

std::string makeQueryString(const std::optional<Params>& params, const Params* values) {
  std::string qs;
  if (params) {
    for (const auto& [name, configured] : *params) {
      // Names go out as configured, except that a blank, which no URL may
      // hold, is sent as %20.
      for (char c : name) {
        if (c == ' ') {
          qs += "%20";
        } else {
          qs += c;
        }
      }
      qs += '=';
      const std::string* v = &configured;
      if (values) {
        if (auto it = values->find(name); it != values->end()) v = &it->second;
      }
      base::AppendQueryEscaped(qs, *v);
      qs += '&';
    }
  }
  if (!qs.empty() && qs.back() == '&') qs.pop_back();
  log::Debug("makeQueryString", "params", params, "values", values ? *values : Params{}, "qs", qs);
  return qs;
}

namespace {
// The answer's files. With `keep` (registered as kept), the answer is kept
// from the moment it has arrived, so that a stop spools what is not yet
// written; what stays owed stays there.
std::pair<std::int64_t, Error> writeAnswer(const conf::Thread& t, http::Answer& answer, std::int64_t seqNo,
                                           KeptAnswer* keep) {
  if (!keep) {
    ResWritten w = ResFiles(t, answer, seqNo);
    return {w.seqNo, std::move(w.err)};
  }
  if (!WriteKept([&] {
        keep->answer = std::move(answer);
        keep->contents.clear();
      })) {
    // The stop has spooled the kept answers already: this one is spooled on
    // its own as its files are listed (ResFiles), never dropped.
    keep->answer = std::move(answer);
    keep->contents.clear();
  }
  bool late = false;
  ResWritten w = ResFiles(t, keep->answer, seqNo, ResScope::Live(*keep, &late));
  if (late) {
    // Arrived after the stop spooled what was owed: kept on its own.
    (void)SpoolLateAnswer(t.Title, *keep);
    keep->contents.clear();
  }
  const bool stopping = w.err.What() == ErrorKind::Stopping;
  // exit_on_error keeps nothing: the worker ends with its error.
  if (keep->contents.empty() || (t.ExitOnError && !stopping)) ReleaseKeptAnswer(*keep);
  return {w.seqNo, std::move(w.err)};
}
}  // namespace

std::pair<std::int64_t, Error> requestHttpGet(const conf::Thread& t, std::int64_t seqNo, KeptAnswer* keep) {
  std::string url = withQuery(t.URL, makeQueryString(t.Request.QueryParams, nullptr));
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeoutSec = t.Request.TimeoutSec;
  auto answer = clientOf(t).Perform(req, [](long status) { return status == 200; });
  if (!answer) {
    const Error& e = answer.error();
    return {0, base::WrapPrefix(e, base::Sprintf("url:%s, err:%+v", url, e.Message()))};
  }
  if (answer->status != 200) return {0, base::Errorf("url:%s, status:%d", url, answer->status)};
  return writeAnswer(t, *answer, seqNo, keep);
}

std::pair<std::int64_t, Error> requestHttpPostFile(const conf::Thread& t, std::string_view content,
                                                   const std::string& contentType, const std::string& fileName,
                                                   std::int64_t seqNo, KeptAnswer* keep) {
  Params values{{"file_name", fileName}};
  std::string url = withQuery(t.URL, makeQueryString(t.Request.QueryParams, &values));
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = content;
  req.contentType = contentType;
  req.timeoutSec = t.Request.TimeoutSec;
  auto accepted = [](long status) { return status >= 200 && status <= 299; };
  auto answer = clientOf(t).Perform(req, accepted);
  if (!answer) return {0, base::WrapPrefix(answer.error(), "url:" + url)};
  if (!accepted(answer->status)) return {0, base::Errorf("url:%s, status:%d", url, answer->status)};
  return writeAnswer(t, *answer, seqNo, keep);
}

}  // namespace kelvora::thread
