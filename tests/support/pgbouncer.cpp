#include "tests/support/pgbouncer.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "tests/support/eventually.hpp"
#include "tests/support/proxy_process.hpp"

namespace testsupport {

namespace {

const char* const kPgBouncer = "/usr/sbin/pgbouncer";

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace

PgBouncer::PgBouncer(const PgCluster& pg, PgBouncerOptions opts)
    : opts_(std::move(opts)), serverPort_(pg.port()) {
  if (::access(kPgBouncer, X_OK) != 0) {
    throw std::runtime_error(std::string(kPgBouncer) + " is missing (scripts/setup installs it)");
  }
  std::string pattern = "/tmp/testsupport-pgbouncer-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // A free port can be taken by someone else before the pooler binds it.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    if (launch(why)) return;
  }
  runProcess({{"/bin/rm", "-rf", dir_}, {}, {}});
  throw std::runtime_error("pgbouncer did not start: " + why);
}

bool PgBouncer::launch(std::string& why) {
  writeFile(dir_ + "/userlist.txt", "\"postgres\" \"\"\n");
  std::string ini = "[databases]\n";
  ini += "postgres = host=127.0.0.1 port=" + std::to_string(serverPort_) + " dbname=postgres\n";
  ini += "[pgbouncer]\n";
  ini += "listen_addr = 127.0.0.1\n";
  ini += "listen_port = " + std::to_string(port_) + "\n";
  ini += "unix_socket_dir =\n";
  ini += "auth_type = trust\n";
  ini += "auth_file = " + dir_ + "/userlist.txt\n";
  ini += "admin_users = postgres\n";
  ini += "pool_mode = " + opts_.poolMode + "\n";
  ini += "default_pool_size = " + std::to_string(opts_.poolSize) + "\n";
  ini += "max_client_conn = 1000\n";
  ini += "server_tls_sslmode = disable\n";
  for (const auto& [name, value] : opts_.settings) ini += name + " = " + value + "\n";
  writeFile(dir_ + "/pgbouncer.ini", ini);

  // PgBouncer refuses to run as root; as root it runs as "postgres". setpriv
  // execs it in place, so the process here is the pooler itself, and it dies
  // with the test process.
  std::vector<std::string> argv = {"/usr/bin/setpriv"};
  if (::geteuid() == 0) {
    struct passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("no postgres user to run pgbouncer as");
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        ::chown((dir_ + "/userlist.txt").c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        ::chown((dir_ + "/pgbouncer.ini").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + dir_ + " to the postgres user");
    }
    argv.insert(argv.end(), {"--reuid=postgres", "--regid=postgres", "--init-groups"});
  }
  argv.insert(argv.end(), {"--pdeathsig", "KILL", kPgBouncer, dir_ + "/pgbouncer.ini"});
  process_ = std::make_unique<ChildProcess>(ProcessOptions{argv, {}, {}});

  bool up = eventually(
      [&] {
        if (process_->wait(std::chrono::milliseconds(0))) return true;
        try {
          admin("SHOW VERSION");
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      std::chrono::seconds(15));
  if (up && !process_->wait(std::chrono::milliseconds(0))) return true;
  why = process_->err();
  process_->stop();
  process_.reset();
  return false;
}

void PgBouncer::stop() {
  if (!process_) return;
  // SIGTERM is the pooler's immediate shutdown: it closes every connection
  // without waiting for them.
  process_->stop();
  process_.reset();
}

void PgBouncer::start() {
  if (process_) return;
  // The port was free a moment ago; only someone else binding it in between
  // keeps the pooler from it, and that is not worth waiting for.
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (launch(why)) return;
  }
  throw std::runtime_error("pgbouncer did not start again on port " + std::to_string(port_) + ": " +
                           why);
}

PgBouncer::~PgBouncer() {
  if (process_) process_->stop();
  runProcess({{"/bin/rm", "-rf", dir_}, {}, {}});
}

std::string PgBouncer::connectionString() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) +
         " user=postgres dbname=postgres sslmode=disable";
}

std::vector<PgRow> PgBouncer::admin(const std::string& command) const {
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) +
                         " user=postgres dbname=pgbouncer sslmode=disable connect_timeout=2";
  std::unique_ptr<PGconn, ConnCloser> c(PQconnectdb(conninfo.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("pgbouncer admin console: ") + PQerrorMessage(c.get()));
  }
  // The admin console speaks the simple protocol only, which PQexec uses.
  std::unique_ptr<PGresult, ResultCloser> res(PQexec(c.get(), command.c_str()));
  auto st = PQresultStatus(res.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    throw std::runtime_error("pgbouncer admin command failed: " +
                             std::string(PQerrorMessage(c.get())));
  }
  std::vector<PgRow> rows(1);  // the column names, then the rows
  for (int j = 0; j < PQnfields(res.get()); ++j) rows[0].emplace_back(PQfname(res.get(), j));
  for (auto& row : resultRows(res.get())) rows.push_back(std::move(row));
  return rows;
}

std::string PgBouncer::log() const {
  return process_ ? process_->err() : std::string();
}

}  // namespace testsupport
