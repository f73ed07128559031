/*
 * Sends GET and POST requests to a TLS service running inside the test process and checks what
 * comes back, what is stored and what the service saw. A test registers routes on the service,
 * points the URL of the thread configuration at one and calls the request function with the last
 * sequence number used. It then compares the returned pair of new sequence number and error with
 * the answer files, the log and the service's record of requests. The memory tests call the HTTP
 * client directly, so that only the transfer is measured. The trusted roots and the answer bound
 * are set for the whole process, so they reach beyond a single test.
 */
#include "thread/request.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <thread>

#include "crypto/pkcs12.h"
#include "log/log.h"
#include "tests/support/alloc_count.h"
#include "tests/support/certs.h"
#include "tests/support/test_support.h"
#include "thread/response.h"
#include "tools/service/service.h"

namespace kelvora::thread {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::SharedPKI;
using kelvora::testing::TempDir;
using testsvc::Route;
using testsvc::Service;

// `data` as one gzip member, as a service would compress it.
std::optional<std::string> gzip(const std::string& data) {
  // Zeroed fields make zlib use its own allocation functions.
  z_stream z{};
  // 15 is the largest window (32 KiB), and the added 16 asks for a gzip header and trailer in
  // place of the zlib ones.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the worst-case size for the settings chosen above, so a single deflate call
  // with Z_FINISH has room for the whole result.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  // zlib's input pointer is not const by default, though deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // The stream is released before the result is looked at, so the failing path frees it too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}
namespace fs = std::filesystem;

// Values are form-encoded (a blank becomes +, other reserved bytes and UTF-8 bytes become %XX),
// while names pass nearly untouched. The parameters come out in the order of their names, whatever
// order they were given in.
TEST(QueryString, Escaping) {
  struct Case {
    std::optional<Params> params;
    std::optional<Params> values;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {Params{}, std::nullopt, ""},
      {Params{{"a", "x y&z=w/v"}}, std::nullopt, "a=x+y%26z%3Dw%2Fv"},
      {Params{{"n&m=", "v"}}, std::nullopt, "n&m==v"},  // names are not escaped
      {Params{{"a b", "v"}}, std::nullopt, "a%20b=v"},  // except a blank, which no URL may hold
      {Params{{"k", "受付-_.~"}}, std::nullopt, "k=%E5%8F%97%E4%BB%98-_.~"},
      {Params{{"b", "2"}, {"a", "1"}}, std::nullopt, "a=1&b=2"},
      {Params{{"file_name", "configured"}, {"x", "1"}}, Params{{"file_name", "a b.xml"}}, "file_name=a+b.xml&x=1"},
      {Params{{"x", "1"}}, Params{{"file_name", "a.xml"}}, "x=1"},  // values only override configured names
  };
  for (const auto& c : cases) {
    // Absent override values are passed as a null pointer, not as an empty map.
    EXPECT_EQ(makeQueryString(c.params, c.values ? &*c.values : nullptr), c.want) << c.want;
  }
}

// googletest builds a new fixture for each test, so every test starts with its own service,
// folder, configuration and captured logs and may change them freely.
class Requests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The default client trusts what OpenSSL's default paths name.
    kelvora::testing::SetEnv("SSL_CERT_FILE", SharedPKI().caPem);
  }
  // A failed assertion here keeps the test body from running, so no test talks to a service that
  // did not start.
  void SetUp() override {
    ASSERT_GT(svc_.Start(), 0);
    fs::create_directory(dir_ / "res");
    t_.Title = "t";
    t_.Request.TimeoutSec = 5;
    t_.Response.Type = "single";
    t_.Response.Folder = (dir_ / "res").string();
    // The stored file is named by the prefix and the sequence number: a request sent with 0 as the
    // last number stores its answer as R1.
    t_.Response.File.Prefix = "R";
    t_.Response.File.Infixs = std::vector<std::string>{"${seq_no}"};
  }
  // Declared first and so destroyed last: a client that t_ still holds is released before the
  // service it is connected to.
  Service svc_{{true, SharedPKI().serverPem, SharedPKI().serverKey, "", 1}};
  TempDir dir_;
  conf::Thread t_;
  kelvora::testing::CapturedLogs logs_;
};

