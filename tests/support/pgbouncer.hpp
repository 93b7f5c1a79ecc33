#pragma once
// A throwaway PgBouncer (Debian's /usr/sbin/pgbouncer) in front of a
// throwaway PostgreSQL: its own folder with the configuration and a userlist,
// TCP on 127.0.0.1 at a free port, no Unix socket, trust authentication. It
// ends with the object, or with the test process should that die first.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pg_cluster.hpp"
#include "tests/support/process.hpp"

namespace testsupport {

struct PgBouncerOptions {
  std::string poolMode = "transaction";
  // Server connections per (database, user) pair.
  int poolSize = 20;
  // Further [pgbouncer] settings by name ("query_wait_timeout" = "3").
  std::map<std::string, std::string> settings;
};

// Failures of the set-up throw std::runtime_error.
class PgBouncer {
 public:
  explicit PgBouncer(const PgCluster& pg, PgBouncerOptions opts = {});
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  std::uint16_t port() const { return port_; }
  // key=value text for the database "postgres" as user "postgres", through
  // the pooler (no TLS on loopback).
  std::string connectionString() const;

  // Runs a command on the pooler's admin console ("SHOW POOLS") and returns
  // its rows, the column names first.
  std::vector<PgRow> admin(const std::string& command) const;
  // What the pooler wrote on standard error (its log), the current run's.
  std::string log() const;

  // Ends the pooler at once (its clients' connections are cut); its port
  // stays what it was for start().
  void stop();
  // Starts it again on the same port, with the same settings.
  void start();
  bool running() const { return process_ != nullptr; }

 private:
  bool launch(std::string& why);

  PgBouncerOptions opts_;
  std::string dir_;
  std::uint16_t port_ = 0;
  std::uint16_t serverPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
