// Expiry of the client certificates in use: records, boxes and the daily look.
#include "main/cert_expiry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "conf/client_builder.h"
#include "crypto/container.h"
#include "gui/msgbox.h"
#include "tests/support/certs.h"
#include "tests/support/test_support.h"

namespace kelvora::shell {
namespace {

using kelvora::testing::CapturedLogs;
using kelvora::testing::MakeClientP12;
using kelvora::testing::SharedPKI;
using kelvora::testing::WaitFor;

// Certificate ends and clock times here are whole seconds since the epoch, so a day is counted in
// seconds too.
constexpr std::int64_t kDay = 86400;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The boxes shown, from whichever task showed them.
class Boxes {
 public:
  // The presenter keeps a pointer to this object, so a Boxes must exist before the code that shows
  // a box runs. It drops the title, keeps the kind and text, and answers false to every box.
  Boxes() {
    gui::SetBoxPresenterForTesting([this](platform::BoxKind kind, std::string_view, std::string_view text) {
      std::lock_guard lock(mu_);
      shown_.push_back({kind, std::string(text)});
      return false;
    });
  }
  // Puts an empty presenter back, so that no later box is written into a destroyed object.
  ~Boxes() { gui::SetBoxPresenterForTesting({}); }
  // Hands out a copy made under the lock, so a test can walk the list while another task still
  // adds to it.
  std::vector<std::pair<platform::BoxKind, std::string>> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::size_t Count() { return Shown().size(); }

 private:
  std::mutex mu_;
  std::vector<std::pair<platform::BoxKind, std::string>> shown_;
};

TEST(CertExpiry, DaysAndLevels) {
  const std::int64_t now = 1'800'000'000;
  // A part of a day counts as a whole one, rounded upwards: 30 days and 1 second give 31 and are
  // still Fine, while exactly 30 days are Soon. After the end the same rounding gives 0 until a
  // full day has passed, so the level at 0 days is already Expired.
  struct Case {
    std::int64_t left;
    std::int64_t days;
    Expiry level;
  } cases[] = {
      {40 * kDay, 40, Expiry::Fine}, {30 * kDay + 1, 31, Expiry::Fine},
      {30 * kDay, 30, Expiry::Soon}, {8 * kDay, 8, Expiry::Soon},
      {7 * kDay, 7, Expiry::Urgent}, {1, 1, Expiry::Urgent},
      {0, 0, Expiry::Expired},       {-kDay + 1, 0, Expiry::Expired},
      {-kDay, -1, Expiry::Expired},  {-40 * kDay, -40, Expiry::Expired},
  };
  for (const auto& c : cases) {
    ExpiryState s = EvaluateExpiry(now + c.left, now);
    EXPECT_EQ(s.daysLeft, c.days) << c.left;
    EXPECT_EQ(s.level, c.level) << c.left;
  }
}

// Real certificates of 40, 20, 5 and -1 days, read as the agent reads them.
TEST(CertExpiry, RecordsAndBoxesForRealCertificates) {
  struct Case {
    long days;
    const char* record;  // the level of the record, or "" for none
    bool box;
    // Compared only when box is true; the rows without a box carry a filler value.
    platform::BoxKind kind;
  } cases[] = {
      {40, "", false, platform::BoxKind::Info},
      {20, "WARN", false, platform::BoxKind::Info},
      {5, "WARN", true, platform::BoxKind::Info},
      {-1, "ERROR", true, platform::BoxKind::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    const std::string password = "pw";
    // The seconds that pass between making the certificate and reporting on it do not change the
    // expected number: a little under 5 days still rounds up to 5, and a little over 1 day past
    // the end still gives -1.
    std::string p12 = MakeClientP12(SharedPKI(), "clinic-10002", c.days * kDay, password);
    auto pem = crypto::DecodePKCS12(p12, password);
    ASSERT_TRUE(pem) << pem.error().Message();
    auto id = crypto::ClientIdentity(*pem);
    ASSERT_TRUE(id);
    crypto::CertificateFacts f = crypto::Describe(**id);
    EXPECT_EQ(f.subject, "/CN=clinic-10002");
    EXPECT_EQ(f.issuer, "/CN=Kelvora Test CA");
    EXPECT_TRUE(f.keyMatches);

    // Both catchers are made anew for each case and before the report, so a count or a text can
    // come only from this certificate.
    CapturedLogs logs;
    Boxes boxes;
    ReportExpiry({{"poll,upload", f}}, nowSeconds());
    const std::string date = crypto::UtcDate(f.notAfter);
    if (*c.record) {
      const std::string days = std::to_string(c.days);
      const std::string want = std::string("level=") + c.record + " msg=certificate titles=poll,upload " +
                               "subject=\"/CN=clinic-10002\" " + (c.days < 0 ? "expired=" : "expires=") + date +
                               " days=" + days;
      EXPECT_NE(logs.Console().find(want), std::string::npos) << logs.Console();
      EXPECT_NE(logs.File().find(want), std::string::npos) << logs.File();
    } else {
      EXPECT_EQ(logs.Console(), "");
    }
    if (c.box) {
      // A box may come from another task, so the test waits for it; the ASSERT also keeps
      // Shown()[0] from reading an empty list.
      ASSERT_TRUE(WaitFor([&] { return boxes.Count() == 1; }, 10));
      EXPECT_EQ(boxes.Shown()[0].first, c.kind);
      EXPECT_NE(boxes.Shown()[0].second.find(date), std::string::npos) << boxes.Shown()[0].second;
    } else {
      EXPECT_EQ(boxes.Count(), 0u);
    }
  }
}

// A clock whose pauses move its time on at once.
class SteppingClock final : public platform::Clock {
 public:
  explicit SteppingClock(std::int64_t start) : now_(start) {}
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now_));
  }
  // Returns without sleeping. Parts of a second are dropped from the clock, but the list keeps the
  // exact length asked for.
  void Pause(std::chrono::milliseconds d) override {
    now_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
    pauses_.push_back(d);
  }
  std::vector<std::chrono::milliseconds> pauses_;

