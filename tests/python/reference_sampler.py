"""NumPy reference of the sampling loop around the denoiser: random numbers, the position stages and
the step loop, with the network passed in as a callable.

Every position stage is float32 arithmetic. Where the device's order is fixed it is followed: the
per-item reductions (eight slots per thread, a butterfly per warp, warps added in order), the
per-sample combination of items in chunk order, the augmented coordinate, the Jacobi rotations and
the single roundings of the fused multiply-adds; so CEN and KAB come out bit for bit. Elsewhere
(norms, dot products, the aligned coordinate R (x - x_mean) + D_mean) sums run left to right. The transcendental
functions of the normals (log, sin, cos) are correctly rounded; the device's accurate float32
functions are within 1 (log) or 2 (sin, cos) ulp of that, and they are the platform's (CUDA's math
library on a GPU, the host C library in the emulated build), so values drawn through them are
compared within those bounds, never bit for bit.

Buffers go in and come out in the device layout: POS, XN, GRAD and OUT as [samples * slots][3],
CEN as [samples * chunks][4], KAB as [samples * chunks][16], UPD as [samples * atoms][3].
"""
from dataclasses import dataclass, field
from enum import Enum
from functools import lru_cache
from typing import Callable, NamedTuple

import numpy as np

f32 = np.float32
u32 = np.uint32
u64 = np.uint64

FLAG_SECOND_ORDER = 0x80
FLAG_REALIGN = 0x200

STREAM_NOISE, STREAM_RIGID, STREAM_INIT = 0, 1, 2
SLOTS_PER_TOKEN = 24
CHUNK = 1024
THREADS = 128
WARP = 32

TWO_PI = f32(6.2831855)
SIGMA_DATA_SQ = f32(256)
CHURN_WINDOW = (f32(0.0004), f32(80))
NOISE_FLOOR = f32(1e-6)
CENTRE_MIN_WEIGHT = f32(1e-6)
AXIS_MIN_NORM = f32(1e-10)
JACOBI_SWEEPS = 16
JACOBI_TINY = f32(1e-30)
JACOBI_PAIRS = ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3))


class Update(Enum):
    EULER = "Euler"
    ALIGNED = "Aligned"
    PREDICT = "Predict"
    CORRECT = "Correct"


# ---------------------------------------------------------------- float32 helpers

def as32(x):
    return np.asarray(x, dtype=np.float32)


def fma32(a, b, c):
    """a*b + c rounded once to float32 (correctly rounded, unlike a plain float64 detour)."""
    a, b, c = np.broadcast_arrays(as32(a), as32(b), as32(c))
    with np.errstate(over="ignore", invalid="ignore"):
        p = a.astype(np.float64) * b.astype(np.float64)  # exact: 24 + 24 bits
        c64 = c.astype(np.float64)
        s = p + c64
        bb = s - p
        err = (p - (s - bb)) + (c64 - bb)  # s + err is the exact sum
        r = s.astype(np.float32)
        diff = s - r.astype(np.float64)
        away = np.nextafter(r, np.where(diff > 0, np.float32(np.inf), np.float32(-np.inf)))
        # Rounding s again is only wrong when s lands exactly on a float32 tie that the exact sum
        # misses; the sign of err then says which neighbour is nearer.
        tie = (diff != 0) & (2 * diff == away.astype(np.float64) - r.astype(np.float64)) & (err != 0)
        r = np.where(tie & ((err > 0) == (diff > 0)), away, r)
    return r.astype(np.float32)


