"""ctypes bindings of libtarnvik_cuda_kernels.so and a synthetic model to drive it."""
import ctypes
import os
from dataclasses import dataclass, replace

import numpy as np

BUFFERS = ["POS", "XN", "OUT", "GRAD", "CEN", "KAB", "NTV", "SC", "SCT", "SCLN0", "SCBF", "SCH", "MODS", "SE",
           "QA", "SKIP", "AO", "ABF", "AQG", "AKV", "ACT", "TX", "TX2", "QKVG", "TO", "TC", "TB", "UPD", "PLG"]


def load(path=None):
    lib = ctypes.CDLL(path or os.environ["MK_LIBRARY"])
    c_size_p = ctypes.POINTER(ctypes.c_size_t)
    lib.mk_setup.argtypes = [ctypes.c_int] * 5 + [ctypes.POINTER(ctypes.c_void_p), c_size_p]
    lib.mk_teardown.restype = None
    lib.mk_workspace_bytes.argtypes = [ctypes.c_int] * 5 + [c_size_p]
    lib.mk_workspace_bytes.restype = ctypes.c_size_t
    lib.mk_buf_id.argtypes = [ctypes.c_char_p]
    lib.mk_buf_bytes.argtypes = [ctypes.c_int]
    lib.mk_buf_bytes.restype = ctypes.c_size_t
    lib.mk_read.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
    lib.mk_run.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint64, ctypes.c_void_p,
                           ctypes.POINTER(ctypes.c_float), ctypes.c_float]
    lib.mk_timing_names.restype = ctypes.c_char_p
    lib.mk_error_message.restype = ctypes.c_char_p
    return lib


@dataclass(frozen=True)
class Dims:
    samples: int = 2
    tokens: int = 5
    atom_blocks: int = 2
    steps: int = 3
    flags: int = 0
    single_dim: int = 64
    token_blocks: int = 1
    transition: int = 3072
    pair_dim: int = 32
    window: int = 128
    w44_rows: int = 512
    pair_full: bool = False
    quads: int = 2

    def with_(self, **kw):
        return replace(self, **kw)


def weight_bytes(d):
    """Byte size of each weight tensor, upload order."""
    N, C, cs, L, F, cz = d.tokens, d.atom_blocks, d.single_dim, d.token_blocks, d.transition, d.pair_dim
    A, W, slots, Q = 32 * C, d.window, 24 * N, d.quads
    pair_bias, w_in = 3 * 4 * C * 2 * (W // 16) * 256 * 4, 768 * d.w44_rows
    atom_w = [3 * 4096 * A, pair_bias, 3 * 65536, 3 * 512, 3 * 65536, 3 * 32768, w_in, 3 * 65536]
    return ([4 * (d.steps + 1), 4 * N * cs, 1024, 1024, 1024, 4 * 256 * cs, 4 * cs, 4 * cs,
             8 * cs * cs, 4 * cs * cs, 4 * cs, 4 * cs, 8 * cs * cs, 4 * cs * cs,
             2 * 3072 * L * cs, 4 * 3072 * L, 2 * 1536 * L * cs, 4 * 1536 * L, 2 * 768 * cs,
             2 * 3072 * 768 * L, 4 * 768 * L, 2 * 768 * 768 * L, 2 * F * 768 * L, 2 * 768 * 1536 * L,
             2 * N * N * cz, 4 * N, 2 * 128 * 768, 4 * 3 * 128, 4 * A * 128, 4 * A, 4 * C * W, 4 * C * W,
             4 * A, 4 * slots, 4 * slots, 4 * slots, 2 * 768 * 128, 4 * 3 * 128]
            + atom_w + atom_w
            + [1024, 4 * 768, 4 * 128, 4 * 3, 8 * cs, 4 * A * 32, 8 * N * N, 2 * 16 * L * cz, 4 * 16 * L,
               4 * 16 * L, 2 * N * N if d.pair_full else 0,
               4 * 4 * 768 * L, 3 * 2048, 3 * 2048, 4 * 3 * 128, 16 * Q, 4 * Q, 4 * (slots + 1), 16 * Q, 24])


def sizes_array(d):
    return (ctypes.c_size_t * 74)(*weight_bytes(d))


def synthetic_weights(d, seed=0):
    """Small random weights with valid index tables; a list of numpy byte arrays."""
    rng = np.random.default_rng(seed)
    out = []
    for i, n in enumerate(weight_bytes(d)):
        w = (rng.integers(0x3C00, 0x3C40, size=(n + 1) // 2, dtype=np.uint16).view(np.uint8)[:n]).copy()
        out.append(w)
    ints = lambda i: out[i].view(np.int32)
    A, slots, W = 32 * d.atom_blocks, 24 * d.tokens, d.window
    out[0].view(np.float32)[:] = 80.0 / (1.0 + np.arange(d.steps + 1))
    k = np.arange(d.atom_blocks * W)
    ints(31)[:] = (k // W) * 32 + k % 32
    ints(32)[:] = np.where(np.arange(A) < slots, np.arange(A), -1)
    ints(33)[:] = np.where(np.arange(slots) < A, np.arange(slots), -1)
    ints(69)[:] = np.arange(4 * d.quads) % slots
    ints(71)[:] = 0
    ints(72)[:] = np.arange(4 * d.quads) % (4 * d.quads)
    out[73].view(np.float32)[:] = [0.8, 1.0, 1.003, 1.5, float(d.flags), 0.0]
    return out


class Setup:
    """One mk_setup of a model, torn down on exit."""

    def __init__(self, lib, dims, weights=None, **call):
        """`call` overrides the sizes passed to mk_setup (the weights keep `dims`)."""
        self.lib, self.dims = lib, dims
        self.weights = weights if weights is not None else synthetic_weights(dims)
        ptrs = (ctypes.c_void_p * 74)(*[w.ctypes.data if w.size else None for w in self.weights])
        sizes = (ctypes.c_size_t * 74)(*[w.size for w in self.weights])
        c = dims.with_(**call)
        self.status = lib.mk_setup(c.samples, c.tokens, 0, c.atom_blocks, c.steps, ptrs, sizes)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.lib.mk_teardown()

    def read(self, name, dtype=np.float32):
        i = self.lib.mk_buf_id(name.encode())
        out = np.empty(self.lib.mk_buf_bytes(i), dtype=np.uint8)
        assert self.lib.mk_read(i, out.ctypes.data, out.size) == 0, self.lib.mk_error_message()
        return out.view(dtype)

    def run(self, mode=0, steps=0, stage_limit=0, seed=1, xn=None, sigma=1.0):
        ms = ctypes.c_float(-1)
        xn_ptr = xn.ctypes.data if xn is not None else None
        status = self.lib.mk_run(mode, steps, stage_limit, seed, xn_ptr, ctypes.byref(ms), sigma)
        return status, ms.value