// A 204 is refused for a GET but accepted for a POST. The last number used is 4, so an accepted
// answer gives 5 and a refused one 0.
TEST_F(Requests, StatusHandling) {
  struct Case {
    std::string method;
    int status;
    bool accepted;
  } cases[] = {{"GET", 200, true},  {"GET", 204, false}, {"GET", 500, false},
               {"POST", 200, true}, {"POST", 204, true}, {"POST", 500, false}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "res");  // each answer starts from an empty folder
    fs::create_directory(dir_ / "res");
    Route r;
    r.status = c.status;
    r.body = "answer";
    svc_.Set(c.method, "/x", r);
    t_.URL = svc_.BaseURL() + "/x";
    auto [seq, err] = c.method == "GET" ? requestHttpGet(t_, 4) : requestHttpPostFile(t_, "up", "text/xml", "f", 4);
    std::string label = c.method + " " + std::to_string(c.status);
    if (c.accepted) {
      EXPECT_FALSE(err) << label << ": " << err.Message();
      EXPECT_EQ(seq, 5) << label;
    } else {
      EXPECT_EQ(seq, 0) << label;
      ASSERT_TRUE(err) << label;
      // The message must begin with the URL and end with the status; what stands between is left
      // open.
      EXPECT_EQ(err.Message().rfind("url:" + t_.URL, 0), 0u) << err.Message();
      EXPECT_TRUE(err.Message().ends_with(", status:" + std::to_string(c.status))) << err.Message();
    }
  }
}

TEST_F(Requests, WhatIsSent) {
  Route r;
  r.echo = true;
  svc_.Set("POST", "/up", r);
  svc_.Set("GET", "/poll", Route{});
  // The configured file_name is only a placeholder, which the name given with the upload replaces;
  // the other two parameters go out as configured.
  t_.Request.QueryParams = Params{{"file_name", "ignored"}, {"kind", "a b"}, {"the kind", "c"}};
  t_.URL = svc_.BaseURL() + "/up";
  // The length is given because the body holds a NUL: 5 + 1 + 6 = 12 bytes. Without it the string
  // would end after <req>.
  auto [seq, err] = requestHttpPostFile(t_, std::string("<req>\0</req>", 12), "application/xml", "受付 1.xml", 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadText(dir_ / "res" / "R1"), std::string("<req>\0</req>", 12));  // the echoed body

  t_.Request.QueryParams.reset();
  t_.URL = svc_.BaseURL() + "/poll";
  ASSERT_FALSE(requestHttpGet(t_, 0).second);
  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].contentType, "application/xml");
  EXPECT_EQ(reqs[0].query, "file_name=受付 1.xml&kind=a b&the kind=c");  // as the service decoded it
  EXPECT_EQ(reqs[1].query, "");
  // The log shows the configured parameters, the overriding values and the encoded result, so the
  // replaced file_name can be followed from one to the next.
  EXPECT_NE(logs_.File().find("msg=makeQueryString params=\"map[file_name:ignored kind:a b the kind:c]\" "
                              "values=\"map[file_name:受付 1.xml]\" "
                              "qs=\"file_name=%E5%8F%97%E4%BB%98+1.xml&kind=a+b&the%20kind=c\"\n"),
            std::string::npos)
      << logs_.File();
}

