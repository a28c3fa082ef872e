"""The C interface through ctypes, as a Python host would drive it."""
import ctypes

import numpy as np
import pytest

from tarnvik import BUFFERS, Dims, Setup, inputs, sizes_array, table_dims, weight_bytes


def test_every_entry_point_through_ctypes(lib):
    """The ABI as a Python host meets it: argument and result types, strings, size_t results and the
    float written through a pointer. What each call accepts or refuses is the C++ tests' table."""
    assert lib.mk_version() == 2
    assert lib.mk_timing_names().decode().split(",")[:3] == ["AUG", "SC", "SC_GEMM"]
    d = Dims()
    # The parallel flag adds TX2's rows, 1536 bytes for each token of each sample (its slack rows
    # are planned either way).
    plain, parallel = (lib.mk_workspace_bytes(d.samples, d.tokens, d.atom_blocks, d.steps, flags, sizes_array(d))
                       for flags in (0, 0x8))
    assert parallel - plain == 1536 * d.samples * d.tokens
    with Setup(lib, d, tokens=0) as s:
        assert s.status == 1 and "must be positive" in lib.mk_error_message().decode()
        assert lib.mk_buf_bytes(0) == 0
    with Setup(lib, d) as s:
        assert s.status == 0, lib.mk_error_message()
        assert [lib.mk_buf_id(n.encode()) for n in BUFFERS] == list(range(29))
        assert lib.mk_buf_id(b"NOPE") == -1
        status, ms = s.run(mode=0, steps=1)
        assert status == 0 and ms > 0
        xn = np.linspace(-3, 3, s.read("XN").size, dtype=np.float32)
        assert s.run(mode=1, xn=xn, sigma=4.0)[0] == 0
        np.testing.assert_array_equal(s.read("XN"), xn)
        for name in BUFFERS:
            assert s.read(name, np.uint8).size == lib.mk_buf_bytes(lib.mk_buf_id(name.encode()))
        assert s.read("QKVG", np.uint16).size == d.samples * d.tokens * 3072


# Models that between them read every input: the Python view of the table must size each one as
# the library checks it, by the same name and index, under the same flags.
VIEWS = [
    Dims(),
    Dims(samples=1, tokens=9, atom_blocks=3, steps=5, single_dim=384, token_blocks=3, transition=4608, pair_dim=64,
         window=192, w44_rows=768, pair_full=True, quads=3,
         flags=inputs.KNOWN_FLAGS),
]


@pytest.mark.parametrize("d", VIEWS, ids=["plain", "every_flag"])
def test_the_python_view_of_the_inputs_is_the_libraries(lib, d):
    def workspace(sizes):
        return lib.mk_workspace_bytes(d.samples, d.tokens, d.atom_blocks, d.steps, d.flags,
                                      (ctypes.c_size_t * 74)(*sizes))

    full = weight_bytes(d)
    assert workspace(full) > 0, lib.mk_error_message()
    dims = table_dims(d)
    for i in inputs.INPUTS:
        sizes = list(full)
        if not i.read_under(d.flags):
            sizes[i.index] = 0
            assert workspace(sizes) > 0, f"{i.name} is not read under flags {d.flags:#x}"
            continue
        if i.name in {dim.input for dim in inputs.DIMS if dim.name not in ("tokens", "atom_blocks", "steps")}:
            continue  # its size gives a width: a smaller one is another model
        sizes[i.index] = i.nbytes(dims) + (i.itemsize if i.required == "OPTIONAL" else -i.itemsize)
        assert workspace(sizes) == 0, f"{i.name} ({i.dtype} {i.shape_of(dims)}) of {sizes[i.index]} bytes was planned"
        said = lib.mk_error_message().decode()
        assert f"weight {i.index} ({i.name}) holds {sizes[i.index]} bytes" in said, said
        assert f"{i.dtype_name.replace('bfloat16', 'bf16')} [{', '.join(map(str, i.shape_of(dims)))}]" in said, said


def test_the_python_view_knows_the_flags_and_reads_dimensions_back(lib):
    d = Dims()
    assert lib.mk_workspace_bytes(d.samples, d.tokens, d.atom_blocks, d.steps, inputs.KNOWN_FLAGS + 1,
                                  sizes_array(d)) == 0
    assert f"known: {inputs.KNOWN_FLAGS:#x}" in lib.mk_error_message().decode()
    shapes = {i.name: i.shape_of(table_dims(VIEWS[1])) for i in inputs.INPUTS}
    assert inputs.infer_dims(shapes) == table_dims(VIEWS[1])
