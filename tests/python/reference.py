"""NumPy reference of one denoiser evaluation, as the sequence of grid stages the device runs.

Every stage is a function of the buffer state (a dict of buffer name -> array) that returns the
buffers it writes, so a test can feed it either the reference's own state or buffers read back from
the device after the previous stage. Arrays are the device buffers as [rows][width] (the buffer
table's shape; bf16 buffers are float32 arrays holding bf16 values), except PLG, which is kept as
logical [slot][head][query][key] matrices; `from_device` and `to_device` convert.

Values are rounded to bf16 where the device stores or forms a bf16 operand, elementwise math is
float32, and dot products accumulate in float64 (the device uses float32 in its own order, so
comparisons need a tolerance). Base-2 exponentials are exact.
"""
from typing import Callable, NamedTuple

import ml_dtypes
import numpy as np

from network_model import (FLAG_CHIRAL, FLAG_COND_LN, FLAG_GLU3, FLAG_KV_RENORM, FLAG_LINEAR_MODS, FLAG_PARALLEL,
                           FLAG_QK_LN, FLAG_RMS, Model)
from tarnvik import BUFFERS

f32 = np.float32
LOG2E = f32(1.4426950)
TOKEN_SCORE_SCALE = np.array(0x3E553B95, np.uint32).view(np.float32)[()]  # log2(e)/sqrt(48)
ATOM_SCORE_SCALE = f32(0.17677669)  # 1/sqrt(32)
MASKED_LOGIT = f32(-1442695040.0)  # -1e9 * log2(e); stored as bf16 0xCEAC


def as32(x):
    return np.asarray(x, dtype=np.float32)


def bf16(x):
    """Round float32 values to bf16 (nearest, ties to even), returned as float32."""
    return as32(x).astype(ml_dtypes.bfloat16).astype(np.float32)


def fma(a, b, c):
    """a*b + c with a single float32 rounding."""
    with np.errstate(over="ignore", invalid="ignore"):
        return as32(np.asarray(a, np.float64) * np.asarray(b, np.float64) + np.asarray(c, np.float64))


def exp2(x):
    with np.errstate(over="ignore"):
        return as32(np.exp2(np.asarray(x, np.float64)))


def sigmoid(x):
    x = as32(x)
    return f32(1) / (f32(1) + exp2(-x * LOG2E))


def silu(x):
    x = as32(x)
    return x * sigmoid(x)


def dot(a, bt):
    """Rows of `a` times a float64 [k][n] matrix, float64 accumulation, float32 result."""
    return as32(np.asarray(a, np.float64) @ bt)


def norm_stats(x, n, eps, centre=True, divide=True):
    """Two-pass row statistics: (mean, 1/sqrt(var + eps)), float32. `divide` False multiplies by 1/n."""
    x = as32(x)
    if centre:
        s = as32(x.astype(np.float64).sum(-1))
        mean = s / f32(n) if divide else s * f32(1.0 / n)
    else:
        mean = np.zeros(x.shape[:-1], np.float32)
    dev = x - mean[..., None]
    ss = as32((dev.astype(np.float64) ** 2).sum(-1))
    var = ss / f32(n) if divide else ss * f32(1.0 / n)
    return mean, f32(1) / np.sqrt(var + f32(eps))


def layer_norm(x, eps, divide=True, centre=True):
    x = as32(x)
    mean, rstd = norm_stats(x, x.shape[-1], eps, centre, divide)
    return (x - mean[..., None]) * rstd[..., None]


# ---------------------------------------------------------------- preconditioning (sigma_data = 16)

def _sig(sigma):
    s = f32(sigma)
    return s, fma(s, s, 256)


def c_in(sigma):
    _, q = _sig(sigma)
    return f32(1) / np.sqrt(q)


def c_skip(sigma):
    _, q = _sig(sigma)
    return f32(256) / q


def c_out(sigma):
    s, q = _sig(sigma)
    return (s * f32(16)) / np.sqrt(q)


def c_noise(sigma):
    with np.errstate(divide="ignore"):
        return f32(0.25) * as32(np.log(np.float64(f32(sigma) * f32(0.0625))))


# ---------------------------------------------------------------- buffer layout

