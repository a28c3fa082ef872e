"""Models: the 74 named inputs from a safetensors or .npz file (or a dict of arrays), checked
against the dimensions they imply, and sampling runs on them through the C API.

The library holds one set-up per process (mk_setup replaces the last one). A Model sets itself
up when it first runs and again whenever another Model or a different sample count or flag set
took the library's set-up in between; close() (or leaving a `with` block) tears its set-up down.
"""
import ctypes
import os
import zipfile

import ml_dtypes
import numpy as np

from . import inputs
from ._lib import TarnvikError, check, lib, setup_lock

DTYPES = {"F32": np.dtype(np.float32), "BF16": np.dtype(ml_dtypes.bfloat16), "I32": np.dtype(np.int32)}
SAMPLER_PARAMS = inputs.BY_NAME["sampler_params"].index
FLAGS_ELEMENT = 4  # sampler_params element that carries the feature bits for mk_setup


def read_tensors(path):
    """{name: array} of a safetensors or .npz file."""
    if not os.path.exists(path):
        raise TarnvikError(f"model file {path} does not exist")
    if path.endswith(".npz"):
        try:
            with np.load(path, allow_pickle=False) as f:
                out = {k: f[k] for k in f.files}
        except (ValueError, EOFError, OSError, zipfile.BadZipFile) as e:
            raise TarnvikError(f"model file {path}: not an .npz file of arrays ({e})") from None
        # .npz keeps bfloat16 as two raw bytes per element.
        return {k: v.view(ml_dtypes.bfloat16) if v.dtype == np.dtype("V2") else v for k, v in out.items()}
    from safetensors.numpy import load_file
    try:
        return load_file(path)
    except Exception as e:  # the format's own errors: a truncated file, a bad header
        raise TarnvikError(f"model file {path}: not a safetensors file ({e})") from None


def write_tensors(path, tensors):
    """Writes {name: array} as safetensors, or as .npz when the path ends so."""
    tensors = {k: np.ascontiguousarray(v) for k, v in tensors.items()}
    if path.endswith(".npz"):
        np.savez(path, **tensors)
    else:
        from safetensors.numpy import save_file
        save_file(tensors, path)


def _flags_of(tensors):
    p = tensors.get("sampler_params")
    if p is None or p.size <= FLAGS_ELEMENT:
        return 0
    v = float(p.reshape(-1)[FLAGS_ELEMENT])
    return int(v) if v.is_integer() and v >= 0 else -1


def check_tensors(tensors, where="model", expect=None):
    """The model's dimensions and flags after checking every tensor's presence, element type and
    shape against them; TarnvikError names the tensor and both shapes (or the dimension) when one
    does not fit. `expect` optionally fixes some dimensions, e.g. {"tokens": 64}."""
    unknown = sorted(set(tensors) - set(inputs.NAMES))
    if unknown:
        raise TarnvikError(f"{where}: tensor {unknown[0]!r} is not an input of the model "
                           f"(the 74 inputs are listed in tarnvik.inputs)")
    flags = _flags_of(tensors)
    if flags < 0 or flags & ~inputs.KNOWN_FLAGS:
        raise TarnvikError(f"{where}: sampler_params[{FLAGS_ELEMENT}] = {tensors['sampler_params'].reshape(-1)[4]} "
                           f"is no set of known feature flags")
    for i in inputs.INPUTS:
        if i.name not in tensors and i.required == "ALWAYS":
            raise TarnvikError(f"{where}: missing tensor {i.name!r} ({i.dtype_name} {_expr(i)}: {i.meaning})")
        if i.name not in tensors and i.required not in ("ALWAYS", "OPTIONAL") and i.read_under(flags):
            raise TarnvikError(f"{where}: missing tensor {i.name!r} ({i.dtype_name} {_expr(i)}), "
                               f"read under {i.required}")
    for name, t in tensors.items():
        want = DTYPES[inputs.BY_NAME[name].dtype]
        if t.dtype != want:
            raise TarnvikError(f"{where}: tensor {name!r} has dtype {t.dtype}, expected {want}")
    try:
        dims = inputs.infer_dims({k: v.shape for k, v in tensors.items() if v.size})
    except ValueError as e:
        raise TarnvikError(f"{where}: {e}") from None
    for d in inputs.DIMS:  # the chirality counts, when the chirality inputs are left out
        dims.setdefault(d.name, 0)
    for name, value in (expect or {}).items():
        if dims.get(name) != value:
            raise TarnvikError(f"{where}: the tensors are of a model with {name} = {dims.get(name)}, expected {value}")
    for name, t in tensors.items():
        i = inputs.BY_NAME[name]
        if not t.size and (i.required == "OPTIONAL" or not i.read_under(flags)):
            continue
        want = i.shape_of(dims)
        if tuple(t.shape) != want:
            raise TarnvikError(f"{where}: tensor {name!r} has shape {tuple(t.shape)}, expected {want} "
                               f"= {_expr(i)} for " + ", ".join(f"{k}={dims[k]}" for k in _names_in(i)))
    return dims, flags


def _expr(i):
    return "(" + ", ".join(i.shape) + ")"


def _names_in(i):
    return [d.name for d in inputs.DIMS if any(d.name in e for e in i.shape)]


