"""MkSample driven from JAX on the CPU: a sampling run with every tensor XLA's."""
import os
import re
import subprocess
import sys
from dataclasses import dataclass, replace

import jax
import numpy as np
import pytest

import network_model as nm
import tarnvik
import xla_handlers as xh

SEED = 0x2026_1212_0BAD_CAFE
DIMS = tarnvik.Dims()  # 2 samples of 5 tokens, 2 atom blocks, a schedule of 3 steps
POSITIONS = (DIMS.samples, DIMS.tokens, 24, 3)


def run_params(tokens=DIMS.tokens, atom_blocks=DIMS.atom_blocks, use_counts=1, seed=SEED):
    return np.array([tokens, atom_blocks, use_counts, seed & 0xFFFFFFFF, seed >> 32], np.uint32).view(np.int32)


@dataclass(frozen=True)
class Call:
    """One MkSample call: argument 0 and the 74 weights, the two results, the attributes."""
    inputs: tuple
    workspace: tuple
    positions: tuple = (POSITIONS, np.float32)
    samples: int = DIMS.samples
    nsteps: int = 0
    flags: int = 0

    def with_(self, **kw):
        return replace(self, **kw)

    def __call__(self):
        results = (jax.ShapeDtypeStruct(*self.positions), jax.ShapeDtypeStruct(*self.workspace))
        out, _ = jax.ffi.ffi_call("MkSample", results)(*self.inputs, samples=np.int32(self.samples),
                                                        nsteps=np.int32(self.nsteps), flags=np.int32(self.flags))
        return np.asarray(out)


@pytest.fixture(scope="module")
def model(lib):
    weights = nm.make_weights(DIMS, seed=7)
    return weights, lib.mk_workspace_bytes(DIMS.samples, DIMS.tokens, DIMS.atom_blocks, DIMS.steps, 0,
                                           tarnvik.sizes_array(DIMS))


@pytest.fixture(scope="module")
def call(lib, model):
    xh.register(lib)
    weights, workspace = model
    return Call(inputs=(run_params(),) + tuple(weights), workspace=((workspace,), np.uint8))


@pytest.fixture(scope="module")
def direct(lib, model):
    """Positions of direct mk_run runs of the same model and seed, by step count."""
    out = {}
    with tarnvik.Setup(lib, DIMS, model[0]) as s:
        assert s.status == 0, lib.mk_error_message()
        for steps in (0, 1):
            assert s.run(mode=0, steps=steps, seed=SEED)[0] == 0, lib.mk_error_message()
            out[steps] = s.read("POS").reshape(POSITIONS)
    return out


def test_sampled_positions_equal_a_direct_run(call, direct):
    assert np.isfinite(direct[1]).all() and not np.array_equal(direct[1], direct[0])
    np.testing.assert_array_equal(call.with_(nsteps=1)(), direct[1])


@pytest.mark.parametrize("shape", ["bytes", "floats", "larger"])
def test_any_workspace_of_at_least_workspace_bytes_runs(call, direct, shape):
    (n,), _ = call.workspace
    workspace = {"bytes": ((n,), np.uint8), "floats": ((n // 4,), np.float32), "larger": ((2, n), np.uint8)}[shape]
    np.testing.assert_array_equal(call.with_(workspace=workspace)(), direct[0])


def test_run_counts_from_argument_0_leave_zero_rows_beyond(call, direct):
    ignored = call.with_(inputs=(run_params(tokens=1, atom_blocks=1, use_counts=0),) + call.inputs[1:])()
    np.testing.assert_array_equal(ignored, direct[0])
    smaller = call.with_(inputs=(run_params(tokens=3, atom_blocks=1),) + call.inputs[1:])()
    np.testing.assert_array_equal(smaller[:, :3], direct[0][:, :3])
    assert not smaller[:, 3:].any()


def short(call, index, bytes_):
    inputs = list(call.inputs)
    inputs[index] = inputs[index][:bytes_]
    return call.with_(inputs=tuple(inputs))


S, N = DIMS.samples, DIMS.tokens
ERRORS = {
    "74_inputs": (lambda c: c.with_(inputs=c.inputs[:-1]), "wrong number of inputs"),
    "76_inputs": (lambda c: c.with_(inputs=c.inputs + c.inputs[-1:]), "wrong number of inputs"),
    "workspace_one_byte_short": (lambda c: c.with_(workspace=((c.workspace[0][0] - 1,), np.uint8)),
                                 "workspace too small"),
    "parallel_flag_adds_tx2": (lambda c: c.with_(flags=nm.FLAG_PARALLEL), "workspace too small"),
    # Checks the planner and the kernels rely on.
    "run_params_of_16_bytes": (lambda c: short(c, 0, 4), r"argument 0 \(run_params\) must hold at least 20 bytes"),
    "positions_of_rank_1": (lambda c: c.with_(positions=((S * N * 72,), np.float32)),
                            r"result 0 \(positions\) must have rank 2 or more"),
    "positions_too_small": (lambda c: c.with_(positions=((S, N, 24, 2), np.float32)),
                            r"result 0 \(positions\) must hold samples x tokens x 72 float32 values"),
    "weight_28_short": (lambda c: short(c, 29, -4),
                        r"weight 28 \(atom_feat\) holds 32764 bytes; float32 \[64, 128\] needs 32768"),
    "nsteps_past_the_schedule": (lambda c: c.with_(nsteps=DIMS.steps + 1),
                                 r"weight 0 \(noise_levels\) holds 16 bytes; float32 \[5\] needs 20"),
    "no_samples": (lambda c: c.with_(samples=0), r"samples \(0\), tokens \(5\) and atom_blocks \(2\) must be positive"),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_bad_calls_are_invalid_arguments(call, case):
    change, message = ERRORS[case]
    code, got = xh.error_of(change(call))
    assert code == "INVALID_ARGUMENT"
    assert got.startswith("MkSample: ") and re.fullmatch(message, got[len("MkSample: "):]), got


# A fresh process: MK_GRID is read when the grid size is first measured, and again after every
# value that was rejected.
MK_GRID_VALUES = r"""
import os
import numpy as np
import tarnvik, xla_handlers as xh, test_ffi_sample as t
lib = tarnvik.load()
xh.register(lib)
ws = lib.mk_workspace_bytes(2, 5, 2, 3, 0, tarnvik.sizes_array(t.DIMS))
call = t.Call(inputs=(t.run_params(),) + tuple(tarnvik.synthetic_weights(t.DIMS)), workspace=((ws,), np.uint8))
for value in ["13", "64", "0", "-1", "abc", "5x", "99999999999"]:
    os.environ["MK_GRID"] = value
    print(*xh.error_of(call), sep="|")
os.environ["MK_GRID"] = "5"
print(call().shape)
"""


def test_mk_grid_must_be_a_count_the_device_holds_at_once():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__))
    run = subprocess.run([sys.executable, "-c", MK_GRID_VALUES], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    *errors, last = run.stdout.splitlines()
    limit = " is not a CTA count from 1 to 12 (the CTAs that fit co-resident on device 0)"
    assert errors == [f'INVALID_ARGUMENT|MkSample: MK_GRID="{v}"{limit}'
                      for v in ["13", "64", "0", "-1", "abc", "5x", "99999999999"]]
    assert last == str(POSITIONS)
