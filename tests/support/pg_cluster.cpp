/*
 * Builds a disposable PostgreSQL server from a cached data directory, runs it through pg_ctl and
 * talks to it with libpq. Construction goes in a fixed order: template, private folder, watchdog,
 * copy and configuration, first start, then password and schema over the local socket. A forked
 * shell holding the read end of a pipe does the final clean-up, whether the destructor closes the
 * other end or the process dies. Ports are only probed, not reserved, so the first start retries
 * with new ones. The remaining functions convert results and seed rows through exec() and
 * scalar().
 */
#include "tests/support/pg_cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/process.hpp"

namespace testsupport {

namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";
// initdb takes seconds; a pristine data directory made once and copied for
// every cluster takes a fraction of that.
const std::string kTemplate = "/tmp/testsupport-pg15-template";

bool isRoot() {
  return geteuid() == 0;
}

// The server refuses to run as root: as root, run its tools as "postgres".
std::vector<std::string> asPostgres(std::vector<std::string> argv) {
  if (!isRoot()) return argv;
  std::vector<std::string> full = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

ProcessResult mustRun(const std::vector<std::string>& argv, const std::string& what) {
  ProcessResult r = runProcess({argv, {}, {}}, std::chrono::seconds(120));
  // The status is an optional that is empty after a timeout. An empty optional also compares
  // unequal to 0, so timeouts land here too.
  if (r.status != 0) {
    throw std::runtime_error(what + " failed (status " +
                             (r.status ? std::to_string(*r.status) : std::string("timeout")) +
                             "): " + r.out + r.err);
  }
  return r;
}

void giveToPostgres(const std::string& path) {
  if (!isRoot()) return;
  struct passwd* pw = getpwnam("postgres");
  if (!pw || chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + path + " to the postgres user");
  }
}

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp fills in the X characters in place and creates the folder for its owner alone, which
  // is why the postgres user must be given it when running as root.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  giveToPostgres(pattern);
  return pattern;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void ensureTemplate() {
  // The data directory appears under this name by a single rename, so finding PG_VERSION means the
  // copy is complete.
  if (exists(kTemplate + "/PG_VERSION")) return;
  std::string work = makeTempDir("testsupport-pg15-init");
  mustRun(asPostgres({kBin + "initdb", "-N", "-D", work + "/data", "-E", "UTF8", "--locale=C", "-A",
                      "trust", "-U", "postgres"}),
          "initdb");
  // Published in one step; when another process got there first, its copy
  // is as good as ours.
  (void)std::rename((work + "/data").c_str(), kTemplate.c_str());
  // After a lost race the work folder still holds our own data directory, so it is removed with
  // everything in it.
  runProcess({{"/bin/rm", "-rf", work}, {}, {}});
  // Checked whoever won: a rename that failed for some reason other than a lost race shows up
  // here.
  if (!exists(kTemplate + "/PG_VERSION")) throw std::runtime_error("no template data directory");
}

// Binds to port 0 on loopback and reads back the kernel's choice. The socket is closed before
// returning, so another process may take the port; start() allows for that.
std::uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

void appendFile(const std::string& path, const std::string& text, bool truncate = false) {
  std::ofstream f(path, truncate ? std::ios::trunc : std::ios::app);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as "", which lets startOnce() quote the server log even if
// none was written.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

PgCluster::PgCluster(PgClusterOptions opts) : opts_(std::move(opts)) {
  ensureTemplate();
  dir_ = makeTempDir("testsupport-pg");
  dataDir_ = dir_ + "/data";

  // Should this process die without its destructors, the watchdog sees the
  // pipe close and takes the server and the folder with it.
  int fds[2];
  // Close-on-exec keeps the write end out of the programs started later. If the server inherited
  // it, the pipe would stay open after this process died and the watchdog would never wake.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The script blocks in read until end of file, then stops the server and deletes the folder. $1
  // is the cluster folder and $2 the path of pg_ctl, passed as arguments to avoid quoting them
  // into the script.
  std::string script = "read _; ";
  if (isRoot()) script += "runuser -u postgres -- ";
  script += "\"$2\" -D \"$1/data\" -m immediate stop >/dev/null 2>&1; rm -rf \"$1\"";
  std::string pgCtl = kBin + "pg_ctl";
  watchdogPid_ = fork();
  if (watchdogPid_ < 0) throw std::runtime_error("fork failed");
  if (watchdogPid_ == 0) {
    // The duplicate on descriptor 0 does not inherit close-on-exec, so the pipe survives execl as
    // the shell's standard input.
    dup2(fds[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execl("/bin/sh", "sh", "-c", script.c_str(), "sh", dir_.c_str(), pgCtl.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  ::close(fds[0]);
  watchdogFd_ = fds[1];

  // -a keeps the owner and modes of the template, so the copy belongs to the right user without a
  // chown. The target must not exist yet, or cp would nest the copy inside it.
  mustRun({"/bin/cp", "-a", kTemplate, dataDir_}, "copying the template");
  // Appended to the stock file, where a later setting overrides an earlier one. Durability is
  // switched off for speed, since the data need not survive a crash.
  std::string conf = "\nlisten_addresses = '127.0.0.1'\n";
  conf += "unix_socket_directories = '" + dir_ + "'\n";
  conf += "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  conf += "shared_buffers = 16MB\n";
  if (opts_.ssl) {
    // Run as the server's user so that it owns the key. The server rejects a private key that
    // others can access, hence the mode set below.
    mustRun(asPostgres({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-keyout", dataDir_ + "/server.key", "-out",
                        dataDir_ + "/server.crt"}),
            "openssl");
    ::chmod((dataDir_ + "/server.key").c_str(), 0600);
    conf += "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
  }
  appendFile(dataDir_ + "/postgresql.conf", conf);
  // Replaces the stock rules. The local line stays on trust so that exec() can connect before the
  // password exists and without it afterwards.
  std::string hba = "local all all trust\n";
  hba += "host all all 127.0.0.1/32 ";
  hba += opts_.password.empty() ? "trust\n" : "scram-sha-256\n";
  appendFile(dataDir_ + "/pg_hba.conf", hba, true);

  start();
  if (!opts_.password.empty()) {
    // ALTER ROLE takes no bind parameters, so the server itself quotes the password first: a'b
    // comes back as 'a''b', ready to paste into the statement.
    exec("alter role postgres password " + scalar("select quote_literal($1)", {opts_.password}));
  }
  if (opts_.accountsSchema) {
    // Sent without parameters, which lets the script hold many statements.
    exec(readFile(std::string(TEST_SOURCE_DIR) + "/sql/accounts_schema.sql"));
  }
}

PgCluster::~PgCluster() {
  try {
    if (running_) stop();
  } catch (const std::exception&) {
    // The watchdog stops it regardless.
  }
  // Closing the pipe wakes the watchdog, and waiting for it means its clean-up has ended when the
  // destructor returns. A server that failed to stop above gets an immediate stop from it.
  if (watchdogFd_ >= 0) ::close(watchdogFd_);
  if (watchdogPid_ > 0) {
    int st;
    waitpid(watchdogPid_, &st, 0);
  }
}

std::string PgCluster::connectionString(bool withSslMode) const {
  std::string s = "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  // Appended unquoted, so a password with spaces, quotes or backslashes would not survive libpq's
  // key=value parsing.
  if (!opts_.password.empty()) s += " password=" + opts_.password;
  if (withSslMode && !opts_.ssl) s += " sslmode=disable";
  return s;
}

// The port goes on the command line rather than into postgresql.conf, so a retry can change it
// freely. pg_ctl waits up to 60 seconds and the outer limit is 90, which leaves it time to report
// its own failure.
void PgCluster::startOnce() {
  std::string log = dir_ + "/server.log";
  ProcessResult r = runProcess({asPostgres({kBin + "pg_ctl", "-w", "-t", "60", "-D", dataDir_, "-l",
                                            log, "-o", "-p " + std::to_string(port_), "start"}),
                                {},
                                {}},
                               std::chrono::seconds(90));
  if (r.status != 0) throw std::runtime_error("pg_ctl start failed: " + r.err + readFile(log));
  running_ = true;
}

void PgCluster::start() {
  if (running_) return;
  // A cluster that already has a port keeps it, so connection strings handed out earlier still
  // work after a restart.
  if (port_ != 0) return startOnce();
  // A free port can be taken by someone else before the server binds it.
  for (int attempt = 0;; ++attempt) {
    port_ = freePort();
    try {
      return startOnce();
    } catch (const std::runtime_error&) {
      // Attempts 0 to 4 make five ports in all; the last failure goes to the caller.
      if (attempt == 4) throw;
    }
  }
}

void PgCluster::stop() {
  if (!running_) return;
  // Fast mode disconnects clients instead of waiting for them to leave. If this throws, running_
  // stays true and the destructor tries again.
  mustRun(asPostgres({kBin + "pg_ctl", "-w", "-t", "60", "-D", dataDir_, "-m", "fast", "stop"}),
          "pg_ctl stop");
  running_ = false;
}

void PgCluster::restart() {
  stop();
  start();
}

// Each call opens its own connection, so session settings and temporary tables do not carry over
// to the next. A host that starts with a slash is a socket directory to libpq, which puts these
// calls under the trust rule.
std::vector<PgRow> PgCluster::exec(const std::string& sql, const std::vector<std::string>& params) {
  std::string conninfo =
      "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  std::unique_ptr<PGconn, ConnCloser> c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("connecting for a test statement: ") +
                             PQerrorMessage(c.get()));
  }
  std::unique_ptr<PGresult, ResultCloser> res;
  if (params.empty()) {
    res.reset(PQexec(c.get(), sql.c_str()));
  } else {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // With no types given, the server infers them from the statement, and all values travel as
    // text. The pointers refer to strings in params, which outlive the call.
    res.reset(PQexecParams(c.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0));
  }
  auto st = PQresultStatus(res.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    throw std::runtime_error("test statement failed: " + std::string(PQerrorMessage(c.get())) +
                             " in: " + sql);
  }
  return resultRows(res.get());
}

// Copies every value, so the rows stay valid after the result is cleared. NULL stays distinct from
// an empty string, and a command that returns no rows gives an empty vector.
std::vector<PgRow> resultRows(const pg_result* res) {
  std::vector<PgRow> rows;
  for (int i = 0; i < PQntuples(res); ++i) {
    PgRow row;
    for (int j = 0; j < PQnfields(res); ++j) {
      if (PQgetisnull(res, i, j)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(
            std::string(PQgetvalue(res, i, j), static_cast<std::size_t>(PQgetlength(res, i, j))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string PgCluster::scalar(const std::string& sql, const std::vector<std::string>& params) {
  auto rows = exec(sql, params);
  // A NULL value also comes back as "", so callers cannot tell it from an empty string.
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
  return *rows[0][0];
}

std::string newUuid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t v = rng();
    // Spreads each 64-bit draw over eight bytes, lowest first: j = 1 takes bits 8 to 15.
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // Forces the version digit to 4 and the top two bits of byte 8 to binary 10. For example, 0xab
  // becomes 0x4b here, and 0xff becomes 0xbf below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 dashes and the terminating NUL make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// The new id comes back as text through RETURNING. A failed insert throws from exec() before stoll
// sees anything.
std::int64_t seedToken(PgCluster& pg, const std::string& token, const std::string& status,
                       const std::string& defaultAppState, std::int64_t accountId) {
  return std::stoll(pg.scalar(
      "insert into tessaran.api_auth_tokens (auth_token, status, default_app_state, account_id) "
      "values ($1, $2, $3, $4) returning auth_token_id",
      {token, status, defaultAppState, std::to_string(accountId)}));
}

// Expects a tokenId as returned by seedToken(). It is sent as text and converted by the server.
void seedApp(PgCluster& pg, std::int64_t tokenId, const std::string& app,
             const std::string& status) {
  pg.exec(
      "insert into tessaran.api_applications (auth_token_id, app_name, status, last_modified_on) "
      "values ($1, $2, $3, now())",
      {std::to_string(tokenId), app, status});
}

}  // namespace testsupport
