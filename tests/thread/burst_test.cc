// Many requests arriving while the worker is busy, through the real watcher
// and a real TLS service that requires the clinic's certificate: nothing is
// lost and nothing is sent twice. The worker's pauses are held until every
// file has arrived, then run without waiting, so the test takes seconds.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "crypto/pkcs12.h"
#include "http/client.h"
#include "log/log.h"
#include "tests/support/test_support.h"
#include "thread/watch.h"
#include "tools/service/service.h"

namespace kelvora::thread {
namespace {

using kelvora::testing::ReadText;
using kelvora::testing::SharedPKI;
using kelvora::testing::TempDir;
using kelvora::testing::WaitFor;
using kelvora::testing::WriteText;
namespace fs = std::filesystem;

// 200 files arrive while the worker is held (a quarter renamed in from beside
// the folder); the service refuses every tenth upload. Every accepted file
// is uploaded once and moved to the backup folder, every refused one stays,
// and none vanishes without a copy.
TEST(Burst, NothingLostNothingSentTwice) {
  kelvora::testing::SetEnv("SSL_CERT_FILE", SharedPKI().caPem);
  const auto& pki = SharedPKI();
  testsvc::Service svc({true, pki.serverPem, pki.serverKey, pki.caPem, 5});
  ASSERT_GT(svc.Start(), 0);
  testsvc::Route echo;
  echo.echo = true;
  echo.failEvery = 10;
  svc.Set("POST", "/up", echo);

  TempDir dir;
  for (const char* d : {"req", "bak", "res", "staging"}) fs::create_directory(dir / d);
  conf::Thread t;
  t.Title = "upload";
  t.URL = svc.BaseURL() + "/up";
  t.Request.Type = "POST_FILE";
  t.Request.TimeoutSec = 10;
  t.Request.QueryParams = std::map<std::string, std::string>{{"file_name", ""}};
  t.Request.File.Folder = (dir / "req").string();
  t.Request.File.FolderBak = (dir / "bak").string();
  t.Request.File.Retry = 10;
  t.Request.File.Infos = std::vector<conf::FileInfo>{{"info", "application/xml", "", ".xml"}};
  t.Response.Type = "single";
  t.Response.Folder = (dir / "res").string();
  t.Response.File.Infixs = std::vector<std::string>{"${seq_no}"};
  auto identity = crypto::ClientIdentity(ReadText(pki.clientPem) + ReadText(pki.clientKey));
  ASSERT_TRUE(identity.has_value());
  t.Request.HttpClient = http::ServiceClient::WithIdentity(*identity);

  kelvora::testing::CapturedLogs logs;
  kelvora::testing::StepClock clock;
  clock.Close();
  FolderLock lock = std::make_shared<std::mutex>();
  auto watch = std::async(std::launch::async, [&] { return WatchRequestFolder(t, lock, clock); });
  // A first file holds the worker in its settle pause while the rest arrive.
  WriteText(dir / "req" / "f0999.xml", "<n>first</n>");
  ASSERT_TRUE(WaitFor([&] { return clock.Pauses() > 0; }, 10)) << logs.File();

  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(1000 + i) + ".xml";
    std::string body = "<n>" + std::to_string(i) + "</n>";
    if (i % 4 == 0) {
      WriteText(dir / "staging" / name, body);
      fs::rename(dir / "staging" / name, dir / "req" / name);
    } else {
      WriteText(dir / "req" / name, body);
    }
  }
  clock.Open();
  bool done = WaitFor([&] { return svc.RequestCount("/up") >= kFiles + 1; }, 120);
  // The last upload's handler holds the folder lock until its move is done.
  {
    std::unique_lock wait(*lock);
  }
  fs::rename(dir / "req", dir / "req-away");  // ends the watch
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  t.Request.HttpClient.reset();
  ASSERT_TRUE(done) << svc.RequestCount("/up") << " uploads";

  std::map<std::string, int> uploads;
  for (const auto& q : svc.Requests()) {
    EXPECT_EQ(q.clientSubject, "/CN=clinic-10002");
    uploads[q.query]++;
  }
  std::size_t accepted = 0, refused = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(1000 + i) + ".xml";
    EXPECT_EQ(uploads["file_name=" + name], 1) << name;
    bool inBak = fs::exists(dir / "bak" / name), inReq = fs::exists(dir / "req-away" / name);
    EXPECT_NE(inBak, inReq) << name;  // exactly one place, never lost
    if (inBak) {
      EXPECT_EQ(ReadText(dir / "bak" / name), "<n>" + std::to_string(i) + "</n>");
    }
    accepted += inBak;
    refused += inReq;
  }
  // With the first file, every tenth of 201 uploads was refused.
  EXPECT_EQ(accepted + refused, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(svc.RequestCount("/up"), static_cast<std::size_t>(kFiles + 1));
  EXPECT_GE(refused, static_cast<std::size_t>(kFiles / 10 - 1));
}

}  // namespace
}  // namespace kelvora::thread
