// The access check of (token, application) pairs against a real accounts
// database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>

#include "db.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/run_await.hpp"

namespace {

namespace asio = boost::asio;
using serving::CheckResult;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::newUuid;
using testsupport::PgCluster;
using testsupport::seedApp;
using testsupport::seedToken;

constexpr const char* kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Collects what is written to standard error (fd 2) while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fileno(file_), 2);
  }
  ~StderrCapture() { finish(); }
  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
    std::fclose(file_);
    return text_;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  std::string text_;
};

class AccessCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pg_ = std::make_unique<PgCluster>(); }
  static void TearDownTestSuite() { pg_.reset(); }
  void SetUp() override { serving::ConnectDB(pg_->connectionString()); }

  CheckResult check(const std::string& token, const std::string& app) {
    return testsupport::runAwait(ctx_, serving::CheckStatus(token, app));
  }
  static std::string appStatus(std::int64_t tokenId, const std::string& app) {
    return pg_->scalar(
        "select status from tessaran.api_applications where auth_token_id = $1 and app_name = $2",
        {std::to_string(tokenId), app});
  }
  static std::string appCount(std::int64_t tokenId) {
    return pg_->scalar("select count(*) from tessaran.api_applications where auth_token_id = $1",
                       {std::to_string(tokenId)});
  }
  static void setAppStatus(std::int64_t tokenId, const std::string& app,
                           const std::string& status) {
    pg_->exec(
        "update tessaran.api_applications set status = $3 where auth_token_id = $1 and app_name = "
        "$2",
        {std::to_string(tokenId), app, status});
  }

  static std::unique_ptr<PgCluster> pg_;
  asio::io_context ctx_;
};
std::unique_ptr<PgCluster> AccessCheckTest::pg_;

// Only the exact status "allow" allows, and only an allowed pair is
// remembered: after the row changes, a remembered pair keeps its answer and
// any other is looked up again.
TEST_F(AccessCheckTest, StatusOfKnownApplication) {
  const std::pair<const char*, bool> cases[] = {
      {"allow", true}, {"Allow", false}, {"allow ", false}, {"deny", false}};
  std::int64_t account = 9'000'000'000;
  for (const auto& [status, allowed] : cases) {
    SCOPED_TRACE(status);
    std::string token = newUuid();
    auto id = seedToken(*pg_, token, "active", "deny", ++account);
    seedApp(*pg_, id, "reports", status);

    StderrCapture log;
    CheckResult r = check(token, "reports");
    EXPECT_EQ(log.finish(), "");
    EXPECT_EQ(r.allowed, allowed);
    EXPECT_EQ(r.accountID, account);
    EXPECT_FALSE(r.err);

    setAppStatus(id, "reports", allowed ? "deny" : "allow");
    r = check(token, "reports");
    EXPECT_TRUE(r.allowed);
    EXPECT_EQ(r.accountID, account);
  }
}

TEST_F(AccessCheckTest, CachedPairNeedsNoStatement) {
  std::string token = newUuid();
  auto id = seedToken(*pg_, token, "active", "deny", 77);
  seedApp(*pg_, id, "cached", "allow");
  ASSERT_TRUE(check(token, "cached").allowed);
  pg_->exec("delete from tessaran.api_applications where auth_token_id = $1", {std::to_string(id)});
  pg_->exec("delete from tessaran.api_auth_tokens where auth_token_id = $1", {std::to_string(id)});
  CheckResult r = check(token, "cached");
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.accountID, 77);
}

// A first request for an application registers it with the token's default
// state and is answered from that state.
TEST_F(AccessCheckTest, NewApplicationIsRegistered) {
  struct Case {
    std::string defaultState, app;
    bool allowed;
  };
  const Case cases[] = {
      {"allow", "fresh", true},
      {"deny", "fresh", false},
      {"Allow", "fresh", false},
      {"allow", "", true},  // the empty name is a name like any other
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defaultState + "/" + c.app);
    std::string token = newUuid();
    auto id = seedToken(*pg_, token, "active", c.defaultState, 4242);

    StderrCapture log;
    CheckResult r = check(token, c.app);
    EXPECT_THAT(log.finish(), MatchesRegex(std::string(kStamp) + "no rows from DB query!\n"));
    EXPECT_EQ(r.allowed, c.allowed);
    EXPECT_EQ(r.accountID, 4242);
    EXPECT_EQ(appStatus(id, c.app), c.defaultState);

    // Remembered exactly when allowed.
    setAppStatus(id, c.app, c.allowed ? "deny" : "allow");
    EXPECT_TRUE(check(token, c.app).allowed);
  }
}

