"""The NumPy reference of the sampling loop, on cases whose answer is known without it."""
from fractions import Fraction

import numpy as np
import pytest

import reference_sampler as RS
from reference_sampler import FLAG_REALIGN, FLAG_SECOND_ORDER, Update

f32 = np.float32


def make_inputs(samples=2, tokens=5, levels=(80.0, 40.0, 10.0, 0.0), params=(0.8, 1.0, 1.0, 1.0, 0.0, 0.3),
                seed=0):
    """Tokens with 1..11 real atoms each (token 0 has one), packed in order into whole 32-atom blocks."""
    per = np.random.default_rng(seed).integers(1, 12, tokens)
    per[0] = 1
    slot_atom = np.full(24 * tokens, -1, np.int32)
    slots = np.concatenate([24 * t + np.arange(k) for t, k in enumerate(per)])
    slot_atom[slots] = np.arange(slots.size)
    atoms = 32 * ((slots.size + 31) // 32)
    return RS.SamplerInputs(samples, tokens, atoms, levels, params, (slot_atom >= 0).astype(f32), slot_atom)


def zero_network(inp):
    return lambda xn, sigma: np.zeros((inp.samples * inp.atoms, 3), f32)


def network_towards(inp, target):
    """A network whose denoised estimate is `target` ([samples][slots][3]) on every real slot."""
    real = np.flatnonzero(inp.slot_atom >= 0)

    def denoise(xn, sigma):
        upd = np.zeros((inp.samples, inp.atoms, 3), np.float64)
        if RS.c_out(sigma) == 0:  # level 0: the estimate is the input, whatever the network says
            return upd.reshape(-1, 3)
        x = inp.slots_of(xn)[:, real].astype(np.float64)
        upd[:, inp.slot_atom[real]] = (target[:, real] - float(RS.c_skip(sigma)) * x) / float(RS.c_out(sigma))
        return upd.reshape(-1, 3)
    return denoise


def random_rotation(rng):
    q = rng.normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]])


# ---------------------------------------------------------------- random numbers

@pytest.mark.parametrize("counter, key, expected", [
    ((0, 0, 0, 0), (0, 0), (0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8)),
    ((0xFFFFFFFF,) * 4, (0xFFFFFFFF,) * 2, (0x408F276D, 0x41C83B0E, 0xA20BC7C6, 0x6D5451FD)),
    ((0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344), (0xA4093822, 0x299F31D0),
     (0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1)),
])
def test_philox_matches_the_published_known_answers(counter, key, expected):
    assert tuple(int(w) for w in RS.philox4x32_10(*counter, *key)) == expected


@pytest.mark.parametrize("other", [
    dict(seed=0x1234_5679_0000_0001),  # seed_hi only
    dict(seed=0x1234_5678_0000_0003),  # seed_lo only
    dict(step=1, stream=RS.STREAM_INIT),  # the initial stream at step 1 is not the initial noise
    dict(stream=RS.STREAM_NOISE),
])
def test_every_key_and_counter_word_changes_every_number(other):
    base = dict(seed=0x1234_5678_0000_0001, stream=RS.STREAM_INIT, step=0)
    a = RS.slot_normals(base["seed"], base["stream"], base["step"], 3, 240)
    b = RS.slot_normals(**{**base, **other}, samples=3, slots=240)
    assert np.all(a != b)


def test_uniform_edges_give_the_stated_radius_and_angle():
    ones, zero = 0xFFFFFFFF, 0x000000FF  # low 8 bits are ignored
    np.testing.assert_array_equal(RS.radius_uniform([ones, zero]), [1.0, 2.0 ** -24])
    np.testing.assert_array_equal(RS.angle_uniform([ones, zero]), [1 - 2.0 ** -24, 0.0])
    c, s = RS.box_muller(np.array([ones, zero], np.uint32), np.array([zero, zero], np.uint32))
    np.testing.assert_array_equal(c, [0.0, np.sqrt(f32(48 * np.log(2)))])
    np.testing.assert_array_equal(s, [0.0, 0.0])


