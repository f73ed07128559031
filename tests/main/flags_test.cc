/*
 * Checks how a FlagSet turns argument words into values, an outcome and diagnostic text, and how
 * it lays out its usage text. Both tests build the same three options through one helper, so a
 * change to that helper's options alters the expected values of both.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

namespace kelvora::shell {
namespace {

FlagSet makeSet() {
  FlagSet s("kelvora-tools enc or dec");
  s.String("in", "", "input filename");
  s.Bool("delete", false, "delete inputfile after this");
  // True by default, so a row can tell an untouched option from one switched off, and the usage
  // text has a default to show.
  s.Bool("detail", true, "detail information");
  return s;
}

TEST(FlagSet, Parsing) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string in;
    bool del, detail;
    std::string diagStart;
  } cases[] = {
      {{}, O::Ok, "", false, true, ""},
      {{"-in", "a.p12"}, O::Ok, "a.p12", false, true, ""},
      {{"-in=a.p12", "-delete"}, O::Ok, "a.p12", true, true, ""},
      {{"--in", "-x"}, O::Ok, "-x", false, true, ""},      // a text value may begin with a dash
      {{"-detail", "false"}, O::Ok, "", false, true, ""},  // the next word is no value
      {{"-detail=false"}, O::Ok, "", false, false, ""},
      {{"-detail=0", "-delete=T"}, O::Ok, "", true, false, ""},
      {{"stop", "-in", "x"}, O::Ok, "", false, true, ""},  // parsing stops at a non-option
      {{"-delete", "--", "-in", "x"}, O::Ok, "", true, true, ""},
      {{"-", "-in", "x"}, O::Ok, "", false, true, ""},
      {{"-in"}, O::Error, "", false, true, "flag needs an argument: -in\nUsage of"},
      {{"-x"}, O::Error, "", false, true, "flag provided but not defined: -x\nUsage of"},
      {{"-detail=maybe"}, O::Error, "", false, true, "invalid boolean value \"maybe\" for -detail"},
      {{"-=x"}, O::Error, "", false, true, "bad flag syntax: -=x"},
      {{"-h"}, O::Help, "", false, true, "Usage of"},
      {{"-help", "-x"}, O::Help, "", false, true, "Usage of"},
  };
  for (const auto& c : cases) {
    // A fresh set for each row: parsed values stay in the set, so -delete from one row would
    // otherwise show in the next.
    FlagSet s = makeSet();
    std::string diag;
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(s.Parse(c.args, diag), c.outcome) << line;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the usage text is not compared.
    EXPECT_EQ(diag.rfind(c.diagStart, 0), 0u) << line << "\n" << diag;
    // Values are compared only after Ok; in Error and Help rows those columns are fillers.
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(s.GetString("in"), c.in) << line;
    EXPECT_EQ(s.GetBool("delete"), c.del) << line;
    EXPECT_EQ(s.GetBool("detail"), c.detail) << line;
  }
}

TEST(FlagSet, UsageLayout) {
  // Options are listed by name, not in the order declared: "in" is declared first but printed
  // last.
  EXPECT_EQ(makeSet().Usage(),
            "Usage of kelvora-tools enc or dec:\n"
            "  -delete\n    \tdelete inputfile after this\n"
            "  -detail\n    \tdetail information (default true)\n"
            "  -in string\n    \tinput filename\n");
}

}  // namespace
}  // namespace kelvora::shell