TEST_F(AccessCheckTest, UnknownOrInactiveTokenIsDeniedAndRegistersNothing) {
  std::string inactive = newUuid();
  auto inactiveId = seedToken(*pg_, inactive, "inactive", "allow", 5);
  std::string unknown = newUuid();
  for (const auto& token : {inactive, unknown}) {
    CheckResult r = check(token, "anything");
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.accountID, 0);
  }
  EXPECT_EQ(appCount(inactiveId), "0");
  EXPECT_EQ(pg_->scalar("select count(*) from tessaran.api_applications where app_name = "
                        "'anything'"),
            "0");
}

// A token that is not a UUID is refused by the server; the log says so
// without repeating the token.
TEST_F(AccessCheckTest, MalformedTokenIsDeniedAndRedacted) {
  for (std::string token : {"abc", "", "secret-\"quoted\"-0000", "6ba7b810-9dad-11d1-80b4"}) {
    SCOPED_TRACE(token);
    StderrCapture log;
    CheckResult r = check(token, "app");
    std::string text = log.finish();
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.accountID, 0);
    EXPECT_THAT(text, MatchesRegex(std::string(kStamp) +
                                   "invalid uuid:  invalid input syntax for type uuid: "
                                   "\\[redacted\\]\n"));
    if (!token.empty()) {
      EXPECT_THAT(text, Not(HasSubstr(token)));
    }
  }
}

// Values the server refuses for their bytes are denied, quietly about the
// value, and the check goes on working.
TEST_F(AccessCheckTest, ValuesTheServerRefusesAreDenied) {
  std::string token = newUuid();
  auto id = seedToken(*pg_, token, "active", "allow", 31);
  const std::pair<std::string, std::string> cases[] = {
      {token, "app\xff\xfe"},
      {"\xc3\x28", "app"},
  };
  for (const auto& [t, app] : cases) {
    StderrCapture log;
    CheckResult r = check(t, app);
    std::string text = log.finish();
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.accountID, 0);
    EXPECT_THAT(text, Not(ContainsRegex("\xff|\xc3|0xff|0xc3")));
  }
  EXPECT_EQ(appCount(id), "0");
  EXPECT_TRUE(check(token, "app").allowed);
}

// Text parameters end at a NUL: without care "token\0junk" would pass as
// "token".
TEST_F(AccessCheckTest, NulByteIsDeniedWithoutStatement) {
  std::string token = newUuid();
  auto id = seedToken(*pg_, token, "active", "allow", 12);
  seedApp(*pg_, id, "app", "allow");
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {token + "\0junk"s, "app"},
      {token, "app\0junk"s},
      {token, "\0"s},
  };
  for (const auto& [t, app] : cases) {
    StderrCapture log;
    CheckResult r = check(t, app);
    EXPECT_EQ(log.finish(), "");
    EXPECT_FALSE(r.allowed);
    EXPECT_EQ(r.accountID, 0);
  }
  EXPECT_EQ(appCount(id), "1");
  EXPECT_TRUE(check(token, "app").allowed);
}

// Simultaneous first requests for one new application, from two threads:
// all are answered and the application is registered once.
TEST_F(AccessCheckTest, ConcurrentFirstRequestsRegisterOnce) {
  constexpr int kPerThread = 8;
  std::string token = newUuid();
  auto id = seedToken(*pg_, token, "active", "allow", 808);
  for (int round = 0; round < 4; ++round) {
    std::string app = "race-" + std::to_string(round);
    std::vector<CheckResult> results(2 * kPerThread);
    asio::io_context contexts[2];
    for (int i = 0; i < 2 * kPerThread; ++i) {
      asio::co_spawn(
          contexts[i % 2],
          [](std::string t, std::string a, CheckResult* out) -> asio::awaitable<void> {
            *out = co_await serving::CheckStatus(std::move(t), std::move(a));
          }(token, app, &results[i]),
          asio::detached);
    }
    std::thread other([&] { contexts[1].run(); });
    contexts[0].run();
    other.join();
    for (const auto& r : results) {
      EXPECT_TRUE(r.allowed);
      EXPECT_EQ(r.accountID, 808);
    }
  }
  EXPECT_EQ(appCount(id), "4");
}

