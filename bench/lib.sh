# Shared helpers of the benchmark scripts (sourced, not run).
#
# Every script builds what it needs in the release tree build/bench, measures the
# registry's side and its reference in the same run, prints both and their ratio, and
# stops whatever it started on every way out.

set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${BENCH_BUILD:-$BENCH_ROOT/build/bench}

say() { echo "$(basename "$0"): $*" >&2; }
die() { say "$*"; exit 1; }

# Commands run at exit in reverse order of registration.
_bench_cleanups=()
on_exit() { _bench_cleanups+=("$*"); }
_bench_run_cleanups() {
  local i
  for ((i = ${#_bench_cleanups[@]} - 1; i >= 0; i--)); do eval "${_bench_cleanups[$i]}" || true; done
}
trap _bench_run_cleanups EXIT
trap 'exit 130' INT TERM

# bench_build TARGET...: configures the release tree once and builds the targets (2 jobs).
# BENCH_NO_BUILD=1 uses the binaries already there.
bench_build() {
  if [ "${BENCH_NO_BUILD:-}" = 1 ]; then
    say "BENCH_NO_BUILD=1: using the binaries in $BENCH_BUILD as they are"
    return 0
  fi
  if [ ! -f "$BENCH_BUILD/build.ninja" ]; then
    say "configuring the release tree $BENCH_BUILD"
    cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREGISTRY_TESTS=OFF \
      >"$BENCH_BUILD.configure.log" 2>&1 || { cat "$BENCH_BUILD.configure.log" >&2; die "configuration failed"; }
  fi
  say "building $* (release)"
  cmake --build "$BENCH_BUILD" --target "$@" -j 2 >"$BENCH_BUILD.build.log" 2>&1 \
    || { tail -40 "$BENCH_BUILD.build.log" >&2; die "build failed (full log: $BENCH_BUILD.build.log)"; }
}

# bench_require_packages CMD:PACKAGE...: installs the Debian package of each missing command.
bench_require_packages() {
  local want=() item
  for item in "$@"; do
    command -v "${item%%:*}" >/dev/null 2>&1 || want+=("${item#*:}")
  done
  [ ${#want[@]} -eq 0 ] && return 0
  say "installing ${want[*]}"
  local sudo="" policy=/usr/sbin/policy-rc.d made_policy=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # A package such as nginx starts its system service on every address at install; the
  # benchmarks start their own instances on loopback, so keep services from starting.
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && made_policy=1
  fi
  local ok=1
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${want[@]}" >&2 \
    || { $sudo apt-get update >&2 && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y \
         --no-install-recommends "${want[@]}" >&2; } || ok=""
  [ -n "$made_policy" ] && $sudo rm -f "$policy"
  [ -n "$ok" ] || die "could not install ${want[*]}"
}

# bench_services DIR: starts the throwaway PostgreSQL and Redis (exports TEST_* variables)
# and stops them at exit.
bench_services() {
  local dir=$1 vars
  # The PostgreSQL server runs as its own user and must reach DIR.
  chmod 755 "$(dirname "$dir")"
  vars=$("$BENCH_ROOT/scripts/services" start "$dir") || die "could not start PostgreSQL and Redis"
  eval "$vars"
  on_exit "'$BENCH_ROOT/scripts/services' stop '$dir' >/dev/null 2>&1; rm -rf '$dir'"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_http URL SECONDS: true once URL answers 200.
wait_http() {
  local url=$1 deadline=$((SECONDS + $2))
  while [ $SECONDS -lt "$deadline" ]; do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url" 2>/dev/null)" = 200 ] && return 0
    sleep 0.05
  done
  return 1
}

# round_ratio "A1 A2 ..." "B1 B2 ...": the median of the per-round ratios Ai/Bi, two
# decimals. Each round's two sides ran close together in time, so their ratio holds up
# where the machine's load changes from round to round and the absolute rates do not.
round_ratio() { python3 -c 'import sys, statistics
a = [float(x) for x in sys.argv[1].split()]
b = [float(x) for x in sys.argv[2].split()]
r = [x / y for x, y in zip(a, b) if y]
print(f"{statistics.median(r):.2f}" if r else "n/a")' "$1" "$2"; }

# median X...: the median of the numbers.
median() { python3 -c 'import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# machine_note: one line about the machine and its load, printed with every result.
machine_note() {
  echo "machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')), load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# ---- the registry and its neighbours ----

REGISTRY_BIN=${REGISTRY_BIN:-$BENCH_BUILD/registry/registry}
DEV_IDP_BIN=$BENCH_BUILD/tools/dev-idp/dev-idp

# pg_sql DB ARGS...: psql against the throwaway PostgreSQL (password from the environment).
pg_sql() {
  local db=$1; shift
  PGPASSWORD=$TEST_PG_PASSWORD psql -h "$TEST_PG_HOST" -p "$TEST_PG_PORT" -U "$TEST_PG_USER" -d "$db" \
    -v ON_ERROR_STOP=1 -qtA "$@"
}

# registry_config FILE PORT ISSUER [METRICS [TRACING [OTLP]]]: a production-mode configuration
# for the throwaway services; the rate limiter is off so that load is never answered 429.
registry_config() {
  local file=$1 port=$2 issuer=$3 metrics=${4:-true} tracing=${5:-false} otlp=${6:-http://127.0.0.1:9/}
  pg_sql postgres -c "SELECT 1 FROM pg_database WHERE datname = 'registry'" | grep -q 1 \
    || pg_sql postgres -c "CREATE DATABASE registry" >/dev/null
  (umask 077; cat >"$file" <<YAML
environment: production
server:
  host: 127.0.0.1
  port: $port
  shutdown_grace: 5s
  rate_limit:
    enabled: false
    requests_per_minute: 100000000
    burst_size: 10000000
database:
  host: $TEST_PG_HOST
  port: $TEST_PG_PORT
  user: $TEST_PG_USER
  password: "$TEST_PG_PASSWORD"
  name: registry
  sslmode: disable
  migration: $BENCH_ROOT/registry/database/schema
logging:
  level: info
  output: [stdout]
redis:
  address: $TEST_REDIS_ADDR
  password: "$TEST_REDIS_PASSWORD"
auth:
  provider: bench
  issuer: $issuer
  audience: [registry]
  cache_ttl: 1h
telemetry:
  metrics_enabled: $metrics
  tracing_enabled: $tracing
  otlp_endpoint: $otlp
YAML
  )
}

# start_registry CONFIG LOG: starts the registry in the background (REGISTRY_PID,
# REGISTRY_T0 = start time in Unix seconds); it is stopped at exit.
start_registry() {
  [ -x "$REGISTRY_BIN" ] || die "no registry binary at $REGISTRY_BIN"
  REGISTRY_T0=$(date +%s.%N)
  "$REGISTRY_BIN" -config "$1" >"$2" 2>&1 &
  REGISTRY_PID=$!
  on_exit "stop_pid $REGISTRY_PID 10"
}

# stop_pid PID SECONDS: SIGTERM, then SIGKILL after SECONDS; waits for the process.
stop_pid() {
  local pid=$1 limit=$(($2 * 20)) i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < limit; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# registry_serves URL LOG SECONDS: true once the registry answers GET /health with 200;
# false when the process ended, when SECONDS passed, or when it logged the end of its
# start-up more than 5 s ago and still does not answer (no HTTP server in this build).
registry_serves() {
  local url=$1 log=$2 deadline=$((SECONDS + $3)) ready_at=""
  while [ $SECONDS -lt "$deadline" ]; do
    kill -0 "$REGISTRY_PID" 2>/dev/null || return 1
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$url/health" 2>/dev/null)" = 200 ] && return 0
    if [ -z "$ready_at" ] && grep -q -e 'Starting registry server' -e 'Registry Application initialized successfully' "$log"; then
      ready_at=$SECONDS
    fi
    [ -n "$ready_at" ] && [ $((SECONDS - ready_at)) -gt 5 ] && return 1
    sleep 0.05
  done
  return 1
}

# start_nginx DIR PORT: nginx on 127.0.0.1:PORT answering GET /health with 200 "OK", as
# the registry does (same body and content type), no access log. Sets NGINX_PID.
start_nginx() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    location = /health {
      default_type "text/plain; charset=utf-8";
      return 200 "OK";
    }
  }
}
CONF
  nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  on_exit "stop_pid $NGINX_PID 5"
  wait_http "http://127.0.0.1:$port/health" 10 || die "nginx did not start (see $dir/error.log)"
}

# run_wrk ARGS...: wrk with the arguments; prints "requests/s non2xx latency_avg".
run_wrk() {
  local out
  out=$(timeout 120 wrk "$@" 2>&1) || { echo "$out" >&2; return 1; }
  echo "$out" >&2
  awk '/^Requests\/sec:/ { r = $2 } /Non-2xx or 3xx responses:/ { e = $NF } /^ +Latency +[0-9]/ { l = $2 }
       END { if (r == "") exit 1; print r, (e == "" ? 0 : e), l }' <<<"$out"
}

# rss_kb PID...: summed resident set size in KiB (VmRSS).
rss_kb() {
  local total=0 pid v
  for pid in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
