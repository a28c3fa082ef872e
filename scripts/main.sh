#!/usr/bin/env bash
# Installs what is missing, builds and runs the main job: a sampling run of a synthetic model
# through the C interface, on a GPU with the cuda build when one is present, else on the
# emulated backend. Arguments go to the program: [steps] [tokens] [samples].
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then
  scripts/build.sh cuda
  build/cuda/sample_run "$@"
else
  scripts/build.sh emulated
  build/emulated/sample_run "$@"
fi
