/*
 * Pins how command-line words turn into typed option values, leftover arguments and error text.
 * makeSet binds a FlagSet to the fields of an Options owned by the test, so a case parses first
 * and then reads the results from that struct. Usage and error texts are compared byte for byte,
 * so a change to layout or wording shows up here. The integer reader and the list splitter are
 * tested directly, without a FlagSet in between.
 */
#include "cli_flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zuvo::cli {
namespace {

// The option set of `keys create` plus a bool, as the command line builds its sets.
struct Options {
  // These initial values double as the defaults. Zero, empty and false are left out of the usage
  // text, which is why kTestUsage has no "(default ...)" part.
  int64_t rpm = 0;
  std::string routes;
  bool dry_run = false;
};

// The returned set writes through pointers into `o`, so the Options must outlive it and stay in
// place. The registration order differs from the order in kTestUsage, so comparing the usage also
// checks that options are listed by name.
FlagSet makeSet(Options* o) {
  FlagSet f("test");
  f.Int("rpm", &o->rpm, "requests per minute (0: no limit)");
  f.String("routes", &o->routes, "comma-separated routes");
  f.Bool("dry-run", &o->dry_run, "only report");
  return f;
}

// String and int options show their value type after the name, a bool shows none. Descriptions
// stand on their own line behind four blanks and a tab.
constexpr std::string_view kTestUsage =
    "Usage of test:\n"
    "  -dry-run\n"
    "    \tonly report\n"
    "  -routes string\n"
    "    \tcomma-separated routes\n"
    "  -rpm int\n"
    "    \trequests per minute (0: no limit)\n";

// The bound values are checked for failed parses too, because options are stored as they are read:
// "-rpm 3 -x" fails at -x and still leaves rpm at 3. A value that is itself bad, such as "5x",
// leaves the field at 0.
TEST(FlagSetTest, ParsesAsGoFlagDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ParseOutcome outcome;
    int64_t rpm;
    std::string routes;
    bool dry_run;
    // Compared only when the parse succeeds; the error and help rows say nothing about args().
    std::vector<std::string> rest;
    // An error row expects this line, a newline and then kTestUsage; a help row is compared with
    // kTestUsage alone.
    std::string err_first_line;  // "" when nothing is printed
  };
  // A string or int option takes the next word even if it starts with a dash, so "-routes -rpm"
  // stores "-rpm". A bool takes a value only after "=": "-dry-run false" sets true and stops at
  // "false" as the first plain argument. Only the first "=" separates name from value, so
  // "-routes=a=b" stores "a=b".
  const Case cases[] = {
      {"empty", {}, ParseOutcome::kOk, 0, "", false, {}, ""},
      {"value as next argument", {"-rpm", "5", "x"}, ParseOutcome::kOk, 5, "", false, {"x"}, ""},
      {"two dashes and equals",
       {"--rpm=7", "--routes", "a,b"},
       ParseOutcome::kOk,
       7,
       "a,b",
       false,
       {},
       ""},
      {"empty value after equals", {"-routes=", "y"}, ParseOutcome::kOk, 0, "", false, {"y"}, ""},
      {"value holding equals", {"-routes=a=b"}, ParseOutcome::kOk, 0, "a=b", false, {}, ""},
      {"value that looks like an option",
       {"-routes", "-rpm"},
       ParseOutcome::kOk,
       0,
       "-rpm",
       false,
       {},
       ""},
      {"bool alone does not take the next word",
       {"-dry-run", "false"},
       ParseOutcome::kOk,
       0,
       "",
       true,
       {"false"},
       ""},
      {"bool with value", {"-dry-run=true", "-dry-run=F"}, ParseOutcome::kOk, 0, "", false, {}, ""},
      {"double dash ends options",
       {"--", "-rpm", "5"},
       ParseOutcome::kOk,
       0,
       "",
       false,
       {"-rpm", "5"},
       ""},
      {"first non-option stops",
       {"name", "-rpm", "5"},
       ParseOutcome::kOk,
       0,
       "",
       false,
       {"name", "-rpm", "5"},
       ""},
      {"single dash is an argument",
       {"-", "-rpm", "1"},
       ParseOutcome::kOk,
       0,
       "",
       false,
       {"-", "-rpm", "1"},
       ""},
      {"last value wins", {"-rpm", "1", "-rpm", "2"}, ParseOutcome::kOk, 2, "", false, {}, ""},
      {"int with base prefix", {"-rpm", "0x1F"}, ParseOutcome::kOk, 31, "", false, {}, ""},
      {"unknown option",
       {"-x", "1"},
       ParseOutcome::kError,
       0,
       "",
       false,
       {},
       "flag provided but not defined: -x"},
      {"unknown option with value",
       {"--nope=3"},
       ParseOutcome::kError,
       0,
       "",
       false,
       {},
       "flag provided but not defined: -nope"},
      {"three dashes",
       {"---rpm"},
       ParseOutcome::kError,
       0,
       "",
       false,
       {},
       "bad flag syntax: ---rpm"},
      {"equals first", {"-=5"}, ParseOutcome::kError, 0, "", false, {}, "bad flag syntax: -=5"},
      {"missing value",
       {"-rpm"},
       ParseOutcome::kError,
       0,
       "",
       false,
       {},
       "flag needs an argument: -rpm"},
      {"bad int",
       {"-rpm", "5x"},
       ParseOutcome::kError,
       0,
       "",
       false,
       {},
       "invalid value \"5x\" for flag -rpm: parse error"},
      {"int out of range",
       {"-rpm=9223372036854775808"},
       ParseOutcome::kError,
       0,
       "",
       false,
       {},
       "invalid value \"9223372036854775808\" for flag -rpm: value out of range"},
      {"bad bool",
       {"-dry-run=yes"},
       ParseOutcome::kError,
       0,
       "",
       false,
       {},
       "invalid boolean value \"yes\" for -dry-run: parse error"},
      {"value set before an error stays",
       {"-rpm", "3", "-x"},
       ParseOutcome::kError,
       3,
       "",
       false,
       {},
       "flag provided but not defined: -x"},
      {"help", {"-h"}, ParseOutcome::kHelp, 0, "", false, {}, "Usage of test:"},
      {"long help with value",
       {"--help=1"},
       ParseOutcome::kHelp,
       0,
       "",
       false,
       {},
       "Usage of test:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so a value or leftover argument from one case cannot reach the next.
    Options o;
    FlagSet f = makeSet(&o);
    std::ostringstream err;
    EXPECT_EQ(f.Parse(c.args, err), c.outcome);
    EXPECT_EQ(o.rpm, c.rpm);
    EXPECT_EQ(o.routes, c.routes);
    EXPECT_EQ(o.dry_run, c.dry_run);
    if (c.outcome == ParseOutcome::kOk) {
      EXPECT_EQ(f.args(), c.rest);
      EXPECT_EQ(err.str(), "");
    } else if (c.outcome == ParseOutcome::kHelp) {
      EXPECT_EQ(err.str(), kTestUsage);
    } else {
      // Full equality also shows that parsing ends at the first error, since a second message
      // would break the match.
      EXPECT_EQ(err.str(), c.err_first_line + "\n" + std::string(kTestUsage));
    }
  }
}

// Help counts as success and shares status 0 with a good parse, so a caller has to test the
// outcome, not the status, to know whether to go on.
TEST(FlagSetTest, ExitStatuses) {
  EXPECT_EQ(ExitStatus(ParseOutcome::kOk), 0);
  EXPECT_EQ(ExitStatus(ParseOutcome::kHelp), 0);
  EXPECT_EQ(ExitStatus(ParseOutcome::kError), 2);
}

// The defaults shown are what the bound variables hold before parsing; a string default is quoted
// and its inner quotes are escaped. A bool with a one-letter name has its description on the same
// line after a tab, whereas "-n int" does not. A line break inside a description is followed by
// the same indent.
TEST(FlagSetTest, DefaultsShowNonZeroDefaultsAndShortBools) {
  std::string s = "a \"b\"";
  int64_t n = -3;
  bool v = true;
  bool q = false;
  FlagSet f("x");
  f.String("s", &s, "text\nsecond line");
  f.Int("n", &n, "number");
  f.Bool("v", &v, "verbose");
  f.Bool("q", &q, "quiet");
  EXPECT_EQ(f.Defaults(),
            "  -n int\n    \tnumber (default -3)\n"
            "  -q\tquiet\n"
            "  -s string\n    \ttext\n    \tsecond line (default \"a \\\"b\\\"\")\n"
            "  -v\tverbose (default true)\n");
}

TEST(ParseOptionIntTest, ReadsGoIntegerSyntax) {
  struct Case {
    const char* in;
    int64_t want;
    const char* error;  // nullptr when it parses
  };
  // A leading 0 means octal, so "010" is 8 and "08" fails on its second digit. An underscore may
  // stand between digits or after a base prefix, but not first, last or doubled. Range is
  // asymmetric: 9223372036854775808 is one too many, while its negative is INT64_MIN and parses.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"+42", 42, nullptr},
      {"-42", -42, nullptr},
      {"010", 8, nullptr},
      {"0o17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"-0x_1f", -31, nullptr},
      {"1_000", 1000, nullptr},
      {"9223372036854775807", 9223372036854775807, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0xffffffffffffffffff", 0, "value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseOptionInt(c.in);
    if (c.error == nullptr) {
      // ASSERT, because the next check dereferences `got`, which has no value to give after an
      // error.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Order and duplicates survive, so "a.example" comes back twice. Input made only of blanks and
// commas gives an empty list, the same as no input.
TEST(SplitListTest, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(SplitList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitList("  , ,"), std::vector<std::string>{});
  EXPECT_EQ(SplitList(" a.example ,, b\t,a.example"),
            (std::vector<std::string>{"a.example", "b", "a.example"}));
}

}  // namespace
}  // namespace zuvo::cli
