"""The NumPy reference network and its synthetic weights, on the cases whose answer is known exactly."""
from functools import lru_cache

import numpy as np
import pytest

import reference as R
from network_model import (FLAG_CHIRAL, FLAG_COND_LN, FLAG_GLU3, FLAG_KV_RENORM, FLAG_LINEAR_MODS, FLAG_PARALLEL,
                           FLAG_QK_LN, FLAG_RMS, Model, make_weights, make_xn)
from tarnvik import Dims

BASE = Dims(samples=2, tokens=5, atom_blocks=2, token_blocks=2, single_dim=128)
WIDE = BASE.with_(tokens=7, atom_blocks=3, single_dim=256, window=192, transition=4608, w44_rows=768,
                  pair_full=True, quads=3,
                  flags=FLAG_PARALLEL | FLAG_QK_LN | FLAG_RMS | FLAG_LINEAR_MODS | FLAG_COND_LN | FLAG_KV_RENORM
                  | FLAG_GLU3 | FLAG_CHIRAL)
SIGMA = 4.0


@lru_cache(maxsize=None)
def built(d):
    return Model(d, make_weights(d, seed=7))


@pytest.fixture(scope="module")
def model():
    return built(BASE)


@pytest.fixture(scope="module")
def state(model):
    """The reference's buffers after a whole evaluation: realistic inputs for single stages."""
    return R.evaluate(model, make_xn(BASE, model.raw, SIGMA, seed=1), SIGMA, n_pl=2)


def ctx(model, **kw):
    return R.Ctx(model, SIGMA, kw.pop("n_pl", 2), **kw)


def edited(model, **arrays):
    """A copy of the model with some weights replaced."""
    m = Model(model.d, model.raw)
    for name, value in arrays.items():
        setattr(m, name, value)
    return m


