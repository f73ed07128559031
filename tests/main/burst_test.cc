// A long-running reliability test of the upload side, in its own program so
// it can have its own time limit (each file takes about 1.2 s to settle).
#include <map>

#include "tests/main/transfer_fixture.h"

namespace kelvora::testing {
namespace {

// 200 files arrive while the agent runs (a quarter renamed in from beside
// the folder); the service refuses every tenth upload. Every accepted file
// is uploaded once and moved to the backup folder, every refused one stays,
// and none vanishes without a copy.
TEST_F(Transfer, BurstOfFilesNothingLostNothingTwice) {
  Service svc = tlsService();
  ASSERT_GT(svc.Start(), 0);
  Route echo;
  echo.echo = true;
  echo.failEvery = 10;
  svc.Set("POST", "/up", echo);
  writeContainer(SharedPKI().clientP12, 10002);
  writeConfig(10002, uploadThread(svc.BaseURL() + "/up"));
  fs::create_directory(dir_ / "staging");

  BackgroundProcess agent({agent_}, dir_.str());
  ASSERT_TRUE(WaitFor([&] { return log().find("msg=upload req_folder=") != std::string::npos; }, 10)) << log();
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(1000 + i) + ".xml";
    std::string body = "<n>" + std::to_string(i) + "</n>";
    if (i % 4 == 0) {
      WriteText(dir_ / "staging" / name, body);
      fs::rename(dir_ / "staging" / name, dir_ / "req" / name);
    } else {
      WriteText(dir_ / "req" / name, body);
    }
  }
  bool done = WaitFor([&] { return svc.RequestCount("/up") >= static_cast<std::size_t>(kFiles); }, 600);
  // The last upload's move to the backup folder follows its answer.
  WaitFor([&] { return count("req_bak") + count("req") >= static_cast<std::size_t>(kFiles); }, 10);
  ProcessResult r = agent.Stop();
  ASSERT_TRUE(done) << svc.RequestCount("/up") << " uploads\n" << r.err;

  std::map<std::string, int> uploads;
  for (const auto& q : svc.Requests()) {
    if (q.method == "POST") uploads[q.query]++;
  }
  std::size_t accepted = 0, refused = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(1000 + i) + ".xml";
    EXPECT_EQ(uploads["file_name=" + name], 1) << name;
    bool inBak = fs::exists(dir_ / "req_bak" / name), inReq = fs::exists(dir_ / "req" / name);
    EXPECT_NE(inBak, inReq) << name;  // exactly one place, never lost
    if (inBak) {
      EXPECT_EQ(ReadText(dir_ / "req_bak" / name), "<n>" + std::to_string(i) + "</n>");
    }
    accepted += inBak;
    refused += inReq;
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(kFiles / 10));
  EXPECT_EQ(accepted, static_cast<std::size_t>(kFiles - kFiles / 10));
}

}  // namespace
}  // namespace kelvora::testing