// The list loses its outer blanks before it is split at the comma: " a ,b  \t" becomes "a ,b",
// which gives "a " and "b". Each element of the JSON array takes the header value at its own
// position, so the first file is HM[a ]1 and the second HM[b]2.
TEST_F(Requests, HeaderValuesLoseSurroundingBlanks) {
  Route r;
  r.body = R"(["1", "2"])";
  r.headers = {{"X-A", " a ,b  \t"}};
  svc_.Set("GET", "/h", r);
  t_.URL = svc_.BaseURL() + "/h";
  t_.Response.Type = "json_array";
  t_.Response.Headers = std::vector<std::string>{"X-A"};
  t_.Response.File.Prefix = "HM[";
  t_.Response.File.Infixs = std::vector<std::string>{"${X-A}", "]", "${seq_no}"};
  auto [seq, err] = requestHttpGet(t_, 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadText(dir_ / "res" / "HM[a ]1"), "1");  // blanks inside the value stay
  EXPECT_EQ(ReadText(dir_ / "res" / "HM[b]2"), "2");
}

// A hostile or broken service: redirects are followed only to the same
// scheme, host and port, a POST only by 307/308; anything else is a refused
// status and the request is not delivered elsewhere.
TEST_F(Requests, RedirectsStayWithTheService) {
  Service other({false, "", "", "", 1});  // another port, plain HTTP
  ASSERT_GT(other.Start(), 0);
  Route echo;
  echo.echo = true;
  // The echo lets the test see that a followed POST carried its body along; the GET route on the
  // same path answers with a text of its own.
  svc_.Set("POST", "/final", echo);
  svc_.Set("GET", "/final", Route{200, "polled", {}, 0, false, false, false, 0, {}});
  other.Set("POST", "/stolen", echo);
  other.Set("GET", "/stolen", Route{200, "stolen", {}, 0, false, false, false, 0, {}});
  auto redirect = [&](const std::string& method, const std::string& path, int status, const std::string& to) {
    Route r;
    r.status = status;
    r.headers = {{"Location", to}};
    svc_.Set(method, path, r);
  };
  // "final" without a slash is a relative reference, which resolves from /r4 to /final. The last
  // case keeps host and port and changes only the scheme, so nothing but the scheme can be the
  // ground for refusing it.
  struct Case {
    std::string name, method;
    int status;
    std::string location;
    bool followed;
  } cases[] = {
      {"GET 302 same service", "GET", 302, "/final", true},
      {"GET 301 absolute same service", "GET", 301, svc_.BaseURL() + "/final", true},
      {"GET 302 another port", "GET", 302, other.BaseURL() + "/stolen", false},
      {"POST 307 same service", "POST", 307, "/final", true},
      {"POST 308 same service", "POST", 308, "final", true},
      {"POST 302 same service", "POST", 302, "/final", false},
      {"POST 303 same service", "POST", 303, "/final", false},
      {"POST 307 another port", "POST", 307, other.BaseURL() + "/stolen", false},
      {"POST 308 to clear text", "POST", 308,
       "http://127.0.0.1:" + svc_.BaseURL().substr(svc_.BaseURL().rfind(':') + 1) + "/final", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "res");
    fs::create_directory(dir_ / "res");
    // Each case gets a path of its own, /r0, /r1 and so on.
    std::string path = "/r" + std::to_string(n++);
    redirect(c.method, path, c.status, c.location);
    t_.URL = svc_.BaseURL() + path;
    auto [seq, err] = c.method == "GET" ? requestHttpGet(t_, 0) : requestHttpPostFile(t_, "<req/>", "text/xml", "f", 0);
    if (c.followed) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(ReadText(dir_ / "res" / "R1"), c.method == "GET" ? "polled" : "<req/>") << c.name;
    } else {
      // A redirect that is not followed surfaces as an ordinary refused status and stores nothing.
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err.Message().ends_with(", status:" + std::to_string(c.status))) << c.name << ": " << err.Message();
      EXPECT_TRUE(fs::is_empty(dir_ / "res")) << c.name;
    }
  }
  // The error alone would not show that the other service was left alone; its empty record does.
  EXPECT_TRUE(other.Requests().empty());

  // A redirect loop ends after a few hops with the redirect's status.
  redirect("GET", "/loop", 307, "/loop");
  t_.URL = svc_.BaseURL() + "/loop";
  auto [seq, err] = requestHttpGet(t_, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with(", status:307")) << err.Message();
  // The first request and five followed redirects make 6.
  EXPECT_EQ(svc_.RequestCount("/loop"), 6u);
}

