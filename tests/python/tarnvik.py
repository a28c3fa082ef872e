"""ctypes bindings of libtarnvik_cuda_kernels.so and a synthetic model to drive it."""
import ctypes
import os
import sys
from dataclasses import dataclass, replace

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "python"))
import tarnvik_inputs as inputs  # noqa: E402  the table of the 74 inputs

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
    single_dim: int = 128
    token_blocks: int = 1
    transition: int = 3072
    pair_dim: int = 32
    window: int = 128
    w44_rows: int = 512
    pair_full: bool = False
    quads: int = 2

    def with_(self, **kw):
        return replace(self, **kw)


def table_dims(d):
    """The dimensions of inputs.def for a synthetic model (four chirality entries per quadruple)."""
    return dict(tokens=d.tokens, atom_blocks=d.atom_blocks, steps=d.steps, single_dim=d.single_dim,
                token_blocks=d.token_blocks, w22_rows=d.transition, atom_window=d.window, w44_rows=d.w44_rows,
                pair_dim=d.pair_dim, quads=d.quads, entries=4 * d.quads)


def weight_bytes(d):
    """Byte size of each input at its whole shape, upload order; pair_addend only with pair_full."""
    dims = table_dims(d)
    return [0 if i.required == "OPTIONAL" and not d.pair_full else i.nbytes(dims) for i in inputs.INPUTS]


def sizes_array(d):
    return (ctypes.c_size_t * 74)(*weight_bytes(d))


def synthetic_weights(d, seed=0):
    """Small random weights with valid index tables; a list of numpy byte arrays."""
    rng = np.random.default_rng(seed)
    out = []
    for i, n in enumerate(weight_bytes(d)):
        w = (rng.integers(0x3C00, 0x3C40, size=(n + 1) // 2, dtype=np.uint16).view(np.uint8)[:n]).copy()
        out.append(w)
    ints = lambda name: out[inputs.BY_NAME[name].index].view(np.int32)
    A, slots, W = 32 * d.atom_blocks, 24 * d.tokens, d.window
    out[inputs.BY_NAME["noise_levels"].index].view(np.float32)[:] = 80.0 / (1.0 + np.arange(d.steps + 1))
    k = np.arange(d.atom_blocks * W)
    ints("window_atoms")[:] = (k // W) * 32 + k % 32
    ints("atom_slot")[:] = np.where(np.arange(A) < slots, np.arange(A), -1)
    ints("slot_atom")[:] = np.where(np.arange(slots) < A, np.arange(slots), -1)
    ints("chiral_quads")[:] = np.arange(4 * d.quads) % slots
    ints("chiral_start")[:] = 0
    ints("chiral_entries")[:] = np.arange(4 * d.quads) % (4 * d.quads)
    out[inputs.BY_NAME["sampler_params"].index].view(np.float32)[:] = [0.8, 1.0, 1.003, 1.5, float(d.flags), 0.0]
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
