#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/env.sh
scripts/build.sh cuda
scripts/build.sh emulated
(cd build/emulated && "$CTEST" --output-on-failure -j 2 --timeout 600)
