#include "web/server.h"

#include "web/settings.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif
#include <regex>
#include <set>
#include <thread>

#include "base/format.h"
#include "conf/client_builder.h"
#include "tests/support/certs.h"
#include "tests/support/test_support.h"

namespace kelvora::web {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::SharedPKI;
using kelvora::testing::Shell;
using kelvora::testing::TempDir;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

using kelvora::testing::StderrCapture;

// A connection made by hand, for what no well-behaved client sends.
class Raw {
 public:
  explicit Raw(int port) {
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { httplib::detail::close_socket(sock_); }
  bool Send(std::string_view s) {
    return connected_ && ::send(sock_, s.data(), static_cast<int>(s.size()), 0) == static_cast<int>(s.size());
  }
  // Reads until the server closes the connection, at most `limit`; gives
  // what it sent, or nothing when it kept the connection open.
  std::optional<std::string> UntilClosed(std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{};
      p.fd = sock_;
      p.events = POLLIN;
#ifdef _WIN32
      if (WSAPoll(&p, 1, static_cast<int>(left)) <= 0) continue;
#else
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
#endif
      char buf[4096];
      auto n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) return got;  // closed (or reset)
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  socket_t sock_;
  bool connected_ = false;
};

struct Created {
  std::int64_t clinicID;
  std::string req, res, p12;
};

// A server on a free loopback port whose Create is recorded and whose
// 5-second pause before the shutdown ends when the test says so.
class SetupServer : public ::testing::Test {
 protected:
  void SetUp() override { start(assets::Embedded()); }
  void TearDown() override {
    if (!released_) release_.set_value();
    if (!stopped_) {
      // End the server with a valid submission.
      postValid("10002");
    }
    if (serving_.valid()) serving_.wait_for(std::chrono::seconds(10));
  }

