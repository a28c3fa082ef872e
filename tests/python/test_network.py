"""One denoiser evaluation (mode 1) against the NumPy reference, stage by stage.

A run stopped after k barriers leaves the workspace as stage k left it. Each stage is checked in
isolation: the reference stage is fed the device's own buffers from the run stopped one barrier
earlier, so a fault shows at the stage that makes it instead of drifting through later ones. A
stage must also leave every buffer it does not own untouched.
"""
import json
import os
import subprocess
import sys
from dataclasses import asdict

import numpy as np
import pytest

import network_model as nm
import reference as ref
import tarnvik

SIGMA = 7.5

# Two samples, a token count that is not a multiple of 16, three atom blocks, two token blocks.
BASE = tarnvik.Dims(samples=2, tokens=7, atom_blocks=3, token_blocks=2, single_dim=128, pair_dim=32, steps=1)

# Each flag set with the stages whose arithmetic its flags and sizes change. The plain set walks
# every stage; the others walk only those (a walked stage late in the run costs two runs to its
# barrier, which is what makes a full walk expensive), and the whole evaluation is compared for all.
FLAG_SETS = {
    "plain": (dict(), None),
    # KV renorm, QK layer norm and the conditioning's final norm in the atom projection and the
    # conditioning prep; QK norm and the wider transition in the token block.
    "kv_renorm_qk_ln_cond_ln_f4608": (
        dict(flags=nm.FLAG_KV_RENORM | nm.FLAG_QK_LN | nm.FLAG_COND_LN, transition=4608),
        ["enc2.proj", "tok0.qknorm", "tok0.up", "tok0.down"]),
    # The 192-atom window, the GLU3 transition and linear modulations in the encoder's last layer;
    # the parallel token block has stages of its own.
    "parallel_linear_mods_glu3_w192": (
        dict(flags=nm.FLAG_PARALLEL | nm.FLAG_LINEAR_MODS | nm.FLAG_GLU3, w44_rows=768, window=192),
        ["enc2.", "tok0."]),
    # The full pair addend in the pair logits; RMS norms and rotary embeddings in atom attention.
    "rms_rotary_pair_full": (dict(flags=nm.FLAG_RMS, pair_full=True), ["pair_logits", "enc0."]),
    # Chiral features in the atom initialisation, the wider single conditioning in the encoder's
    # conditioning stages, QK norms over RMS in both attentions.
    "rms_with_qk_ln_chiral": (dict(flags=nm.FLAG_RMS | nm.FLAG_QK_LN | nm.FLAG_CHIRAL, single_dim=256),
                              ["atom_init", "enc0.", "enc2.proj", "enc2.attn", "tok0.qknorm"]),
}

# Error allowed against the reference: the device accumulates in float32 in its own order and
# uses approximate exponentials, so a bf16 value can sit one step apart where a rounding flips,
# and a float32 result that consumed it (a transition's hidden unit, say) moves by that step
# times a weight: a few thousandths of the buffer's scale. A real fault moves values by a
# sizeable part of it.
BF16_STEP = 2.0 ** -7
F32_REL = 1e-4


def tolerance(name, expected):
    scale = float(np.sqrt(np.mean(np.square(expected[np.isfinite(expected)], dtype=np.float64)))) or 1.0
    if name in ref.BF16_BUFFERS:
        return BF16_STEP * np.abs(expected) + 4e-3 * scale
    return F32_REL * np.abs(expected) + 4e-3 * scale


def assert_close(stage, name, got, expected):
    bad = ~(np.abs(got - expected) <= tolerance(name, expected))
    bad &= ~(np.isnan(got) & np.isnan(expected))
    if bad.any():
        idx = np.argwhere(bad)[:5]
        sample = ", ".join(f"{tuple(i)}: {got[tuple(i)]:.6g} vs {expected[tuple(i)]:.6g}" for i in idx)
        pytest.fail(f"stage {stage}: {name} differs in {bad.sum()} of {bad.size} values ({sample})")


# MkSample takes the process's CTA count, read once: a fresh process with MK_GRID set reports what
# the configuration kernel chose for a model on a given grid.
CONFIGURED = """
import json, sys
import network_model as nm, tarnvik, xla_handlers as xh
dims = tarnvik.Dims(**json.loads(sys.argv[1]))
print(*map(int, xh.configured(tarnvik.load(), dims, nm.make_weights(dims, int(sys.argv[2])))))
"""


