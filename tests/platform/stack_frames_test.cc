// Stack texts looked up in a child process: the same names, files and lines
// as in the process itself, without the symbol tables' memory, and a child
// that does not answer holds nothing up for long.
#include "platform/stack_frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <string>

#include "tests/support/test_support.h"

namespace kelvora::platform {
namespace {

using namespace std::chrono_literals;

// This process's private memory in KiB.
long privateKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    long kib = 0;
    if (key == "RssAnon:" && in >> kib) return kib;
  }
  return -1;
}

// Where this call returns to, moved back into the call.
[[gnu::noinline]] std::uintptr_t callSite() {
  return reinterpret_cast<std::uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0))) - 1;
}

std::vector<std::uintptr_t> somePcs(int& line) {
  // clang-format off
  line = __LINE__; const std::uintptr_t here = callSite();
  // clang-format on
  // A function of the C library, which has no debug information here.
  return {here, reinterpret_cast<std::uintptr_t>(&::write) + 1};
}

TEST(StackFrames, LookedUpApartAsHereWithoutKeepingTheTables) {
  SetFrameChildForTesting(0ms, 30s);
  int line = 0;
  const std::vector<std::uintptr_t> pcs = somePcs(line);
  const long before = privateKiB();
  const std::vector<base::FrameInfo> apart = LookUpFrames(pcs);
  const long after = privateKiB();
  ASSERT_EQ(apart.size(), pcs.size());
  EXPECT_NE(apart[0].file.find("stack_frames_test.cc"), std::string::npos) << apart[0].file;
  EXPECT_EQ(apart[0].line, static_cast<std::size_t>(line));
  EXPECT_NE(apart[0].function.find("somePcs"), std::string::npos) << apart[0].function;
  EXPECT_EQ(FrameChildrenForTesting(), 1);
  // In this process the tables take some 20 MiB; apart, next to nothing.
  EXPECT_LT(after - before, 2048) << before << " KiB before, " << after << " KiB after";

  // The answers are kept: the same stack again starts no child.
  const std::vector<base::FrameInfo> again = LookUpFrames(pcs);
  EXPECT_EQ(FrameChildrenForTesting(), 1);
  const std::vector<base::FrameInfo> here = base::LookUpFramesHere(pcs);
  for (const auto& infos : {apart, again}) {
    for (std::size_t i = 0; i < pcs.size(); ++i) {
      EXPECT_EQ(infos[i].file, here[i].file) << i;
      EXPECT_EQ(infos[i].line, here[i].line) << i;
      EXPECT_EQ(infos[i].function, here[i].function) << i;
    }
  }
}

TEST(StackFrames, AFullTextIsTheSameEitherWay) {
  SetFrameChildForTesting(0ms, 30s);
  const Error e = base::Errorf("disk:%s", "full");
  base::SetFrameLookUp(LookUpFrames);
  const std::string apart = e.FullText();
  base::SetFrameLookUp(nullptr);
  EXPECT_EQ(apart, e.FullText());
  EXPECT_NE(apart.find("stack_frames_test.cc:"), std::string::npos) << apart;
}

TEST(StackFrames, AChildThatDoesNotAnswerIsStoppedAndTheFramesStillNamed) {
  SetFrameChildForTesting(60s, 200ms);
  int line = 0;
  const std::vector<std::uintptr_t> pcs = somePcs(line);
  const std::vector<base::FrameInfo> infos = LookUpFrames(pcs);
  ASSERT_EQ(infos.size(), pcs.size());
  // The program's own frame by its module and offset, the library's by name.
  EXPECT_EQ(infos[0].file, "");
  EXPECT_EQ(infos[0].function.rfind("platform_tests+0x", 0), 0u) << infos[0].function;
  EXPECT_NE(infos[1].function.find("write"), std::string::npos) << infos[1].function;
  // The child was stopped and collected.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // For a while after, no child is started: the frames are named at once.
  EXPECT_EQ(LookUpFrames(pcs)[1].function, infos[1].function);
  EXPECT_EQ(FrameChildrenForTesting(), 1);
}

TEST(StackFrames, AnEndingProcessStopsWaitingAtOnce) {
  // The records waiting for their stack texts must reach the file in the
  // log's last second: a look-up under way gives up, and none starts.
  SetFrameChildForTesting(60s, 60s);
  int line = 0;
  const std::vector<std::uintptr_t> pcs = somePcs(line);
  auto looking = std::async(std::launch::async, [&] { return LookUpFrames(pcs); });
  for (int i = 0; i < 200 && FrameChildrenForTesting() == 0; ++i) std::this_thread::sleep_for(5ms);
  StopLookingFramesApart();
  ASSERT_EQ(looking.wait_for(5s), std::future_status::ready);
  const std::vector<base::FrameInfo> infos = looking.get();
  EXPECT_EQ(infos[0].file, "");
  EXPECT_NE(infos[1].function.find("write"), std::string::npos) << infos[1].function;
  EXPECT_EQ(LookUpFrames(pcs)[0].file, "");
  EXPECT_EQ(FrameChildrenForTesting(), 1);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  SetFrameChildForTesting(0ms, 30s);
}

TEST(StackFrames, TheChildHoldsNothingTheAgentHasOpen) {
  // A lock held through an open file (as the instance lock is): with the
  // child running, the agent lets it go and another takes it.
  SetFrameChildForTesting(2s, 10s);
  testing::TempDir dir;
  const std::string name = (dir.path() / "lock").string();
  const int held = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  int line = 0;
  const std::vector<std::uintptr_t> pcs = somePcs(line);
  auto looking = std::async(std::launch::async, [&] { return LookUpFrames(pcs); });
  for (int i = 0; i < 200 && FrameChildrenForTesting() == 0; ++i) std::this_thread::sleep_for(5ms);
  ::close(held);
  const int other = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The child closes what it was given first thing; give it that moment.
  bool taken = false;
  for (int i = 0; i < 100 && !(taken = ::flock(other, LOCK_EX | LOCK_NB) == 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(taken) << "the child still holds the lock";
  ::close(other);
  EXPECT_EQ(looking.get()[0].line, static_cast<std::size_t>(line));
}

}  // namespace
}  // namespace kelvora::platform
