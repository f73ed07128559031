// The console message box, answered through a pipe.
#include <gtest/gtest.h>

#include "gui/msgbox.h"
#include "tests/support/test_support.h"

namespace kelvora::gui {
namespace {

using kelvora::testing::RunProcess;

TEST(ConsoleBox, Answers) {
  struct Case {
    std::vector<std::string> boxes;
    std::string input;
    std::string out;
  } cases[] = {
      {{"c"}, "y\n", "yes\n"},
      {{"c"}, "YES\n", "yes\n"},
      {{"c"}, " Yes \r\n", "yes\n"},
      {{"c"}, "no\n", "no\n"},
      {{"c"}, "maybe\n", "no\n"},
      {{"c"}, "", "no\n"},                       // end of input
      {{"e", "c"}, "y\ny\n", "yes\n"},           // the error box takes the first line only
      {{"i", "c", "c"}, "\nn\ny", "no\nyes\n"},  // a last line without a line feed counts
      {{"e", "i", "c"}, "", "no\n"},             // end of input closes every box
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KELVORA_BOX_PROBE};
    argv.insert(argv.end(), c.boxes.begin(), c.boxes.end());
    auto r = RunProcess(argv, {}, c.input, 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out) << "input: " << c.input;
  }
}

TEST(ConsoleBox, ShowsCaptionAndEveryLine) {
  auto r = RunProcess({KELVORA_BOX_PROBE, "e"}, {}, "\n", 20);
  EXPECT_NE(r.err.find("ERROR: ケルボラ\n| text 0\n| （日本語）\n"), std::string::npos) << r.err;
}

TEST(ConsoleBox, ConcurrentBoxesDoNotInterleave) {
  auto r = RunProcess({KELVORA_BOX_PROBE, "concurrent", "6"}, {}, std::string(6, '\n'), 20);
  ASSERT_EQ(r.status, 0);
  for (int i = 0; i < 6; ++i) {
    std::string id = std::to_string(i);
    std::string block = "ERROR: task " + id + "\n| box " + id + " line one\n| box " + id + " line two\n";
    EXPECT_NE(r.err.find(block), std::string::npos) << r.err;
  }
}

TEST(MessageBoxes, ScriptedPresenterReplacesThePlatform) {
  std::vector<std::string> seen;
  SetBoxPresenterForTesting([&](platform::BoxKind k, std::string_view cap, std::string_view text) {
    seen.push_back(std::to_string(static_cast<int>(k)) + "|" + std::string(cap) + "|" + std::string(text));
    return k == platform::BoxKind::Confirm;
  });
  ShowErrMsgBox("t", "e");
  ShowInfoMsgBox(kCaption, "i");
  EXPECT_TRUE(ShowConfirmBox(kCaption, "c"));
  SetBoxPresenterForTesting(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"0|t|e", "1|ケルボラ|i", "2|ケルボラ|c"}));
}

}  // namespace
}  // namespace kelvora::gui