class Device:
    """A set-up model whose runs can be stopped after any barrier and read back whole."""

    def __init__(self, lib, dims, seed=3, grid=0):
        self.lib, self.dims = lib, dims
        self.weights = nm.make_weights(dims, seed)
        self.model = nm.Model(dims, self.weights)
        self.setup = tarnvik.Setup(lib, dims, self.weights)
        assert self.setup.status == 0, lib.mk_error_message()
        if grid:
            assert lib.mk_set_grid(grid) == grid
        self.grid = lib.mk_set_grid(0)
        # The reference is told what the device chose: the pair-logit blocks PLG holds at once, and
        # the keys per tile of token attention (32 for TokAttn<3,2,2>, 64 for TokAttn<1,4,2>).
        env = dict(os.environ, MK_GRID=str(self.grid), PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
        run = subprocess.run([sys.executable, "-c", CONFIGURED, json.dumps(asdict(dims)), str(seed)], env=env,
                             capture_output=True, text=True, timeout=900)
        assert run.returncode == 0, run.stderr
        self.n_pl, tok_attn_322 = map(int, run.stdout.split())
        self.key_tile = 32 if tok_attn_322 else 64

    def close(self):
        self.setup.__exit__(None, None, None)

    def state_after(self, limit, xn, sigma, mode=1):
        status, _ = self.setup.run(mode=mode, stage_limit=limit, xn=xn if mode == 1 else None, sigma=sigma)
        assert status == 0, self.lib.mk_error_message()
        return {name: ref.from_device(name, self.setup.read(name), self.model, self.n_pl) for name in tarnvik.BUFFERS}


@pytest.fixture
def device(lib, request):
    dev = Device(lib, *request.param) if isinstance(request.param, tuple) else Device(lib, request.param)
    yield dev
    dev.close()


def walk(dev, xn, sigma, only=None):
    """Checks every stage (or those whose names start with one in `only`) against the reference
    fed the device's inputs; returns the state of the whole run."""
    stages = ref.stages(dev.model, sigma, dev.n_pl, dev.key_tile)
    whole = dev.state_after(0, xn, sigma)
    cache = {0: ref.initial_state(dev.model, xn, dev.n_pl), len(stages): whole}

    def state(k):
        if k not in cache:
            cache[k] = dev.state_after(k, xn, sigma)
        return cache[k]

    for k, stage in enumerate(stages, start=1):
        if only and not any(stage.name.startswith(o) for o in only):
            continue
        inputs, got = state(k - 1), state(k)
        expected = stage.run(inputs)
        assert set(expected) == set(stage.writes), stage.name
        for name in tarnvik.BUFFERS:
            if name in expected:
                assert_close(stage.name, name, got[name], expected[name])
            else:
                assert np.array_equal(got[name], inputs[name], equal_nan=True), \
                    f"stage {stage.name} wrote {name}, which it does not own"
        cache.pop(k - 1, None) if k - 1 not in (0, len(stages)) else None
    return whole


@pytest.mark.parametrize("device, only", [(BASE.with_(**kw), only) for kw, only in FLAG_SETS.values()],
                         ids=list(FLAG_SETS), indirect=["device"])
def test_every_stage_matches_the_reference(device, only):
    xn = nm.make_xn(device.dims, device.weights, SIGMA)
    final = walk(device, xn, SIGMA, only)
    # And the whole evaluation against the reference's own chain, where differences may grow.
    chain = ref.evaluate(device.model, xn, SIGMA, device.n_pl, device.key_tile)
    scale = np.sqrt(np.mean(np.square(chain["OUT"], dtype=np.float64)))
    assert np.max(np.abs(final["OUT"] - chain["OUT"])) <= 0.02 * scale


@pytest.mark.parametrize("device", [BASE], indirect=True)
def test_barrier_count_and_repeatability(device):
    """One barrier after each of the reference's stages; the run is bit-identical when repeated."""
    m = device.model
    total = len(ref.stages(m, SIGMA, device.n_pl, device.key_tile))
    xn = nm.make_xn(device.dims, device.weights, SIGMA)
    full = device.state_after(0, xn, SIGMA)
    assert np.any(full["OUT"] != 0)
    short = device.state_after(total - 1, xn, SIGMA)
    assert not np.any(short["OUT"]), "the output stage ran before the last barrier"
    assert np.array_equal(short["UPD"], full["UPD"])
    again = device.state_after(total, xn, SIGMA)
    for name in tarnvik.BUFFERS:
        assert np.array_equal(again[name], full[name], equal_nan=True), name


@pytest.mark.parametrize("device", [BASE.with_(flags=nm.FLAG_PARALLEL)], indirect=True)
def test_mode_2_evaluates_zero_coordinates(device):
    xn = np.zeros((device.model.S * 24 * device.model.T, 3), np.float32)
    sigma = 40.0
    got = device.state_after(0, None, sigma, mode=2)
    chain = ref.evaluate(device.model, xn, sigma, device.n_pl, device.key_tile)
    assert not np.any(got["XN"])
    scale = np.sqrt(np.mean(np.square(chain["OUT"], dtype=np.float64)))
    assert scale > 0
    assert np.max(np.abs(got["OUT"] - chain["OUT"])) <= 0.02 * scale


# 130 tokens pad to P = 192, and a 1 MB pair-logit budget holds less than one block (set by the
# ctest entry that runs this case). One sample deals 16 items of 192 query rows against 48 of 64:
# on 8 CTAs 2 passes against 6 (2.5 x 2 <= 6: TokAttn<3,2,2>), on 12 CTAs 2 against 4 (TokAttn<1,4,2>).
WIDE = tarnvik.Dims(samples=1, tokens=130, atom_blocks=5, token_blocks=2, single_dim=128, pair_dim=32, steps=1)


@pytest.mark.skipif(os.environ.get("MK_PL_BUDGET_MB") != "1", reason="needs a process with MK_PL_BUDGET_MB=1")
@pytest.mark.parametrize("device", [(WIDE, 3, 8), (WIDE, 3, 12)], ids=["grid8", "grid12"], indirect=True)
def test_token_blocks_with_chunked_pair_logits(device):
    assert device.n_pl == 1
    assert device.key_tile == (32 if device.grid == 8 else 64)
    xn = nm.make_xn(device.dims, device.weights, SIGMA)
    # The stages that write or read a chunk on one grid: each block's first stage computes its
    # own, the attention reads it; on the other grid only the attention, the stage the grid changes.
    walk(device, xn, SIGMA,
         only=["tok0.adaln0", "tok0.attn", "tok1.adaln0"] if device.grid == 8 else ["tok0.attn", "tok1.attn"])
