"""The library this package was built with, loaded once per process through ctypes.

Where it is: the file named by the environment variable "TARNVIK_LIBRARY", else the
libtarnvik_cuda_kernels.so installed next to this module. Every failed call raises TarnvikError
carrying the library's own message (mk_error_message of the calling thread).
"""
import ctypes
import os
import threading

_HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY_NAME = "libtarnvik_cuda_kernels.so"


class TarnvikError(RuntimeError):
    """A call of the library or an input of this package was refused; str() says which and why."""


def library_path():
    return os.environ.get("TARNVIK_LIBRARY") or os.path.join(_HERE, LIBRARY_NAME)


def flavour():
    """"cuda" or "emulated": the build the library comes from ("TARNVIK_FLAVOUR" overrides)."""
    if os.environ.get("TARNVIK_FLAVOUR"):
        return os.environ["TARNVIK_FLAVOUR"]
    try:
        from ._build import FLAVOUR
        return FLAVOUR
    except ImportError:  # the source tree, driving a build tree's library
        return "emulated"


_lib = None
_load_lock = threading.Lock()
# The library holds one set-up per process: a set-up, the runs on it and their reads go together.
setup_lock = threading.RLock()


def lib():
    global _lib
    with _load_lock:
        if _lib is None:
            path = library_path()
            if not os.path.exists(path):
                raise TarnvikError(f"the library {path} does not exist (build the package, or set TARNVIK_LIBRARY)")
            _lib = _declare(ctypes.CDLL(path))
    return _lib


def _declare(l):
    c_int, c_size, c_void_p = ctypes.c_int, ctypes.c_size_t, ctypes.c_void_p
    c_size_p = ctypes.POINTER(c_size)
    l.mk_setup.argtypes = [c_int] * 5 + [ctypes.POINTER(c_void_p), c_size_p]
    l.mk_teardown.argtypes, l.mk_teardown.restype = [], None
    l.mk_workspace_bytes.argtypes = [c_int] * 5 + [c_size_p]
    l.mk_workspace_bytes.restype = c_size
    l.mk_set_grid.argtypes = [c_int]
    l.mk_buf_id.argtypes = [ctypes.c_char_p]
    l.mk_buf_bytes.argtypes, l.mk_buf_bytes.restype = [c_int], c_size
    l.mk_read.argtypes = [c_int, c_void_p, c_size]
    l.mk_run.argtypes = [c_int, c_int, c_int, ctypes.c_uint64, c_void_p, ctypes.POINTER(ctypes.c_float),
                         ctypes.c_float]
    l.mk_version.argtypes = []
    l.mk_error_message.argtypes, l.mk_error_message.restype = [], ctypes.c_char_p
    return l


def check(status, what):
    """Raises TarnvikError with the library's message, which names the call, when status is nonzero."""
    if status != 0:
        message = lib().mk_error_message().decode(errors="replace")
        raise TarnvikError(message if message.startswith(what) else f"{what}: {message}")
    return status