def _accurate(fn, x):
    """fn in float64 on float32 arguments, rounded once to float32."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return fn(as32(x).astype(np.float64)).astype(np.float32)


def log32(x):
    return _accurate(np.log, x)


def sin32(x):
    return _accurate(np.sin, x)


def cos32(x):
    return _accurate(np.cos, x)


def matmul32(a, b):
    """[..., n, k] x [..., k, m] with float32 products summed k = 0, 1, ... from zero."""
    a, b = as32(a), as32(b)
    acc = np.zeros(np.broadcast_shapes(a.shape[:-1] + (1,), b.shape[:-2] + (1, b.shape[-1])), np.float32)
    for k in range(a.shape[-1]):
        acc = acc + a[..., :, k:k + 1] * b[..., k:k + 1, :]
    return acc


# ---------------------------------------------------------------- counter-based random numbers

PHILOX_M = (0xD2511F53, 0xCD9E8D57)
PHILOX_W = (0x9E3779B9, 0xBB67AE85)


def split_seed(seed):
    seed = int(seed) & 0xFFFFFFFFFFFFFFFF
    return seed & 0xFFFFFFFF, seed >> 32


def philox4x32_10(c0, c1, c2, c3, k0, k1):
    """Philox4x32-10 of broadcastable uint32 counter words under the key (k0, k1)."""
    c0, c1, c2, c3 = (np.asarray(c, dtype=np.uint64).astype(u32) for c in np.broadcast_arrays(c0, c1, c2, c3))
    k0, k1 = int(k0) & 0xFFFFFFFF, int(k1) & 0xFFFFFFFF
    for _ in range(10):
        p0 = c0.astype(u64) * u64(PHILOX_M[0])
        p1 = c2.astype(u64) * u64(PHILOX_M[1])
        hi0, lo0 = (p0 >> u64(32)).astype(u32), (p0 & u64(0xFFFFFFFF)).astype(u32)
        hi1, lo1 = (p1 >> u64(32)).astype(u32), (p1 & u64(0xFFFFFFFF)).astype(u32)
        c0, c1, c2, c3 = hi1 ^ c1 ^ u32(k0), lo1, hi0 ^ c3 ^ u32(k1), lo0
        k0 = (k0 + PHILOX_W[0]) & 0xFFFFFFFF
        k1 = (k1 + PHILOX_W[1]) & 0xFFFFFFFF
    return c0, c1, c2, c3


def radius_uniform(w):
    """Top 24 bits of a radius word, in (0, 1]: never 0, so the log is finite."""
    return ((np.asarray(w, u32) >> u32(8)) + u32(1)).astype(np.float32) * f32(2.0 ** -24)


def angle_uniform(w):
    return (np.asarray(w, u32) >> u32(8)).astype(np.float32) * f32(2.0 ** -24)


def box_muller(radius_word, angle_word):
    """(rho cos theta, rho sin theta) of one (radius word, angle word) pair."""
    rho = np.sqrt(f32(-2) * log32(radius_uniform(radius_word)))
    theta = TWO_PI * angle_uniform(angle_word)
    return rho * cos32(theta), rho * sin32(theta)


def normal_triple(x0, x1, x2, x3):
    """Three normals from one Philox block, stacked on a last axis of 3."""
    a_cos, a_sin = box_muller(x0, x1)
    b_cos, _ = box_muller(x2, x3)
    return np.stack([a_cos, a_sin, b_cos], axis=-1)


def slot_normals(seed, stream, step, samples, slots):
    """[samples][slots][3] normals of counter (slot, step, sample, stream)."""
    k0, k1 = split_seed(seed)
    slot = np.arange(slots, dtype=np.uint64)[None, :]
    sample = np.arange(samples, dtype=np.uint64)[:, None]
    return normal_triple(*philox4x32_10(slot, step, sample, stream, k0, k1))


def rigid_normals(seed, step, samples):
    """[samples][9] normals z0..z8 of the random rigid motion of a step."""
    k0, k1 = split_seed(seed)
    block = np.arange(3, dtype=np.uint64)[None, :]
    sample = np.arange(samples, dtype=np.uint64)[:, None]
    x0, x1, x2, x3 = philox4x32_10(block, step, sample, STREAM_RIGID, k0, k1)
    a_cos, a_sin = box_muller(x0, x1)
    b_cos, b_sin = box_muller(x2, x3)
    z = np.stack([a_cos, a_sin, b_cos, b_sin], axis=-1)  # [samples][block][4]
    return z.reshape(samples, 12)[:, :9]


def _dot3(a, b):
    return (a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1]) + a[..., 2] * b[..., 2]


def _unit(v, fallback):
    """v / max(|v|, 1e-10); a vector shorter than that takes `fallback`, which the bare clamp
    would leave short and turn the rotation singular (the sample would be flattened)."""
    n = np.sqrt(_dot3(v, v))
    return np.where((n < AXIS_MIN_NORM)[:, None], fallback, v / np.fmax(n, AXIS_MIN_NORM)[:, None])


def rigid_motion(z):
    """Rotation columns (e1, e2, e3) as [samples][3 axes][3 components] and translation [samples][3].

    Degenerate draws (a first vector of norm below 1e-10, a second one parallel to it) still give a
    proper rotation: e1 falls back to the x axis, e2 to the coordinate axis least aligned with e1,
    made orthogonal to it. No other draw is affected.
    """
    z = as32(z)
    a, b = z[:, 0:3], z[:, 3:6]
    e1 = _unit(a, np.eye(3, dtype=np.float32)[0])
    bp = b - _dot3(b, e1)[:, None] * e1
    axis = np.eye(3, dtype=np.float32)[np.argmin(np.abs(e1), axis=1)]
    e2 = _unit(bp, _unit(axis - _dot3(axis, e1)[:, None] * e1, np.eye(3, dtype=np.float32)[1]))
    e3 = np.stack([e1[:, 1] * e2[:, 2] - e1[:, 2] * e2[:, 1],
                   e1[:, 2] * e2[:, 0] - e1[:, 0] * e2[:, 2],
                   e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]], axis=-1)
    return np.stack([e1, e2, e3], axis=1), z[:, 6:9].copy()


# ---------------------------------------------------------------- preconditioning (sigma_data = 16)

def c_in(sigma):
    s = f32(sigma)
    return f32(1) / np.sqrt(fma32(s, s, SIGMA_DATA_SQ))


def c_skip(sigma):
    s = f32(sigma)
    return SIGMA_DATA_SQ / fma32(s, s, SIGMA_DATA_SQ)


def c_out(sigma):
    s = f32(sigma)
    return (s * f32(16)) / np.sqrt(fma32(s, s, SIGMA_DATA_SQ))


def c_noise(sigma):
    return f32(0.25) * log32(f32(sigma) * f32(0.0625))


# ---------------------------------------------------------------- inputs and layouts

@dataclass
class SamplerInputs:
    """What the sampling loop reads besides the network: sizes and four tables."""
    samples: int
    tokens: int
    atoms: int
    noise_levels: np.ndarray
    sampler_params: np.ndarray
    slot_mask: np.ndarray
    slot_atom: np.ndarray

    def __post_init__(self):
        self.noise_levels = as32(self.noise_levels).ravel()
        self.sampler_params = as32(self.sampler_params).ravel()
        self.slot_mask = as32(self.slot_mask).ravel()[:self.slots]
        self.slot_atom = np.asarray(self.slot_atom, np.int32).ravel()[:self.slots]
        assert self.sampler_params.size >= 6 and self.slot_mask.size == self.slots == self.slot_atom.size
        assert self.slot_atom.max(initial=-1) < self.atoms

    @classmethod
    def from_model(cls, model, samples=None, tokens=None):
        """From any object with the four tables as attributes and dimensions in `model.d`."""
        d = model.d
        return cls(samples or d.samples, tokens or d.tokens, 32 * d.atom_blocks, model.noise_levels,
                   model.sampler_params, model.slot_mask, model.slot_atom)

    @property
    def slots(self):
        return SLOTS_PER_TOKEN * self.tokens

    @property
    def chunks(self):
        return (self.slots + CHUNK - 1) // CHUNK

    @property
    def gamma_0(self):
        return self.sampler_params[0]

    @property
    def gamma_min(self):
        return self.sampler_params[1]

    @property
    def noise_scale(self):
        return self.sampler_params[2]

    @property
    def step_scale(self):
        return self.sampler_params[3]

    @property
    def churn_gamma(self):
        return self.sampler_params[5]

    def slots_of(self, x):
        return as32(x).reshape(self.samples, self.slots, 3)

    def atoms_of(self, x):
        return as32(x).reshape(self.samples, self.atoms, 3)

    def items_of(self, x, width):
        return as32(x).reshape(self.samples, self.chunks, width)


def flat(x):
    """A [samples][rows][w] array in the device's [samples * rows][w] layout."""
    return np.ascontiguousarray(x.reshape(-1, x.shape[-1]))


