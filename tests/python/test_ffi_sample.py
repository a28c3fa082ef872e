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


# A model of 3 tokens and 1 atom block inside one planned for 5 and 2: its inputs fill the leading
# tokens, pairs and atoms, and nothing reaches the rest (empty slots, no atoms, masked out).
SMALL = DIMS.with_(tokens=3, atom_blocks=1)
SPLIT_PAIRS = {"pair_feats", "pair_stats"}  # row i * N + j: the planned N strides the rows


def embedded(small, large, weights):
    """`weights` of model `small` as inputs of the planned model `large`."""
    out = []
    for i, w in zip(tarnvik.inputs.INPUTS, weights):
        dtype = {"F32": np.float32, "BF16": np.uint16, "I32": np.int32}[i.dtype]
        shape = lambda d: i.shape_of(tarnvik.table_dims(d)) if w.size else (0,)
        have, want = shape(small), shape(large)
        if i.name in SPLIT_PAIRS:
            have, want = (small.tokens, small.tokens, have[1]), (large.tokens, large.tokens, want[1])
        fill = -1 if i.dtype == "I32" else 0
        big = np.full(want, fill, dtype)
        big[tuple(slice(0, n) for n in have)] = w.view(dtype).reshape(have)
        if i.name == "chiral_start":
            big[have[0]:] = big[have[0] - 1]  # the extra slots' rows are empty
        out.append(big.reshape(-1).view(np.uint8))
    return out


SCHEMES = {"euler": 0, "realign": nm.FLAG_REALIGN, "second_order": nm.FLAG_SECOND_ORDER,
           "second_order_realign": nm.FLAG_SECOND_ORDER | nm.FLAG_REALIGN}


@pytest.mark.parametrize("flags", SCHEMES.values(), ids=SCHEMES.keys())
def test_a_run_smaller_than_its_plan_samples_as_a_model_planned_at_its_size(lib, call, flags):
    weights = nm.make_weights(SMALL, seed=11)

    def sample(d, weights):
        ws = lib.mk_workspace_bytes(d.samples, d.tokens, d.atom_blocks, d.steps, flags, tarnvik.sizes_array(d))
        return call.with_(inputs=(run_params(SMALL.tokens, SMALL.atom_blocks),) + tuple(weights),
                          workspace=((ws,), np.uint8), positions=((d.samples, d.tokens, 24, 3), np.float32),
                          nsteps=2, flags=flags)()

    want = sample(SMALL, weights)
    got = sample(DIMS, embedded(SMALL, DIMS, weights))
    assert np.isfinite(want).all()
    np.testing.assert_array_equal(got[:, :SMALL.tokens], want)
    assert not got[:, SMALL.tokens:].any()


# Flags that change the workspace's rows (TX2 for the parallel block, GRAD for realignment and
# second order) and the paths the kernel takes: the handler plans and runs them as mk_setup does.
FLAG_PATHS = {"parallel_qk_ln": nm.FLAG_PARALLEL | nm.FLAG_QK_LN,
              "second_order_realign": nm.FLAG_SECOND_ORDER | nm.FLAG_REALIGN}


@pytest.mark.parametrize("flags", FLAG_PATHS.values(), ids=FLAG_PATHS.keys())
def test_flagged_models_sample_as_a_direct_run(lib, call, flags):
    dims = DIMS.with_(flags=flags)
    weights = nm.make_weights(dims, seed=7)
    with tarnvik.Setup(lib, dims, weights) as s:
        assert s.status == 0, lib.mk_error_message()
        assert s.run(mode=0, steps=1, seed=SEED)[0] == 0, lib.mk_error_message()
        want = s.read("POS").reshape(POSITIONS)
    ws = lib.mk_workspace_bytes(dims.samples, dims.tokens, dims.atom_blocks, dims.steps, flags,
                                tarnvik.sizes_array(dims))
    assert ws > call.workspace[0][0], "the flags add workspace rows"
    got = call.with_(inputs=(run_params(),) + tuple(weights), workspace=((ws,), np.uint8), nsteps=1, flags=flags)()
    np.testing.assert_array_equal(got, want)


def short(call, index, bytes_):
    inputs = list(call.inputs)
    inputs[index] = inputs[index][:bytes_]
    return call.with_(inputs=tuple(inputs))


def weight(call, name, change):
    """The call with input `name` replaced by change(its bytes) (a copy)."""
    i = 1 + tarnvik.inputs.BY_NAME[name].index
    inputs = list(call.inputs)
    inputs[i] = change(np.array(inputs[i]))
    return call.with_(inputs=tuple(inputs))


def put(position, value, dtype=np.int32):
    """A change that writes one value of a table."""
    def change(w):
        w.view(dtype)[position] = value
        return w
    return change


