#!/usr/bin/env bash
# Builds one flavour into build/<flavour>: cuda (nvcc fatbin for sm_80..sm_120), emulated (g++
# against the CPU platform layer) or sanitized (emulated under ASan and UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
flavour=${1:?usage: build.sh cuda|emulated|sanitized}
case "$flavour" in
  cuda) args=(-DMK_BACKEND=cuda) ;;
  emulated) args=(-DMK_BACKEND=emulated) ;;
  sanitized) args=(-DMK_BACKEND=emulated -DMK_SANITIZE=ON) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
"$CMAKE" -S . -B "build/$flavour" -G Ninja "${args[@]}" >/dev/null
# Two cores: one nvcc job at a time keeps memory in check; g++ jobs run two at once.
jobs=2
[ "$flavour" = cuda ] && jobs=1
"$CMAKE" --build "build/$flavour" -j "$jobs"