class Levels(NamedTuple):
    t_cur: np.float32
    t_next: np.float32
    gamma: np.float32
    t_hat: np.float32


def step_levels(inp, flags, step):
    t_cur, t_next = inp.noise_levels[step - 1], inp.noise_levels[step]
    if flags & FLAG_SECOND_ORDER:
        inside = CHURN_WINDOW[0] <= t_cur <= CHURN_WINDOW[1]  # false for NaN
        gamma = inp.churn_gamma if inside else f32(0)
    else:
        gamma = inp.gamma_0 if t_next > inp.gamma_min else f32(0)
    return Levels(t_cur, t_next, f32(gamma), t_cur * (f32(gamma) + f32(1)))


def injected_noise_std(inp, flags, lv):
    floor = NOISE_FLOOR if flags & FLAG_SECOND_ORDER else f32(0)
    return inp.noise_scale * np.sqrt(np.fmax(floor, lv.t_hat * lv.t_hat - lv.t_cur * lv.t_cur))


def denoised_position(inp, xn, upd, sigma):
    """[samples][slots][3]: mask * (c_out F + c_skip x), F = 0 for a slot without an atom."""
    x, f = inp.slots_of(xn), inp.atoms_of(upd)
    has = inp.slot_atom >= 0
    F = np.where(has[None, :, None], f[:, np.where(has, inp.slot_atom, 0)], f32(0))
    return inp.slot_mask[None, :, None] * fma32(c_out(sigma), F, c_skip(sigma) * x)


