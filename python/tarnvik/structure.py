"""Sampled positions as files: coordinates and atom mask as .npz, and an mmCIF file (one model
per sample) that molecular viewers open. Grid slot k of token n is an atom where the slot mask
says so; names come from an optional JSON file {"residues": [N names], "atoms": [[24 names], ...],
"elements": [[24 symbols], ...]}, else generic ones (residue UNK, atoms A1-A24, carbon)."""
import json

import gemmi
import numpy as np

from ._lib import TarnvikError


def atom_mask(model):
    return model.tensors["slot_mask"].reshape(model.tokens, 24) != 0


def read_names(path, tokens):
    with open(path) as f:
        names = json.load(f)
    for key in ("residues", "atoms", "elements"):
        v = names.get(key)
        if v is not None and len(v) != tokens:
            raise TarnvikError(f"names file {path}: {key!r} lists {len(v)} tokens, the model has {tokens}")
    for key in ("atoms", "elements"):
        for n, row in enumerate(names.get(key) or []):
            if len(row) != 24:
                raise TarnvikError(f"names file {path}: {key!r} of token {n} lists {len(row)} slots, not 24")
    return names


def to_structure(positions, mask, names=None):
    names = names or {}
    residues, atoms, elements = names.get("residues"), names.get("atoms"), names.get("elements")
    st = gemmi.Structure()
    st.name = "tarnvik"
    for s in range(positions.shape[0]):
        chain = gemmi.Chain("A")
        for n in range(positions.shape[1]):
            res = gemmi.Residue()
            res.name = residues[n] if residues else "UNK"
            res.seqid = gemmi.SeqId(n + 1, " ")
            res.entity_type = gemmi.EntityType.Polymer
            for k in np.flatnonzero(mask[n]):
                a = gemmi.Atom()
                a.name = atoms[n][k] if atoms else f"A{k + 1}"
                a.element = gemmi.Element(elements[n][k] if elements else "C")
                a.pos = gemmi.Position(*map(float, positions[s, n, k]))
                a.occ, a.b_iso = 1.0, 0.0
                res.add_atom(a)
            chain.add_residue(res)
        model = gemmi.Model(str(s + 1)) if _model_takes_name() else gemmi.Model(s + 1)
        model.add_chain(chain)
        st.add_model(model)
    st.setup_entities()
    return st


def _model_takes_name():
    try:
        gemmi.Model("1")
        return True
    except TypeError:
        return False


def write(prefix, positions, mask, names=None):
    """Writes prefix.npz (positions, atom_mask) and prefix.cif; returns both paths."""
    npz, cif = prefix + ".npz", prefix + ".cif"
    np.savez(npz, positions=positions, atom_mask=mask)
    groups = gemmi.MmcifOutputGroups(True)
    groups.cell = groups.symmetry = False  # no crystal: a unit cell would only mislead viewers
    to_structure(positions, mask, names).make_mmcif_document(groups).write_file(cif)
    return npz, cif
