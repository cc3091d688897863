#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs the mediator in the foreground on the
# sample settings of conf/connection_mediator.conf. Ctrl-C or SIGTERM stops it cleanly.
# Extra arguments are passed to the mediator (for example: -stun/addrToListenList 0.0.0.0:3345).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELA_BUILD_TESTS=OFF -DVELA_BUILD_BENCH=OFF >/dev/null
# The mediator, and the tools of the README's walk-through (signed requests, an emulated server,
# a connecting client).
cmake --build build/release -j"$(nproc)" \
  --target connection_mediator_app mediator_request server_emulator mediator_client

# The sample runs with the cloud on the sample systems of conf/systems.json (see the [cloud_db]
# comments there); a later -cloud_db/url argument wins.
exec build/release/app/connection_mediator -e --conf-file conf/connection_mediator.conf \
  -cloud_db/url "file://$PWD/conf/systems.json" "$@"
