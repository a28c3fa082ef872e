"""The package from the source tree on the build's library (TARNVIK_LIBRARY), and a small model."""
import os
import subprocess
import sys

import pytest

import tarnvik

# Small enough for the emulator: one token block, five tokens in two 32-atom blocks, one step.
DIMS = dict(tokens=5, atom_blocks=2, steps=1)


@pytest.fixture(scope="session")
def tensors():
    return tarnvik.synthetic_tensors(**DIMS, seed=3)


@pytest.fixture(scope="session")
def model_file(tensors, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("model") / "model.safetensors")
    tarnvik.write_tensors(path, tensors)
    return path


def cli(*args, cwd=None):
    """`tarnvik ARGS` as a user runs it: (exit status, stdout, stderr)."""
    p = subprocess.run([sys.executable, "-m", "tarnvik", *args], capture_output=True, text=True, cwd=cwd,
                       env=dict(os.environ))
    return p.returncode, p.stdout, p.stderr
