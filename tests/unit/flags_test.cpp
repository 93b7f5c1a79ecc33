/*
 * Exercises the command-line flag parser with a proxy's three flags. Table-driven tests build a
 * fresh ProxyFlags for each row, parse one argument list, and compare the result with the row.
 * Parsing has three outcomes, covered by a test each: success, an error, or a help request. The
 * last test parses nothing and checks only how usage text is laid out.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using V = std::vector<std::string>;

namespace {

// The proxy's own flags.
struct ProxyFlags {
  // Must stay the first member: members are initialised in declaration order, and the references
  // below are bound by calls on this set.
  platform::FlagSet set{"/opt/proxy"};
  // A reference, not a copy, so the value that a later parse stores is visible here.
  const std::string& db = set.defineString("db", "", "DB Connect String");
  const std::string& listen = set.defineString("listen", ":7111", "Listen Address");
  const std::chrono::nanoseconds& watch = set.defineDuration(
      "watchInterval", 5s, "Watch Interval to check to see if we need to deactive a merlow node");
};

// Has to match the definitions in ProxyFlags word for word. The db entry shows no default because
// its default is empty.
constexpr const char* kUsage =
    "Usage of /opt/proxy:\n"
    "  -db string\n"
    "    \tDB Connect String\n"
    "  -listen string\n"
    "    \tListen Address (default \":7111\")\n"
    "  -watchInterval duration\n"
    "    \tWatch Interval to check to see if we need to deactive a merlow node (default 5s)\n";

// A repeated flag keeps its last value, so -db=1 -db=2 gives 2. A lone "-" or an empty argument
// ends parsing and stays in rest, while the first "--" ends it and is dropped: "--", "--" leaves
// one "--".
TEST(Flags, ParsesValuesAndStopsAtFirstNonFlag) {
  const struct {
    V args;
    std::string db, listen;
    std::chrono::nanoseconds watch;
    V rest;
  } cases[] = {
      {{}, "", ":7111", 5s, {}},
      {{"-db=x"}, "x", ":7111", 5s, {}},
      {{"--db=x"}, "x", ":7111", 5s, {}},
      {{"-db", "x"}, "x", ":7111", 5s, {}},
      {{"--db", "x"}, "x", ":7111", 5s, {}},
      {{"-listen="}, "", "", 5s, {}},
      {{"-listen", ""}, "", "", 5s, {}},
      {{"-db=a=b"}, "a=b", ":7111", 5s, {}},
      {{"-db", "-listen=y"}, "-listen=y", ":7111", 5s, {}},  // next argument taken as it is
      {{"-db=1", "-db=2"}, "2", ":7111", 5s, {}},
      {{"-watchInterval=1m30s"}, "", ":7111", 90s, {}},
      {{"--watchInterval", "-2m"}, "", ":7111", -2min, {}},
      {{"-watchInterval=0"}, "", ":7111", 0s, {}},
      {{"-db=x", "pos", "-listen=y"}, "x", ":7111", 5s, {"pos", "-listen=y"}},
      {{"--", "-db=x"}, "", ":7111", 5s, {"-db=x"}},
      {{"-", "-db=x"}, "", ":7111", 5s, {"-", "-db=x"}},
      {{"", "-db=x"}, "", ":7111", 5s, {"", "-db=x"}},
      {{"-listen", ":1", "--db=d", "-watchInterval", "1.5s", "--", "--"},
       "d",
       ":1",
       1500ms,
       {"--"}},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so values set by one row cannot pass for defaults in the next.
    ProxyFlags f;
    auto r = f.set.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.ok()) << where << ": " << r.err.text();
    EXPECT_EQ(f.db, c.db) << where;
    EXPECT_EQ(f.listen, c.listen) << where;
    EXPECT_EQ(f.watch, c.watch) << where;
    EXPECT_EQ(r.rest, c.rest) << where;
    EXPECT_EQ(f.set.diagnostics(r), "") << where;
  }
}

// The first error ends parsing: in -db=x -nope -h the help flag is never reached. Messages name a
// flag with one dash even if two were given, but a syntax error quotes the argument unchanged.
// 99999999999h is about 3.6e23 ns, beyond a signed 64-bit count, and is reported as a parse error.
TEST(Flags, FailuresGiveOneLineThenUsage) {
  const struct {
    V args;
    std::string line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-DB=x"}, "flag provided but not defined: -DB"},
      {{"-db=x", "-nope", "-h"}, "flag provided but not defined: -nope"},
      {{"-db"}, "flag needs an argument: -db"},
      {{"--listen"}, "flag needs an argument: -listen"},
      {{"-watchInterval=abc"}, "invalid value \"abc\" for flag -watchInterval: parse error"},
      {{"-watchInterval", "5"}, "invalid value \"5\" for flag -watchInterval: parse error"},
      {{"-watchInterval="}, "invalid value \"\" for flag -watchInterval: parse error"},
      {{"-watchInterval=99999999999h"},
       "invalid value \"99999999999h\" for flag -watchInterval: parse error"},
      {{"-watchInterval=\"\t\xff"},
       "invalid value \"\\\"\\t\\xff\" for flag -watchInterval: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-db=x", "---"}, "bad flag syntax: ---"},
  };
  for (const auto& c : cases) {
    ProxyFlags f;
    auto r = f.set.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_FALSE(r.helpRequested) << where;
    EXPECT_EQ(r.err.text(), c.line) << where;
    EXPECT_EQ(f.set.diagnostics(r), c.line + "\n" + kUsage) << where;
  }
}

// ProxyFlags defines neither h nor help, yet both are accepted, even with a value as in --h=1. No
// error is set, so the diagnostics hold the usage text without a line before it.
TEST(Flags, HelpRequestGivesUsageAlone) {
  for (const V& args : {V{"-h"}, V{"-help"}, V{"--help"}, V{"--h=1"}, V{"-db", "x", "-h"}}) {
    ProxyFlags f;
    auto r = f.set.parse(args);
    std::string where = ::testing::PrintToString(args);
    EXPECT_TRUE(r.helpRequested) << where;
    EXPECT_FALSE(r.err) << where;
    EXPECT_EQ(f.set.diagnostics(r), kUsage) << where;
  }
}

// Names sort by byte value, so "Upper" precedes "a" whatever the order of definition. Empty and
// zero defaults are left out; string defaults are quoted and escaped, durations are not, and
// 1500us prints as 1.5ms.
TEST(Flags, UsageListsFlagsByNameWithNonZeroDefaults) {
  platform::FlagSet set("p");
  set.defineDuration("zero", 0s, "z");
  set.defineString("b", "say \"hi\"\n", "bee");
  set.defineDuration("a", 1500us, "ay");
  set.defineString("Upper", "", "u");
  EXPECT_EQ(set.usage(),
            "Usage of p:\n"
            "  -Upper string\n    \tu\n"
            "  -a duration\n    \tay (default 1.5ms)\n"
            "  -b string\n    \tbee (default \"say \\\"hi\\\"\\n\")\n"
            "  -zero duration\n    \tz\n");
}

}  // namespace
