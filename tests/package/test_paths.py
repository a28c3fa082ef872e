"""The C API, a Model, tarnvik.jax and the command line make bit-identical positions for the
same model and seed; the command line's files read back as what it sampled."""
import ctypes
import functools
import json

import gemmi
import jax
import numpy as np
import pytest

import tarnvik
import tarnvik.jax
from conftest import DIMS, cli

SEED = 0x1234_5678_9ABC  # both words of the run record carry bits
POSITIONS = (1, DIMS["tokens"], 24, 3)


def c_api(model, mode, seed=0, xn=None, sigma=0.0):
    """One run through the bare C functions: positions (mode 0) or denoised positions (mode 1)."""
    lib = tarnvik._lib.lib()
    arrays = model.arrays()
    ptrs = (ctypes.c_void_p * 74)(*[a.ctypes.data if a.size else None for a in arrays])
    sizes = (ctypes.c_size_t * 74)(*[a.nbytes for a in arrays])
    assert lib.mk_setup(1, DIMS["tokens"], 0, DIMS["atom_blocks"], DIMS["steps"], ptrs, sizes) == 0
    ms = ctypes.c_float()
    assert lib.mk_run(mode, DIMS["steps"], 0, seed, None if xn is None else xn.ctypes.data, ctypes.byref(ms),
                      sigma) == 0, lib.mk_error_message()
    out = np.empty(POSITIONS, np.float32)
    assert lib.mk_read(lib.mk_buf_id(b"POS" if mode == 0 else b"OUT"), out.ctypes.data, out.nbytes) == 0
    lib.mk_teardown()
    return out


@pytest.fixture(scope="module")
def model(model_file):
    with tarnvik.load(model_file) as m:
        yield m


@pytest.fixture(scope="module")
def reference(model):
    out = c_api(model, 0, SEED)
    assert np.isfinite(out).all() and out.std() > 0
    return out


def test_a_model_samples_what_the_c_api_samples(model, reference):
    np.testing.assert_array_equal(model.sample(samples=1, seed=SEED), reference)
    assert model.last_ms > 0


def test_a_model_denoises_what_the_c_api_denoises(model, reference):
    np.testing.assert_array_equal(model.denoise(reference, 2.5), c_api(model, 1, xn=reference, sigma=2.5))


def test_jax_samples_what_the_c_api_samples(model, reference):
    run = jax.jit(functools.partial(tarnvik.jax.sample, model=model, samples=1, seed=SEED))
    np.testing.assert_array_equal(np.asarray(run(model.arrays())), reference)


def test_the_command_line_samples_what_the_c_api_samples(model_file, reference, tmp_path):
    names = {"residues": ["GLY", "ALA", "SER", "LYS", "GLU"],
             "atoms": [[f"X{k}" for k in range(24)]] * DIMS["tokens"]}
    (tmp_path / "names.json").write_text(json.dumps(names))
    status, out, err = cli("sample", model_file, "--seed", hex(SEED), "-o", str(tmp_path / "out"),
                           "--names", str(tmp_path / "names.json"))
    assert status == 0, err
    assert f"seed {SEED}" in out and "sampling run:" in out and "out.cif" in out
    npz = np.load(tmp_path / "out.npz")
    np.testing.assert_array_equal(npz["positions"], reference)
    st = gemmi.read_structure(str(tmp_path / "out.cif"))
    residue = st[0]["A"][1]
    assert residue.name == "ALA" and residue[0].name == "X0"
    assert st[0].count_atom_sites() == npz["atom_mask"].sum()


def test_the_demo_leaves_coordinates_and_an_mmcif_file_that_read_back(tmp_path):
    status, out, err = cli("demo", "--tokens", "3", "--steps", "1", "--samples", "2", "-o", "demo", cwd=tmp_path)
    assert status == 0, err
    assert "demo: 2 samples x 3 tokens, 1 steps" in out
    npz = np.load(tmp_path / "demo.npz")
    xyz, mask = npz["positions"], npz["atom_mask"]
    assert xyz.shape == (2, 3, 24, 3) and mask.shape == (3, 24) and np.isfinite(xyz).all()
    st = gemmi.read_structure(str(tmp_path / "demo.cif"))
    assert len(st) == 2, "one model per sample"
    for s, m in enumerate(st):
        atoms = [(r.seqid.num - 1, a) for r in m["A"] for a in r]
        assert len(atoms) == mask.sum()
        got = np.array([[a.pos.x, a.pos.y, a.pos.z] for _, a in atoms])
        want = xyz[s][mask]
        np.testing.assert_allclose(got, want, atol=6e-4 * max(1.0, np.abs(want).max()))


def test_info_describes_the_model(model_file):
    status, out, err = cli("info", model_file, "--samples", "2")
    assert status == 0, err
    for line in ("dimensions: tokens 5, atom_blocks 2, steps 1", "flags: 0x0 (none)", "workspace for 2 samples: ",
                 "CTAs: "):
        assert line in out, out


@pytest.mark.parametrize("name,message", [("missing.safetensors", "does not exist"),
                                          ("empty.npz", "not an .npz file"), ("empty.safetensors", "not a safetensors file")])
def test_the_command_line_reports_a_bad_file_and_fails(tmp_path, name, message):
    for empty in ("empty.npz", "empty.safetensors"):
        (tmp_path / empty).write_bytes(b"")
    status, out, err = cli("info", str(tmp_path / name))
    assert status == 1 and err.startswith(f"tarnvik info: model file {tmp_path / name}") and message in err, err