# ---------------------------------------------------------------- per-item reductions

def item_sums(inp, values):
    """Per (sample, chunk) sums of [samples][slots][k] values in the device's order.

    Thread t adds its slots c*1024 + t + 128 j for j = 0..7 (skipping slots past the end), a
    butterfly over offsets 16..1 gives lane 0 its warp's total, and the four warp totals are added
    to zero in order. Returns [samples][chunks][k].
    """
    S, n, k = values.shape
    C = inp.chunks
    padded = np.zeros((S, C * CHUNK, k), np.float32)
    padded[:, :n] = values
    valid = (np.arange(C * CHUNK) < n).reshape(C, CHUNK // THREADS, THREADS)
    v = padded.reshape(S, C, CHUNK // THREADS, THREADS, k)
    acc = np.zeros((S, C, THREADS, k), np.float32)
    for j in range(CHUNK // THREADS):
        acc = np.where(valid[None, :, j, :, None], acc + v[:, :, j], acc)
    lanes = acc.reshape(S, C, THREADS // WARP, WARP, k)
    off = WARP // 2
    while off >= 1:
        lanes = lanes[:, :, :, :off] + lanes[:, :, :, off:2 * off]
        off //= 2
    total = np.zeros((S, C, k), np.float32)
    for w in range(THREADS // WARP):
        total = total + lanes[:, :, w, 0]
    return total


def sample_sums(items):
    """[samples][chunks][k] -> [samples][k], chunks added to zero in order."""
    total = np.zeros((items.shape[0], items.shape[2]), np.float32)
    for c in range(items.shape[1]):
        total = total + items[:, c]
    return total


# ---------------------------------------------------------------- position stages

def positions_init(inp, seed):
    pos = inp.noise_levels[0] * slot_normals(seed, STREAM_INIT, 0, inp.samples, inp.slots)
    return {"POS": flat(pos)}


def positions_centre(inp, pos):
    x, w = inp.slots_of(pos), inp.slot_mask[None, :, None]
    per_slot = np.concatenate([w * x, np.broadcast_to(w, x.shape[:2] + (1,))], axis=-1)
    return {"CEN": flat(item_sums(inp, per_slot))}


def positions_augment(inp, flags, seed, step, pos, cen):
    x = inp.slots_of(pos)
    sums = sample_sums(inp.items_of(cen, 4))
    m = sums[:, :3] / np.fmax(sums[:, 3:4], CENTRE_MIN_WEIGHT)
    axes, t = rigid_motion(rigid_normals(seed, step, inp.samples))
    e1, e2, e3 = axes[:, None, 0], axes[:, None, 1], axes[:, None, 2]
    d = x - m[:, None, :]
    moved = t[:, None, :] + ((d[..., 1:2] * e2 + d[..., 0:1] * e1) + d[..., 2:3] * e3)
    sd = injected_noise_std(inp, flags, step_levels(inp, flags, step))
    n = slot_normals(seed, STREAM_NOISE, step, inp.samples, inp.slots)
    return {"XN": flat(inp.slot_mask[None, :, None] * moved + sd * n)}


def positions_realign(inp, flags, step, xn, upd):
    lv = step_levels(inp, flags, step)
    x = inp.slots_of(xn)
    D = denoised_position(inp, x, upd, lv.t_hat)
    w = inp.slot_mask[None, :, None]
    wx = w * x
    per_slot = np.concatenate([np.broadcast_to(w, x.shape[:2] + (1,)), wx, w * D,
                               (wx[..., :, None] * D[..., None, :]).reshape(x.shape[:2] + (9,))], axis=-1)
    return {"GRAD": flat(D), "KAB": flat(item_sums(inp, per_slot))}


def jacobi4(n):
    """Cyclic Jacobi of [samples][4][4] symmetric matrices: (diagonalised A, eigenvectors V)."""
    A = as32(n).copy()
    S = A.shape[0]
    V = np.broadcast_to(np.eye(4, dtype=np.float32), A.shape).copy()
    active = np.ones(S, bool)
    with np.errstate(all="ignore"):
        for _ in range(JACOBI_SWEEPS):
            off = np.zeros(S, np.float32)
            for p, q in JACOBI_PAIRS:
                off = off + A[:, p, q] * A[:, p, q]
            active &= ~(off < JACOBI_TINY)
            if not active.any():
                break
            for p, q in JACOBI_PAIRS:
                apq = A[:, p, q]
                turn = active & ~(np.abs(apq) < JACOBI_TINY)
                theta = (A[:, q, q] - A[:, p, p]) / (f32(2) * apq)
                sign = np.where(theta >= 0, f32(1), f32(-1))  # sgn(0) = +1
                tau = sign / (np.abs(theta) + np.sqrt(theta * theta + f32(1)))
                c = f32(1) / np.sqrt(tau * tau + f32(1))
                s = tau * c
                J = np.broadcast_to(np.eye(4, dtype=np.float32), A.shape).copy()
                J[:, p, p], J[:, q, q], J[:, p, q], J[:, q, p] = c, c, s, -s
                Jt = np.swapaxes(J, 1, 2)
                A = np.where(turn[:, None, None], matmul32(Jt, matmul32(A, J)), A)
                V = np.where(turn[:, None, None], matmul32(V, J), V)
    return A, V


def alignment_solve(inp, kab):
    """Per sample: rotation R [samples][3][3] and means (x_mean, D_mean) taking XN onto GRAD.

    A sample without a real atom (sum w = 0) has nothing to align and gets the identity about the
    origin, so its aligned update equals the first-order one instead of dividing by zero.
    """
    sums = sample_sums(inp.items_of(kab, 16))
    sw, sx, sd, sxd = sums[:, 0], sums[:, 1:4], sums[:, 4:7], sums[:, 7:16].reshape(-1, 3, 3)
    empty = sw == 0
    with np.errstate(all="ignore"):
        M = sxd - (sx[:, :, None] * sd[:, None, :]) / sw[:, None, None]
        (xx, xy, xz), (yx, yy, yz), (zx, zy, zz) = M[:, 0].T, M[:, 1].T, M[:, 2].T
        N = np.stack([
            np.stack([(xx + yy) + zz, yz - zy, zx - xz, xy - yx], -1),
            np.stack([yz - zy, (xx - yy) - zz, xy + yx, zx + xz], -1),
            np.stack([zx - xz, xy + yx, (yy - xx) - zz, yz + zy], -1),
            np.stack([xy - yx, zx + xz, yz + zy, (-xx - yy) + zz], -1)], axis=1)
        A, V = jacobi4(np.where(empty[:, None, None], f32(0), N))
        k = np.zeros(len(sw), int)
        for i in range(1, 4):
            k = np.where(A[:, i, i] > A[np.arange(len(k)), k, k], i, k)
        qw, qx, qy, qz = V[np.arange(len(k)), :, k].T
        two = f32(2)
        R = np.stack([
            np.stack([((qw * qw + qx * qx) - qy * qy) - qz * qz, two * (qx * qy - qw * qz),
                      two * (qx * qz + qw * qy)], -1),
            np.stack([two * (qx * qy + qw * qz), ((qw * qw - qx * qx) + qy * qy) - qz * qz,
                      two * (qy * qz - qw * qx)], -1),
            np.stack([two * (qx * qz - qw * qy), two * (qy * qz + qw * qx),
                      ((qw * qw - qx * qx) - qy * qy) + qz * qz], -1)], axis=1)
        x_mean, d_mean = sx / sw[:, None], sd / sw[:, None]
    R = np.where(empty[:, None, None], np.eye(3, dtype=np.float32), R)
    x_mean = np.where(empty[:, None], f32(0), x_mean)
    d_mean = np.where(empty[:, None], f32(0), d_mean)
    return R, x_mean, d_mean


def positions_update(inp, flags, step, kind, xn, upd=None, grad=None, kab=None):
    """One update stage; returns the buffers it writes.

    A second-order step that ends at level 0 keeps the predictor's result: there is no slope at
    level 0 to correct it with, and dividing by t_next would turn every coordinate into NaN.
    """
    lv = step_levels(inp, flags, step)
    dt = lv.t_next - lv.t_hat
    x = inp.slots_of(xn)
    if kind is Update.EULER:
        D = denoised_position(inp, x, upd, lv.t_hat)
        return {"POS": flat(x + ((inp.step_scale * dt) * (x - D)) / lv.t_hat)}
    if kind is Update.ALIGNED:
        R, x_mean, d_mean = alignment_solve(inp, kab)
        d = x - x_mean[:, None, :]
        col = [R[:, None, :, i] for i in range(3)]
        x_al = ((d[..., 0:1] * col[0] + d[..., 1:2] * col[1]) + d[..., 2:3] * col[2]) + d_mean[:, None, :]
        D = inp.slots_of(grad)
        return {"POS": flat(x_al + ((x_al - D) * (inp.step_scale * dt)) / lv.t_hat)}
    if kind is Update.PREDICT:
        D = denoised_position(inp, x, upd, lv.t_hat)
        slope = (x - D) / lv.t_hat
        return {"GRAD": flat(slope), "XN": flat(x + dt * slope)}
    if kind is Update.CORRECT:
        if lv.t_next == 0:
            return {"POS": flat(x)}
        slope = (x - denoised_position(inp, x, upd, lv.t_next)) / lv.t_next
        return {"POS": flat(x + (f32(0.5) * dt) * (slope - inp.slots_of(grad)))}
    raise ValueError(kind)


def positions_output(inp, pos, out_tokens):
    """The caller's [samples][out_tokens * 24][3] output: POS, then zeros for tokens past the run's."""
    out = np.zeros((inp.samples, SLOTS_PER_TOKEN * out_tokens, 3), np.float32)
    out[:, :inp.slots] = inp.slots_of(pos)[:, :SLOTS_PER_TOKEN * out_tokens]
    return out


# ---------------------------------------------------------------- the loop

Denoiser = Callable[[np.ndarray, np.float32], np.ndarray]


def _call(inp, denoise, xn, sigma, calls):
    xn = np.ascontiguousarray(as32(xn).reshape(-1, 3))
    calls.append((f32(sigma), xn.copy()))
    upd = as32(denoise(xn.copy(), f32(sigma)))
    assert upd.size == inp.samples * inp.atoms * 3, upd.shape
    return upd.reshape(-1, 3)


def denoise_once(inp, xn, sigma, denoise):
    """OUT of a single-evaluation run: the denoised estimate at sigma."""
    upd = _call(inp, denoise, xn, sigma, [])
    return flat(denoised_position(inp, xn, upd, sigma))


@dataclass
class SampleResult:
    pos: np.ndarray
    buffers: dict  # POS XN GRAD CEN KAB UPD as the device leaves them after the run
    calls: list = field(default_factory=list)  # (sigma, XN) of every denoiser call, in order
    step_pos: list = field(default_factory=list)  # POS after each step


def sample(inp, seed, steps, flags, denoise):
    """A whole sampling run: initial noise, then `steps` steps.

    `denoise(xn, sigma)` gets XN as float32 [samples * slots][3] and a float32 level and returns the
    network output UPD, [samples * atoms][3].
    """
    S, n, A, C = inp.samples, inp.slots, inp.atoms, inp.chunks
    assert steps <= inp.noise_levels.size - 1
    buf = {"POS": np.zeros((S * n, 3), np.float32), "XN": np.zeros((S * n, 3), np.float32),
           "GRAD": np.zeros((S * n, 3), np.float32), "CEN": np.zeros((S * C, 4), np.float32),
           "KAB": np.zeros((S * C, 16), np.float32), "UPD": np.zeros((S * A, 3), np.float32)}
    res = SampleResult(None, buf)
    buf.update(positions_init(inp, seed))
    for step in range(1, steps + 1):
        lv = step_levels(inp, flags, step)
        buf.update(positions_centre(inp, buf["POS"]))
        buf.update(positions_augment(inp, flags, seed, step, buf["POS"], buf["CEN"]))
        buf["UPD"] = _call(inp, denoise, buf["XN"], lv.t_hat, res.calls)
        if flags & FLAG_REALIGN:
            buf.update(positions_realign(inp, flags, step, buf["XN"], buf["UPD"]))
            buf.update(positions_update(inp, flags, step, Update.ALIGNED, buf["XN"], grad=buf["GRAD"], kab=buf["KAB"]))
        elif flags & FLAG_SECOND_ORDER:
            buf.update(positions_update(inp, flags, step, Update.PREDICT, buf["XN"], buf["UPD"]))
            buf["UPD"] = _call(inp, denoise, buf["XN"], lv.t_next, res.calls)
            buf.update(positions_update(inp, flags, step, Update.CORRECT, buf["XN"], buf["UPD"], grad=buf["GRAD"]))
        else:
            buf.update(positions_update(inp, flags, step, Update.EULER, buf["XN"], buf["UPD"]))
        res.step_pos.append(buf["POS"].copy())
    res.pos = buf["POS"]
    return res