@pytest.mark.parametrize("d", [BASE, WIDE, BASE.with_(tokens=1, atom_blocks=1, token_blocks=1, quads=0)])
def test_synthetic_weights_have_consistent_tables_and_the_cases_other_tests_need(d):
    # Derived inputs (masks, pair statistics, weight sums) are not restated here: the pair-logit
    # test below checks the statistics against a plain layer norm of the features.
    m = built(d)
    real = m.atom_slot >= 0
    np.testing.assert_array_equal(m.slot_atom[m.atom_slot[real]], np.flatnonzero(real))
    np.testing.assert_array_equal(m.atom_slot[m.slot_atom[m.slot_atom >= 0]], np.flatnonzero(m.slot_atom >= 0))
    assert not real.all(), "padding atoms must exist"
    per_token = (m.slot_atom.reshape(d.tokens, 24) >= 0).sum(1)
    assert per_token.max() < 24 and per_token[0] == 1
    if d.tokens > 1:
        assert per_token.max() > 1 and (m.token_mask == 0).any()
        assert (per_token[m.token_mask == 0] == 0).all(), "masked tokens own no atoms"
    assert ((m.window_atoms >= -1) & (m.window_atoms < m.A)).all() and (m.window_atoms < 0).any()
    assert (m.agg_weights[m.slot_atom.reshape(-1, 24) >= 0] > 0).all()
    assert (np.diff(m.noise_levels) < 0).all()
    for q, quad in enumerate(m.chiral_quads):
        assert len(set(quad)) == 4
    for slot in range(24 * d.tokens):
        for e in m.chiral_entries[m.chiral_start[slot]:m.chiral_start[slot + 1]]:
            assert m.chiral_quads[e // 4, e % 4] == slot


@pytest.mark.parametrize("sigma, cin, cskip, cout, cnoise", [
    (16.0, 1 / (16 * np.sqrt(2)), 0.5, 16 / np.sqrt(2), 0.0),
    (0.0, 1 / 16, 1.0, 0.0, -np.inf),
])
def test_preconditioning_constants(sigma, cin, cskip, cout, cnoise):
    assert R.c_in(sigma) == pytest.approx(cin, rel=1e-7)
    assert R.c_skip(sigma) == pytest.approx(cskip, rel=1e-7)
    assert R.c_out(sigma) == pytest.approx(cout, rel=1e-7, abs=0)
    assert R.c_noise(sigma) == cnoise


def test_device_bytes_round_trip_and_pair_fragment_order(model, state):
    for name in ("PLG", "TX", "QA", "MODS"):
        raw = R.to_device(name, state[name], model, 2)
        np.testing.assert_array_equal(R.from_device(name, raw, model, 2), state[name])
    i, j = R.fragment_order(model.P)
    # lane 0 holds rows 0 and 8 of key columns 0, 1 and 8, 9; lane 1 starts at key 2
    assert list(zip(i[:10], j[:10])) == [(0, 0), (0, 1), (8, 0), (8, 1), (0, 8), (0, 9), (8, 8), (8, 9),
                                         (0, 2), (0, 3)]
    assert len(set(zip(i, j))) == model.P ** 2
    assert R.bf16(R.MASKED_LOGIT).astype(np.float32).view(np.uint32) >> 16 == 0xCEAC


def test_pair_logits_fold_the_layer_norm_and_carry_the_masks(model):
    plg = R.pair_logits(ctx(model, n_pl=1), {"PLG": np.zeros((1, 16, model.P, model.P), np.float32)}, 1)["PLG"][0]
    T, masked = model.T, R.bf16(R.MASKED_LOGIT)
    keys = np.flatnonzero(model.token_mask != 0)
    assert (plg[:, :, np.flatnonzero(model.token_mask == 0)] == masked).all() and (plg[:, :, T:] == masked).all()
    assert (plg[:, T:][:, :, keys] == 0).all()
    # A plain layer norm of each pair's features, apart from the model's statistics and weight sums.
    z = model.pair_feats.astype(np.float64).reshape(T, T, -1)
    zn = (z - z.mean(-1, keepdims=True)) / np.sqrt(z.var(-1, keepdims=True) + 1e-5)
    want = (zn @ model.pair_logit_w[16:32].T.astype(np.float64) + model.pair_logit_bias[16:32]) * np.log2(np.e)
    np.testing.assert_allclose(plg[:, :T][:, :, keys], want.transpose(2, 0, 1)[:, :, keys], rtol=1e-2, atol=1e-2)


def test_constant_rows_normalise_to_zero(model, state):
    st = dict(state)
    st["ACT"] = state["ACT"].copy()
    st["ACT"][6] = 0.75  # sample 1, token 1
    c = ctx(model)
    out = R.token_adaln(c, st, 1, 0, both=True)
    planes = st["MODS"].reshape(model.L, 6, model.T, 768)[1]
    np.testing.assert_array_equal(out["TX"][6], R.bf16(planes[1, 1]))
    np.testing.assert_array_equal(out["TX2"][6], R.bf16(planes[3, 1]))
    assert (R.token_final_ln(c, st)["TX"][6] == 0).all()
    st["SC"] = state["SC"].copy()
    st["SC"][2] = -3.0
    assert (R.sc_prep(c, st)["SCLN0"][2] == 0).all()


def test_masked_atoms_get_no_transition_and_upd_is_out_bias(model, state):
    c = ctx(model)
    masked = np.tile(model.atom_mask == 0, model.S)
    upd = R.atom_mlp(c, state, "dec", 2, "upd")
    np.testing.assert_array_equal(upd["UPD"][masked], np.broadcast_to(model.out_bias, (masked.sum(), 3)))
    skip = R.atom_mlp(c, state, "enc", 2, "skip")
    assert (skip["SKIP"][masked] == 0).all() and (skip["ABF"][masked] == 0).all()
    # the attention update still reaches a masked atom: QA = QA + g_a * o
    o = R.dot(state["AO"], model.f64t("enc_w_o", 2))
    want = R.fma(R._adaln(c, "enc", 2, 6), o, state["QA"])
    np.testing.assert_array_equal(skip["QA"][masked], want[masked])


def test_zero_gates_leave_the_atom_stream_unchanged(model, state):
    adaln = model.enc_adaln.copy()
    adaln[:, :, 768:] = 0
    m = edited(model, enc_adaln=adaln)
    np.testing.assert_array_equal(R.atom_mlp(ctx(m), state, "enc", 0, "none")["QA"], state["QA"])


def test_aggregation_is_a_weighted_mean_of_relu_projections(model, state):
    c = ctx(model)
    h = np.maximum(R.dot(state["ABF"], model.f64t("agg_proj")), 0).reshape(model.S, model.A, 768)
    act = R.aggregate(c, state)["ACT"].reshape(model.S, model.T, 768)
    sa = model.slot_atom.reshape(model.T, 24)
    # token 0 owns one atom: its weight cancels
    (k0,) = np.flatnonzero(sa[0] >= 0)
    np.testing.assert_allclose(act[:, 0], h[:, sa[0, k0]] + state["SE"][0], rtol=1e-6)
    w = model.agg_weights.copy()
    w[0, k0] *= 5
    np.testing.assert_allclose(R.aggregate(ctx(edited(model, agg_weights=w)), state)["ACT"], act.reshape(-1, 768),
                               rtol=1e-6, atol=1e-6)
    # the padding token has no atoms: SE alone
    np.testing.assert_array_equal(act[:, model.T - 1], np.broadcast_to(state["SE"][model.T - 1], (model.S, 768)))
    # token 1: two atoms weighted 2 and 1, plus an empty slot whose weight only enlarges the denominator
    k1 = np.flatnonzero(sa[1] >= 0)[:2]
    empty = np.flatnonzero(sa[1] < 0)[0]
    w = np.zeros_like(model.agg_weights)
    w[1, k1], w[1, empty] = (2.0, 1.0), 1.0
    act = R.aggregate(ctx(edited(model, agg_weights=w)), state)["ACT"].reshape(model.S, model.T, 768)
    want = (2 * h[:, sa[1, k1[0]]] + h[:, sa[1, k1[1]]]) / 4 + state["SE"][1]
    np.testing.assert_allclose(act[:, 1], want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("tile", [8, 16, 32, 64])
def test_online_softmax_matches_the_plain_one_across_tiles(tile):
    rng = np.random.default_rng(tile)
    x = (4 * rng.standard_normal((2, 16, 64))).astype(np.float32)
    x[1, :, :40] = R.MASKED_LOGIT  # leading tiles hold only masked keys: rescaled away by alpha = 0
    v = R.bf16(rng.standard_normal((2, 64, 48)))
    o, ell = R.online_softmax(x, v, tile)
    p = np.exp2(x.astype(np.float64) - x.max(-1, keepdims=True))
    want = (p / p.sum(-1, keepdims=True)) @ v
    np.testing.assert_allclose(o / ell[..., None], want, atol=4e-3 * np.abs(v).max())


def test_token_attention_with_every_key_masked_averages_all_key_slots(model, state):
    m = edited(model, token_mask=np.zeros_like(model.token_mask))
    c = ctx(m, n_pl=1)
    st = dict(state, PLG=np.zeros((1, 16, m.P, m.P), np.float32))
    st.update(R.pair_logits(c, st, 0))
    to = R.token_attention(c, st, 0)["TO"].reshape(m.S, m.T, 16, 48)
    q = state["QKVG"].reshape(m.S, m.T, 4, 16, 48)
    mean = q[:, :, 2].astype(np.float64).sum(1, keepdims=True) / m.P  # padded key slots add zero rows
    np.testing.assert_allclose(to, mean * q[:, :, 3], rtol=8e-3, atol=1e-6)


def test_atom_key_mask_acts_only_on_masked_queries(model, state):
    kmask = model.window_key_mask.copy()
    kmask[:, ::3] = 0
    c0, c1 = ctx(model), ctx(edited(model, window_key_mask=kmask))
    a0, a1 = (R.atom_attention(c, state, "enc", 1)["AO"] for c in (c0, c1))
    real = np.tile(model.atom_mask == 1, model.S)
    np.testing.assert_array_equal(a1[real], a0[real])
    # a masked query sees +1e9 on every slot with key factor 0 and so averages their values
    row = np.flatnonzero(~real)[0]
    s, a = divmod(row, model.A)
    slots = np.flatnonzero(kmask[a // 32] == 0)
    atoms = model.window_atoms[a // 32, slots]
    akv = state["AKV"].reshape(model.S, model.A, 256)
    v = np.where((atoms >= 0)[:, None], akv[s, np.maximum(atoms, 0), 128:], 0)
    want = v.mean(0) * state["AQG"][row, 128:]
    np.testing.assert_allclose(a1[row], want, rtol=1e-2, atol=1e-3)


def test_chirality_gradient_is_the_derivative_of_the_squared_dihedral_error():
    def loss(p, target):
        b0, b1, b2 = p[0] - p[1], p[2] - p[1], p[3] - p[2]
        u = b1 / (np.linalg.norm(b1) + 1e-6)
        v, w = b0 - (b0 @ u) * u, b2 - (b2 @ u) * u
        return (np.arctan2(np.cross(u, v) @ w + 1e-6, v @ w + 1e-6) - target) ** 2

    rng = np.random.default_rng(5)
    p, target, h = rng.standard_normal((4, 3)), 1.1, 1e-5
    grad = np.stack([R.chiral_grad(p[None], np.array([target]), np.array([r]))[0] for r in range(4)])
    fd = np.zeros((4, 3))
    for a in range(4):
        for k in range(3):
            dp = np.zeros((4, 3))
            dp[a, k] = h
            fd[a, k] = (loss(p + dp, target) - loss(p - dp, target)) / (2 * h)
    np.testing.assert_allclose(grad, fd, atol=1e-5 * np.abs(fd).max())
    np.testing.assert_allclose(grad.sum(0), 0, atol=1e-6)


@pytest.mark.parametrize("d", [BASE, WIDE], ids=["sequential", "parallel-all-flags"])
def test_stage_sequence_and_pair_logit_chunking(d):
    m = built(d)
    xn = make_xn(d, m.raw, SIGMA, seed=2)
    per_block = 5 if m.has(FLAG_PARALLEL) else 8
    outs = []
    for n_pl in (d.token_blocks, 1):
        seq = R.stages(m, SIGMA, n_pl)
        resident = n_pl >= d.token_blocks
        assert len(seq) == 23 + per_block * d.token_blocks + 1 + resident
        assert (seq[0].name == "pair_logits") == resident and seq[-1].writes == ("OUT",)
        st = R.initial_state(m, xn, n_pl)
        for stage in seq:
            written = stage.run(st)
            assert set(written) == set(stage.writes), stage.name
            st.update(written)
        assert np.isfinite(st["OUT"]).all()
        outs.append(st["OUT"])
    np.testing.assert_array_equal(outs[0], outs[1])
