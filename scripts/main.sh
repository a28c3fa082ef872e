#!/usr/bin/env bash
# Installs what is missing, builds the library into the Python package `tarnvik` (pip, on a GPU
# with the cuda build when one is present, else the emulated one, reusing build/<flavour>) and
# runs the main job: `tarnvik demo`, a sampling run of a small synthetic model read from a
# safetensors file, leaving tarnvik-demo.npz and tarnvik-demo.cif. Arguments go to `tarnvik demo`
# (--tokens, --samples, --steps, --seed, -o).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/env.sh
if [ -z "${TARNVIK_FLAVOUR:-}" ]; then
  TARNVIK_FLAVOUR=emulated
  if command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1; then TARNVIK_FLAVOUR=cuda; fi
fi
export TARNVIK_FLAVOUR
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation \
  -C build-dir="build/$TARNVIK_FLAVOUR" .
tarnvik demo "$@"
