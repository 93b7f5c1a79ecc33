# Shared pieces of the load and idle benchmarks: a back end that plays a
# storage node, the accounts database, our proxy and the two peer proxies,
# all on loopback at free ports, and readings from /proc. Source it after
# setting BENCH_DIR (a scratch folder the caller removes) and REPO.
#
# Every process started here is recorded in BENCH_PIDS; bench_cleanup stops
# them by id (TERM, then KILL after a grace period) and the database.

# shellcheck source=../../scripts/lib/throwaway_pg.sh
source "$REPO/scripts/lib/throwaway_pg.sh"

# A loopback port below the ephemeral range (the held client connections and
# TIME_WAIT sockets of a run take many of those) that no socket uses.
bench_free_port() {
  local low port
  low=$(awk "{ print \$1 }" /proc/sys/net/ipv4/ip_local_port_range)
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! ss -Htan "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
}
# The database takes its port the same way.
pg_free_port() { bench_free_port; }

BENCH_PIDS=()
BENCH_TOKEN=6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
BENCH_APP=bench
BENCH_NODE=bench-node
PROXY_CPU=${PROXY_CPU:-1}
CLIENT_CPU=${CLIENT_CPU:-0}

bench_log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

bench_cleanup() {
  local pid i
  for pid in "${BENCH_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  BENCH_PIDS=()
  pg_throwaway_stop
}

# Stops one process this script started and forgets it.
bench_stop() {
  local pid=$1 i keep=()
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for i in "${BENCH_PIDS[@]}"; do [ "$i" = "$pid" ] || keep+=("$i"); done
  BENCH_PIDS=("${keep[@]}")
}

# Waits (bounded) until `curl` on the URL answers 200; extra args go to curl.
bench_wait_http() {
  local url=$1 i
  shift
  for i in $(seq 100); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$@" "$url")" = 200 ]; then
      return 0
    fi
    sleep 0.1
  done
  bench_log "no 200 from $url"
  return 1
}

BENCH_AUTH=(-H "X-Tessaran-Auth-Token: $BENCH_TOKEN" -H "X-Tessaran-App-Name: $BENCH_APP")

# Starts nginx on the server core with the configuration in folder $1 and
# waits until $2 answers 200; sets NGINX_LAST_PID.
run_nginx() {
  local d=$1 url=$2
  taskset -c "$PROXY_CPU" /usr/sbin/nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf" 2>>"$d/error.log" &
  NGINX_LAST_PID=$!
  BENCH_PIDS+=("$NGINX_LAST_PID")
  bench_wait_http "$url" || { cat "$d/error.log" >&2; return 1; }
}

# The start of an nginx configuration that both nginx instances share, up to
# the inside of its http block; $1 is the instance's folder.
nginx_common_conf() {
  local d=$1
  cat <<CONF
worker_processes 1;
daemon off;
master_process off;
error_log $d/error.log warn;
pid $d/nginx.pid;
worker_rlimit_nofile 20000;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
CONF
}

# The back end: one nginx worker that answers /state and /gossip/json as a
# healthy storage node would, any path ending in /big with 64 KiB, and every
# other path with 100 bytes. Sets BACKEND_PORT and BACKEND_PID.
start_backend() {
  BACKEND_PORT=$(bench_free_port)
  local d=$BENCH_DIR/backend
  mkdir -p "$d/www" "$d/tmp"
  head -c 65536 /dev/zero | tr '\0' 'x' >"$d/www/big"
  local body100
  body100=$(printf '%099d' 0 | tr 0 y)  # 99 bytes + the newline below = 100
  {
    nginx_common_conf "$d"
    cat <<CONF
  default_type text/plain;
  server {
    listen 127.0.0.1:$BACKEND_PORT backlog=4096;
    location = /state {
      default_type application/json;
      return 200 '{"identity":"$BENCH_NODE","current":"","next":""}';
    }
    location = /gossip/json {
      default_type application/json;
      return 200 '[{"id":"$BENCH_NODE","gossip_time":"0","gossip_age":"0.5"}]';
    }
    location = /_bench/status { stub_status; }
    location ~ /big\$ { root $d/www; try_files /big =500; }
    location / { return 200 '$body100\n'; }
  }
}
CONF
  } >"$d/nginx.conf"
  run_nginx "$d" "http://127.0.0.1:$BACKEND_PORT/state" || return 1
  BACKEND_PID=$NGINX_LAST_PID
}

# Connections the back end has accepted so far (each reading costs one).
backend_accepts() {
  curl -s --max-time 2 "http://127.0.0.1:$BACKEND_PORT/_bench/status" | awk 'NR == 3 { print $1 }'
}

# The accounts database with one active token whose applications are allowed
# by default. Sets PG_CONN.
start_accounts_db() {
  pg_throwaway_start >/dev/null
  pg_throwaway_sql "insert into tessaran.api_auth_tokens (auth_token, status, default_app_state, account_id)
    values ('$BENCH_TOKEN', 'active', 'allow', 42)" >/dev/null
}

# A restart of the accounts database, in two halves: stopped as an operator's
# restart stops it (fast: the sessions are cut), then started again on the
# same port with its data. Both wait, bounded, for pg_ctl.
accounts_db_stop() {
  _pg_as_owner "$PG_BIN/pg_ctl" -w -t 30 -D "$PG_DIR/data" -m fast stop >/dev/null
}
accounts_db_start() {
  _pg_as_owner "$PG_BIN/pg_ctl" -w -t 60 -D "$PG_DIR/data" -l "$PG_DIR/server.log" start >/dev/null ||
    { tail -5 "$PG_DIR/server.log" >&2; return 1; }
}

