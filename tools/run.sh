#!/usr/bin/env bash
# Installs what is missing, builds the program and plays test.ogg from the
# directory this command was started in.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"

install_missing $BUILD_PACKAGES
configure_and_build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF

# --- play (the program's own part) ---
exec "$ROOT/build/release/demo/oggstream"
