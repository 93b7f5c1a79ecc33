#pragma once
// A throwaway PostgreSQL 15 server for tests and demos: its own data
// directory in a fresh temporary folder, TCP on 127.0.0.1 at a free port, its
// Unix socket in that folder, removed again on destruction (and by a
// watchdog when the test process dies first).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pg_result;

namespace testsupport {

struct PgClusterOptions {
  // TLS with a self-signed certificate.
  bool ssl = false;
  // When set, TCP clients must give this password (local socket stays trust).
  std::string password;
  // Loads sql/accounts_schema.sql.
  bool accountsSchema = true;
};

using PgRow = std::vector<std::optional<std::string>>;

// The rows of a libpq result (PGresult), NULL as nullopt.
std::vector<PgRow> resultRows(const pg_result* res);

// Failures of the helpers throw std::runtime_error: they are test set-up.
class PgCluster {
 public:
  explicit PgCluster(PgClusterOptions opts = {});
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // key=value text for TCP on 127.0.0.1. With `withSslMode`, a server
  // without TLS gets "sslmode=disable" so that the proxy's default (TLS
  // required) does not refuse it; a TLS server never gets an sslmode.
  std::string connectionString(bool withSslMode = true) const;

  void start();
  void stop();
  void restart();
  bool running() const { return running_; }

  // Runs SQL synchronously over the Unix socket (several statements when
  // there are no parameters) and returns the rows of the last result.
  std::vector<PgRow> exec(const std::string& sql, const std::vector<std::string>& params = {});
  // The first column of the first row, or "" when there is none.
  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  void startOnce();

  PgClusterOptions opts_;
  std::string dir_;
  std::string dataDir_;
  std::uint16_t port_ = 0;
  bool running_ = false;
  int watchdogFd_ = -1;
  pid_t watchdogPid_ = -1;
};

// A random version 4 UUID in text form.
std::string newUuid();

// Inserts a token and returns its auth_token_id.
std::int64_t seedToken(PgCluster& pg, const std::string& token, const std::string& status,
                       const std::string& defaultAppState, std::int64_t accountId);
// Inserts an application row for a token.
void seedApp(PgCluster& pg, std::int64_t tokenId, const std::string& app,
             const std::string& status);

}  // namespace testsupport