def buffer_shape(name, model, n_pl):
    """[rows, width] of a buffer as planned for `model`'s dims (the device buffer without slack)."""
    S, N, C, L, cs, P = model.S, model.T, model.C, model.L, model.cs, model.P
    chunks = S * -(-24 * N // 1024)
    rows = {"POS": 24 * S * N, "XN": 24 * S * N, "OUT": 24 * S * N,
            "GRAD": 24 * S * N if model.flags & 0x280 else 0, "CEN": chunks, "KAB": chunks, "NTV": 1,
            "SC": N, "SCT": N, "SCLN0": N, "SCBF": N, "SCH": N, "MODS": 6 * L * N, "SE": N,
            "TX2": S * N if model.has(FLAG_PARALLEL) else 0, "PLG": n_pl}
    width = {"POS": 3, "XN": 3, "OUT": 3, "GRAD": 3, "CEN": 4, "KAB": 16, "NTV": cs, "SC": cs, "SCT": cs,
             "SCLN0": cs, "SCBF": cs, "SCH": 2 * cs, "MODS": 768, "SE": 768, "QA": 128, "SKIP": 128, "AO": 128,
             "ABF": 128, "AQG": 256, "AKV": 256, "ACT": 768, "TX": 768, "TX2": 768, "QKVG": 3072, "TO": 768,
             "TC": 1536, "TB": 128, "UPD": 3, "PLG": 16 * P * P}
    if name in ("QA", "SKIP", "AO", "ABF", "AQG", "AKV", "UPD"):
        r = 32 * S * C
    else:
        r = rows.get(name, S * N)
    return r, width[name]


BF16_BUFFERS = {"SCT", "SCLN0", "SCBF", "SCH", "MODS", "AO", "ABF", "AQG", "AKV", "TX", "TX2", "QKVG", "TO", "TC",
                "PLG"}


def fragment_order(P):
    """(query, key) of each stored element of a P x P matrix in pair-fragment order."""
    r = np.arange(P * P)
    q, e = r // 256, r % 256
    bi, bj = q // (P // 16), q % (P // 16)
    i = 16 * bi + 8 * ((e >> 1) & 1) + (e >> 5)
    j = 16 * bj + 8 * ((e >> 2) & 1) + 2 * ((e >> 3) & 3) + (e & 1)
    return i, j


def from_device(name, raw, model, n_pl):
    """A buffer read back from the device (any dtype view of its bytes) as the reference holds it."""
    raw = np.ascontiguousarray(raw).view(np.uint8).reshape(-1)
    rows, width = buffer_shape(name, model, n_pl)
    if name in BF16_BUFFERS:
        v = raw.view(np.uint16)[:rows * width].astype(np.uint32) << 16
        v = v.view(np.float32).reshape(rows, width)
    else:
        v = raw.view(np.float32)[:rows * width].reshape(rows, width).copy()
    if name == "PLG":
        P = model.P
        i, j = fragment_order(P)
        out = np.empty((rows, 16, P, P), np.float32)
        out[:, :, i, j] = v.reshape(rows, 16, P * P)
        return out
    return v


def to_device(name, value, model, n_pl):
    """The inverse of `from_device`: the buffer's bytes."""
    if name == "PLG":
        i, j = fragment_order(model.P)
        value = as32(value)[:, :, i, j]
    value = as32(value).reshape(-1)
    if name in BF16_BUFFERS:
        return value.astype(ml_dtypes.bfloat16).view(np.uint8)
    return value.view(np.uint8).copy()


def initial_state(model, xn, n_pl):
    """The buffers as a single-evaluation run finds them: zero-filled, XN uploaded."""
    st = {}
    for name in BUFFERS:
        shape = buffer_shape(name, model, n_pl)
        st[name] = np.zeros((shape[0], 16, model.P, model.P) if name == "PLG" else shape, np.float32)
    st["XN"] = as32(xn).reshape(st["XN"].shape).copy()
    return st


# ---------------------------------------------------------------- stage context

class Ctx:
    def __init__(self, model: Model, sigma, n_pl, key_tile=64):
        self.m, self.sigma, self.n_pl, self.key_tile = model, f32(sigma), n_pl, key_tile
        self.row_atom = np.tile(np.arange(model.A), model.S)  # compact atom of each atom row
        self.row_token = np.tile(np.arange(model.T), model.S)


def mods_plane(ctx, st, l, p):
    """Plane p of block l, one row per token row."""
    m = ctx.m
    planes = st["MODS"].reshape(m.L, 6, m.T, 768)
    return planes[l, p][ctx.row_token]


# ---------------------------------------------------------------- pair logits

def pair_logits(ctx, st, chunk):
    """GEMM entry 105 + chunk: the pair logits of blocks chunk*nPL ... into PLG slots 0 ... ."""
    m = ctx.m
    T, N, P = m.T, m.T, m.P
    c0 = 16 * chunk * ctx.n_pl
    nb = min(ctx.n_pl, m.L - chunk * ctx.n_pl)
    cols = slice(c0, c0 + 16 * nb)
    z = m.pair_feats.reshape(N, N, m.cz)[:T, :T]
    acc = as32(z.astype(np.float64) @ m.pair_logit_w[cols].astype(np.float64).T)  # [i][j][col]
    stats = m.pair_stats.reshape(N, N, 2)[:T, :T]
    mu, rho = stats[..., 0:1], stats[..., 1:2]
    v = fma(rho, fma(-mu, m.pair_logit_wsum[cols], acc), m.pair_logit_bias[cols])
    if m.pair_full:
        v = v + m.pair_addend[:T, :T, None]
    v = bf16(v * LOG2E)
    out = np.zeros((nb * 16, P, P), np.float32)
    out[:, :T, :T] = v.transpose(2, 0, 1)
    keymask = np.zeros(P, bool)
    keymask[:T] = m.token_mask[:T] != 0
    out[:, :, ~keymask] = bf16(MASKED_LOGIT)
    plg = st["PLG"].copy()
    plg[:nb] = out.reshape(nb, 16, P, P)
    return {"PLG": plg}


# ---------------------------------------------------------------- conditioning

def noise_vector(ctx, st):
    m = ctx.m
    with np.errstate(invalid="ignore"):
        arg = fma(c_noise(ctx.sigma), m.fourier_freq, m.fourier_phase) * f32(6.2831855)
        e = as32(np.cos(arg.astype(np.float64)))
    mean, r = norm_stats(e, 256, 1e-5)
    eh = fma((e - mean) * r, m.noise_ln_gamma, m.noise_ln_beta)
    return {"NTV": dot(eh[None, :], m.noise_proj.astype(np.float64))}


def _chunks(m):
    return min(m.cs // 128, 6) * 128


def sc_layernorm(ctx, st, l, init):
    m = ctx.m
    n = _chunks(m)
    out = {}
    if init:
        sc = st["SC"].copy()
        sc[:, :n] = (m.single_inputs + st["NTV"][0])[:, :n]
        out["SC"] = sc
    else:
        sc = st["SC"]
    sct = st["SCT"].copy()
    if n:
        g, b = getattr(m, f"cond_ln_g{l}")[:n], getattr(m, f"cond_ln_b{l}")[:n]
        sct[:, :n] = bf16(fma(layer_norm(sc[:, :n], 1e-5), g, b))
    out["SCT"] = sct
    return out


def glu(acc, group):
    """Kind-5 epilogue: groups of `group` columns -> 32 outputs silu(x1)*x2 (*x3)."""
    rows = acc.shape[0]
    g = acc.reshape(rows, -1, group)
    v = silu(g[..., 0:32]) * g[..., 32:64]
    if group >= 65:
        v = v * g[..., 64:96]
    return bf16(v.reshape(rows, -1))


def cond_up(ctx, st, l):
    return {"SCH": glu(dot(st["SCT"], ctx.m.f64t(f"cond_up{l}")), 64)}


def cond_down(ctx, st, l):
    return {"SC": st["SC"] + dot(st["SCH"], ctx.m.f64t(f"cond_down{l}"))}


def sc_prep(ctx, st):
    m = ctx.m
    n = _chunks(m)
    scbf, scln0 = st["SCBF"].copy(), st["SCLN0"].copy()
    if n:
        x = st["SC"][:, :n]
        if m.has(FLAG_COND_LN):
            x = fma(layer_norm(x, 1e-5), m.cond_final_ln[0, :n], m.cond_final_ln[1, :n])
        scbf[:, :n] = bf16(x)
        scln0[:, :n] = bf16(layer_norm(x, 1e-5))
    return {"SCBF": scbf, "SCLN0": scln0}


def modulations(ctx, st):
    """GEMM entries 4, 5, 6: MODS planes 0-3, planes 4-5, and SE."""
    m = ctx.m
    linear = m.has(FLAG_LINEAR_MODS)
    u = st["SCBF"] if linear else st["SCLN0"]
    v = (dot(u, m.f64t("mods_proj")) + m.mods_bias).reshape(m.T, m.L, 4, 768)
    if not linear:
        v[:, :, 0::2] = sigmoid(v[:, :, 0::2])
    g = sigmoid(dot(st["SCBF"], m.f64t("gates_proj")) + m.gates_bias).reshape(m.T, m.L, 2, 768)
    mods = np.concatenate([v, g], axis=2).transpose(1, 2, 0, 3)  # [L][6][T][768]
    se = dot(u, m.f64t("single_proj")) + m.single_proj_bias
    return {"MODS": bf16(mods.reshape(-1, 768)), "SE": se}


# ---------------------------------------------------------------- atom stages

def chiral_grad(p, target, role):
    """d/dp_role of (dihedral(p) - target)^2; p [..., 4, 3], float32 throughout."""
    p = as32(p)
    eps = f32(1e-6)
    d3 = lambda a, b: (a * b).sum(-1, keepdims=True)
    b0, b1, b2 = p[..., 0, :] - p[..., 1, :], p[..., 2, :] - p[..., 1, :], p[..., 3, :] - p[..., 2, :]
    n = np.sqrt(d3(b1, b1))
    mm = n + eps
    u = b1 / mm
    s0, s2 = d3(b0, u), d3(b2, u)
    v, w = b0 - s0 * u, b2 - s2 * u
    c = np.cross(u, v)
    x, y = d3(v, w) + eps, d3(c, w) + eps
    phi = np.arctan2(y, x)
    g = f32(2) * (phi - as32(target)[..., None])
    r2 = x * x + y * y
    gy, gx = x * g / r2, (y * -g) / r2
    gv = gy * np.cross(w, u) + gx * w
    gw = gy * c + gx * v
    gu0 = gy * np.cross(v, w)
    gvu, gwu = d3(gv, u), d3(gw, u)
    gb0 = gv - gvu * u
    gb2 = gw - gwu * u
    gu = gu0 - (gvu * b0 + s0 * gv) - (gwu * b2 + s2 * gw)
    gb1 = gu / mm - b1 * d3(gu, b1) / (np.maximum(n, f32(1e-30)) * mm * mm)
    grads = np.stack([gb0, -gb0 - gb1, gb1 - gb2, gb2], axis=-2)
    return np.take_along_axis(grads, np.asarray(role)[..., None, None], axis=-2)[..., 0, :]


def chiral_features(ctx, st, scaled):
    """Per (sample, compact atom) the summed chirality gradient; `scaled` is c_in*mask*XN [S][slots][3]."""
    m = ctx.m
    g = np.zeros((m.S, m.A, 3), np.float32)
    for a in range(m.A):
        slot = m.atom_slot[a]
        if slot < 0:
            continue
        for e in m.chiral_entries[m.chiral_start[slot]:m.chiral_start[slot + 1]]:
            q, role = e // 4, e % 4
            if m.chiral_target[q] == 0:
                continue
            p = scaled[:, m.chiral_quads[q]]  # [S][4][3]
            g[:, a] += chiral_grad(p, np.full(m.S, m.chiral_target[q], np.float32), np.full(m.S, role))
    g[~np.isfinite(g)] = 0
    return g


def atom_init(ctx, st):
    """noise_vector and atom_init share the first stage."""
    m = ctx.m
    out = noise_vector(ctx, st)
    xn = st["XN"].reshape(m.S, 24 * m.T, 3)
    scaled = c_in(ctx.sigma) * (m.slot_mask[None, :, None] * xn)
    slot = m.atom_slot
    r = np.where((slot >= 0)[None, :, None], scaled[:, np.maximum(slot, 0)], f32(0))  # [S][A][3]
    chiral = m.has(FLAG_CHIRAL)
    if chiral:
        with np.errstate(all="ignore"):
            g = chiral_features(ctx, st, scaled)
    acc = as32(m.pos_proj[0] * r[..., 0:1])
    if chiral:
        acc = fma(m.chiral_proj[0], g[..., 0:1], acc)
    for k in (1, 2):
        acc = fma(m.pos_proj[k], r[..., k:k + 1], acc)
        if chiral:
            acc = fma(m.chiral_proj[k], g[..., k:k + 1], acc)
    qa = fma(m.atom_mask[None, :, None], acc, m.atom_feat[None])
    out["QA"] = qa.reshape(-1, 128)
    return out


def _adaln(ctx, which, l, v):
    """adaln vector v (0 A_q, 1 B_q, 2 A_kv, 3 B_kv, 4 A_t, 5 B_t, 6 g_a, 7 g_t) for every atom row."""
    tbl = getattr(ctx.m, which + "_adaln")[l]
    return tbl[ctx.row_atom, 128 * v:128 * (v + 1)]


def atom_norm(ctx, x):
    m = ctx.m
    return layer_norm(x, m.atom_norm_eps, divide=False, centre=not m.has(FLAG_RMS))


def _qk_norm(ctx, which, l, x, part):
    m = ctx.m
    if m.has(FLAG_QK_LN):
        ln = getattr(m, which + "_qk_ln")[l]
        return fma(layer_norm(x, 1e-5, divide=False), ln[2 * part], ln[2 * part + 1])
    if m.has(FLAG_RMS):
        h = x.reshape(-1, 4, 32)
        ss = as32((h.astype(np.float64) ** 2).sum(-1)) * f32(1 / 32)
        h = h * (f32(1) / np.sqrt(ss + f32(2.0 ** -23)))[..., None]
        rope = m.atom_rope[ctx.row_atom][:, None, :]
        c, s = rope[..., :16], rope[..., 16:]
        lo, hi = h[..., :16], h[..., 16:]
        h = np.concatenate([c * lo - s * hi, s * lo + c * hi], axis=-1)
        return h.reshape(-1, 128)
    return x


def atom_proj(ctx, st, which, l):
    m = ctx.m
    x = st["QA"]
    xh = atom_norm(ctx, x)
    aq = bf16(fma(xh, _adaln(ctx, which, l, 0), _adaln(ctx, which, l, 1)))
    base = atom_norm(ctx, aq) if m.has(FLAG_KV_RENORM) else xh
    akv = bf16(fma(base, _adaln(ctx, which, l, 2), _adaln(ctx, which, l, 3)))
    qg = dot(aq, m.f64t(which + "_w_qg", l))
    kv = dot(akv, m.f64t(which + "_w_kv", l))
    q = _qk_norm(ctx, which, l, qg[:, :128] + getattr(m, which + "_b_q")[l], 0)
    g = sigmoid(qg[:, 128:])
    k = _qk_norm(ctx, which, l, kv[:, :128], 1)
    return {"AQG": bf16(np.concatenate([q, g], 1)), "AKV": bf16(np.concatenate([k, kv[:, 128:]], 1))}


def online_softmax(x, v, tile):
    """Tile-by-tile softmax(x) @ v as the device runs it: base-2 logits x [..., q, k], values
    v [..., k, d]; probabilities rounded to bf16 before the product, the sum kept unrounded.
    Returns (O, l) with the result O / l."""
    shape = x.shape[:-1]
    mx = np.full(shape, -np.inf, np.float32)
    ell = np.zeros(shape, np.float32)
    o = np.zeros(shape + (v.shape[-1],), np.float32)
    for t0 in range(0, x.shape[-1], tile):
        xt = x[..., t0:t0 + tile]
        mn = np.maximum(mx, xt.max(-1))
        alpha = exp2(mx - mn)
        p = exp2(xt - mn[..., None])
        ell = alpha * ell + as32(p.astype(np.float64).sum(-1))
        pv = as32(bf16(p).astype(np.float64) @ v[..., t0:t0 + tile, :].astype(np.float64))
        o = alpha[..., None] * o + pv
        mx = mn
    return o, ell


def pair_bias(m, which):
    """The atom pair-bias table as [layer][query block][head][query 0..31][window slot]."""
    key = (which, "pair_bias")
    if key not in m._f64:
        raw = getattr(m, which + "_pair_bias")  # [3][C][4][half][kb][lane][8]
        e = np.arange(256)
        i = 8 * ((e >> 1) & 1) + (e >> 5)
        j = 8 * ((e >> 2) & 1) + 2 * ((e >> 3) & 3) + (e & 1)
        nkb = m.W // 16
        blocks = raw.reshape(3, m.C, 4, 2, nkb, 256)
        out = np.empty((3, m.C, 4, 2, 16, nkb, 16), np.float32)
        out[:, :, :, :, i, :, j] = blocks[..., e].transpose(5, 0, 1, 2, 3, 4)
        m._f64[key] = out.reshape(3, m.C, 4, 32, m.W)
    return m._f64[key]


def atom_attention(ctx, st, which, l):
    m = ctx.m
    S, C, A, W = m.S, m.C, m.A, m.W
    aqg, akv = st["AQG"].reshape(S, C, 32, 256), st["AKV"].reshape(S, A, 256)
    q = aqg[..., :128].reshape(S, C, 32, 4, 32).transpose(0, 1, 3, 2, 4)  # [S][C][h][32][32]
    gate = aqg[..., 128:].reshape(S, C, 32, 4, 32).transpose(0, 1, 3, 2, 4)
    idx = m.window_atoms
    empty = (idx < 0)[None, :, :, None]
    kw = np.where(empty, f32(0), akv[:, np.maximum(idx, 0)])  # [S][C][W][256]
    k = kw[..., :128].reshape(S, C, W, 4, 32).transpose(0, 1, 3, 2, 4)
    v = kw[..., 128:].reshape(S, C, W, 4, 32).transpose(0, 1, 3, 2, 4)
    s = as32(q.astype(np.float64) @ k.astype(np.float64).swapaxes(-1, -2))  # [S][C][h][32][W]
    ai = m.atom_mask.reshape(C, 1, 32, 1)
    big = (ai - f32(1)) * f32(1e9)
    kn = m.window_key_mask.reshape(C, 1, 1, W)
    x = fma(big, kn - f32(1), fma(s, ATOM_SCORE_SCALE, pair_bias(m, which)[l])) * LOG2E
    o, ell = online_softmax(x, v, 32)
    out = bf16((o * (f32(1) / ell)[..., None]) * gate)
    return {"AO": out.transpose(0, 1, 3, 2, 4).reshape(S * A, 128)}


def atom_mlp(ctx, st, which, l, tail):
    """Output projection, gated transition and the layer's tail ('none', 'skip' or 'upd')."""
    m = ctx.m
    P = 3 if m.has(FLAG_GLU3) else 2
    x = st["QA"]
    o = dot(st["AO"], m.f64t(which + "_w_o", l))
    x1 = fma(_adaln(ctx, which, l, 6), o, x)
    u = x if m.has(FLAG_PARALLEL) else x1
    y = fma(atom_norm(ctx, u), _adaln(ctx, which, l, 4), _adaln(ctx, which, l, 5))
    hi = bf16(y)
    lo = bf16(y - hi)
    h = as32((hi.astype(np.float64) + lo) @ m.f64t(which + "_w_in", l))  # [rows][32*P*8]
    h = h.reshape(-1, 8, P, 32)
    v = silu(h[:, :, 0]) * h[:, :, 1]
    if P == 3:
        v = v * h[:, :, 2]
    acc = dot(bf16(v.reshape(-1, 256)), m.f64t(which + "_w_out", l))
    mask = m.atom_mask[ctx.row_atom][:, None]
    out = fma(mask * _adaln(ctx, which, l, 7), acc, x1)
    res = {"QA": out}
    if tail == "skip":
        res["SKIP"] = mask * out
        res["ABF"] = bf16(res["SKIP"])
    elif tail == "upd":
        yh = layer_norm(mask * out, 1e-5, divide=False)
        res["UPD"] = dot(yh, m.out_proj.astype(np.float64).T) + m.out_bias
    return res


# ---------------------------------------------------------------- aggregation and token stages

def aggregate(ctx, st):
    """GEMM entry 7: weighted mean of relu(projected atoms) over each token's slots, plus SE."""
    m = ctx.m
    h = dot(st["ABF"], m.f64t("agg_proj")).reshape(m.S, m.A, 768)
    sa = m.slot_atom.reshape(m.T, 24)
    hk = np.where((sa >= 0)[None, :, :, None], h[:, np.maximum(sa, 0)], f32(0))  # [S][T][24][768]
    w = m.agg_weights.astype(np.float64)
    num = as32(np.einsum("tk,stkc->stc", w, np.maximum(hk, 0).astype(np.float64)))
    den = np.maximum(as32(w.sum(1)), f32(1e-10))
    return {"ACT": (num / den[None, :, None] + st["SE"][None]).reshape(-1, 768)}


def token_adaln(ctx, st, l, p, both=False):
    m = ctx.m
    xh = layer_norm(st["ACT"], m.norm_eps)
    out = {"TX": bf16(fma(xh, mods_plane(ctx, st, l, p), mods_plane(ctx, st, l, p + 1)))}
    if both:
        out["TX2"] = bf16(fma(xh, mods_plane(ctx, st, l, p + 2), mods_plane(ctx, st, l, p + 3)))
    return out


def token_qkvg(ctx, st, l):
    m = ctx.m
    acc = dot(st["TX"], m.f64t("tok_qkvg", l))
    acc[:, :768] += m.tok_q_bias[l]
    acc[:, 2304:] = sigmoid(acc[:, 2304:])
    return {"QKVG": bf16(acc)}


def token_qknorm(ctx, st, l):
    m = ctx.m
    if not m.has(FLAG_QK_LN):
        return {}
    qkvg = st["QKVG"].copy()
    ln = m.tok_qk_ln[l]
    for part in (0, 1):
        cols = slice(768 * part, 768 * (part + 1))
        qkvg[:, cols] = bf16(fma(layer_norm(qkvg[:, cols], 1e-5), ln[2 * part], ln[2 * part + 1]))
    return {"QKVG": qkvg}


def token_attention(ctx, st, l):
    m = ctx.m
    S, T, P = m.S, m.T, m.P
    qkvg = st["QKVG"].reshape(S, T, 4, 16, 48).transpose(2, 0, 3, 1, 4)  # [part][S][h][T][48]
    q, k, v, g = qkvg
    kp = np.zeros((S, 16, P, 48), np.float32)
    vp = np.zeros((S, 16, P, 48), np.float32)
    kp[:, :, :T], vp[:, :, :T] = k, v
    s = as32(q.astype(np.float64) @ kp.astype(np.float64).swapaxes(-1, -2))  # [S][h][T][P]
    x = fma(s, TOKEN_SCORE_SCALE, st["PLG"][l % ctx.n_pl][None, :, :T, :])
    o, ell = online_softmax(x, vp, ctx.key_tile)
    out = bf16((o * (f32(1) / ell)[..., None]) * g)
    return {"TO": out.transpose(0, 2, 1, 3).reshape(S * T, 768)}


def token_out(ctx, st, l):
    """GEMM entry 10+4l: ACT += gate4 * (TO @ tok_o)."""
    acc = dot(st["TO"], ctx.m.f64t("tok_o", l))
    return {"ACT": st["ACT"] + acc * mods_plane(ctx, st, l, 4)}


def token_up(ctx, st, l):
    m = ctx.m
    x = st["TX2"] if m.has(FLAG_PARALLEL) else st["TX"]
    return {"TC": glu(dot(x, m.f64t("tok_up", l)), m.F // 48)}


def token_down(ctx, st, l):
    m = ctx.m
    acc = dot(st["TC"], m.f64t("tok_down", l))
    return {"ACT": st["ACT"] + (acc * mods_plane(ctx, st, l, 5)) * m.token_mask[ctx.row_token][:, None]}


def token_final_ln(ctx, st):
    return {"TX": bf16(layer_norm(st["ACT"], 1e-5))}


def tok_to_atom(ctx, st):
    return {"TB": dot(st["TX"], ctx.m.f64t("tok_to_atom")) + ctx.m.tok_to_atom_bias}


def decoder_init(ctx, st):
    m = ctx.m
    slot = m.atom_slot[ctx.row_atom]
    sample = np.repeat(np.arange(m.S), m.A)
    tok = st["TB"][sample * m.T + np.maximum(slot, 0) // 24]
    q = np.where((slot >= 0)[:, None], st["SKIP"] + tok, st["SKIP"])
    return {"QA": m.atom_mask[ctx.row_atom][:, None] * q}


def output(ctx, st):
    """OUT = slot_mask * (c_out * F + c_skip * XN) for every grid slot."""
    m = ctx.m
    xn = st["XN"].reshape(m.S, 24 * m.T, 3)
    upd = st["UPD"].reshape(m.S, m.A, 3)
    sa = m.slot_atom
    f = np.where((sa >= 0)[None, :, None], upd[:, np.maximum(sa, 0)], f32(0))
    d = m.slot_mask[None, :, None] * fma(c_out(ctx.sigma), f, c_skip(ctx.sigma) * xn)
    return {"OUT": d.reshape(-1, 3)}


# ---------------------------------------------------------------- the stage sequence

class Stage(NamedTuple):
    name: str
    run: Callable[[dict], dict]  # buffer state -> the buffers this stage writes
    writes: tuple


def _merge(*parts):
    def run(st):
        out = {}
        for part in parts:
            out.update(part(st))
        return out
    return run


def stages(model, sigma, n_pl, key_tile=64):
    """The grid stages of a single-evaluation run (mode != 0), in barrier order.

    `n_pl` is the number of token blocks whose pair logits PLG holds at once; `key_tile` the keys
    per tile of token attention (64 for TokAttn<1,4,2>, 32 for TokAttn<3,2,2>)."""
    c = Ctx(model, sigma, n_pl, key_tile)
    m = model
    L, par, qkln = m.L, m.has(FLAG_PARALLEL), m.has(FLAG_QK_LN)
    out = []

    def add(name, writes, *parts):
        out.append(Stage(name, _merge(*parts), tuple(writes)))

    if n_pl >= L:
        add("pair_logits", ["PLG"], lambda st: pair_logits(c, st, 0))
    add("atom_init", ["NTV", "QA"], lambda st: atom_init(c, st))
    for r in range(3):
        enc = "enc"
        if r < 2:
            add(f"enc{r}.proj", (["SC"] if r == 0 else []) + ["SCT", "AQG", "AKV"],
                lambda st, r=r: sc_layernorm(c, st, r, r == 0), lambda st, r=r: atom_proj(c, st, enc, r))
            add(f"enc{r}.attn", ["SCH", "AO"],
                lambda st, r=r: cond_up(c, st, r), lambda st, r=r: atom_attention(c, st, enc, r))
            add(f"enc{r}.mlp", ["SC", "QA"],
                lambda st, r=r: cond_down(c, st, r), lambda st, r=r: atom_mlp(c, st, enc, r, "none"))
        else:
            add("enc2.proj", ["SCBF", "SCLN0", "AQG", "AKV"],
                lambda st: sc_prep(c, st), lambda st: atom_proj(c, st, enc, 2))
            add("enc2.attn", ["MODS", "SE", "AO"],
                lambda st: modulations(c, st), lambda st: atom_attention(c, st, enc, 2))
            add("enc2.mlp", ["QA", "SKIP", "ABF"], lambda st: atom_mlp(c, st, enc, 2, "skip"))
    add("aggregate", ["ACT"], lambda st: aggregate(c, st))
    for l in range(L):
        chunk = n_pl < L and l % n_pl == 0
        plg = [lambda st, l=l: pair_logits(c, st, l // n_pl)] if chunk else []
        qkn = ["QKVG"] if qkln else []
        if not par:
            add(f"tok{l}.adaln0", (["PLG"] if chunk else []) + ["TX"], *plg,
                lambda st, l=l: token_adaln(c, st, l, 0))
            add(f"tok{l}.qkvg", ["QKVG"], lambda st, l=l: token_qkvg(c, st, l))
            add(f"tok{l}.qknorm", qkn, lambda st, l=l: token_qknorm(c, st, l))
            add(f"tok{l}.attn", ["TO"], lambda st, l=l: token_attention(c, st, l))
            add(f"tok{l}.out", ["ACT"], lambda st, l=l: token_out(c, st, l))
            add(f"tok{l}.adaln2", ["TX"], lambda st, l=l: token_adaln(c, st, l, 2))
            add(f"tok{l}.up", ["TC"], lambda st, l=l: token_up(c, st, l))
            add(f"tok{l}.down", ["ACT"], lambda st, l=l: token_down(c, st, l))
        else:
            add(f"tok{l}.adaln", (["PLG"] if chunk else []) + ["TX", "TX2"], *plg,
                lambda st, l=l: token_adaln(c, st, l, 0, both=True))
            add(f"tok{l}.qkvg_up", ["QKVG", "TC"],
                lambda st, l=l: token_qkvg(c, st, l), lambda st, l=l: token_up(c, st, l))
            add(f"tok{l}.qknorm", qkn, lambda st, l=l: token_qknorm(c, st, l))
            add(f"tok{l}.down_attn", ["ACT", "TO"],
                lambda st, l=l: token_down(c, st, l), lambda st, l=l: token_attention(c, st, l))
            add(f"tok{l}.out", ["ACT"], lambda st, l=l: token_out(c, st, l))
    add("final_ln", ["TX"], lambda st: token_final_ln(c, st))
    add("tok_to_atom", ["TB"], lambda st: tok_to_atom(c, st))
    add("decoder_init", ["QA"], lambda st: decoder_init(c, st))
    for r in range(3):
        add(f"dec{r}.proj", ["AQG", "AKV"], lambda st, r=r: atom_proj(c, st, "dec", r))
        add(f"dec{r}.attn", ["AO"], lambda st, r=r: atom_attention(c, st, "dec", r))
        add(f"dec{r}.mlp", ["QA"] + (["UPD"] if r == 2 else []),
            lambda st, r=r: atom_mlp(c, st, "dec", r, "upd" if r == 2 else "none"))
    add("output", ["OUT"], lambda st: output(c, st))
    return out


def run_stages(stage_list, state):
    """Runs the stages in order on a copy of `state`; returns the final state."""
    st = dict(state)
    for s in stage_list:
        st.update(s.run(st))
    return st


def evaluate(model, xn, sigma, n_pl, key_tile=64):
    """One single-evaluation run: the final buffer state (OUT holds the denoised positions)."""
    return run_stages(stages(model, sigma, n_pl, key_tile), initial_state(model, xn, n_pl))