def test_normals_are_standard_and_rigid_motions_are_uniform_rotations():
    z = RS.slot_normals(7, RS.STREAM_NOISE, 3, 4, 24 * 1024).reshape(-1, 3).astype(np.float64)
    assert np.abs(z.mean(0)).max() < 0.01 and np.abs(z.std(0) - 1).max() < 0.01
    assert np.abs(np.corrcoef(z.T) - np.eye(3)).max() < 0.01
    assert abs((np.abs(z) > 2).mean() - 0.0455) < 0.003

    axes, t = RS.rigid_motion(RS.rigid_normals(7, 3, 4000))
    R = np.swapaxes(axes, 1, 2).astype(np.float64)  # columns e1, e2, e3
    # One Gram-Schmidt pass in float32 loses some orthogonality when b is nearly parallel to a.
    np.testing.assert_allclose(R @ np.swapaxes(R, 1, 2), np.broadcast_to(np.eye(3), R.shape), atol=1e-3)
    np.testing.assert_allclose(np.linalg.det(R), 1, atol=1e-3)
    assert np.abs(R.mean(0)).max() < 0.04  # a uniform rotation has mean zero
    assert np.abs(t.std(0) - 1).max() < 0.05


@pytest.mark.parametrize("z", [
    [0, 0, 0, 0.4, -1.1, 0.7, 1, 2, 3],           # no first vector
    [0, 0, 0, 0, 0, 0, 1, 2, 3],                  # nor a second one
    [0, 0, 1.5, 0, 0, -2, 0, 0, 0],               # second vector parallel to the first
    [3e-11, 0, 0, 0.2, 0.1, -0.3, 0, 0, 0],       # first vector below the clamp
])
def test_degenerate_draws_still_give_a_rotation(z):
    axes, t = RS.rigid_motion(np.array([z], f32))
    R = axes[0].astype(np.float64)
    np.testing.assert_allclose(R @ R.T, np.eye(3), atol=1e-6)
    assert np.linalg.det(R) == pytest.approx(1, abs=1e-6)
    np.testing.assert_array_equal(t[0], z[6:])


# ---------------------------------------------------------------- float32 arithmetic

def test_fma_rounds_once():
    a, b, c = f32(1 + 2.0 ** -23), f32(2.0 ** -24 * (1 - 2.0 ** -23)), f32(1 + 2.0 ** -23)
    # The float64 detour lands exactly on a float32 tie and rounds up; the exact sum is just below it.
    assert f32(np.float64(a) * np.float64(b) + np.float64(c)) == f32(1 + 2.0 ** -22)
    assert RS.fma32(a, b, c) == c

    rng = np.random.default_rng(3)
    a, b = (np.asarray(rng.normal(size=300) * 2.0 ** rng.integers(-20, 20, 300), f32) for _ in range(2))
    c = -(a.astype(np.float64) * b).astype(f32) * f32(1 + 2.0 ** -rng.integers(1, 24, 300))  # cancellation
    want = [nearest_f32(Fraction(float(x)) * Fraction(float(y)) + Fraction(float(z))) for x, y, z in zip(a, b, c)]
    np.testing.assert_array_equal(RS.fma32(a, b, c), want)


def nearest_f32(exact):
    """The float32 nearest a rational, ties to even."""
    guess = f32(float(exact))
    around = [np.nextafter(guess, f32(-np.inf)), guess, np.nextafter(guess, f32(np.inf))]
    return min(around, key=lambda v: (abs(Fraction(float(v)) - exact), int(np.asarray(v).view(np.uint32)) & 1))


# ---------------------------------------------------------------- preconditioning

@pytest.mark.parametrize("sigma, cin, cskip, cout, cnoise", [
    (0.0, 0.0625, 1.0, 0.0, -np.inf),
    (16.0, 1 / (16 * np.sqrt(2)), 0.5, 16 / np.sqrt(2), 0.0),
])
def test_preconditioning_values(sigma, cin, cskip, cout, cnoise):
    got = [RS.c_in(sigma), RS.c_skip(sigma), RS.c_out(sigma), RS.c_noise(sigma)]
    np.testing.assert_array_max_ulp(np.array(got[:3], f32), np.array([cin, cskip, cout], f32), maxulp=1)
    assert got[3] == cnoise and got[1] == f32(cskip)


def test_denoised_position_drops_the_network_term_of_empty_slots_and_zeroes_masked_ones():
    inp = make_inputs(samples=1, tokens=2)
    inp.slot_mask[3] = 0  # a real atom switched off
    x = np.random.default_rng(0).normal(size=(inp.slots, 3)).astype(f32)
    upd = np.full((inp.atoms, 3), 5.0, f32)
    D = RS.denoised_position(inp, x, upd, 16.0)[0]
    empty = np.flatnonzero(inp.slot_atom < 0)
    np.testing.assert_array_equal(D[empty], 0 * x[empty])  # slot_mask is 0 there too
    np.testing.assert_array_equal(D[3], 0)
    real = np.flatnonzero(inp.slot_mask > 0)
    np.testing.assert_allclose(D[real], 0.5 * x[real] + 5 * 16 / np.sqrt(2), rtol=1e-6)