TEST_F(Requests, AnswersAreBounded) {
  // This is a static setting, not one of the fixture's, so it has to be changed again before the
  // larger body below.
  http::ServiceClient::SetMaxAnswerBytesForTesting(1000);
  Route big;
  big.body = std::string(2000, 'x');
  svc_.Set("GET", "/big", big);
  t_.URL = svc_.BaseURL() + "/big";
  auto [seq, err] = requestHttpGet(t_, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the answer is larger than 1000 bytes"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::is_empty(dir_ / "res"));

  // Compression is never asked for: a compressed answer stays as sent, so
  // the bound holds for what is kept (a small gzip body of 10 MB of zeros).
  http::ServiceClient::SetMaxAnswerBytesForTesting(0);
  // Deflate shrinks by at most about 1032 to 1, so these 10,000,000 zeros still take more than
  // 9,600 bytes, which the earlier bound of 1000 would have refused.
  std::optional<std::string> raw = gzip(std::string(10'000'000, '\0'));
  ASSERT_TRUE(raw.has_value());
  Route gz;
  gz.body = *raw;
  gz.headers = {{"Content-Encoding", "gzip"}};
  svc_.Set("GET", "/gz", gz);
  t_.URL = svc_.BaseURL() + "/gz";
  ASSERT_FALSE(requestHttpGet(t_, 0).second);
  // Equality with the compressed bytes shows that the Content-Encoding header did not lead to
  // unpacking.
  EXPECT_EQ(ReadText(dir_ / "res" / "R1"), *raw);
}

// An answer without a Content-Length (chunked) that passes the bound is
// refused holding at most the bound plus a piece: nothing grows past the
// bound before the check. One within the bound arrives whole; joining its
// pieces briefly holds it twice, as a growing buffer did.
TEST_F(Requests, ChunkedAnswersStayNearTheBound) {
  if (!kelvora::testing::kCounting) GTEST_SKIP() << "allocations are not counted here";
  constexpr std::size_t MiB = 1 << 20, bound = 16 * MiB;
  http::ServiceClient::SetMaxAnswerBytesForTesting(bound);
  // The sizes probe the edge: one byte over the bound is refused, exactly the bound is whole. 3
  // MiB + 5 is an uneven size, so the last piece need not be a full one.
  struct Case {
    std::size_t size;
    bool whole;
  } cases[] = {{bound + 1, false}, {4 * bound, false}, {bound, true}, {3 * MiB + 5, true}};
  for (const auto& c : cases) {
    Route r;
    r.chunkedBytes = c.size;
    svc_.Set("GET", "/chunked", r);
    http::Request req;
    req.method = "GET";
    req.url = svc_.BaseURL() + "/chunked";
    req.timeoutSec = 30;
    Result<http::Answer> answer;
    const std::size_t peak = kelvora::testing::PeakDuring(
        [&] { answer = http::ServiceClient::Default().Perform(req, [](long s) { return s == 200; }); });
    // An answer that is too large is still an answer, since its status arrived; the failure is
    // reported in bodyErr.
    ASSERT_TRUE(answer) << c.size;
    if (c.whole) {
      EXPECT_FALSE(answer->bodyErr) << c.size << ": " << answer->bodyErr.Message();
      EXPECT_EQ(answer->body.size(), c.size);
      EXPECT_EQ(answer->body.find_first_not_of('x'), std::string::npos) << c.size;
    } else {
      ASSERT_TRUE(answer->bodyErr) << c.size;
      EXPECT_NE(answer->bodyErr.Message().find("larger than"), std::string::npos) << answer->bodyErr.Message();
    }
    // With the bound at 16 MiB, a whole answer of that size may peak at 34 MiB, but the refused
    // one of 64 MiB at only 18 MiB.
    EXPECT_LE(peak, c.whole ? 2 * c.size + 2 * MiB : bound + 2 * MiB) << c.size;
  }
  // Ends the bound of this test, which would otherwise stay set for the process.
  http::ServiceClient::SetMaxAnswerBytesForTesting(0);
}

// A download handed to a sink is never held whole: what is live stays near
// one piece, whatever its size; a sink that cannot keep a piece ends it.
TEST_F(Requests, ADownloadGoesToItsSinkAsItArrives) {
  if (!kelvora::testing::kCounting) GTEST_SKIP() << "allocations are not counted here";
  constexpr std::size_t MiB = 1 << 20, size = 24 * MiB;
  Route r;
  r.chunkedBytes = size;
  svc_.Set("GET", "/download", r);
  for (const bool keeps : {true, false}) {
    http::Request req;
    req.method = "GET";
    req.url = svc_.BaseURL() + "/download";
    req.follow = http::Follow::Download;
    // Twice the size, so that the bound cannot be what ends the transfer.
    req.maxBody = 2 * size;
    std::size_t received = 0;
    req.sink = [&](std::string_view piece) {
      // The piece is counted before the sink answers, so a refused piece is included in the sum.
      received += piece.size();
      return keeps;
    };
    Result<http::Answer> answer;
    const std::size_t peak = kelvora::testing::PeakDuring(
        [&] { answer = http::ServiceClient::Default().Perform(req, [](long s) { return s == 200; }); });
    ASSERT_TRUE(answer) << keeps;
    EXPECT_TRUE(answer->body.empty());
    if (keeps) {
      EXPECT_FALSE(answer->bodyErr) << answer->bodyErr.Message();
      EXPECT_EQ(received, size);
    } else {
      ASSERT_TRUE(answer->bodyErr);
      EXPECT_NE(answer->bodyErr.Message().find("could not be kept"), std::string::npos) << answer->bodyErr.Message();
      // Even with the refused piece counted, less than the full 24 MiB arrived: the transfer
      // stopped early.
      EXPECT_LT(received, size);
    }
    EXPECT_LE(peak, 2 * MiB) << keeps;
  }
}

TEST_F(Requests, SendingFailuresNameTheUrl) {
  // Relies on nothing listening on port 1 of the loopback address, so that connecting fails.
  t_.URL = "http://127.0.0.1:1/x";
  auto [seq, err] = requestHttpGet(t_, 3);
  EXPECT_EQ(seq, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.HasStack());
  std::string under(err.UnderlyingMessage());
  // A failed GET names the cause twice, once after err: and once as the wrapped error, while a
  // failed POST names it once. The exact comparisons pin down both forms.
  EXPECT_EQ(err.Message(), "url:http://127.0.0.1:1/x, err:" + under + ": " + under);
  std::tie(seq, err) = requestHttpPostFile(t_, "x", "text/plain", "f", 3);
  EXPECT_EQ(err.Message(), "url:http://127.0.0.1:1/x: " + std::string(err.UnderlyingMessage()));
  // This URL fails at parsing, so the error quotes it instead of telling of a connection.
  t_.URL = "::not a url";
  std::tie(seq, err) = requestHttpGet(t_, 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("url:::not a url, err:parse \"::not a url\": ", 0), 0u) << err.Message();
}

// The two routes run out of time at different stages: /silent before any status has arrived,
// /stall after the status, in the middle of the body.
TEST_F(Requests, TimeOutBoundsTheWholeExchange) {
  Route silent;
  silent.delayMs = 20000;
  svc_.Set("GET", "/silent", silent);
  Route stall;
  stall.body = std::string(4096, 'x');
  stall.stallBody = true;
  svc_.Set("GET", "/stall", stall);
  t_.Request.TimeoutSec = 1;
  for (std::string path : {"/silent", "/stall"}) {
    t_.URL = svc_.BaseURL() + path;
    auto start = std::chrono::steady_clock::now();
    auto [seq, err] = requestHttpGet(t_, 3);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(seq, 0);
    ASSERT_TRUE(err) << path;
    // The lower limit allows a little for timing and shows that the one second was really waited;
    // the upper one lies far below the 20 seconds of the silent route.
    EXPECT_GE(secs, 0.9) << path;
    EXPECT_LT(secs, 5) << path;
    // The status appears in the message only when the head of the answer had come in.
    std::string want = path == "/silent" ? "url:" + t_.URL + ", err:" : "url:" + t_.URL + ", status:200, err:";
    EXPECT_EQ(err.Message().rfind(want, 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find("Timeout"), std::string::npos) << err.Message();
  }
  // The part of the stalled body that did arrive must not be stored as an answer.
  EXPECT_TRUE(fs::is_empty(dir_ / "res"));
}

TEST_F(Requests, NoProxyFromTheEnvironment) {
  svc_.Set("GET", "/poll", Route{});
  // The variables name a port where no proxy is expected to listen, so a client that heeded them
  // would fail to connect.
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    kelvora::testing::SetEnv(var, "http://127.0.0.1:1");
  }
  t_.URL = svc_.BaseURL() + "/poll";
  auto [seq, err] = requestHttpGet(t_, 0);
  // Removed before the results are checked, so that later tests in this process do not inherit
  // them.
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    kelvora::testing::UnsetEnv(var);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(svc_.RequestCount("/poll"), 1u);
}

TEST_F(Requests, ConnectionsAreReused) {
  svc_.Set("GET", "/poll", Route{});
  t_.URL = svc_.BaseURL() + "/poll";
  t_.Response.Type.clear();  // answers ignored
  t_.Request.HttpClient = http::ServiceClient::SkipVerification();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(requestHttpGet(t_, 0).second);
  EXPECT_EQ(svc_.RequestCount("/poll"), 100u);
  // Both ends are counted: the service accepted one connection for the 100 requests, and the
  // client says it opened one.
  EXPECT_EQ(svc_.Connections(), 1);
  EXPECT_EQ(t_.Request.HttpClient->ConnectionsOpened(), 1);
}

TEST_F(Requests, ServerVerification) {
  // A service whose certificate the trusted roots do not cover.
  const auto& foreign = kelvora::testing::ForeignPKI();
  // This service presents the foreign server certificate, while the roots set for the suite hold
  // only the shared CA.
  Service untrusted({true, foreign.serverPem, foreign.serverKey, "", 5});
  ASSERT_GT(untrusted.Start(), 0);
  untrusted.Set("GET", "/p", Route{});
  t_.URL = untrusted.BaseURL() + "/p";
  auto [seq, err] = requestHttpGet(t_, 0);  // the default client verifies
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("certificate"), std::string::npos) << err.Message();
  // Only the client changes; the same URL now works, so the failure before it came from
  // verification.
  t_.Request.HttpClient = http::ServiceClient::SkipVerification();
  EXPECT_FALSE(requestHttpGet(t_, 0).second);
  t_.Request.HttpClient.reset();  // close the connection before the service stops
}