// A row whose account cannot be read (here NULL, in a schema that allows it)
// denies: answering as account 0 would hand the caller account 0's data. It
// is not remembered, so the next check asks again, and the log names the
// application but never the token.
TEST_F(AccessCheckTest, UnreadableAccountIsDeniedAndNotRemembered) {
  PgCluster own;
  own.exec("alter table tessaran.api_auth_tokens alter column account_id drop not null");
  serving::ConnectDB(own.connectionString());
  struct Case {
    std::string name, app, quotedApp;
    bool registered;  // false: the check registers it, from the token's default "allow"
  };
  const Case cases[] = {
      {"lookup", "known", R"("known")", true},
      {"registration", "new\nline", R"("new\\nline")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = newUuid();
    auto id = seedToken(own, token, "active", "allow", 1);
    const std::string tokenId = std::to_string(id);
    own.exec("update tessaran.api_auth_tokens set account_id = null where auth_token_id = $1",
             {tokenId});
    if (c.registered) seedApp(own, id, c.app, "allow");
    const std::string unreadable =
        std::string(kStamp) + "unreadable account id for application " + c.quotedApp + ": NULL\n";

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      StderrCapture log;
      CheckResult r = check(token, c.app);
      std::string text = log.finish();
      EXPECT_FALSE(r.allowed);
      EXPECT_EQ(r.accountID, 0);
      EXPECT_FALSE(r.err);
      const bool registers = !c.registered && round == 0;
      EXPECT_THAT(text,
                  MatchesRegex((registers ? std::string(kStamp) + "no rows from DB query!\n" : "") +
                               unreadable));
      EXPECT_THAT(text, Not(HasSubstr(token)));
    }
    EXPECT_EQ(own.scalar("select status from tessaran.api_applications where auth_token_id = $1",
                         {tokenId}),
              "allow");

    // Nothing was remembered: once the row is readable, it answers.
    own.exec("update tessaran.api_auth_tokens set account_id = 4711 where auth_token_id = $1",
             {tokenId});
    CheckResult r = check(token, c.app);
    EXPECT_TRUE(r.allowed);
    EXPECT_EQ(r.accountID, 4711);
  }
}

TEST_F(AccessCheckTest, RestartedServerBetweenChecks) {
  std::string token = newUuid();
  auto id = seedToken(*pg_, token, "active", "deny", 66);
  seedApp(*pg_, id, "app", "deny");
  ASSERT_EQ(check(token, "app").accountID, 66);
  pg_->restart();
  CheckResult r = check(token, "app");
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.accountID, 66);
}

TEST_F(AccessCheckTest, ServerGoneForGoodEndsTheProcess) {
  PgCluster own;
  std::string token = newUuid();
  auto id = seedToken(own, token, "active", "deny", 1);
  seedApp(own, id, "app", "deny");
  serving::ConnectDB(own.connectionString());
  ASSERT_EQ(check(token, "app").accountID, 1);
  own.stop();
  EXPECT_EXIT(check(token, "app"), ::testing::ExitedWithCode(1),
              std::string("^") + kStamp + "uncaught error: .*Connection refused");
}

TEST_F(AccessCheckTest, StartWithoutDatabaseEndsTheProcess) {
  std::uint16_t closedPort;
  {
    PgCluster gone({.ssl = false, .password = "", .accountsSchema = false});
    closedPort = gone.port();
  }
  const std::pair<std::string, std::string> cases[] = {
      {"host=127.0.0.1 sslmode=disable port=" + std::to_string(closedPort), "Connection refused"},
      {"host=127.0.0.1 nonsense=1", "invalid connection option"},
      // TLS is required unless the text says otherwise.
      {pg_->connectionString(false), "SSL"},
  };
  for (const auto& [connstr, reason] : cases) {
    SCOPED_TRACE(connstr);
    EXPECT_EXIT(serving::ConnectDB(connstr), ::testing::ExitedWithCode(1),
                std::string("^") + kStamp + "failed to open database: .*" + reason);
  }
}

}  // namespace
