# A throwaway PostgreSQL 15 server for the demo and the benchmarks: a fresh
# data directory in a temporary folder, TCP on 127.0.0.1 at a free port, the
# accounts schema loaded. Source this file, then:
#
#   pg_throwaway_start            # sets PG_DIR, PG_PORT, PG_CONN
#   pg_throwaway_sql "select 1"   # runs SQL over the server's Unix socket
#   pg_throwaway_stop             # stops the server and removes PG_DIR
#
# The server refuses to run as root; as root its tools run as "postgres".

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_DIR=
PG_PORT=
PG_CONN=

_pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# A loopback TCP port that nobody listens on right now.
pg_free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! ss -Hltn "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
}

pg_throwaway_start() {
  local schema=${1:-$(dirname "${BASH_SOURCE[0]}")/../../sql/accounts_schema.sql}
  PG_DIR=$(mktemp -d /tmp/throwaway-pg.XXXXXX)
  chmod 755 "$PG_DIR"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$PG_DIR"; fi
  _pg_as_owner "$PG_BIN/initdb" -N -D "$PG_DIR/data" -E UTF8 --locale=C -A trust -U postgres \
    >"$PG_DIR/initdb.log" 2>&1 || { cat "$PG_DIR/initdb.log" >&2; return 1; }
  PG_PORT=$(pg_free_port)
  _pg_as_owner tee -a "$PG_DIR/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$PG_DIR'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 16MB
EOF
  _pg_as_owner "$PG_BIN/pg_ctl" -w -t 60 -D "$PG_DIR/data" -l "$PG_DIR/server.log" start \
    >/dev/null || { cat "$PG_DIR/server.log" >&2; return 1; }
  PG_CONN="host=127.0.0.1 port=$PG_PORT user=postgres dbname=postgres sslmode=disable"
  pg_throwaway_sql_file "$schema"
}

pg_throwaway_sql() {
  _pg_as_owner "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" -U postgres \
    -d postgres -At -c "$1"
}

pg_throwaway_sql_file() {
  _pg_as_owner "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" -U postgres \
    -d postgres -f - <"$1" >/dev/null
}

pg_throwaway_stop() {
  if [ -n "$PG_DIR" ] && [ -d "$PG_DIR" ]; then
    _pg_as_owner "$PG_BIN/pg_ctl" -w -t 30 -D "$PG_DIR/data" -m fast stop >/dev/null 2>&1 || true
    rm -rf "$PG_DIR"
  fi
  PG_DIR=
}