TEST_F(Requests, ClientCertificateAcrossClosedConnections) {
  const auto& pki = SharedPKI();
  // Naming the CA makes the service demand a client certificate, and the final 1 is the seconds it
  // keeps an idle connection, which the pause of 1300 ms below outlasts.
  Service strict({true, pki.serverPem, pki.serverKey, pki.caPem, 1});
  ASSERT_GT(strict.Start(), 0);
  strict.Set("GET", "/p", Route{});
  auto identity = crypto::ClientIdentity(ReadText(pki.clientPem) + ReadText(pki.clientKey));
  ASSERT_TRUE(identity.has_value());
  t_.Request.HttpClient = http::ServiceClient::WithIdentity(*identity);
  t_.URL = strict.BaseURL() + "/p";
  for (int i = 0; i < 3; ++i) {
    auto [seq, err] = requestHttpGet(t_, 0);
    EXPECT_FALSE(err) << i << ": " << err.Message();
    // Longer than the service keeps an idle connection: the next poll
    // connects (and resumes the TLS session) again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  EXPECT_EQ(strict.Connections(), 3);
  // A resumed TLS session does not send the certificate again, yet the service must still know the
  // clinic on each connection.
  for (const auto& r : strict.Requests()) EXPECT_EQ(r.clientSubject, "/CN=clinic-10002");
  // The service is local to the test and is destroyed before the fixture's t_, so the client has
  // to be let go by hand.
  t_.Request.HttpClient.reset();
}

// A failed handshake reads as its cause: the service's refusal of the
// client certificate (with its alert), or the server's certificate not
// trusted; never a socket's later symptom.
TEST_F(Requests, TlsFailuresSayWhatTheyAre) {
  const auto& pki = SharedPKI();
  const auto& foreign = kelvora::testing::ForeignPKI();
  Service strict({true, pki.serverPem, pki.serverKey, pki.caPem, 1});
  ASSERT_GT(strict.Start(), 0);
  strict.Set("GET", "/p", Route{});
  Service untrusted({true, foreign.serverPem, foreign.serverKey, "", 1});
  ASSERT_GT(untrusted.Start(), 0);
  untrusted.Set("GET", "/p", Route{});
  // Gives null when the PEM holds no usable identity. The failed expectation has then marked the
  // test, since a null client otherwise stands for the default one.
  auto identity = [](const std::string& pem) {
    auto id = crypto::ClientIdentity(pem);
    EXPECT_TRUE(id.has_value());
    return id ? http::ServiceClient::WithIdentity(*id) : nullptr;
  };
  const std::string password = "pw";
  // The negative lifetime makes a certificate that is already expired. It is made from the shared
  // PKI, so expiry, not the issuer, is what the service refuses.
  auto expiredPem =
      crypto::DecodePKCS12(kelvora::testing::MakeClientP12(pki, "clinic-10002", -3600, password), password);
  ASSERT_TRUE(expiredPem.has_value());
  // The first three cases use a service whose own certificate is trusted, so only the client's
  // side can fail. The last turns this round: a good client certificate meets a server whose
  // certificate the roots do not cover.
  struct Case {
    const char* name;
    std::shared_ptr<http::ServiceClient> client;
    std::string url, want;
  } cases[] = {
      {"expired", identity(*expiredPem), strict.BaseURL() + "/p",
       "the service refused the client certificate: it has expired or is not yet valid (TLS alert \"certificate "
       "expired\")"},
      {"another CA's", identity(ReadText(foreign.clientPem) + ReadText(foreign.clientKey)), strict.BaseURL() + "/p",
       "the service refused the client certificate: the service does not trust its issuer (TLS alert \"unknown CA\")"},
      {"none", nullptr, strict.BaseURL() + "/p", "the service refused the client certificate: none was sent"},
      {"server not trusted", identity(ReadText(pki.clientPem) + ReadText(pki.clientKey)), untrusted.BaseURL() + "/p",
       "the server's certificate is not trusted: "},
  };
  for (const auto& c : cases) {
    t_.Request.HttpClient = c.client;
    t_.URL = c.url;
    auto [seq, err] = requestHttpGet(t_, 0);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Kind(), "TLSError") << c.name;
    EXPECT_NE(err.Message().find("\"" + c.url + "\": " + c.want), std::string::npos) << c.name << ": " << err.Message();
    // Probe must report the same cause as a real request, and it needs the same fallback: without
    // a client of its own, the configuration uses the default one.
    http::ServiceClient& probe = c.client ? *c.client : http::ServiceClient::Default();
    Error probed = probe.Probe(c.url, 5);
    EXPECT_NE(probed.Message().find(c.want), std::string::npos) << c.name << " (check): " << probed.Message();
  }
  // The cases still hold the clients, but they were declared after the services and so are
  // destroyed before them.
  t_.Request.HttpClient.reset();
}

}  // namespace
}  // namespace kelvora::thread