# ---------------------------------------------------------------- step levels

@pytest.mark.parametrize("flags, t_cur, t_next, gamma, t_hat, noise_std", [
    (0, 80, 40, 0.8, 144, np.sqrt(144.0 ** 2 - 80 ** 2)),
    (0, 80, 1, 0.0, 80, 0.0),                          # t_next = gamma_min does not churn
    (0, 80, np.nextafter(f32(1), f32(2)), 0.8, 144, None),
    (0, 80, np.nan, 0.0, 80, 0.0),
    (FLAG_SECOND_ORDER, 80, 40, 0.3, 104, None),
    (FLAG_SECOND_ORDER, 81, 40, 0.0, 81, 1e-3),        # the floor still injects noise
    (FLAG_SECOND_ORDER, np.nextafter(f32(80), f32(81)), 40, 0.0, None, None),
    (FLAG_SECOND_ORDER, f32(0.0004), 0, 0.3, None, None),
    (FLAG_SECOND_ORDER, np.nextafter(f32(0.0004), f32(0)), 0, 0.0, None, None),
    (FLAG_SECOND_ORDER, np.nan, 0, 0.0, None, None),
    (FLAG_SECOND_ORDER | FLAG_REALIGN, 80, 40, 0.3, 104, None),
])
def test_step_levels_churn_rules_and_noise_floor(flags, t_cur, t_next, gamma, t_hat, noise_std):
    inp = make_inputs(levels=[t_cur, t_next], params=(0.8, 1.0, 1.0, 1.0, flags, 0.3))
    lv = RS.step_levels(inp, flags, 1)
    assert lv.gamma == f32(gamma)
    if t_hat is not None:
        assert lv.t_hat == f32(t_hat)
    if noise_std is not None:
        np.testing.assert_allclose(RS.injected_noise_std(inp, flags, lv), noise_std, rtol=1e-6)


# ---------------------------------------------------------------- reductions

@pytest.mark.parametrize("placed, total", [
    ({0: 2.0 ** 24, 1: 1, 17: 1}, 2.0 ** 24 + 2),     # lanes 1 and 17 meet before they reach lane 0
    ({0: 2.0 ** 24, 128: 1, 256: 1}, 2.0 ** 24),       # one thread's slots add one by one
    ({0: 2.0 ** 24, 32: 1, 64: 1}, 2.0 ** 24),         # warps add to the running total in order
    ({0: -1.0, 1: 1.0, 1100: 3.0}, 0.0),               # slot 1100 is in the next chunk
])
def test_item_sums_follow_the_thread_warp_order(placed, total):
    inp = make_inputs(samples=1, tokens=50)  # 1200 slots: a full chunk and a partial one
    v = np.zeros((1, inp.slots, 1), f32)
    for slot, value in placed.items():
        v[0, slot] = value
    assert RS.item_sums(inp, v)[0, 0, 0] == f32(total)


def test_centre_sums_cover_each_chunk_and_ignore_the_tail():
    inp = make_inputs(samples=3, tokens=50)
    pos = np.random.default_rng(1).normal(size=(3 * inp.slots, 3)).astype(f32) * 30
    cen = RS.positions_centre(inp, pos)["CEN"].reshape(3, 2, 4)
    x = pos.reshape(3, inp.slots, 3).astype(np.float64)
    w = inp.slot_mask.astype(np.float64)
    for c, part in enumerate((slice(0, 1024), slice(1024, 1200))):
        want = np.concatenate([(w[part, None] * x[:, part]).sum(1), np.broadcast_to(w[part].sum(), (3, 1))], 1)
        np.testing.assert_allclose(cen[:, c], want, rtol=1e-5, atol=1e-3)


# ---------------------------------------------------------------- frame operations

