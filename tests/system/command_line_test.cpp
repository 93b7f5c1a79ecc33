// Drives the real proxy binary: its flag diagnostics and its start-up banner.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::runProcess;
using V = std::vector<std::string>;

namespace {

const std::string kUsage = std::string("Usage of ") + PROXY_BINARY +
                           ":\n"
                           "  -db string\n"
                           "    \tDB Connect String\n"
                           "  -listen string\n"
                           "    \tListen Address (default \":7111\")\n"
                           "  -watchInterval duration\n"
                           "    \tWatch Interval to check to see if we need to deactive a merlow "
                           "node (default 5s)\n";

ProcessOptions proxyWith(const V& args) {
  ProcessOptions o;
  o.argv = {PROXY_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.unset = {"DB", "MERLOW", "PROM_ADAPTER"};
  return o;
}

TEST(CommandLine, HelpPrintsUsageOnStandardError) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    auto r = runProcess(proxyWith({flag}));
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, kUsage) << flag;
  }
}

TEST(CommandLine, BadArgumentsPrintLineAndUsage) {
  const struct {
    V args;
    std::string line;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen=127.0.0.1:0", "-db"}, "flag needs an argument: -db"},
      {{"-watchInterval=abc"}, "invalid value \"abc\" for flag -watchInterval: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    auto r = runProcess(proxyWith(c.args));
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(r.err, c.line + "\n" + kUsage);
  }
}

// The process may go on serving after the banner, so read until both lines
// are there and then stop it.
TEST(CommandLine, BannerListsStorageAddressesWithoutPasswords) {
  const struct {
    const char* merlow;  // nullptr: unset
    V args;
    std::string shown;
  } cases[] = {
      {nullptr, {}, "Merlow URLs: []"},
      {"", {}, "Merlow URLs: []"},
      {"a  b", {}, "Merlow URLs: [a  b]"},
      {" a ", {"-watchInterval=0"}, "Merlow URLs: [ a ]"},
      {"http://user:secret@node1:9000 http://node2:9000",
       {"-watchInterval", "-1s"},
       "Merlow URLs: [http://user:xxxxx@node1:9000 http://node2:9000]"},
  };
  for (const auto& c : cases) {
    ProcessOptions o = proxyWith(c.args);
    o.argv.push_back("-listen=127.0.0.1:0");
    if (c.merlow) {
      o.unset = {"DB", "PROM_ADAPTER"};
      o.env["MERLOW"] = c.merlow;
    }
    const std::string expected = "Booting...\n" + c.shown + "\n";
    ChildProcess p(o);
    EXPECT_TRUE(
        p.waitForOut([&](const std::string& out) { return out.size() >= expected.size(); }, 20s))
        << c.shown << "; stderr: " << p.err();
    p.stop();
    std::string out = p.out();
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

TEST(StartUp, UnreachableDatabaseEndsTheProcessAfterTheBanner) {
  ProcessOptions o =
      proxyWith({"-listen=127.0.0.1:0", "-db", "host=127.0.0.1 port=1 sslmode=disable"});
  auto r = runProcess(o);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 1);
  EXPECT_EQ(r.out, "Booting...\nMerlow URLs: []\n");
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} failed to open database: .+\n$)")))
      << r.err;
}

TEST(StartUp, DatabaseTextComesFromTheFlagBeforeTheEnvironment) {
  // The flag names an unreachable port, DB a different one: the error names the flag's.
  ProcessOptions o =
      proxyWith({"-listen=127.0.0.1:0", "-db", "host=127.0.0.1 port=2 sslmode=disable"});
  o.env["DB"] = "host=127.0.0.1 port=3 sslmode=disable";
  auto r = runProcess(o);
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(*r.status, 1);
  EXPECT_NE(r.err.find("port 2"), std::string::npos) << r.err;
  // An empty flag falls back to DB.
  o = proxyWith({"-listen=127.0.0.1:0", "-db="});
  o.env["DB"] = "host=127.0.0.1 port=3 sslmode=disable";
  r = runProcess(o);
  EXPECT_NE(r.err.find("port 3"), std::string::npos) << r.err;
}

}  // namespace