  void start(std::span<const assets::File> files) {
    std::promise<int> listening;
    Options o;
    o.port = 0;
    o.idleLimit = idleLimit_;
    o.requestLimit = requestLimit_;
    o.onListening = [&](int port) { listening.set_value(port); };
    o.shutdownPause = [f = release_.get_future().share()] { f.wait(); };
    o.create = [this](std::int64_t id, const std::string& rq, const std::string& rs, std::string_view p12) {
      std::lock_guard lock(mu_);
      created_.push_back({id, rq, rs, std::string(p12)});
      return createError_;
    };
    serving_ = std::async(std::launch::async, [files, o] { return Serve(files, o); });
    port_ = listening.get_future().get();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // A PKCS#12 of the test client under the default password for `digits`,
  // with the legacy RC2-40 scheme.
  std::string p12For(const std::string& digits) {
    return kelvora::testing::LegacyClientP12(SharedPKI(), std::string(conf::DefaultPassword(0)).substr(0, 4) + digits);
  }

  httplib::Result post(const httplib::MultipartFormDataItems& items, const httplib::Headers& headers = {}) {
    return client().Post("/init", headers, items);
  }

  httplib::Result postValid(const std::string& clinicID) {
    fs::create_directories(dir_ / "req");
    fs::create_directories(dir_ / "res");
    lastP12_ = p12For(clinicID);
    return post({{"clinic_id", clinicID, "", ""},
                 {"req_folder", (dir_ / "req").string(), "", ""},
                 {"res_folder", (dir_ / "res").string(), "", ""},
                 {"p12file", lastP12_, "C:\\certs\\clinic.p12", "application/x-pkcs12"}});
  }

  TempDir dir_;
  // The production deadlines, unless a test shortens them.
  std::chrono::milliseconds idleLimit_{kIdleSeconds * 1000}, requestLimit_{kRequestSeconds * 1000};
  int port_ = 0;
  std::promise<void> release_;
  bool released_ = false;
  std::string lastP12_;
  std::future<Error> serving_;
  bool stopped_ = false;
  std::mutex mu_;
  std::vector<Created> created_;
  Error createError_;
};

TEST_F(SetupServer, FailedSubmissionsRedirectBackWithTheirCode) {
  fs::create_directory(dir_ / "req dir");
  fs::create_directory(dir_ / "res");
  WriteText(dir_ / "file", "not a folder");
  const std::string req = (dir_ / "req dir").string(), res = (dir_ / "res").string(), file = (dir_ / "file").string();
  const std::string good = p12For("10002");
  const std::string wrongPassword = p12For("10003");
  // The client hands Location over with %XX decoded; a blank stays "+".
  auto unescaped = [](std::string s) {
    for (char& c : s) {
      if (c == ' ') c = '+';
    }
    return s;
  };
  const std::string esc = unescaped(req);
  // A value in a record, as a pattern: plain, or quoted with "\" escaped.
  auto plainRx = [](const std::string& v) { return kelvora::testing::RegexLiteral(v); };
  auto quotedRx = [](const std::string& v) {
    std::string q;
    base::AppendQuoted(q, v);
    return kelvora::testing::RegexLiteral(q);
  };
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string location;
    std::string record;  // regex of the standard-error record after the date
    std::string reason;  // the reason word for the page's line
  } cases[] = {
      {"four digits",
       {{"clinic_id", "1234", "", ""}},
       "/html/init.html?errcode=1&clinic_id=&folder=",
       "ERROR init no=1 errCode=1 value=1234 err=<nil>",
       "clinic_id"},
      {"six digits",
       {{"clinic_id", "123456", "", ""}},
       "/html/init.html?errcode=1&clinic_id=&folder=",
       "ERROR init no=1 errCode=1 value=123456 err=<nil>",
       "clinic_id"},
      {"a letter",
       {{"clinic_id", "12a45", "", ""}},
       "/html/init.html?errcode=1&clinic_id=&folder=",
       "ERROR init no=1 errCode=1 value=12a45 err=<nil>",
       "clinic_id"},
      {"full-width digits",
       {{"clinic_id", "１２３４５", "", ""}},
       "/html/init.html?errcode=1&clinic_id=&folder=",
       "ERROR init no=1 errCode=1 value=１２３４５ err=<nil>",
       "clinic_id"},
      {"line break",
       {{"clinic_id", "12345\n", "", ""}},
       "/html/init.html?errcode=1&clinic_id=&folder=",
       "ERROR init no=1 errCode=1 value=\"12345\\\\n\" err=<nil>",
       "clinic_id"},
      {"request folder is a file",
       {{"clinic_id", "10002", "", ""}, {"req_folder", file, "", ""}, {"res_folder", res, "", ""}},
       "/html/init.html?errcode=2&clinic_id=10002&folder=" + file,
       "ERROR init no=1 errCode=2 value=" + plainRx(file) + " err=<nil>",
       "not_folder"},
      {"request folder missing",
       {{"clinic_id", "10002", "", ""}, {"req_folder", req + "/x", "", ""}, {"res_folder", res, "", ""}},
       "/html/init.html?errcode=2&clinic_id=10002&folder=" + esc + "/x",
       "ERROR init no=1 errCode=2 value=" + quotedRx(req + "/x") +
           " err=\"stat .*: " + kelvora::testing::RegexLiteral(kelvora::testing::NoSuchFileText()) + "\"",
       "missing"},
      {"request folder relative",
       {{"clinic_id", "10002", "", ""}, {"req_folder", "req dir", "", ""}, {"res_folder", res, "", ""}},
       "/html/init.html?errcode=2&clinic_id=10002&folder=req+dir",
       "ERROR init no=1 errCode=2 value=\"req dir\" err=\"not a full path: req dir\"",
       "relative"},
      // Pasted with the quotes of "Copy as path" and a blank: the folder
      // passes, and the certificate is what is missing.
      {"request folder quoted",
       {{"clinic_id", "10002", "", ""}, {"req_folder", "\"" + req + "\" ", "", ""}, {"res_folder", res, "", ""}},
       "/html/init.html?errcode=4&clinic_id=10002&folder=" + esc,
       "ERROR init no=1 errCode=4 value=\"\" err=\"http: no such file\"",
       "no_file"},
      {"response folder empty",
       {{"clinic_id", "10002", "", ""}, {"req_folder", req, "", ""}},
       "/html/init.html?errcode=3&clinic_id=10002&folder=",
       "ERROR init no=1 errCode=3 value=\"\" err=.+",
       "missing"},
      {"no certificate",
       {{"clinic_id", "10002", "", ""}, {"req_folder", req, "", ""}, {"res_folder", res, "", ""}},
       "/html/init.html?errcode=4&clinic_id=10002&folder=" + esc,
       "ERROR init no=1 errCode=4 value=\"\" err=\"http: no such file\"",
       "no_file"},
      {"file field without a file",
       {{"clinic_id", "10002", "", ""},
        {"req_folder", req, "", ""},
        {"res_folder", res, "", ""},
        {"p12file", "", "", "application/octet-stream"}},
       "/html/init.html?errcode=4&clinic_id=10002&folder=" + esc,
       "ERROR init no=1 errCode=4 value=\"\" err=\"http: no such file\"",
       "no_file"},
      {"wrong password",
       {{"clinic_id", "10002", "", ""},
        {"req_folder", req, "", ""},
        {"res_folder", res, "", ""},
        {"p12file", wrongPassword, "/home/u/clinic.p12", ""}},
       "/html/init.html?errcode=4&clinic_id=10002&folder=" + esc,
       "ERROR init no=3 errCode=4 value=clinic.p12/10002 err=.+",
       "password"},
      {"damaged certificate",
       {{"clinic_id", "10002", "", ""},
        {"req_folder", req, "", ""},
        {"res_folder", res, "", ""},
        {"p12file", good.substr(0, 100), "C:\\c\\d.pfx", ""}},
       "/html/init.html?errcode=4&clinic_id=10002&folder=" + esc,
       "ERROR init no=3 errCode=4 value=d.pfx/10002 err=.+",
       "not_pkcs12"},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    auto r = post(c.items);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 303) << c.name;
    // The error code and its two texts, the reason, and the key of what was
    // typed.
    const std::string loc = r->get_header_value("Location");
    EXPECT_TRUE(std::regex_match(
        loc, std::regex(kelvora::testing::RegexLiteral(c.location + "&reason=" + c.reason) + "&key=[0-9a-f]{32}")))
        << c.name << ": " << loc;
    err.restore();
    EXPECT_TRUE(std::regex_match(err.Text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + c.record + "\n")))
        << c.name << ": " << err.Text();
  }
  EXPECT_TRUE(created_.empty());

