#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the mediator need.
# Only what is missing is installed; safe to run again. Needs root (or sudo) for apt-get.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # Qt 5 Core and Sql with the SQLite and PostgreSQL drivers
  qtbase5-dev libqt5sql5-sqlite libqt5sql5-psql
  # SQLite's own interface for the statistics rows (the library Qt's SQLite driver uses)
  libsqlite3-dev
  # Boost (Asio, Beast, optional, CRC)
  libboost-dev
  # TLS for the cloud database client
  libssl-dev ca-certificates
  # UDT for the emulated server's rendezvous
  libudt-dev
  # Redis: the hiredis client, and a server for the tests
  libhiredis-dev redis-server
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # tools the tests and the walk-through use
  sqlite3 curl postgresql postgresql-client procps git
  # python3 runs the README checks; prometheus-client parses the /metrics page in its tests
  python3 python3-prometheus-client
  # the user-switch tests: useradd for their unprivileged user, setpriv to start as that user
  passwd util-linux
  # network namespaces and NAT for the NAT lab of tests/nat; ss reads the backlog of a listening
  # socket in the socket option tests
  iproute2 nftables
  # the dashboard: Chart.js embedded into the binary, and the browser its test opens the page in
  libjs-chart.js chromium
  # readiness and stop notifications to systemd (sd_notify)
  libsystemd-dev
  # the Debian package: the man page from --help, dpkg-shlibdeps for its dependencies, and
  # systemd-analyze and logrotate to check the unit and the rotation file it ships
  help2man dpkg-dev systemd logrotate adduser
)
# `setup.sh bench`: also what the benchmarks compare against.
if [ "${1:-}" = bench ]; then
  PACKAGES+=(coturn)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