# Our proxy in front of the back end. Sets OURS_PORT and OURS_PID. The event
# log goes to /dev/null (the peers log nothing either) unless BENCH_LOGS=1.
start_ours() {
  OURS_PORT=$(bench_free_port)
  local err=/dev/null
  [ "${BENCH_LOGS:-0}" = 1 ] && err=$BENCH_DIR/ours.stderr
  MERLOW=http://127.0.0.1:$BACKEND_PORT taskset -c "$PROXY_CPU" "$PROXY_BIN" \
    -db "$PG_CONN" -listen "127.0.0.1:$OURS_PORT" >"$BENCH_DIR/ours.stdout" 2>"$err" &
  OURS_PID=$!
  BENCH_PIDS+=("$OURS_PID")
  # The first allowed request registers the application and fills the cache.
  bench_wait_http "http://127.0.0.1:$OURS_PORT/graphite/render?target=a.b" "${BENCH_AUTH[@]}"
}

# Another build of ours (BASE_BIN) beside the one measured, for a
# before-and-after in one run. Sets BASE_PORT and BASE_PID.
start_base() {
  BASE_PORT=$(bench_free_port)
  MERLOW=http://127.0.0.1:$BACKEND_PORT taskset -c "$PROXY_CPU" "$BASE_BIN" \
    -db "$PG_CONN" -listen "127.0.0.1:$BASE_PORT" >"$BENCH_DIR/base.stdout" 2>/dev/null &
  BASE_PID=$!
  BENCH_PIDS+=("$BASE_PID")
  bench_wait_http "http://127.0.0.1:$BASE_PORT/graphite/render?target=a.b" "${BENCH_AUTH[@]}"
}

# A second instance of ours with the admin listener on, its /metrics read
# once a second (the scraper runs on the client's core) for as long as it
# lives. Sets OURS_ADMIN_PORT and OURS_ADMIN_PID.
start_ours_admin() {
  OURS_ADMIN_PORT=$(bench_free_port)
  local admin err=/dev/null
  admin=$(bench_free_port)
  [ "${BENCH_LOGS:-0}" = 1 ] && err=$BENCH_DIR/ours-admin.stderr
  ADMIN_LISTEN=127.0.0.1:$admin MERLOW=http://127.0.0.1:$BACKEND_PORT taskset -c "$PROXY_CPU" \
    "$PROXY_BIN" -db "$PG_CONN" -listen "127.0.0.1:$OURS_ADMIN_PORT" \
    >"$BENCH_DIR/ours-admin.stdout" 2>"$err" &
  OURS_ADMIN_PID=$!
  BENCH_PIDS+=("$OURS_ADMIN_PID")
  bench_wait_http "http://127.0.0.1:$OURS_ADMIN_PORT/graphite/render?target=a.b" "${BENCH_AUTH[@]}"
  bench_wait_http "http://127.0.0.1:$admin/metrics"
  taskset -c "$CLIENT_CPU" bash -c "while kill -0 $OURS_ADMIN_PID 2>/dev/null; do
      curl -s -o /dev/null --max-time 2 http://127.0.0.1:$admin/metrics; sleep 1; done" &
  BENCH_PIDS+=($!)
}

# nginx as a plain reverse proxy: one worker, 32 idle upstream connections.
start_nginx_proxy() {
  NGINX_PORT=$(bench_free_port)
  local d=$BENCH_DIR/nginx
  mkdir -p "$d/tmp"
  {
    nginx_common_conf "$d"
    cat <<CONF
  upstream backend {
    server 127.0.0.1:$BACKEND_PORT;
    keepalive 32;
    keepalive_requests 100000000;
    keepalive_timeout 600s;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # Room for a 64 KiB answer in memory (the default would spill to disk).
      proxy_buffers 16 8k;
    }
  }
}
CONF
  } >"$d/nginx.conf"
  run_nginx "$d" "http://127.0.0.1:$NGINX_PORT/graphite/render?target=a.b" || return 1
  NGINX_PID=$NGINX_LAST_PID
}

# HAProxy: one thread, server connections shared between clients.
start_haproxy() {
  HAPROXY_PORT=$(bench_free_port)
  local d=$BENCH_DIR/haproxy
  mkdir -p "$d"
  cat >"$d/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn ${HAPROXY_MAXCONN:-9000}
defaults
  mode http
  timeout connect 5s
  timeout client 600s
  timeout server 600s
  timeout http-keep-alive 600s
  http-reuse always
frontend fe
  bind 127.0.0.1:$HAPROXY_PORT
  default_backend be
backend be
  server s1 127.0.0.1:$BACKEND_PORT
CONF
  taskset -c "$PROXY_CPU" /usr/sbin/haproxy -db -f "$d/haproxy.cfg" >"$d/out.log" 2>&1 &
  HAPROXY_PID=$!
  BENCH_PIDS+=("$HAPROXY_PID")
  bench_wait_http "http://127.0.0.1:$HAPROXY_PORT/graphite/render?target=a.b" || { cat "$d/out.log" >&2; return 1; }
}

# utime+stime of a process (all its threads) in clock ticks.
proc_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# A field of /proc/<pid>/status in kB (VmRSS, VmHWM).
proc_kb() {
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}

proc_fds() {
  ls "/proc/$1/fd" | wc -l
}

# Sends TERM to this script after $1 seconds; sets WATCHDOG (kill it when
# done). It holds none of the script's output open, and nothing of it
# outlives it by more than a second.
bench_watchdog() {
  local limit=$1 me=$$
  (
    exec >/dev/null 2>&1 </dev/null
    end=$((SECONDS + limit))
    while [ "$SECONDS" -lt "$end" ]; do sleep 1; done
    kill -TERM "$me"
  ) &
  WATCHDOG=$!
}
