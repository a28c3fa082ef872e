"""The C interface through ctypes, as a Python host would drive it."""
import numpy as np
import pytest

from tarnvik import BUFFERS, Dims, Setup, sizes_array


def test_setup_runs_both_modes_and_reads_every_buffer(lib):
    d = Dims()
    with Setup(lib, d) as s:
        assert s.status == 0, lib.mk_error_message()
        assert [lib.mk_buf_id(n.encode()) for n in BUFFERS] == list(range(29))
        for limit in (0, 1, 2):
            status, ms = s.run(mode=0, steps=d.steps, stage_limit=limit)
            assert status == 0 and ms >= 0
        xn = np.linspace(-3, 3, s.read("XN").size, dtype=np.float32)
        assert s.run(mode=1, xn=xn, sigma=4.0)[0] == 0
        np.testing.assert_array_equal(s.read("XN"), xn)
        assert s.run(mode=2)[0] == 0
        for name in BUFFERS:
            assert s.read(name, np.uint8).size == lib.mk_buf_bytes(lib.mk_buf_id(name.encode()))
        assert s.read("QKVG", np.uint16).size == d.samples * d.tokens * 3072


def test_workspace_size_matches_the_setup_plan(lib):
    d = Dims(token_blocks=2, flags=0x8)
    total = lib.mk_workspace_bytes(d.samples, d.tokens, d.atom_blocks, d.steps, d.flags, sizes_array(d))
    with Setup(lib, d) as s:
        assert s.status == 0
        assert total >= sum(lib.mk_buf_bytes(i) for i in range(29))
        assert lib.mk_buf_bytes(BUFFERS.index("TX2")) == d.samples * d.tokens * 1536


@pytest.mark.parametrize("dims, call, words", [
    (Dims(), {"tokens": 0}, "must be positive"),
    (Dims(), {"samples": -1}, "must be positive"),
    (Dims(window=100), {}, "atom window"),
])
def test_bad_input_is_rejected_with_a_reason(lib, dims, call, words):
    with Setup(lib, dims, **call) as s:
        assert s.status == 1
        assert words in lib.mk_error_message().decode()
        assert lib.mk_buf_bytes(0) == 0


def test_identity(lib):
    assert lib.mk_version() == 2
    assert lib.mk_timing_names().decode().split(",")[:3] == ["AUG", "SC", "SC_GEMM"]
