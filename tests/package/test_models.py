"""Models from files: every tensor checked for presence, element type and shape against the
dimensions the file implies; the error names the tensor and both shapes. Runs on a Model, and
the one set-up the library holds, shared by several Models."""
import os
import re

import ml_dtypes
import numpy as np
import pytest

import tarnvik
from conftest import DIMS


def other(name, **dims):
    return tarnvik.synthetic_tensors(**{**DIMS, **dims})[name]


CASES = {
    "missing": (lambda t: t.pop("tok_o"), r"missing tensor 'tok_o' \(bfloat16 \(token_blocks, 768, 768\)"),
    "wrong dtype": (lambda t: t.update(token_mask=t["token_mask"].astype(np.float64)),
                    r"'token_mask' has dtype float64, expected float32"),
    "bf16 as float32": (lambda t: t.update(tok_o=t["tok_o"].astype(np.float32)),
                        r"'tok_o' has dtype float32, expected bfloat16"),
    "wrong shape": (lambda t: t.update(pos_proj=np.zeros((4, 128), np.float32)),
                    r"'pos_proj' has shape \(4, 128\), expected \(3, 128\)"),
    "another model's tensor": (lambda t: t.update(single_inputs=other("single_inputs", tokens=6)),
                               r"'single_inputs' has shape \(6, 128\), expected \(5, 128\) = \(tokens, single_dim\)"
                               r" for tokens=5, single_dim=128"),
    "no whole dimension": (lambda t: t.update(tok_qkvg=np.zeros((1, 3000, 768), ml_dtypes.bfloat16)),
                           r"'tok_qkvg' has shape \(1, 3000, 768\), expected \(1, 3072, 768\)"),
    "flagged input missing": (lambda t: t["sampler_params"].__setitem__(4, tarnvik.inputs.FLAG_COND_LN),
                              r"missing tensor 'cond_final_ln' .*read under FLAG_COND_LN"),
    "unknown flags": (lambda t: t["sampler_params"].__setitem__(4, 0.5), r"sampler_params\[4\] = 0.5"),
    "unknown tensor": (lambda t: t.update(tok_0=t["tok_o"]), r"'tok_0' is not an input of the model"),
}


@pytest.mark.parametrize("ext", [".safetensors", ".npz"])
@pytest.mark.parametrize("case", CASES)
def test_a_bad_file_is_refused_naming_the_tensor(tensors, tmp_path, case, ext):
    change, message = CASES[case]
    t = {k: v.copy() for k, v in tensors.items()}
    change(t)
    path = str(tmp_path / f"m{ext}")
    tarnvik.write_tensors(path, t)
    with pytest.raises(tarnvik.TarnvikError, match=re.escape(path) + ": .*" + message):
        tarnvik.load(path)


def test_a_file_of_another_models_dimensions_is_refused_where_they_are_fixed(tmp_path):
    path = str(tmp_path / "m.npz")
    tarnvik.write_tensors(path, tarnvik.synthetic_tensors(**{**DIMS, "tokens": 6}))
    assert tarnvik.load(path).tokens == 6
    with pytest.raises(tarnvik.TarnvikError, match="a model with tokens = 6, expected 5"):
        tarnvik.load(path, expect={"tokens": 5})


def test_both_formats_hold_the_same_tensors(tensors, model_file, tmp_path):
    npz = str(tmp_path / "m.npz")
    tarnvik.write_tensors(npz, tensors)
    a, b = tarnvik.load(model_file), tarnvik.load(npz)
    assert a.dims == b.dims and a.dims["tokens"] == DIMS["tokens"]
    for name in tarnvik.inputs.NAMES:
        assert a.tensors[name].dtype == b.tensors[name].dtype, name
        assert a.tensors[name].tobytes() == b.tensors[name].tobytes(), name


def test_library_failures_carry_its_message(model_file):
    with tarnvik.load(model_file) as m:
        with pytest.raises(tarnvik.TarnvikError, match=r"^mk_run: nsteps must lie between 0 and the steps"):
            m.sample(samples=1, steps=2)
        with pytest.raises(tarnvik.TarnvikError, match=r"xn has shape \(1, 4, 24, 3\), expected \(samples, 5, 24, 3\)"):
            m.denoise(np.zeros((1, 4, 24, 3), np.float32), 1.0)


def test_models_take_turns_on_the_librarys_one_setup(model_file, tmp_path):
    """A run of one Model after another's set-up must set it up again, not run the other's."""
    b_path = str(tmp_path / "b.safetensors")
    tarnvik.write_tensors(b_path, tarnvik.synthetic_tensors(**DIMS, seed=4))
    with tarnvik.load(model_file) as a, tarnvik.load(b_path) as b:
        first = a.sample(samples=1, steps=1, seed=1)
        b.sample(samples=2, steps=0, seed=1)
        np.testing.assert_array_equal(a.sample(samples=1, steps=1, seed=1), first)
        b.close()  # not the holder: a's set-up stays
        assert a.sample(samples=1, steps=0, seed=1).shape == (1, 5, 24, 3)
    lib = tarnvik._lib.lib()
    assert lib.mk_buf_bytes(lib.mk_buf_id(b"POS")) == 0, "leaving the block tears the set-up down"


def test_the_readme_lists_every_flag_as_the_table_does():
    readme = open(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "README.md")).read()
    rows = {name: bit for bit, name in re.findall(r"^\| `(0x[0-9a-f]+)` \| `(FLAG_\w+)` \|", readme, re.M)}
    assert rows == {name: hex(f.value) for name, f in tarnvik.inputs.FLAGS.items()}
