"""The network and the sampler's update rules as plain mathematics in float64.

Each function states what a part of the model computes, with none of the device's working: no
tiles, no online softmax, no chunked sums, no bf16 rounding of intermediates. Full-row layer
norms, plain softmax over every key, products of float64 matrices. Tests compare the device
against these with tolerances sized for the bf16 operands the device rounds to, so that a
misreading of the model that a device-faithful reference might share still shows.

Arrays are float64 throughout; `m` is a `network_model.Model` (bf16 weights widened exactly).
"""
import numpy as np

from network_model import FLAG_GLU3, FLAG_KV_RENORM, FLAG_LINEAR_MODS, FLAG_PARALLEL, FLAG_SECOND_ORDER

SIGMA_DATA = 16.0
MASKED = -np.inf  # a key the softmax must not see


def f64(x):
    return np.asarray(x, np.float64)


def layer_norm(x, eps, centre=True):
    """Normalises each row over its whole last axis; no affine."""
    x = f64(x)
    mean = x.mean(-1, keepdims=True) if centre else 0.0
    return (x - mean) / np.sqrt(np.mean((x - mean) ** 2, -1, keepdims=True) + eps)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-f64(x)))


def silu(x):
    return f64(x) * sigmoid(x)


def softmax(x):
    x = f64(x)
    e = np.exp(x - x.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def glu(h, groups, group_rows):
    """Gated unit on rows laid out in groups: for hidden unit 32q + u the factors are rows
    group_rows·q + 32p + u (p = 0, 1 and, for three factors, 2). silu of the first times the rest."""
    n = h.shape[-1] // group_rows
    g = h.reshape(*h.shape[:-1], n, group_rows)
    out = silu(g[..., 0:32]) * g[..., 32:64]
    if groups == 3:
        out = out * g[..., 64:96]
    return out.reshape(*h.shape[:-1], 32 * n)


# ---------------------------------------------------------------- preconditioning (sigma_data 16)

def c_in(sigma):
    return 1.0 / np.sqrt(sigma ** 2 + SIGMA_DATA ** 2)


def c_skip(sigma):
    return SIGMA_DATA ** 2 / (sigma ** 2 + SIGMA_DATA ** 2)


def c_out(sigma):
    return sigma * SIGMA_DATA / np.sqrt(sigma ** 2 + SIGMA_DATA ** 2)


def denoised(m, xn, upd, sigma):
    """D(x; sigma) per grid slot: mask · (c_skip·x + c_out·F of the slot's atom); xn [S·24T][3]."""
    S, slots = m.S, 24 * m.T
    x = f64(xn).reshape(S, slots, 3)
    f = f64(upd).reshape(S, m.A, 3)[:, np.maximum(m.slot_atom, 0)]
    f[:, m.slot_atom < 0] = 0
    return (m.slot_mask[None, :, None] * (c_skip(sigma) * x + c_out(sigma) * f)).reshape(-1, 3)


# ---------------------------------------------------------------- conditioning

def conditioning(m, sigma):
    """The per-token conditioning at level sigma: MODS planes [L][6][T][768] and SE [T][768]."""
    c_noise = 0.25 * np.log(sigma / SIGMA_DATA)
    e = np.cos(2 * np.pi * (c_noise * f64(m.fourier_freq) + m.fourier_phase))
    e = layer_norm(e, 1e-5) * m.noise_ln_gamma + m.noise_ln_beta
    s = f64(m.single_inputs) + e @ f64(m.noise_proj)
    for l in (0, 1):
        t = layer_norm(s, 1e-5) * getattr(m, f"cond_ln_g{l}") + getattr(m, f"cond_ln_b{l}")
        hidden = glu(t @ f64(getattr(m, f"cond_up{l}")).T, 2, 64)
        s = s + hidden @ f64(getattr(m, f"cond_down{l}")).T
    if m.flags & 64:  # FLAG_COND_LN
        s = layer_norm(s, 1e-5) * m.cond_final_ln[0] + m.cond_final_ln[1]
    u = s if m.has(FLAG_LINEAR_MODS) else layer_norm(s, 1e-5)
    mods = (u @ f64(m.mods_proj).T + m.mods_bias).reshape(m.T, m.L, 4, 768)
    if not m.has(FLAG_LINEAR_MODS):
        mods[:, :, 0::2] = sigmoid(mods[:, :, 0::2])
    gates = sigmoid(s @ f64(m.gates_proj).T + m.gates_bias).reshape(m.T, m.L, 2, 768)
    planes = np.concatenate([mods, gates], axis=2).transpose(1, 2, 0, 3)
    return planes, u @ f64(m.single_proj).T + m.single_proj_bias


def atom_input(m, xn, sigma):
    """Atom features of the scaled noisy coordinates, without chirality features."""
    slot = np.maximum(m.atom_slot, 0)
    x = f64(xn).reshape(m.S, 24 * m.T, 3)[:, slot] * (m.atom_slot >= 0)[None, :, None]
    r = c_in(sigma) * m.slot_mask[slot][None, :, None] * x
    return (m.atom_feat + m.atom_mask[:, None] * (r @ f64(m.pos_proj))).reshape(-1, 128)


# ---------------------------------------------------------------- atom transformer layer

def pair_fragment_positions():
    """(row, column) inside a 16x16 block of each of its 256 stored values, in the order of the
    tensor-core accumulator that the pair tables follow."""
    e = np.arange(256)
    return 8 * ((e >> 1) & 1) + (e >> 5), 8 * ((e >> 2) & 1) + 2 * ((e >> 3) & 3) + (e & 1)


def atom_pair_bias(m, which, l):
    """The pair bias of layer l as [query block][head][query 32][window slot N]."""
    N = m.W
    table = f64(getattr(m, f"{which}_pair_bias")[l]).reshape(m.C, 4, 2, N // 16, 256)
    i, j = pair_fragment_positions()
    out = np.empty((m.C, 4, 32, N))
    for half in range(2):
        for kb in range(N // 16):
            out[:, :, 16 * half + i, 16 * kb + j] = table[:, :, half, kb]
    return out


def atom_layer(m, which, l, qa):
    """One atom transformer layer (which = "enc" or "dec") on the atom stream qa [S·A][128]:
    returns the updated stream (without any tail)."""
    w = lambda name: f64(getattr(m, f"{which}_{name}")[l])
    S, A, C = m.S, m.A, m.C
    x = f64(qa)
    ad = w("adaln")[np.tile(np.arange(A), S)]
    A_q, B_q, A_kv, B_kv, A_t, B_t, g_a, g_t = (ad[:, 128 * v:128 * (v + 1)] for v in range(8))
    norm = lambda v: layer_norm(v, float(m.atom_norm_eps), centre=not m.has(256))  # FLAG_RMS
    y_q = norm(x) * A_q + B_q
    y_kv = (norm(y_q) if m.has(FLAG_KV_RENORM) else norm(x)) * A_kv + B_kv
    q = y_q @ w("w_qg")[:128].T + w("b_q")
    g = sigmoid(y_q @ w("w_qg")[128:].T)
    k, v = y_kv @ w("w_kv")[:128].T, y_kv @ w("w_kv")[128:].T

    # Local attention: each block of 32 query atoms over its window of key slots.
    bias = atom_pair_bias(m, which, l)
    o = np.zeros((S * A, 128))
    for b in range(S):
        for c in range(C):
            keys = m.window_atoms[c]
            rows = b * A + np.maximum(keys, 0)
            real = (keys >= 0)[:, None]
            # The mask term 1e9·(a_i − 1)·(k_n − 1) vanishes for a real query (a_i = 1); for a
            # padding query it lifts the slots with k_n = 0 by 1e9, which in a float32 logit
            # leaves nothing of score and bias: the row averages those slots' values.
            lifted = (m.atom_mask[32 * c:32 * c + 32] == 0)[:, None] & (m.window_key_mask[c] == 0)[None, :]
            q_rows = slice(b * A + 32 * c, b * A + 32 * c + 32)
            for h in range(4):
                hc = slice(32 * h, 32 * h + 32)
                scores = q[q_rows, hc] @ (k[rows, hc] * real).T / np.sqrt(32) + bias[c, h]
                scores = np.where(lifted.any(1, keepdims=True), np.where(lifted, 0.0, MASKED), scores)
                o[q_rows, hc] = softmax(scores) @ (v[rows, hc] * real) * g[q_rows, hc]

    x1 = x + g_a * (o @ w("w_o").T)
    u = x if m.has(FLAG_PARALLEL) else x1
    groups = 3 if m.has(FLAG_GLU3) else 2
    hidden = glu((norm(u) * A_t + B_t) @ w("w_in").T, groups, 32 * groups)
    mask = f64(m.atom_mask)[np.tile(np.arange(A), S)][:, None]
    return x1 + mask * g_t * (hidden @ w("w_out").T)


def atom_output(m, qa):
    """The network output F per atom row from the decoder's last stream."""
    y = f64(m.atom_mask)[np.tile(np.arange(m.A), m.S)][:, None] * f64(qa)
    return layer_norm(y, 1e-5) @ f64(m.out_proj).T + m.out_bias


# ---------------------------------------------------------------- token side

def aggregate(m, atoms, se):
    """Token stream start: the weighted mean of relu(projected atom features) over each token's
    slots, plus the token conditioning. atoms [S·A][128], se [T][768]."""
    h = f64(atoms) @ f64(m.agg_proj).T
    slot_atom = m.slot_atom.reshape(m.T, 24)
    w = f64(m.agg_weights)
    act = np.empty((m.S, m.T, 768))
    for b in range(m.S):
        hk = np.where((slot_atom >= 0)[..., None], h[b * m.A + np.maximum(slot_atom, 0)], 0.0)
        act[b] = (w[..., None] * np.maximum(hk, 0)).sum(1) / np.maximum(w.sum(1), 1e-10)[:, None]
    return (act + se).reshape(-1, 768)


def token_pair_logits(m, l):
    """[head][query][key] logits of block l: the layer-normalised pair features projected per
    head, keys of masked tokens excluded."""
    z = layer_norm(m.pair_feats, 1e-5)
    heads = slice(16 * l, 16 * l + 16)
    logits = (z @ f64(m.pair_logit_w[heads]).T + m.pair_logit_bias[heads]).T.reshape(16, m.T, m.T)
    if m.pair_full:
        logits = logits + m.pair_addend
    logits[:, :, m.token_mask == 0] = MASKED
    return logits


def token_block(m, l, act, planes):
    """Token transformer block l on the stream act [S·T][768] with modulation planes [6][T][768]."""
    S, T = m.S, m.T
    x = f64(act)
    M = [np.tile(f64(planes[p]), (S, 1)) for p in range(6)]
    eps = float(m.norm_eps)
    tx = layer_norm(x, eps) * M[0] + M[1]
    qkvg = tx @ f64(m.tok_qkvg[l]).T
    q, k, v = qkvg[:, :768] + m.tok_q_bias[l], qkvg[:, 768:1536], qkvg[:, 1536:2304]
    g = sigmoid(qkvg[:, 2304:])
    if m.flags & 4:  # FLAG_QK_LN: over all 768 channels, not per head
        q = layer_norm(q, 1e-5) * m.tok_qk_ln[l, 0] + m.tok_qk_ln[l, 1]
        k = layer_norm(k, 1e-5) * m.tok_qk_ln[l, 2] + m.tok_qk_ln[l, 3]
    logits = token_pair_logits(m, l)
    o = np.empty_like(q)
    for b in range(S):
        r = slice(b * T, b * T + T)
        for h in range(16):
            c = slice(48 * h, 48 * h + 48)
            o[r, c] = softmax(q[r, c] @ k[r, c].T / np.sqrt(48) + logits[h]) @ v[r, c] * g[r, c]
    x1 = x + M[4] * (o @ f64(m.tok_o[l]).T)
    tn = layer_norm(x if m.has(FLAG_PARALLEL) else x1, eps) * M[2] + M[3]
    hidden = glu(tn @ f64(m.tok_up[l]).T, m.F // 1536, m.F // 48)
    mask = np.tile(f64(m.token_mask), S)[:, None]
    return x1 + M[5] * mask * (hidden @ f64(m.tok_down[l]).T)


def decoder_input(m, act, skip):
    """Decoder input per atom row: the encoder's skip plus the projected final token features of
    the atom's token, masked. act [S·T][768], skip [S·A][128]."""
    tb = layer_norm(act, 1e-5) @ f64(m.tok_to_atom).T + m.tok_to_atom_bias
    slot = m.atom_slot
    out = f64(skip).reshape(m.S, m.A, 128).copy()
    for b in range(m.S):
        out[b, slot >= 0] += tb[b * m.T + slot[slot >= 0] // 24]
    return (f64(m.atom_mask)[None, :, None] * out).reshape(-1, 128)


def network(m, xn, sigma):
    """The whole denoiser: F per atom row from noisy coordinates xn [S·24T][3] at level sigma."""
    planes, se = conditioning(m, sigma)
    qa = atom_input(m, xn, sigma)
    for l in range(3):
        qa = atom_layer(m, "enc", l, qa)
    skip = f64(np.tile(m.atom_mask, m.S))[:, None] * qa
    act = aggregate(m, skip, se)
    for l in range(m.L):
        act = token_block(m, l, act, planes[l])
    qa = decoder_input(m, act, skip)
    for l in range(3):
        qa = atom_layer(m, "dec", l, qa)
    return atom_output(m, qa)


# ---------------------------------------------------------------- sampler updates

def step_levels(levels, params, flags, step):
    """(t_cur, t_next, t_hat) of a step: churn by the windowed rule under second order, else by
    the threshold on the next level."""
    t_cur, t_next = float(levels[step - 1]), float(levels[step])
    if flags & FLAG_SECOND_ORDER:
        gamma = params[5] if 0.0004 <= t_cur <= 80 else 0.0
    else:
        gamma = params[0] if t_next > params[1] else 0.0
    return t_cur, t_next, t_cur * (1 + gamma)


def euler(x, d, t_hat, t_next, step_scale):
    """First-order step from x at t_hat along the slope (x − D)/t_hat to t_next."""
    return f64(x) + step_scale * (t_next - t_hat) * (f64(x) - d) / t_hat


def best_rotation(x, d, w):
    """The proper rotation R and means that best map w-weighted x onto d (least squares)."""
    w = f64(w)[:, None]
    xm, dm = (w * x).sum(0) / w.sum(), (w * d).sum(0) / w.sum()
    u, _, vt = np.linalg.svd(((x - xm) * w).T @ (d - dm))
    flip = np.sign(np.linalg.det(vt.T @ u.T))
    return vt.T @ np.diag([1.0, 1.0, flip]) @ u.T, xm, dm