S, N = DIMS.samples, DIMS.tokens
NOT_FLOAT32 = r"result 0 \(positions\) must be float32"
# What the handler checks before anything is launched.
ERRORS = {
    "74_inputs": (lambda c: c.with_(inputs=c.inputs[:-1]), "wrong number of inputs"),
    "76_inputs": (lambda c: c.with_(inputs=c.inputs + c.inputs[-1:]), "wrong number of inputs"),
    "workspace_one_byte_short": (lambda c: c.with_(workspace=((c.workspace[0][0] - 1,), np.uint8)),
                                 "workspace too small"),
    "parallel_flag_adds_tx2": (lambda c: c.with_(flags=nm.FLAG_PARALLEL), "workspace too small"),
    "run_params_of_16_bytes": (lambda c: short(c, 0, 4), r"argument 0 \(run_params\) must hold at least 20 bytes"),
    "positions_of_rank_1": (lambda c: c.with_(positions=((S * N * 72,), np.float32)),
                            r"result 0 \(positions\) must have rank 2 or more"),
    "positions_too_small": (lambda c: c.with_(positions=((S, N, 24, 2), np.float32)),
                            r"result 0 \(positions\) must hold exactly samples x tokens x 72 float32 values"),
    "positions_of_an_extra_sample": (lambda c: c.with_(positions=((S + 1, N, 24, 3), np.float32)),
                                     r"result 0 \(positions\) must hold exactly .*"),
    "positions_float64": (lambda c: c.with_(positions=(POSITIONS, np.float64)), NOT_FLOAT32),
    "positions_int32": (lambda c: c.with_(positions=(POSITIONS, np.int32)), NOT_FLOAT32),
    "positions_bf16": (lambda c: c.with_(positions=(POSITIONS, jax.numpy.bfloat16)), NOT_FLOAT32),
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


CHIRAL = dict(flags=nm.FLAG_CHIRAL)
NARROW = DIMS.with_(single_dim=64)
# Inputs the kernels would read past their end or follow out of range, a few of each kind, each in
# a process of its own. Index tables are checked by the configuration kernel on the device (2
# samples of 5 tokens: 120 grid slots, 64 compact atoms; 2 chirality quadruples, 8 entries).
CRASHES = {
    "weight_28_short": (lambda c: short(c, 29, -4),
                        r"weight 28 \(atom_feat\) holds 32764 bytes; float32 \[64, 128\] needs 32768"),
    "empty_pair_bias": (lambda c: weight(c, "enc_pair_bias", lambda w: w[:0]),
                        r"weight 39 \(enc_pair_bias\) holds 0 bytes; .* needs 393216"),
    "flags_minus_1": (lambda c: c.with_(flags=-1), r"flags 0xffffffff hold unknown bits 0xfffffc00 \(known: 0x3ff\)"),
    "glu3_without_its_rows": (lambda c: c.with_(flags=nm.FLAG_GLU3),
                              r"weight 44 \(enc_w_in\) .* w44_rows 512; FLAG_GLU3 atom transitions read 768 .*"),
    "single_dim_64": (lambda c: c.with_(inputs=c.inputs[:1] + tuple(tarnvik.synthetic_weights(NARROW))),
                      r"weight 1 \(single_inputs\) of 1280 bytes gives single_dim 64; .*"),
    "atom_slot_past_the_grid": (lambda c: weight(c, "atom_slot", put(3, 999)),
                                r"weight 32 \(atom_slot\) holds 999 at position 3; "
                                r"valid values are at most 119 \(negative: none\)"),
    "window_atom_past_the_atoms": (lambda c: weight(c, "window_atoms", put(130, 1 << 30)),
                                   r"weight 31 \(window_atoms\) holds 1073741824 at position 130; .*"),
    "chiral_quad_slot_negative": (lambda c: weight(c.with_(**CHIRAL), "chiral_quads", put(2, -1)),
                                  r"weight 69 \(chiral_quads\) holds -1 at position 2; valid values are 0 to 119"),
    "chiral_rows_without_entries": (lambda c: weight(c.with_(**CHIRAL), "chiral_entries", lambda w: w[:0]),
                                    r"weight 71 \(chiral_start\) holds [1-8] at position [0-9]+; "
                                    r"valid values are 0 to 0, .*"),
}

CRASH_CALL = r"""
import sys
import numpy as np
import tarnvik, xla_handlers as xh, network_model as nm, test_ffi_sample as t
lib = tarnvik.load()
xh.register(lib)
ws = lib.mk_workspace_bytes(2, 5, 2, 3, nm.FLAG_CHIRAL, tarnvik.sizes_array(t.DIMS))
call = t.Call(inputs=(t.run_params(),) + tuple(nm.make_weights(t.DIMS, seed=7)), workspace=((ws,), np.uint8))
print(*xh.error_of(t.CRASHES[sys.argv[1]][0](call)), sep="|")
"""


@pytest.fixture(scope="module")
def crash_runs():
    """Every CRASHES case in its own process, two at a time: {case: the finished process}."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(__file__))
    pending, done = list(CRASHES), {}
    running = []
    while pending or running:
        while pending and len(running) < 2:
            case = pending.pop(0)
            running.append((case, subprocess.Popen([sys.executable, "-c", CRASH_CALL, case], env=env,
                                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        case, proc = running.pop(0)
        out, err = proc.communicate(timeout=300)
        done[case] = (proc.returncode, out, err)
    return done


@pytest.mark.parametrize("case", list(CRASHES))
def test_inputs_the_kernels_would_misread_are_refused_naming_them(crash_runs, case):
    returncode, out, err = crash_runs[case]
    assert returncode == 0, err
    code, _, got = out.strip().partition("|")
    assert code == "INVALID_ARGUMENT", out
    assert got.startswith("MkSample: ") and re.fullmatch(CRASHES[case][1], got[len("MkSample: "):]), got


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