class Model:
    """A model's 74 inputs, checked; sampling runs and single denoiser evaluations on them."""

    def __init__(self, tensors, where="model", expect=None):
        self.dims, self.flags = check_tensors(tensors, where, expect)
        empty = lambda i: np.zeros(0, DTYPES[i.dtype])  # noqa: E731
        self.tensors = {i.name: np.ascontiguousarray(tensors.get(i.name, empty(i))) for i in inputs.INPUTS}
        self._key = None  # (samples, flags) of this model's set-up while it holds the library's

    @classmethod
    def load(cls, path, expect=None):
        """A model from a safetensors or .npz file of the 74 named inputs."""
        return cls(read_tensors(path), where=f"model file {path}", expect=expect)

    def save(self, path):
        write_tensors(path, {k: v for k, v in self.tensors.items() if v.size})

    @property
    def tokens(self):
        return self.dims["tokens"]

    @property
    def steps(self):
        return self.dims["steps"]

    def arrays(self, flags=None):
        """The 74 inputs in upload order, sampler_params carrying `flags` (default: the model's)."""
        out = [self.tensors[n] for n in inputs.NAMES]
        if flags is not None and flags != self.flags:
            p = out[SAMPLER_PARAMS].copy()
            p[FLAGS_ELEMENT] = flags
            out[SAMPLER_PARAMS] = p
        return out

    def byte_sizes(self):
        return (ctypes.c_size_t * 74)(*[t.nbytes for t in self.arrays()])

    def workspace_bytes(self, samples, flags=None):
        """Bytes of device memory a set-up for `samples` samples allocates (MkSample's result 1)."""
        flags = self.flags if flags is None else flags
        n = lib().mk_workspace_bytes(samples, self.tokens, self.dims["atom_blocks"], self.steps, flags,
                                     self.byte_sizes())
        if n == 0:
            raise TarnvikError(f"mk_workspace_bytes: {lib().mk_error_message().decode()}")
        return n

    # The library's one set-up, and which Model holds it.
    _holder = None

    def _setup(self, samples, flags):
        if samples < 1:
            raise TarnvikError(f"samples must be at least 1, not {samples}")
        flags = self.flags if flags is None else int(flags)
        key = (samples, flags)
        if Model._holder is not self or self._key != key:
            arrays = self.arrays(flags)
            ptrs = (ctypes.c_void_p * 74)(*[a.ctypes.data if a.size else None for a in arrays])
            sizes = (ctypes.c_size_t * 74)(*[a.nbytes for a in arrays])
            Model._holder, self._key = None, None
            check(lib().mk_setup(samples, self.tokens, 0, self.dims["atom_blocks"], self.steps, ptrs, sizes), "mk_setup")
            Model._holder, self._key = self, key

    def _read(self, name, samples):
        l = lib()
        i = l.mk_buf_id(name.encode())
        out = np.empty(samples * self.tokens * 24 * 3, np.float32)
        if l.mk_buf_bytes(i) < out.nbytes:
            raise TarnvikError(f"buffer {name} holds {l.mk_buf_bytes(i)} bytes, fewer than {out.nbytes}")
        check(l.mk_read(i, out.ctypes.data, out.nbytes), f"mk_read({name})")
        return out.reshape(samples, self.tokens, 24, 3)

    def sample(self, samples=1, steps=None, seed=0, flags=None):
        """Positions after a sampling run of `steps` steps (default: the whole schedule) from the
        noise of `seed`: float32 [samples, tokens, 24, 3]. `last_ms` holds the run's GPU time."""
        steps = self.steps if steps is None else steps
        if not 0 <= seed < 1 << 64:
            raise TarnvikError(f"seed must be a whole number from 0 to 2^64 - 1, not {seed}")
        with setup_lock:
            self._setup(samples, flags)
            ms = ctypes.c_float(0)
            check(lib().mk_run(0, steps, 0, seed, None, ctypes.byref(ms), 0.0), "mk_run")
            self.last_ms = ms.value
            return self._read("POS", samples)

    def denoise(self, xn, sigma, flags=None):
        """One evaluation of the denoiser on noisy positions xn [samples, tokens, 24, 3] at noise
        level sigma: the denoised positions, float32 of the same shape."""
        xn = np.ascontiguousarray(xn, dtype=np.float32)
        if xn.ndim != 4 or xn.shape[1:] != (self.tokens, 24, 3):
            raise TarnvikError(f"xn has shape {xn.shape}, expected (samples, {self.tokens}, 24, 3)")
        with setup_lock:
            self._setup(xn.shape[0], flags)
            ms = ctypes.c_float(0)
            check(lib().mk_run(1, 0, 0, 0, xn.ctypes.data, ctypes.byref(ms), float(sigma)), "mk_run")
            self.last_ms = ms.value
            return self._read("OUT", xn.shape[0])

    def ctas(self, samples=None):
        """The CTA count of this model's launches on its set-up's device (occupancy-based, or
        MK_GRID); sets the model up for `samples` samples (default: as last set up, else 1) if
        it does not hold the library's set-up."""
        with setup_lock:
            if samples is not None or Model._holder is not self:
                self._setup(samples or (self._key[0] if self._key else 1), self._key[1] if self._key else None)
            return lib().mk_set_grid(0)

    def close(self):
        """Tears down this model's set-up, if it holds the library's."""
        with setup_lock:
            if Model._holder is self:
                lib().mk_teardown()
                Model._holder, self._key = None, None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def load(path, expect=None):
    return Model.load(path, expect)