  // Everything typed comes back, once, to the page that holds the key, even
  // where the code's own texts are empty; a value longer than any path does
  // not.
  auto typed = [&](const httplib::Result& r) {
    const std::string loc = r ? r->get_header_value("Location") : "";
    const std::size_t at = loc.find("&key=");
    return client().Get("/init/typed?key=" + (at == std::string::npos ? "" : loc.substr(at + 5)));
  };
  auto r0 = post(
      {{"clinic_id", "1234", "", ""}, {"req_folder", req, "", ""}, {"res_folder", std::string(5000, 'r'), "", ""}});
  ASSERT_TRUE(r0);
  EXPECT_TRUE(r0->get_header_value("Location")
                  .starts_with("/html/init.html?errcode=1&clinic_id=&folder=&reason=clinic_id&key="));
  {
    auto t = typed(r0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200);
    EXPECT_EQ(nlohmann::json::parse(t->body), (nlohmann::json{{"id", "1234"}, {"req", req}, {"res", ""}}));
    auto again = typed(r0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404) << "a key fills the form once";
    auto none = client().Get("/init/typed?key=00112233445566778899aabbccddeeff");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
  }
  // Long folders: 8 MiB is neither looked up nor echoed in the record or the
  // address; 1,300 Japanese characters (3,900 bytes) are kept for the form,
  // though too long for the address once escaped, and the redirect is served.
  {
    StderrCapture err;
    auto big = post({{"clinic_id", "10002", "", ""}, {"req_folder", std::string(8 << 20, 'q'), "", ""}});
    err.restore();
    ASSERT_TRUE(big);
    EXPECT_LT(err.Text().size(), 1024u) << err.Text().substr(0, 1024);
    EXPECT_LT(big->get_header_value("Location").size(), 200u);
    std::string japanese;
    for (int i = 0; i < 1300; ++i) japanese += "薬";
    auto jp = post({{"clinic_id", "10002", "", ""}, {"req_folder", japanese, "", ""}});
    ASSERT_TRUE(jp);
    const std::string loc = jp->get_header_value("Location");
    EXPECT_TRUE(std::regex_match(
        loc, std::regex(R"(/html/init\.html\?errcode=2&clinic_id=10002&folder=&reason=[a-z_]+&key=[0-9a-f]{32})")))
        << loc;
    auto page = client().Get(loc);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto t = typed(jp);
    ASSERT_TRUE(t);
    EXPECT_EQ(nlohmann::json::parse(t->body).value("req", ""), japanese);
  }
  // A huge value is cut in the record (not half a character), with its size.
  {
    StderrCapture huge;
    auto r1 = post({{"clinic_id", "あ" + std::string(1 << 20, '9'), "", ""}});
    huge.restore();
    ASSERT_TRUE(r1);
    EXPECT_LT(huge.Text().size(), 400u) << huge.Text().substr(0, 400);
    EXPECT_NE(huge.Text().find("value=\"あ" + std::string(253, '9') + "... (1048579 bytes)\""), std::string::npos)
        << huge.Text();
  }

