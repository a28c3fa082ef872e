"""The library's XLA handlers registered for JAX's CPU platform, and the cuBLASLt stand-in's log."""
import ctypes
import re

import jax
import numpy as np

import tarnvik

HANDLERS = ("MkSample", "RuxFp8Contract")
_registered = set()


def register(lib):
    """Registers both handlers once per process."""
    if id(lib) not in _registered:
        for name in HANDLERS:
            jax.ffi.register_ffi_target(name, jax.ffi.pycapsule(getattr(lib, name)), platform="cpu")
        _registered.add(id(lib))


# The finished parameter block at workspace offset 0 records the configuration kernel's choices for
# the run: int32 pair-logit blocks resident at once at byte 96, and at byte 100 whether token
# attention runs TokAttn<3,2,2> (nonzero) or TokAttn<1,4,2>.
KP_PAIR_LOGIT_BLOCKS, KP_TOK_ATTN_322 = 96, 100


def configured(lib, dims, weights):
    """(pair-logit blocks, TokAttn<3,2,2> chosen) as the device recorded them in the workspace of a
    zero-step MkSample call of this model, on the process's CTA count (MK_GRID)."""
    register(lib)
    ws = lib.mk_workspace_bytes(dims.samples, dims.tokens, dims.atom_blocks, dims.steps, dims.flags,
                                tarnvik.sizes_array(dims))
    assert ws, lib.mk_error_message()
    run_params = np.array([dims.tokens, dims.atom_blocks, 1, 0, 0], np.int32)
    results = (jax.ShapeDtypeStruct((dims.samples, dims.tokens, 24, 3), np.float32),
               jax.ShapeDtypeStruct((ws,), np.uint8))
    _, workspace = jax.ffi.ffi_call("MkSample", results)(run_params, *weights, samples=np.int32(dims.samples),
                                                         nsteps=np.int32(0), flags=np.int32(dims.flags))
    word = lambda at: int(np.asarray(workspace)[at:at + 4].view(np.int32)[0])
    return word(KP_PAIR_LOGIT_BLOCKS), word(KP_TOK_ATTN_322) != 0


def error_of(call):
    """(code, message) of the runtime error `call()` raises, e.g. ("INVALID_ARGUMENT", "MkSample: ...").
    XLA's CPU runtime may finish a call after dispatch; its error then comes with the result, where
    an invalid argument is raised as a ValueError."""
    try:
        call()
    except (jax.errors.JaxRuntimeError, ValueError) as e:
        m = re.match(r"([A-Z_]+): (.*)", str(e), re.S)
        assert m, str(e)
        return m.group(1), m.group(2)
    raise AssertionError("the call succeeded")


class Standin:
    """The cuBLASLt stand-in, loaded into the process under the real library's soname."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        self.lib.standin_log.restype = ctypes.c_size_t
        self.lib.standin_log.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        self.lib.standin_set_fault.argtypes = [ctypes.c_char_p]

    def set_fault(self, name):
        assert self.lib.standin_set_fault(name.encode()) == 0, name

    def reset(self):
        self.lib.standin_reset()

    def log(self):
        """The calls since the last reset: [(op, object or None, {key: int or str})]."""
        n = self.lib.standin_log(None, 0)
        buf = ctypes.create_string_buffer(n + 1)
        self.lib.standin_log(buf, n + 1)
        calls = []
        for line in buf.value.decode().splitlines():
            op, *rest = line.split()
            obj = rest.pop(0) if rest and "=" not in rest[0] else None
            fields = dict(kv.split("=", 1) for kv in rest)
            calls.append((op, obj, {k: int(v) if re.fullmatch(r"-?\d+", v) else v for k, v in fields.items()}))
        return calls

    def plans(self):
        """The heuristic calls since the last reset: one per plan the handler built or tried."""
        return [f for op, _, f in self.log() if op == "heuristic"]
