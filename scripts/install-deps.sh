#!/usr/bin/env bash
# Installs what the builds and tests need and is missing: Debian packages and Python packages.
# The CUDA 13 toolkit (nvcc, headers) is expected on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ ninja-build binutils libboost-context-dev libgtest-dev)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore -r requirements.txt

if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ]; then
  echo "the CUDA toolkit (nvcc) is missing: the cuda build needs it" >&2
  exit 1
fi
