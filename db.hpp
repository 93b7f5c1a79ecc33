#pragma once
// The accounts database: opening it at start and the access check of a
// (token, application) pair.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/pg/pool.hpp"

namespace serving {

// Set once by ConnectDB.
extern std::shared_ptr<platform::pg::Pool> db;

// How a check was answered, for metrics.
enum class CheckOutcome : unsigned {
  CacheHit,      // allowed from the allow cache
  Allowed,       // allowed by the application's row
  Denied,        // a row that does not allow, or no usable token
  Registered,    // a new application was registered (allowed or not)
  InvalidToken,  // the token is not a UUID
  // Only with an outage grace period, while the database cannot be reached:
  OutageAllowed,  // allowed as the database did within the grace period
  Unavailable,    // not known from before the outage: to be tried again
};
inline constexpr std::size_t kCheckOutcomes = 7;

struct CheckResult {
  bool allowed = false;
  std::int64_t accountID = 0;
  // Empty on every path that returns: failures the check cannot answer end
  // the process.
  platform::Error err;
  CheckOutcome outcome = CheckOutcome::Denied;
};

// Checks answered so far, by outcome (indexed by CheckOutcome).
void countCheck(CheckOutcome o);
std::vector<std::uint64_t> checkCounts();

// Builds the allow cache, opens the pool and pings the database once; ends
// the process with "failed to open database: ..." when that fails. Blocks:
// meant for start-up, before the listener. With a positive `outageGrace`, a
// database that cannot be reached later on does not end the process: the
// pairs it allowed within that time stay allowed, other checks answer
// Unavailable, and the pool tries to reconnect by itself.
void ConnectDB(const std::string& connstr,
               std::chrono::nanoseconds outageGrace = std::chrono::nanoseconds::zero());

// Whether `token` may use application `app`, and the token's account.
// Registers an application seen for the first time with the token's default
// state.
boost::asio::awaitable<CheckResult> CheckStatus(std::string token, std::string app);

// Registers `app` for `token` with the token's default state and answers from
// that state.
boost::asio::awaitable<CheckResult> createStatus(std::string token, std::string app);

// The account of an answer row (its second column): the decimal text of a
// signed 64-bit integer, as the server writes a bigint. The failure says what
// stood there instead.
platform::Result<std::int64_t> readAccountID(const platform::pg::Row& row);

}  // namespace serving
