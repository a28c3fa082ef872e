#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test: on the emulated build and
# again under AddressSanitizer and UndefinedBehaviorSanitizer. The cuda build only has to build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/env.sh
scripts/build.sh cuda
scripts/build.sh emulated
scripts/build.sh sanitized
# Any sanitizer report aborts the test that caused it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for flavour in emulated sanitized; do
  echo "== tests on the $flavour build"
  (cd "build/$flavour" && "$CTEST" --output-on-failure -j 2 --timeout 900)
done
