"""A small synthetic model: random inputs of plausible scale with valid index tables, for demos
and tests. The structure is a chain of `tokens` tokens whose first 32 * atom_blocks grid slots
hold real atoms."""
import ml_dtypes
import numpy as np

from . import inputs
from .model import DTYPES, Model


def synthetic_tensors(tokens=5, atom_blocks=2, steps=3, single_dim=128, token_blocks=1, pair_dim=32,
                      atom_window=128, flags=0, seed=0):
    """{name: array} of the inputs read under `flags`; chirality inputs are left out."""
    if flags & inputs.FLAG_CHIRAL:
        raise ValueError("the synthetic model has no chirality inputs")
    dims = dict(tokens=tokens, atom_blocks=atom_blocks, steps=steps, single_dim=single_dim,
                token_blocks=token_blocks, w22_rows=4608 if flags & inputs.FLAG_GLU3 else 3072,
                atom_window=atom_window, w44_rows=768 if flags & inputs.FLAG_GLU3 else 512, pair_dim=pair_dim,
                quads=0, entries=0)
    rng = np.random.default_rng(seed)
    N, A, W, slots = tokens, 32 * atom_blocks, atom_window, 24 * tokens
    t = {}
    for i in inputs.INPUTS:
        if i.required == "OPTIONAL" or not i.read_under(flags):
            continue
        shape = i.shape_of(dims)
        x = rng.standard_normal(shape, dtype=np.float32)
        if i.dtype == "BF16":  # a projection: unit gain over its input axis
            x /= np.sqrt(shape[-1])
        elif "_ln_g" in i.name or "gamma" in i.name:
            x = 1 + 0.1 * x
        else:
            x *= 0.1
        t[i.name] = x.astype(DTYPES[i.dtype])

    k = np.arange(atom_blocks * W)
    window_atoms = (k // W) * 32 + k % 32
    atom_slot = np.where(np.arange(A) < slots, np.arange(A), -1)
    slot_atom = np.where(np.arange(slots) < A, np.arange(slots), -1)
    slot_mask = (slot_atom >= 0).astype(np.float32)
    per_token = slot_mask.reshape(N, 24)
    rho, u = 7.0, np.linspace(0, 1, steps + 1)
    t.update(
        noise_levels=((160 ** (1 / rho) + u * (0.0064 ** (1 / rho) - 160 ** (1 / rho))) ** rho).astype(np.float32),
        fourier_phase=rng.uniform(0, 1, 256).astype(np.float32),
        token_mask=np.ones(N, np.float32),
        atom_mask=(atom_slot >= 0).astype(np.float32),
        window_atoms=window_atoms.reshape(atom_blocks, W).astype(np.int32),
        window_key_mask=(window_atoms < min(A, slots)).astype(np.float32).reshape(atom_blocks, W),
        atom_slot=atom_slot.astype(np.int32),
        slot_atom=slot_atom.astype(np.int32),
        slot_mask=slot_mask,
        agg_weights=(per_token / np.maximum(per_token.sum(1, keepdims=True), 1)).astype(np.float32),
        pair_stats=np.tile(np.array([0.0, 1.0], np.float32), (N * N, 1)),
        sampler_params=np.array([0.8, 1.0, 1.003, 1.5, float(flags), 0.0], np.float32),
    )
    assert all(v.dtype in (np.float32, np.int32, ml_dtypes.bfloat16) for v in t.values())
    return t


def synthetic_model(**kw):
    return Model(synthetic_tensors(**kw), where="synthetic model")
