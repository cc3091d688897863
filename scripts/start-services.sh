#!/usr/bin/env bash
# Makes sure the services the tests talk to are running: a Redis server and a PostgreSQL server on
# the loopback address, the latter with a test role and database. Safe to run again; returns at
# once when all is in place. Needs root (or sudo) the first time, to start the cluster and create
# the role.
#
# Redis: 127.0.0.1:${VELA_TEST_REDIS_PORT:-6379}, no password, nothing saved to disk; the tests use
# database 15 (VELA_TEST_REDIS_URL, default redis://127.0.0.1:6379/15). Tests that stop or restart
# Redis start a server of their own on a unix socket instead.
#
# Where the tests find it (the same variables, with the same defaults, are read by the tests):
#   VELA_TEST_PG_HOST      127.0.0.1
#   VELA_TEST_PG_PORT      5432
#   VELA_TEST_PG_USER      vela_test
#   VELA_TEST_PG_PASSWORD  vela_test_password
#   VELA_TEST_PG_DB        vela_test
#
# Nothing is exported. Authentication rules are Debian's defaults (password over loopback TCP,
# peer on the local socket); they are not changed. When CI is "true", a server that cannot be
# brought up is an error; otherwise it is a warning and the PostgreSQL tests skip themselves.
set -euo pipefail

PG_HOST="${VELA_TEST_PG_HOST:-127.0.0.1}"
PG_PORT="${VELA_TEST_PG_PORT:-5432}"
PG_USER="${VELA_TEST_PG_USER:-vela_test}"
PG_PASSWORD="${VELA_TEST_PG_PASSWORD:-vela_test_password}"
PG_DB="${VELA_TEST_PG_DB:-vela_test}"

log() { echo "start-services: $*"; }

REDIS_PORT="${VELA_TEST_REDIS_PORT:-6379}"
redis_ready() {
  command -v redis-cli >/dev/null 2>&1 \
    && [ "$(redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null)" = "PONG" ]
}
start_redis() {
  if redis_ready; then
    log "Redis at 127.0.0.1:$REDIS_PORT is ready"
    return 0
  fi
  if ! command -v redis-server >/dev/null 2>&1; then
    [ "${CI:-}" = "true" ] && { log "ERROR: redis-server is not installed (run scripts/setup.sh)"; exit 1; }
    log "WARNING: redis-server is not installed (run scripts/setup.sh); Redis tests will be skipped"
    return 0
  fi
  local dir="${TMPDIR:-/tmp}/vela-test-redis-$REDIS_PORT"
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --daemonize yes --save "" --appendonly no \
    --dir "$dir" --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" >/dev/null
  for _ in $(seq 1 50); do
    if redis_ready; then log "Redis at 127.0.0.1:$REDIS_PORT is ready"; return 0; fi
    sleep 0.2
  done
  [ "${CI:-}" = "true" ] && { log "ERROR: Redis did not start (see $dir/redis.log)"; exit 1; }
  log "WARNING: Redis did not start (see $dir/redis.log); Redis tests will be skipped"
}
start_redis

give_up() {
  if [ "${CI:-}" = "true" ]; then
    log "ERROR: $*"
    exit 1
  fi
  log "WARNING: $* (PostgreSQL tests will be skipped)"
  exit 0
}

test_login() {
  command -v psql >/dev/null 2>&1 || return 1
  PGPASSWORD="$PG_PASSWORD" PGCONNECT_TIMEOUT=3 psql -X -q -w -h "$PG_HOST" -p "$PG_PORT" \
    -U "$PG_USER" -d "$PG_DB" -c 'SELECT 1' >/dev/null 2>&1
}

# Quick path: everything is already there.
if test_login; then
  log "PostgreSQL at $PG_HOST:$PG_PORT is ready (database $PG_DB, user $PG_USER)"
  exit 0
fi

case "$PG_HOST" in
  127.0.0.1|localhost|::1) ;;
  *) give_up "cannot log in to $PG_HOST:$PG_PORT, and only a local server can be started here" ;;
esac

command -v pg_lsclusters >/dev/null 2>&1 || give_up "PostgreSQL is not installed (run scripts/setup.sh)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO="sudo -n"
  else
    give_up "not root and no password-less sudo: cannot start PostgreSQL"
  fi
fi

as_postgres() {
  if [ -n "$SUDO" ]; then
    $SUDO -u postgres "$@"
  elif command -v runuser >/dev/null 2>&1; then
    runuser -u postgres -- "$@"
  else
    su postgres -s /bin/sh -c "$(printf '%q ' "$@")"
  fi
}

# The cluster that owns the port, or a new one.
cluster_line="$(pg_lsclusters --no-header 2>/dev/null | awk -v port="$PG_PORT" '$3 == port { print; exit }')"
if [ -z "$cluster_line" ]; then
  version="$(ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -n 1)"
  [ -n "$version" ] || give_up "no PostgreSQL server version is installed"
  name="main"
  if pg_lsclusters --no-header 2>/dev/null | awk -v v="$version" '$1 == v && $2 == "main" { found = 1 } END { exit !found }'; then
    name="vela_test"
  fi
  log "creating PostgreSQL $version cluster $name on port $PG_PORT"
  $SUDO pg_createcluster "$version" "$name" --port "$PG_PORT" >/dev/null \
    || give_up "pg_createcluster $version $name failed"
  cluster_line="$(pg_lsclusters --no-header | awk -v port="$PG_PORT" '$3 == port { print; exit }')"
fi
read -r version name _port status _rest <<<"$cluster_line"

if [ "$status" != "online" ]; then
  log "starting PostgreSQL $version/$name"
  $SUDO pg_ctlcluster "$version" "$name" start || give_up "pg_ctlcluster $version $name start failed"
fi

ready=""
for _ in $(seq 1 60); do
  if pg_isready -q -h "$PG_HOST" -p "$PG_PORT"; then ready=1; break; fi
  sleep 0.5
done
[ -n "$ready" ] || give_up "PostgreSQL $version/$name does not accept connections on $PG_HOST:$PG_PORT"

# Role and database; names and password are passed as psql variables and quoted by format().
as_postgres psql -X -q -v ON_ERROR_STOP=1 -p "$PG_PORT" -d postgres \
  -v user="$PG_USER" -v password="$PG_PASSWORD" -v db="$PG_DB" >/dev/null <<'SQL' \
  || give_up "could not create role $PG_USER and database $PG_DB"
SELECT format('CREATE ROLE %I LOGIN', :'user')
  WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = :'user') \gexec
SELECT format('ALTER ROLE %I WITH LOGIN PASSWORD %L', :'user', :'password') \gexec
SELECT format('CREATE DATABASE %I OWNER %I', :'db', :'user')
  WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = :'db') \gexec
SQL

test_login || give_up "PostgreSQL runs, but user $PG_USER cannot log in to $PG_DB at $PG_HOST:$PG_PORT"
log "PostgreSQL at $PG_HOST:$PG_PORT is ready (database $PG_DB, user $PG_USER)"