def test_augment_moves_real_atoms_rigidly_and_gives_masked_slots_pure_noise():
    inp = make_inputs(samples=2, tokens=20, levels=[10.0, 5.0], params=(0.5, 1.0, 2.0, 1.0, 0, 0))
    pos = RS.positions_init(inp, 11)["POS"]
    cen = RS.positions_centre(inp, pos)["CEN"]
    real = inp.slot_mask > 0
    sd = RS.injected_noise_std(inp, 0, RS.step_levels(inp, 0, 1))
    noise = RS.slot_normals(11, RS.STREAM_NOISE, 1, 2, inp.slots)
    xn = inp.slots_of(RS.positions_augment(inp, 0, 11, 1, pos, cen)["XN"])
    np.testing.assert_array_equal(xn[:, ~real], sd * noise[:, ~real])

    quiet = make_inputs(samples=2, tokens=20, levels=[10.0, 5.0], params=(0.5, 1.0, 0.0, 1.0, 0, 0))
    xn = inp.slots_of(RS.positions_augment(quiet, 0, 11, 1, pos, cen)["XN"]).astype(np.float64)
    x = inp.slots_of(pos).astype(np.float64)
    _, t = RS.rigid_motion(RS.rigid_normals(11, 1, 2))
    np.testing.assert_allclose(xn[:, real].mean(1), t, atol=1e-4)  # centred, then translated
    dist = lambda p: np.linalg.norm(p[:, real, None] - p[:, None, real], axis=-1)
    np.testing.assert_allclose(dist(xn), dist(x), atol=1e-4)


@pytest.mark.parametrize("rotation", ["identity", "random", "half_turn"])
def test_realign_recovers_the_rotation_onto_the_denoised_estimate(rotation):
    inp = make_inputs(samples=2, tokens=12, levels=[4.0, 0.0], params=(0, 1.0, 1.0, 1.0, FLAG_REALIGN, 0))
    rng = np.random.default_rng(5)
    R0 = {"identity": np.eye(3), "random": random_rotation(rng), "half_turn": np.diag([1.0, -1, -1])}[rotation]
    xn = (rng.normal(size=(2, inp.slots, 3)) * 10).astype(f32)
    target = (xn.astype(np.float64) - 3) @ R0.T + [1, -2, 7]
    upd = network_towards(inp, target)(RS.flat(xn), RS.step_levels(inp, FLAG_REALIGN, 1).t_hat)
    out = RS.positions_realign(inp, FLAG_REALIGN, 1, RS.flat(xn), upd)
    R, x_mean, d_mean = RS.alignment_solve(inp, out["KAB"])
    np.testing.assert_allclose(R, np.broadcast_to(R0, R.shape), atol=1e-4)
    # The last step to level 0 with step_scale 1 lands on the denoised estimate.
    pos = RS.positions_update(inp, FLAG_REALIGN, 1, Update.ALIGNED, RS.flat(xn), grad=out["GRAD"], kab=out["KAB"])
    real = inp.slot_mask > 0
    np.testing.assert_allclose(inp.slots_of(pos["POS"])[:, real], target[:, real], atol=1e-3)


def test_alignment_of_a_sample_without_real_atoms_is_the_identity():
    inp = make_inputs(samples=2, tokens=3, levels=[4.0, 2.0], params=(0, 1.0, 1.0, 1.0, FLAG_REALIGN, 0))
    inp.slot_mask[:] = 0
    xn = np.random.default_rng(2).normal(size=(2 * inp.slots, 3)).astype(f32)
    out = RS.positions_realign(inp, FLAG_REALIGN, 1, xn, np.ones((2 * inp.atoms, 3), f32))
    pos = RS.positions_update(inp, FLAG_REALIGN, 1, Update.ALIGNED, xn, grad=out["GRAD"], kab=out["KAB"])["POS"]
    euler = RS.positions_update(inp, FLAG_REALIGN, 1, Update.EULER, xn, np.ones((2 * inp.atoms, 3), f32))["POS"]
    np.testing.assert_array_equal(pos, euler)


def test_output_pads_tokens_past_the_run_with_zeros():
    inp = make_inputs(samples=2, tokens=3)
    pos = np.arange(2 * inp.slots * 3, dtype=f32).reshape(-1, 3)
    out = RS.positions_output(inp, pos, out_tokens=5)
    np.testing.assert_array_equal(out[:, :72], inp.slots_of(pos))
    assert out.shape == (2, 120, 3) and not out[:, 72:].any()


# ---------------------------------------------------------------- the loop