  // Create fails: -1, and the form may be sent again.
  createError_ = Error::Plain("SystemError", "open x.dat: permission denied");
  StderrCapture err;
  auto r = postValid("10002");
  err.restore();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->get_header_value("Location")
                  .starts_with("/html/init.html?errcode=-1&clinic_id=10002&folder=" + (dir_ / "req").string() +
                               "&reason=not_saved&key="));
  EXPECT_NE(err.Text().find("ERROR init no=3 errCode=-1 value=clinic.p12/10002 err=\"open x.dat: permission denied\""),
            std::string::npos)
      << err.Text();
  createError_ = {};
}

TEST_F(SetupServer, ValidSubmissionCreatesAndShutsDownAfterThePause) {
  auto r = postValid("00123");  // tried with the prefix and 00123, created as 123
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/html/initok.html");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(created_.size(), 1u);
    EXPECT_EQ(created_[0].clinicID, 123);
    EXPECT_EQ(created_[0].req, (dir_ / "req").string());
    EXPECT_EQ(created_[0].res, (dir_ / "res").string());
    EXPECT_EQ(created_[0].p12, lastP12_);
  }
  // Still serving during the pause: the confirmation page, and a second
  // submission (a double click), which is sent there without making the
  // set-up again over the one just written.
  EXPECT_EQ(serving_.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto page = client().Get("/html/initok.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto again = postValid("10002");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303);
  EXPECT_EQ(again->get_header_value("Location"), "/html/initok.html");
  EXPECT_EQ(created_.size(), 1u);

  release_.set_value();
  released_ = true;
  ASSERT_EQ(serving_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(serving_.get());
  stopped_ = true;
  EXPECT_FALSE(client().Get("/html/init.html"));  // no longer listening
}

TEST_F(SetupServer, StaticFilesAndForeignRequests) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/html/init.html", 200, "text/html; charset=utf-8"},
      {"/html/initok.html", 200, "text/html; charset=utf-8"},
      {"/css/bootstrap/bootstrap.min.css", 200, "text/css; charset=utf-8"},
      {"/js/bootstrap/bootstrap.bundle.min.js", 200, "application/javascript"},
      {"/img/kelvoranet_logo.png", 200, "image/png"},
      // Paths are cleaned before the look-up.
      {"/html/../html/init.html", 200, "text/html; charset=utf-8"},
      {"/html//init.html", 200, "text/html; charset=utf-8"},
      {"/../../html/./init.html", 200, "text/html; charset=utf-8"},
      {"/html/init.HTML", 404, "text/plain; charset=utf-8"},
      {"/init", 404, "text/plain; charset=utf-8"},
      {"/img/", 404, "text/plain; charset=utf-8"},
      {"/", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = client().Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r->body, "File not found\n") << c.path;
    }
  }
  EXPECT_EQ(client().Get("/css/bootstrap/bootstrap.min.css")->body.size(), 232914u);
  EXPECT_EQ(client().Get("/js/bootstrap/bootstrap.bundle.min.js")->body.size(), 80421u);
  EXPECT_EQ(client().Post("/html/init.html", "", "text/plain")->status, 200);  // the method is not looked at

  // Only this server's own page may submit; oversized bodies are refused
  // before they are read.
  const std::string port = std::to_string(port_);
  struct Refusal {
    httplib::Headers headers;
    std::size_t size;
    int status;
  } refusals[] = {
      {{{"Host", "rebound.example:" + port}}, 10, 403},
      {{{"Origin", "http://evil.example"}}, 10, 403},
      {{{"Origin", "https://localhost:" + port}}, 10, 403},
      {{}, kMaxRequestBody + 1, 413},
  };
  for (const auto& f : refusals) {
    StderrCapture err;
    auto r = post({{"clinic_id", std::string(f.size, '1'), "", ""}}, f.headers);
    err.restore();
    ASSERT_TRUE(r) << f.status;
    EXPECT_EQ(r->status, f.status);
  }
  {
    StderrCapture err;
    auto r =
        post({{"clinic_id", "1", "", ""}}, {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);  // from this server's page
  }
  EXPECT_TRUE(created_.empty());
}

// The deadlines shortened, so that the test need not wait them out.
class SetupServerDeadlines : public SetupServer {
 protected:
  void SetUp() override {
    idleLimit_ = std::chrono::milliseconds(300);
    requestLimit_ = std::chrono::milliseconds(800);
    SetupServer::SetUp();
  }
};

