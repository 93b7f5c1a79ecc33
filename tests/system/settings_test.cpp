// The environment settings beyond the command line: a value that cannot be
// used ends the start with status 2 and one plain-log line naming the
// setting, before the banner, and nothing starts.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/process.hpp"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

TEST(EnvironmentSettings, ABadValueEndsTheStart) {
  const struct {
    const char* name;
    const char* value;
  } cases[] = {
      // Durations: not one, or negative.
      {"DRAIN_TIMEOUT", "abc"},
      {"DRAIN_TIMEOUT", "5"},
      {"DRAIN_TIMEOUT", "-5s"},
      {"DRAIN_TIMEOUT", "10 s"},
      {"DB_OUTAGE_GRACE", "abc"},
      {"DB_OUTAGE_GRACE", "5"},
      {"DB_OUTAGE_GRACE", "-5s"},
      {"DB_OUTAGE_GRACE", "1x"},
      {"BOOTSTRAP_RETRY", "abc"},
      {"BOOTSTRAP_RETRY", "5"},
      {"BOOTSTRAP_RETRY", "-500ms"},
      {"BOOTSTRAP_RETRY", "10 s"},
      {"BOOTSTRAP_RETRY", "1x"},
      {"BOOTSTRAP_RETRY", "-0.5s"},
      // A count from 1 to 1024.
      {"EVENT_LOOPS", "0"},
      {"EVENT_LOOPS", "-1"},
      {"EVENT_LOOPS", "abc"},
      {"EVENT_LOOPS", "2x"},
      {"EVENT_LOOPS", " 2"},
      {"EVENT_LOOPS", "1.5"},
      {"EVENT_LOOPS", "99999999999"},
  };
  static const std::regex plain(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ProcessOptions o;
    // A database nobody listens for: a start that got as far as opening it
    // would end with status 1.
    o.argv = {PROXY_BINARY, "-db", "host=127.0.0.1 port=1 sslmode=disable", "-listen",
              "127.0.0.1:1"};
    o.unset = {"DB",
               "MERLOW",
               "PROM_ADAPTER",
               "ADMIN_LISTEN",
               "DRAIN_TIMEOUT",
               "DB_OUTAGE_GRACE",
               "BOOTSTRAP_RETRY",
               "EVENT_LOOPS"};
    o.env[c.name] = c.value;
    auto r = runProcess(o, 20s);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "nothing starts before the setting is checked";
    EXPECT_TRUE(std::regex_match(r.err, plain)) << "one plain line:\n" << r.err;
    EXPECT_NE(r.err.find(" invalid " + std::string(c.name) + " \"" + c.value + "\": "),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
