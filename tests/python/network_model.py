"""Synthetic but realistic network weights, and a named view of the 74 uploaded tensors.

`make_weights` draws every tensor from a distribution a trained model plausibly has (unit-scale
activations through every layer, masks with real padding, consistent index tables), so that a
mismatch between the device and the NumPy reference shows up as a visible error instead of being
hidden by saturated or constant values. `Model` decodes the byte arrays back into named arrays.
"""
from dataclasses import dataclass

import ml_dtypes
import numpy as np

from tarnvik import inputs, table_dims, weight_bytes
from tarnvik_inputs import (FLAG_CHIRAL, FLAG_COND_LN, FLAG_GLU3, FLAG_KV_RENORM, FLAG_LINEAR_MODS,  # noqa: F401
                            FLAG_PARALLEL, FLAG_QK_LN, FLAG_REALIGN, FLAG_RMS, FLAG_SECOND_ORDER)

NAMES = inputs.NAMES
BF16_TENSORS = {i.name for i in inputs.INPUTS if i.dtype == "BF16"}
INT_TENSORS = {i.name for i in inputs.INPUTS if i.dtype == "I32"}


def shapes(d):
    """Logical shape of every weight, by name."""
    dims = table_dims(d)
    s = {i.name: i.shape_of(dims) for i in inputs.INPUTS}
    if not d.pair_full:
        s["pair_addend"] = (0,)
    return s


def _dtype(name):
    if name in BF16_TENSORS:
        return ml_dtypes.bfloat16
    return np.int32 if name in INT_TENSORS else np.float32


def to_bytes(name, array):
    return np.ascontiguousarray(np.asarray(array, dtype=np.float32 if name in BF16_TENSORS else _dtype(name))
                                .astype(_dtype(name))).view(np.uint8).reshape(-1).copy()


def check_dims(d):
    """Shapes the network needs and the planner does not check."""
    if d.w44_rows != 256 * (3 if d.flags & FLAG_GLU3 else 2):
        raise ValueError(f"w44_rows must be {256 * (3 if d.flags & FLAG_GLU3 else 2)} for flags {d.flags:#x}")
    if d.transition not in (3072, 4608) or d.window not in (128, 192):
        raise ValueError("transition must be 3072 or 4608 and window 128 or 192")


@dataclass
class Structure:
    """Which compact atom sits in which grid slot: the tables every atom stage shares."""
    atom_slot: np.ndarray
    slot_atom: np.ndarray
    token_mask: np.ndarray


def _structure(rng, N, A):
    # The last token is padding (masked, no atoms), every other one owns between one and a dozen
    # atoms scattered over its 24 slots; token 0 has a single atom. Padding atoms fill the tail.
    real_tokens = max(N - 1, 1)
    counts = rng.integers(3, 13, size=real_tokens)
    counts[0] = 1
    budget = max(A - 4, real_tokens)
    while counts.sum() > budget:
        counts[np.argmax(counts)] -= 1
    atom_slot = np.full(A, -1, np.int32)
    slot_atom = np.full(24 * N, -1, np.int32)
    a = 0
    for t, n in enumerate(counts):
        for k in np.sort(rng.choice(24, size=n, replace=False)):
            atom_slot[a], slot_atom[24 * t + k] = 24 * t + k, a
            a += 1
    token_mask = np.ones(N, np.float32)
    if N > 1:
        token_mask[N - 1] = 0
    return Structure(atom_slot, slot_atom, token_mask)


def _chirality(rng, st, Q, slots):
    real = np.flatnonzero(st.slot_atom >= 0)
    quads = np.zeros((Q, 4), np.int32)
    for q in range(Q):
        # four consecutive real atoms: distinct slots that sit near each other as in a chiral centre
        start = rng.integers(0, max(len(real) - 3, 1))
        pick = real[start:start + 4] if len(real) >= 4 else rng.choice(slots, 4, replace=False)
        quads[q] = pick
    target = (rng.choice([-1.0, 1.0], Q) * rng.uniform(0.5, 2.5, Q)).astype(np.float32)
    if Q >= 3:
        target[-1] = 0  # an inactive quadruple
    rows = [[] for _ in range(slots)]
    for q in range(Q):
        for role in range(4):
            rows[quads[q, role]].append(4 * q + role)
    start = np.zeros(slots + 1, np.int32)
    start[1:] = np.cumsum([len(r) for r in rows])
    entries = np.array([e for r in rows for e in r], np.int32)
    return quads, target, start, entries