@pytest.mark.parametrize("flags, per_step", [
    (0, ["t_hat"]),
    (FLAG_REALIGN, ["t_hat"]),
    (FLAG_SECOND_ORDER, ["t_hat", "t_next"]),
    (FLAG_SECOND_ORDER | FLAG_REALIGN, ["t_hat"]),
])
def test_denoiser_calls_per_update_scheme(flags, per_step):
    inp = make_inputs(levels=[80.0, 40.0, 10.0, 2.0])
    res = RS.sample(inp, 9, 3, flags, zero_network(inp))
    want = [getattr(RS.step_levels(inp, flags, i), name) for i in (1, 2, 3) for name in per_step]
    assert [s for s, _ in res.calls] == want
    if flags == FLAG_SECOND_ORDER:  # the second call sees the predicted coordinates, left in XN
        np.testing.assert_array_equal(res.calls[-1][1], res.buffers["XN"])
        assert not np.array_equal(res.calls[-1][1], res.calls[-2][1])


def test_zero_steps_leave_the_initial_noise():
    inp = make_inputs()
    res = RS.sample(inp, 0xDEADBEEF_00C0FFEE, 0, 0, zero_network(inp))
    want = f32(80) * RS.slot_normals(0xDEADBEEF_00C0FFEE, RS.STREAM_INIT, 0, 2, inp.slots)
    np.testing.assert_array_equal(res.pos, RS.flat(want))
    assert not res.calls and not res.buffers["XN"].any()


@pytest.mark.parametrize("flags", [0, FLAG_REALIGN, FLAG_SECOND_ORDER, FLAG_SECOND_ORDER | FLAG_REALIGN])
def test_a_schedule_ending_at_zero_lands_on_the_denoised_structure(flags):
    inp = make_inputs(levels=[80.0, 20.0, 5.0, 0.0], params=(0.8, 1.0, 1.003, 1.0, flags, 0.4))
    target = np.random.default_rng(4).normal(size=(2, inp.slots, 3)) * 8
    res = RS.sample(inp, 3, 3, flags, network_towards(inp, target))
    pos = inp.slots_of(res.pos)
    real = inp.slot_mask > 0
    np.testing.assert_allclose(pos[:, real], target[:, real], atol=2e-4)
    np.testing.assert_allclose(pos[:, ~real], 0, atol=1e-5)


@pytest.mark.parametrize("flags", [0, FLAG_SECOND_ORDER])
def test_a_step_shrinks_the_distance_to_an_exact_estimate_from_t_hat_to_t_next(flags):
    inp = make_inputs(levels=[80.0, 20.0, 5.0], params=(0.8, 1.0, 1.003, 1.0, flags, 0.4))
    target = np.random.default_rng(6).normal(size=(2, inp.slots, 3)) * 8
    res = RS.sample(inp, 3, 2, flags, network_towards(inp, target))
    real = inp.slot_mask > 0
    for step, pos in enumerate(res.step_pos, 1):
        lv = RS.step_levels(inp, flags, step)
        assert lv.t_hat != lv.t_cur
        xn = inp.slots_of(res.calls[(step - 1) * len(res.calls) // 2][1])
        np.testing.assert_allclose(inp.slots_of(pos)[:, real] - target[:, real],
                                   (xn[:, real] - target[:, real]) * (lv.t_next / lv.t_hat), atol=2e-4)


def test_update_schemes_converge_at_their_order():
    """With a zero network the denoiser is exact for Gaussian data of variance 256, whose flow scales
    every centred structure by sqrt((t^2 + 256) / (t0^2 + 256)); rigid motions leave that invariant."""
    def error(flags, steps):
        levels = np.geomspace(160, 1, steps + 1)
        inp = make_inputs(levels=levels, params=(0, 1.0, 0.0, 1.0, flags, 0))
        res = RS.sample(inp, 5, steps, flags, zero_network(inp))
        real = inp.slot_mask > 0
        spread = lambda p: np.linalg.norm(inp.slots_of(p)[:, real] - inp.slots_of(p)[:, real].mean(1, keepdims=True))
        exact = np.sqrt((levels[-1] ** 2 + 256) / (levels[0] ** 2 + 256))
        return abs(spread(res.pos) / spread(RS.positions_init(inp, 5)["POS"]) / exact - 1)

    for flags, order in [(0, 1), (FLAG_REALIGN, 1), (FLAG_SECOND_ORDER, 2)]:
        assert error(flags, 16) / error(flags, 32) == pytest.approx(2 ** order, rel=0.15)
