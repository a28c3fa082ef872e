#!/usr/bin/env bash
# Installs what is missing, builds and runs the main job on the emulated backend (there is no
# GPU here). The sampler is not built yet: the job is the emulator's own benchmark, which runs
# every device instruction the sampler will use.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh emulated
build/emulated/bench/emulator_bench