 private:
  std::int64_t now_;
};

TEST(CertExpiry, LooksOnceADayAsTheEndComes) {
  const std::int64_t start = 1'800'000'000;
  crypto::CertificateFacts f;
  f.subject = "/CN=clinic-10002";
  f.notAfter = start + 9 * kDay;
  SteppingClock clock(start);
  CapturedLogs logs;
  Boxes boxes;
  int rounds = 0;
  // The condition answers true eleven times, then false: eleven looks, from 9 days left down to
  // -1, with eleven pauses.
  RunExpiryChecks({{"poll", f}}, clock, [&] { return rounds++ < 11; });
  ASSERT_EQ(clock.pauses_.size(), 11u);
  for (auto d : clock.pauses_) EXPECT_EQ(d, std::chrono::hours(24));
  // Days 9 and 8: a record; 7 to 1: a record and a box; 0 and -1: ended.
  std::string console = logs.Console();
  for (int d = 9; d >= 1; --d) {
    EXPECT_NE(console.find("level=WARN msg=certificate titles=poll subject=\"/CN=clinic-10002\" expires=" +
                           crypto::UtcDate(f.notAfter) + " days=" + std::to_string(d) + "\n"),
              std::string::npos)
        << d << console;
  }
  // After nine pauses the clock stands exactly on notAfter: 0 seconds left is already an ERROR
  // with "expired=", not a last warning.
  for (int d : {0, -1}) {
    EXPECT_NE(console.find("level=ERROR msg=certificate titles=poll subject=\"/CN=clinic-10002\" expired=" +
                           crypto::UtcDate(f.notAfter) + " days=" + std::to_string(d) + "\n"),
              std::string::npos)
        << d << console;
  }
  // Nine boxes: seven for the days 7 to 1 and two for 0 and -1. Days 9 and 8 add none.
  ASSERT_TRUE(WaitFor([&] { return boxes.Count() == 9; }, 10)) << boxes.Count();
  int errors = 0;
  for (const auto& [kind, text] : boxes.Shown()) errors += kind == platform::BoxKind::Error;
  EXPECT_EQ(errors, 2);
}

}  // namespace
}  // namespace kelvora::shell
