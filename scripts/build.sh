#!/usr/bin/env bash
# Builds one flavour into build/<flavour>: cuda (nvcc fatbin for sm_80..sm_120), emulated (g++
# against the CPU platform layer), sanitized (emulated under ASan and UBSan) or tsan (emulated
# under ThreadSanitizer: the library and its race checks only).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
flavour=${1:?usage: build.sh cuda|emulated|sanitized|tsan}
targets=()
case "$flavour" in
  cuda) args=(-DMK_BACKEND=cuda) ;;
  emulated) args=(-DMK_BACKEND=emulated) ;;
  sanitized) args=(-DMK_BACKEND=emulated -DMK_SANITIZE=ON) ;;
  tsan) args=(-DMK_BACKEND=emulated -DMK_TSAN=ON); targets=(--target race_runs) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
"$CMAKE" -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
# Two cores: one nvcc job at a time (it compiles two architectures at once) keeps memory in
# check; g++ jobs run two at once.
jobs=2
[ "$flavour" = cuda ] && jobs=1
"$CMAKE" --build "build/$flavour" -j "$jobs" "${targets[@]}"
