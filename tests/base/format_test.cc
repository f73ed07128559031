/*
 * Pins down the exact text that the formatting helpers produce: quoting of values, rendering of
 * records, lists and tables, printf-style placeholders, joined operands, form encoding and the
 * hiding of user info in URLs. Two small records with field visitors stand in for real ones, and
 * most tests compare a table of inputs with the wanted text. The expected strings are the
 * contract, so a change of format shows up here first.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "log/attrs.h"

namespace kelvora::base {
namespace {

TEST(TextRules, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\oqs\req)", R"(C:\oqs\req)"},
      {R"(C:\my files)", R"("C:\\my files")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"tab\there", R"("tab\there")"},
      {"bell\a", R"("bell\a")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"del\x7f", R"("del\x7f")"},       // DEL is a control: quoted and escaped
      {"c1\u0085", R"("c1\u0085")"},     // C1 controls too
      {"受付ファイル", "受付ファイル"},  // printable Japanese stays bare
      {"受付 ファイル", R"("受付 ファイル")"},
      {"受付\u3000ファイル", R"("受付\u3000ファイル")"},  // ideographic space
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"zw\u200b", R"("zw\u200b")"},          // format character: not printable
      {"bad\xff", R"("bad\xff")"},            // invalid UTF-8
      {"\xe3\x81", R"("\xe3\x81")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"emoji\U0001F600", "emoji\U0001F600"},
      {"priv\U000F0000", R"("priv\U000f0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
};
// The order of the calls is the order of the fields in the text, and the strings given here are
// the names it shows. A field left out here would be missing from the output.
template <class F>
void VisitFields(const Inner& r, F&& f) {
  f("Name", r.Name);
  f("Count", r.Count);
}

// Holds one field of each kind whose rendering differs: nested record, pointer, optional list,
// optional table and flag.
struct Outer {
  std::string Title;
  Inner In;
  std::shared_ptr<Inner> Ref;
  std::optional<std::vector<std::string>> List;
  std::optional<std::map<std::string, std::string>> Table;
  bool On = false;
};
template <class F>
void VisitFields(const Outer& r, F&& f) {
  f("Title", r.Title);
  f("In", r.In);
  f("Ref", r.Ref);
  f("List", r.List);
  f("Table", r.Table);
  f("On", r.On);
}

TEST(ValueForms, RecordsListsTables) {
  Outer o;
  o.Title = "t";
  o.In = {"n", 3};
  o.List = std::vector<std::string>{"a", "b"};
  o.Table = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  // The table was filled as z, a but prints as a, z, because std::map keeps its keys sorted.
  EXPECT_EQ(ValueText(o), "{Title:t In:{Name:n Count:3} Ref:<nil> List:[a b] Table:map[a:2 z:1] On:false}");
  EXPECT_EQ(ValueText(o, Form::Plain), "{t {n 3} <nil> [a b] map[a:2 z:1] false}");

  // Unset lists and tables print as empty ones, [] and map[], while an unset pointer printed as
  // <nil> above.
  o.Ref = std::make_shared<Inner>(Inner{"r", -1});
  o.List.reset();
  o.Table.reset();
  EXPECT_EQ(ValueText(o), "{Title:t In:{Name:n Count:3} Ref:{Name:r Count:-1} List:[] Table:map[] On:false}");

  auto ref = std::make_shared<Inner>(Inner{"x", 1});
  // A pointer to a record gets a leading & only when it is the value itself; inside a record, as
  // Ref above, it has none.
  EXPECT_EQ(ValueText(ref), "&{Name:x Count:1}");
  EXPECT_EQ(ValueText(std::shared_ptr<Inner>()), "<nil>");
  EXPECT_EQ(ValueText(std::map<std::string, std::int64_t>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(ValueText(std::int64_t{-42}), "-42");
}

TEST(ValueForms, AttributesApplyTextRulesToRenderedValues) {
  std::string out;
  std::map<std::string, std::string> one{{"k", "v"}}, two{{"k", "v"}, {"j", "w"}};
  log::AppendAttrs(out, "empty", "", "path", R"(C:\oqs\req)", "one", one, "two", two, "err", Error(), "n", 7);
  // The rendered text decides about quotes: map[k:v] has no blank and stays bare, while the
  // two-entry table has one and is quoted.
  EXPECT_EQ(out, R"( empty="" path=C:\oqs\req one=map[k:v] two="map[j:w k:v]" err=<nil> n=7)");
}

// Placeholders insert text without quoting, so "a b" stays bare inside the record. Hexadecimal of
// a negative number is a sign and its magnitude (-255 gives -ff), and a missing operand leaves a
// marker in the text instead of failing.
TEST(Sprintf, Placeholders) {
  Inner in{"a b", 2};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("url:%s, status:%d", "http://x/?a=1", 500), "url:http://x/?a=1, status:500"},
      {Sprintf("%x|%x", 255, -255), "ff|-ff"},
      {Sprintf("%v|%+v", in, in), "{a b 2}|{Name:a b Count:2}"},
      {Sprintf("100%% %s", "done"), "100% done"},
      {Sprintf("%d/%d", std::int64_t{11}, std::int64_t{10}), "11/10"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("err:%+v", Error::Plain("SystemError", "boom")), "err:boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JoinOperands, BlankOnlyBetweenTwoNonTexts) {
  Error e = Error::Plain("SystemError", "open x: denied");
  const FormatArg a[] = {MakeFormatArg("Error opening browser: "), MakeFormatArg(e)};
  EXPECT_EQ(JoinOperands(a, 2), "Error opening browser: open x: denied");
  const std::string path = "/tmp/in.p12";
  const FormatArg b[] = {MakeFormatArg(path), MakeFormatArg(e)};
  EXPECT_EQ(JoinOperands(b, 2), "/tmp/in.p12open x: denied");
  const int one = 1, two = 2, three = 3;
  const FormatArg c[] = {MakeFormatArg(one), MakeFormatArg(two), MakeFormatArg("x"), MakeFormatArg(three)};
  // Only 1 and 2 are neighbours without a text between them, so only they get a blank; "x" joins
  // directly on both sides. The path above counts as a text too, which is why the error follows it
  // unseparated.
  EXPECT_EQ(JoinOperands(c, 4), "1 2x3");
}

TEST(QueryEscape, FormEncoding) {
  EXPECT_EQ(QueryEscape("C:\\oqs\\req"), "C%3A%5Coqs%5Creq");
  // A blank becomes + and é is escaped byte by byte as its UTF-8 form, C3 A9.
  EXPECT_EQ(QueryEscape("a b-_.~&é"), "a+b-_.~%26%C3%A9");
}

}  // namespace
}  // namespace kelvora::base

namespace kelvora::base {
namespace {

// The user info ends at the last @ before the path, so u:p@q@host hides u:p@q. An @ after the
// first slash, or in text without a scheme, is left alone.
TEST(HideUrlUserInfo, HidesOnlyTheUserInfo) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"url:https://user:pw@host/p?q=a@b", "url:https://(hidden)@host/p?q=a@b"},
      {"https://host/p@x", "https://host/p@x"},
      {"\"http://a:b@h:1\", \"ftp://c@d/\"", "\"http://(hidden)@h:1\", \"ftp://(hidden)@d/\""},
      {"no url here: user@host", "no url here: user@host"},
      {"https://u:p@q@host", "https://(hidden)@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideUrlUserInfo(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvora::base
