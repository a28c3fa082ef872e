#!/usr/bin/env bash
# Installs what is missing, builds every flavour and runs every test: on the emulated build and
# again under AddressSanitizer and UndefinedBehaviorSanitizer; whole runs under ThreadSanitizer.
# The cuda build only has to build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/env.sh
scripts/build.sh cuda
scripts/build.sh emulated
scripts/build.sh sanitized
scripts/build.sh tsan
# Both backends export the same C symbols.
exports() { nm -D --defined-only "build/$1/libtarnvik_cuda_kernels.so" | awk '{print $3}' | sort; }
if ! diff <(exports cuda) <(exports emulated); then
  echo "the cuda and emulated libraries export different symbols" >&2
  exit 1
fi
# Any sanitizer report aborts the test that caused it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for flavour in emulated sanitized; do
  echo "== tests on the $flavour build"
  (cd "build/$flavour" && "$CTEST" --output-on-failure -j 2 --timeout 900)
done
echo "== race checks on the tsan build"
(cd build/tsan && "$CTEST" --output-on-failure -j 2 --timeout 900)
