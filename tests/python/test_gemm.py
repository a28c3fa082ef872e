"""mk_gemm_test: every tile code against a float64 product of the same bf16 values."""
import ctypes
import os
import re
import subprocess
import sys

import ml_dtypes
import numpy as np
import pytest

TILES = [64, 128, 256, 296, 396, 7]


def bf16_operand(rng, rows, cols):
    return rng.uniform(-1, 1, size=(rows, cols)).astype(ml_dtypes.bfloat16)


def gemm_test(lib, a, b, tile):
    lib.mk_gemm_test.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p] + [ctypes.c_int] * 4
    M, K = a.shape
    N = b.shape[0]
    c = np.full((M, N), np.nan, dtype=np.float32)
    status = lib.mk_gemm_test(a.ctypes.data, b.ctypes.data, c.ctypes.data, M, N, K, tile)
    return status, c


def reference(a, b):
    return a.astype(np.float64) @ b.astype(np.float64).T


# (M, N, K, tiles): the tensor-core codes 256/296/396 need N to be a multiple of their width
# in the network, but the self-test pads B, so every code runs every shape here.
SHAPES = [
    (1, 1, 32, TILES),          # N = 1: the result row is narrower than one 4-column store
    (3, 6, 32, [64, 256]),
    (1, 100, 64, [256, 64, 128]),
    (130, 192, 96, TILES),     # ragged M; K = 96 re-fetches the last k tile
    (64, 128, 32, TILES),
    (37, 3072, 64, [256, 296, 396]),
    (96, 768, 128, [396, 296]),
]


@pytest.mark.parametrize("M, N, K, tiles", SHAPES)
def test_every_tile_matches_the_float64_product(lib, M, N, K, tiles):
    rng = np.random.default_rng(M * 7 + N + K)
    a, b = bf16_operand(rng, M, K), bf16_operand(rng, N, K)
    ref = reference(a, b)
    # float32 accumulation of K exact products: a few ulp of the largest partial sums
    tol = 4 * K * np.finfo(np.float32).eps * (np.abs(a.astype(np.float64)) @ np.abs(b.astype(np.float64)).T)
    for tile in tiles:
        status, c = gemm_test(lib, a, b, tile)
        assert status == 0, lib.mk_error_message()
        assert np.all(np.abs(c - ref) <= tol + 1e-30), f"tile {tile}: max error {np.max(np.abs(c - ref))}"


def test_rejects_shapes_it_cannot_run(lib):
    rng = np.random.default_rng(1)
    a, b = bf16_operand(rng, 4, 40), bf16_operand(rng, 4, 40)
    status, _ = gemm_test(lib, a, b, 64)
    assert status == 1
    assert b"multiple of 32" in lib.mk_error_message()


# Each in a process of its own: before the sizes were checked, these overflowed an int or
# dereferenced a failed allocation.
BAD_SIZES = {
    "M_INT_MAX": ((2**31 - 1, 1, 32), r"M \(2147483647\).*at most 2147483519"),
    "N_INT_MAX": ((1, 2**31 - 1, 32), r"N \(2147483647\)"),
    "tiles_beyond_int": ((2**30, 2**30, 32), r"fewer than 2\^31 tiles"),
    "K_near_INT_MAX": ((1, 1, 2**31 - 32), r"allocating A: out of memory"),
}

SIZES_CALL = r"""
import ctypes, sys
import numpy as np
lib = ctypes.CDLL(sys.argv[1])
lib.mk_gemm_test.argtypes = [ctypes.c_void_p] * 3 + [ctypes.c_int] * 4
lib.mk_error_message.restype = ctypes.c_char_p
M, N, K = map(int, sys.argv[2:5])
a, b, c = np.zeros(32, np.uint16), np.zeros(32, np.uint16), np.zeros(1, np.float32)
print(lib.mk_gemm_test(a.ctypes.data, b.ctypes.data, c.ctypes.data, M, N, K, 256), lib.mk_error_message().decode())
"""


@pytest.mark.parametrize("case", list(BAD_SIZES))
def test_sizes_beyond_its_int_arithmetic_or_memory_are_refused(case):
    (M, N, K), message = BAD_SIZES[case]
    run = subprocess.run([sys.executable, "-c", SIZES_CALL, os.environ["MK_LIBRARY"], str(M), str(N), str(K)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    status, said = run.stdout.strip().split(" ", 1)
    assert status == "1" and said.startswith("mk_gemm_test: ") and re.search(message, said), run.stdout
