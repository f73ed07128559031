#include "base/error.h"

#include <gtest/gtest.h>

#include "log/attrs.h"
#include "platform/stack_frames.h"

namespace kelvora::base {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(ok.FullText(), "");
  EXPECT_FALSE(Wrap(ok));
  EXPECT_FALSE(WrapPrefix(ok, "p"));
}

TEST(Error, WrapWithPrefixChainsPrefixesAndKeepsFirstStack) {
  Error plain = Error::Plain("SystemError", "M");
  EXPECT_FALSE(plain.HasStack());
  Error p = WrapPrefix(plain, "P");
  ASSERT_TRUE(p.HasStack());
  EXPECT_EQ(p.Message(), "P: M");
  EXPECT_EQ(p.Kind(), "SystemError");
  Error q = WrapPrefix(p, "Q");
  EXPECT_EQ(q.Message(), "Q: P: M");
  EXPECT_EQ(q.UnderlyingMessage(), "M");
  // The stack of the first wrap is kept: the texts differ only in the message.
  std::string pt = p.FullText(), qt = q.FullText();
  EXPECT_EQ(pt.substr(pt.find('\n')), qt.substr(qt.find('\n')));
  // Wrapping a stack-carrying error returns it unchanged.
  Error w = Wrap(q);
  EXPECT_EQ(w.FullText(), qt);
}

// Each call site is on its own line so the full text can name it.
[[gnu::noinline]] Error makeFormatted() { return Errorf("config:load, title:%s, duplicate:true", "A"); }

TEST(Error, FullTextNamesKindMessageAndTheCallerFirst) {
  Error e = makeFormatted();
  EXPECT_EQ(e.Message(), "config:load, title:A, duplicate:true");
  std::string text = e.FullText();
  EXPECT_EQ(text.rfind("PlainError config:load, title:A, duplicate:true\n", 0), 0u) << text;
  // The innermost frame is the function that called Errorf, with its line.
  std::string second = text.substr(text.find('\n') + 1);
#ifdef _WIN32
  // The Windows build names each frame by its module and offset (the
  // platform's namer, which the log's set-up installs).
  SetFrameNamer(platform::ModuleAndOffset);
  second = e.FullText().substr(text.find('\n') + 1);
  EXPECT_EQ(second.find("base_tests.exe+0x"), 0u) << text;
  EXPECT_NE(second.find(" (0x"), std::string::npos) << text;
  return;
#endif
  EXPECT_NE(second.find("error_test.cc:"), std::string::npos) << text;
  EXPECT_NE(second.find(" (0x"), std::string::npos) << text;
  EXPECT_NE(
      text.find("\tkelvora::base::(anonymous namespace)::makeFormatted: [[gnu::noinline]] Error makeFormatted() {"),
      std::string::npos)
      << text;
  // A calling frame names the line of the call, not the line after it.
  EXPECT_NE(text.find("\tkelvora::base::(anonymous namespace)::Error_FullTextNamesKindMessageAndTheCallerFirst_Test::"
                      "TestBody: Error e = makeFormatted();\n"),
            std::string::npos)
      << text;
}

TEST(Error, FunctionNamesWithoutParameters) {
  struct Case {
    const char* signature;
    const char* want;
  } cases[] = {
      {"kelvora::f(int, char const*)", "kelvora::f"},
      {"kelvora::A::g() const", "kelvora::A::g"},
      {"(anonymous namespace)::h(std::vector<int, std::allocator<int> > const&)", "(anonymous namespace)::h"},
      {"std::pair<long, kelvora::Error> kelvora::thread::run<int>(int)", "kelvora::thread::run<int>"},
      // A lambda by its enclosing function, without either's parameters.
      {"kelvora::f()::{lambda()#1}::operator()() const", "kelvora::f::{lambda#1}"},
      {"std::pair<long, kelvora::Error> kelvora::thread::run<int>(std::vector<int, std::allocator<int> > const&, "
       "std::function<void (int)> const&)::{lambda(auto:1 const&)#2}::operator()<int>(int const&) const",
       "kelvora::thread::run<int>::{lambda#2}::operator()<int>"},
      {"kelvora::g(int) [clone .cold]", "kelvora::g"},
      {"bool kelvora::operator< <int>(int, int)", "kelvora::operator< <int>"},
      {"main", "main"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FunctionNameForTesting(c.signature), c.want) << c.signature;
}

TEST(Error, FullTextAsAttributeIsOneQuotedValue) {
  Error e = Wrap(Error::Plain("SystemError", "denied"));
  std::string out;
  log::AppendAttrs(out, "err", e.FullText());
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.rfind(" err=\"SystemError denied\\n", 0), 0u) << out;
  // As a value, an error is its message without the stack.
  std::string v;
  log::AppendAttrs(v, "err", e);
  EXPECT_EQ(v, " err=denied");
}

}  // namespace
}  // namespace kelvora::base