// Bodies without a length, oversized ones, slow and idle connections: each
// is refused or cut off by its deadline, and meanwhile a real request is
// answered at once.
TEST_F(SetupServerDeadlines, HostileRequestsAreBounded) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string name, send, answer;
  } cases[] = {
      {"chunked", "POST /init HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n100000\r\n", "HTTP/1.1 411"},
      {"no length", "POST /init HTTP/1.1\r\n" + host + "\r\n" + std::string(64 << 10, 'x'), "HTTP/1.1 411"},
      {"over 8 MiB", "POST /init HTTP/1.1\r\n" + host + "Content-Length: 9437184\r\n\r\nxx", "HTTP/1.1 413"},
      {"another site's name",
       "GET /html/init.html HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port_) + "\r\n\r\n", "HTTP/1.1 403"},
      {"a head that never ends", "GET /html/init.html HTTP/1.1\r\n" + host, ""},
      {"nothing at all", "", ""},
  };
  StderrCapture err;
  std::vector<std::unique_ptr<Raw>> raws;
  for (const auto& c : cases) {
    // Four of each at once: more than the library's own pool would serve.
    for (int i = 0; i < 4; ++i) {
      raws.push_back(std::make_unique<Raw>(port_));
      ASSERT_TRUE(c.send.empty() || raws.back()->Send(c.send)) << c.name;
    }
  }
  // Meanwhile the page is served without waiting for any of them.
  const auto start = std::chrono::steady_clock::now();
  auto page = client().Get("/html/init.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const Case& c = cases[i / 4];
    // A slow head: a line now and then never keeps the connection open.
    if (c.name == "a head that never ends") (void)raws[i]->Send("X-Slow: 1\r\n");
    auto got = raws[i]->UntilClosed(std::chrono::seconds(3));
    ASSERT_TRUE(got) << c.name << ": still open";
    EXPECT_EQ(got->rfind(c.answer, 0), 0u) << c.name << ": " << *got;
  }
  err.restore();
  EXPECT_TRUE(created_.empty());
}

// Two changes at once (a double click): one is applied, the other is told
// that it came too late; a folder is taken as pasted, and what the load
// would refuse is refused first.
TEST(SettingsServer, OneChangeOfTwoAtOnce) {
  TempDir dir;
  fs::create_directory(dir / "res");
  SettingsOptions o;
  o.port = 0;
  o.key = "00112233445566778899aabbccddeeff";
  o.donePause = std::chrono::milliseconds(200);
  std::mutex mu;
  std::vector<std::string> applied;
  o.apply = [&](const SettingsChange& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow disk
    std::lock_guard lock(mu);
    applied.push_back(c.resFolder);
    return Error();
  };
  std::promise<int> listening;
  o.onListening = [&](int port) { listening.set_value(port); };
  std::thread server([&] { (void)ServeSettings(assets::Embedded(), o); });
  const int port = listening.get_future().get();
  const httplib::Headers withKey{{"X-Settings-Key", o.key}};
  auto post = [&](const std::string& folder) {
    httplib::Client web("127.0.0.1", port);
    auto r = web.Post("/settings", withKey, httplib::MultipartFormDataItems{{"res_folder", folder, "", ""}});
    return r ? r->get_header_value("Location") : std::string("no answer");
  };
  EXPECT_EQ(post("relative/res"), "/html/settings.html?reason=relative&field=res");
  EXPECT_EQ(post((dir / "a\tb").string()), "/html/settings.html?reason=control&field=res");
  // IPv6's loopback is served too, where the machine has one (a browser
  // may take "localhost" for it), as the set-up page's server does.
  if (httplib::Server probe; probe.bind_to_any_port("::1") > 0) {
    httplib::Client six("::1", port);
    auto page = six.Get("/html/settings.html", {{"Host", "[::1]:" + std::to_string(port)}});
    ASSERT_TRUE(page) << "nothing listens on [::1]:" << port;
    EXPECT_EQ(page->status, 200);
  }
  const std::string pasted = "  \"" + (dir / "res").string() + "\"\u3000";
  std::string first, second;
  std::thread a([&] { first = post(pasted); });
  std::thread b([&] { second = post(pasted); });
  a.join();
  b.join();
  server.join();
  const std::set<std::string> answers{first, second};
  EXPECT_EQ(answers, (std::set<std::string>{"/html/settings.html?done=1", "/html/settings.html?reason=too_late"}));
  EXPECT_EQ(applied, std::vector<std::string>{(dir / "res").string()});
}

TEST(SetupServerPort, TakenPortIsAnError) {
  kelvora::testing::ListeningPort taken;
  ASSERT_TRUE(taken.ok());
  Options o;
  o.port = taken.port();
  Error e = Serve(assets::Embedded(), o);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("listen tcp 127.0.0.1:" + std::to_string(o.port)), std::string::npos) << e.Message();
}

}  // namespace
}  // namespace kelvora::web
