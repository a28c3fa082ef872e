"""mk_gemm_test: every tile code against a float64 product of the same bf16 values."""
import ctypes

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