def make_weights(d, seed=0):
    """The 74 weight tensors as uint8 arrays of exactly `weight_bytes(d)` bytes, upload order."""
    check_dims(d)
    rng = np.random.default_rng(seed)
    N, C, cs, L, cz = d.tokens, d.atom_blocks, d.single_dim, d.token_blocks, d.pair_dim
    A, W, Q, slots = 32 * C, d.window, d.quads, 24 * d.tokens
    shp = shapes(d)
    normal = lambda *s: rng.standard_normal(s, dtype=np.float32)

    def proj(name, fan_in, gain=1.0):
        return normal(*shp[name]) * (gain / np.sqrt(fan_in))

    def around(name, centre, spread):
        return centre + spread * normal(*shp[name])

    st = _structure(rng, N, A)
    slot_mask = (st.slot_atom >= 0).astype(np.float32)
    atom_mask = (st.atom_slot >= 0).astype(np.float32)
    w = {}

    rho = 7.0
    t = np.linspace(0, 1, d.steps + 1)
    w["noise_levels"] = (160 ** (1 / rho) + t * (0.0064 ** (1 / rho) - 160 ** (1 / rho))) ** rho
    w["single_inputs"] = normal(N, cs)
    w["fourier_freq"] = normal(256)
    w["fourier_phase"] = rng.uniform(0, 1, 256)
    w["noise_ln_gamma"] = around("noise_ln_gamma", 1, 0.1)
    w["noise_ln_beta"] = around("noise_ln_beta", 0, 0.1)
    w["noise_proj"] = proj("noise_proj", 256)
    for l in (0, 1):
        w[f"cond_ln_g{l}"] = around(f"cond_ln_g{l}", 1, 0.1)
        w[f"cond_ln_b{l}"] = around(f"cond_ln_b{l}", 0, 0.1)
        w[f"cond_up{l}"] = proj(f"cond_up{l}", cs)
        w[f"cond_down{l}"] = proj(f"cond_down{l}", 2 * cs, 0.5)
    w["cond_final_ln"] = np.stack([around("cond_ln_g0", 1, 0.1), around("cond_ln_b0", 0, 0.1)])
    # Norm scales sit near 1 whether they pass a sigmoid (bias 2: sigmoid ~ 0.88) or not.
    linear = bool(d.flags & FLAG_LINEAR_MODS)
    mods_bias = normal(L, 4, 768) * 0.3
    mods_bias[:, 0::2] += 1.0 if linear else 2.0
    w["mods_proj"] = proj("mods_proj", cs, 0.5)
    w["mods_bias"] = mods_bias.reshape(-1)
    w["gates_proj"] = proj("gates_proj", cs, 0.5)
    w["gates_bias"] = around("gates_bias", 0, 0.5)
    w["single_proj"] = proj("single_proj", cs)
    w["single_proj_bias"] = around("single_proj_bias", 0, 0.1)
    w["tok_qkvg"] = proj("tok_qkvg", 768)
    w["tok_q_bias"] = around("tok_q_bias", 0, 0.1)
    w["tok_o"] = proj("tok_o", 768)
    w["tok_up"] = proj("tok_up", 768)
    w["tok_down"] = proj("tok_down", 1536)
    w["tok_qk_ln"] = np.stack([around("tok_q_bias", 1, 0.1), around("tok_q_bias", 0, 0.1),
                               around("tok_q_bias", 1, 0.1), around("tok_q_bias", 0, 0.1)], axis=1)
    w["tok_to_atom"] = proj("tok_to_atom", 768)
    w["tok_to_atom_bias"] = around("tok_to_atom_bias", 0, 0.1)

    # Pair features with a per-pair offset and spread, so that the folded layer norm matters.
    mu, sd = 0.5 * normal(N * N, 1), rng.uniform(0.5, 2.0, (N * N, 1))
    feats = (mu + sd * normal(N * N, cz)).astype(np.float32).astype(ml_dtypes.bfloat16).astype(np.float64)
    w["pair_feats"] = feats
    w["pair_stats"] = np.stack([feats.mean(1), 1 / np.sqrt(feats.var(1) + 1e-5)], axis=1)
    plw = proj("pair_logit_w", cz).astype(np.float32).astype(ml_dtypes.bfloat16).astype(np.float64)
    w["pair_logit_w"] = plw
    w["pair_logit_wsum"] = plw.sum(1)
    w["pair_logit_bias"] = around("pair_logit_bias", 0, 0.3)
    w["pair_addend"] = 0.5 * normal(N, N) if d.pair_full else np.zeros(0)
    w["token_mask"] = st.token_mask

    w["pos_proj"] = normal(3, 128)
    w["chiral_proj"] = 0.1 * normal(3, 128)
    w["atom_feat"] = normal(A, 128)
    w["atom_mask"] = atom_mask
    w["atom_slot"], w["slot_atom"], w["slot_mask"] = st.atom_slot, st.slot_atom, slot_mask
    # Windows centred on each query block; slots that fall off either end are empty.
    keys = (32 * np.arange(C)[:, None] + 16 - W // 2) + np.arange(W)[None, :]
    w["window_atoms"] = np.where((keys >= 0) & (keys < A), keys, -1).astype(np.int32)
    kmask = np.where(w["window_atoms"] >= 0, atom_mask[np.maximum(w["window_atoms"], 0)], 0.0)
    real_keys = np.argwhere(kmask > 0)
    for c, n in real_keys[rng.choice(len(real_keys), size=min(2, len(real_keys)), replace=False)]:
        kmask[c, n] = 0  # a couple of real keys masked for other reasons
    w["window_key_mask"] = kmask
    # Per-slot weights of the atom mean: positive on real slots, zero on empty ones, except one
    # empty slot of token 1 that only adds to the denominator.
    agg = np.where(slot_mask.reshape(N, 24) > 0, rng.uniform(0.5, 2.0, (N, 24)), 0.0)
    if N > 1:
        agg[1, np.flatnonzero(slot_mask[24:48] == 0)[0]] = 0.7
    w["agg_weights"] = agg
    w["agg_proj"] = proj("agg_proj", 128)
    w["out_proj"] = proj("out_proj", 128)
    w["out_bias"] = around("out_bias", 0, 0.1)
    pos = np.arange(A)[:, None] * 10000.0 ** (-np.arange(16) / 16)[None, :]
    w["atom_rope"] = np.concatenate([np.cos(pos), np.sin(pos)], axis=1)

    for p in ("enc_", "dec_"):
        adaln = np.empty(shp[p + "adaln"])
        for v in range(8):
            # A_q, B_q, A_kv, B_kv, A_t, B_t, g_a, g_t
            adaln[:, :, 128 * v:128 * (v + 1)] = (1 + 0.2 * normal(3, A, 128)) if v in (0, 2, 4) \
                else 0.5 * normal(3, A, 128)
        w[p + "adaln"] = adaln
        w[p + "pair_bias"] = 0.5 * normal(*shp[p + "pair_bias"])
        w[p + "w_qg"] = proj(p + "w_qg", 128)
        w[p + "b_q"] = around(p + "b_q", 0, 0.1)
        w[p + "w_kv"] = proj(p + "w_kv", 128)
        w[p + "w_o"] = proj(p + "w_o", 128)
        w[p + "w_in"] = proj(p + "w_in", 128)
        w[p + "w_out"] = proj(p + "w_out", 256)
        w[p + "qk_ln"] = np.stack([around(p + "b_q", 1, 0.1), around(p + "b_q", 0, 0.1),
                                   around(p + "b_q", 1, 0.1), around(p + "b_q", 0, 0.1)], axis=1)

    (w["chiral_quads"], w["chiral_target"], w["chiral_start"],
     w["chiral_entries"]) = _chirality(rng, st, Q, slots)
    w["sampler_params"] = np.array([0.8, 1.0, 1.003, 1.5, float(d.flags), 0.4])

    out = [to_bytes(n, np.asarray(w[n]).reshape(shp[n])) for n in NAMES]
    for n, arr, size in zip(NAMES, out, weight_bytes(d)):
        assert arr.size == size, (n, arr.size, size)
    return out


def make_xn(d, weights, sigma, seed=0):
    """Noisy coordinates at level `sigma` as the sampler would hand them to the network:
    a compact chain of real atoms (about 1.5 apart) plus sigma-scaled noise; empty slots are pure noise.
    Shape [samples * 24 * tokens][3], float32."""
    rng = np.random.default_rng(seed)
    slots = 24 * d.tokens
    mask = weights[NAMES.index("slot_mask")].view(np.float32)
    chain = np.cumsum(1.5 * rng.standard_normal((d.samples, slots, 3)) / np.sqrt(3), axis=1)
    chain -= chain.mean(axis=1, keepdims=True)
    xn = mask[None, :, None] * chain + sigma * rng.standard_normal((d.samples, slots, 3))
    return xn.astype(np.float32).reshape(-1, 3)


class Model:
    """The 74 weights by name as NumPy arrays (bf16 tensors widened exactly to float32),
    with the network sizes of `d`."""

    def __init__(self, d, weights):
        check_dims(d)
        self.d, self.raw = d, weights
        sizes = weight_bytes(d)
        shp = shapes(d)
        for name, arr, size in zip(NAMES, weights, sizes):
            arr = np.ascontiguousarray(arr).view(np.uint8).reshape(-1)
            if arr.size != size:
                raise ValueError(f"weight {name}: {arr.size} bytes, expected {size}")
            val = arr.view(_dtype(name)).reshape(shp[name])
            setattr(self, name, val.astype(np.float32) if name in BF16_TENSORS else val.copy())
        self.S, self.T, self.C, self.A = d.samples, d.tokens, d.atom_blocks, 32 * d.atom_blocks
        self.cs, self.L, self.F, self.cz, self.W = d.single_dim, d.token_blocks, d.transition, d.pair_dim, d.window
        self.P = (self.T + 63) // 64 * 64
        self.flags, self.pair_full = d.flags, bool(d.pair_full)
        self.norm_eps = np.float32(0.1 if self.flags & FLAG_LINEAR_MODS else 1e-5)
        self.atom_norm_eps = np.float32(2.0 ** -23) if self.flags & FLAG_RMS else self.norm_eps
        self._f64 = {}

    def has(self, flag):
        return bool(self.flags & flag)

    def f64t(self, name, index=None):
        """A weight matrix [n][k] as a float64 [k][n] array, for float64 accumulation of products."""
        key = (name, index)
        if key not in self._f64:
            m = getattr(self, name)
            m = m if index is None else m[index]
            self._f64[key] = m.astype(np.float64).T
        return self._f64[key]
