"""Sampling runs (mode 0) against the NumPy sampler driving the NumPy network."""
import numpy as np
import pytest

import network_model as nm
import reference as ref
import reference_sampler as rs
import tarnvik

SEED = 20261212
DIMS = tarnvik.Dims(samples=2, tokens=5, atom_blocks=2, token_blocks=1, single_dim=128, pair_dim=32, steps=2)
SCHEMES = {"euler": 0, "realign": nm.FLAG_REALIGN, "second_order": nm.FLAG_SECOND_ORDER}


class Sampler:
    def __init__(self, lib, dims):
        self.lib, self.dims = lib, dims
        self.weights = nm.make_weights(dims, seed=5)
        self.model = nm.Model(dims, self.weights)
        self.setup = tarnvik.Setup(lib, dims, self.weights)
        assert self.setup.status == 0, lib.mk_error_message()
        self.n_pl = lib.mk_buf_bytes(lib.mk_buf_id(b"PLG")) // (16 * self.model.P ** 2 * 2)
        self.inputs = rs.SamplerInputs.from_model(self.model)

    def run(self, steps, stage_limit=0, seed=SEED):
        status, _ = self.setup.run(mode=0, steps=steps, stage_limit=stage_limit, seed=seed)
        assert status == 0, self.lib.mk_error_message()
        return {name: self.setup.read(name) for name in ("POS", "XN", "GRAD", "UPD")}

    def reference(self, steps):
        # 12 CTAs on the modelled device with these sizes pick the 64-key token attention tiles.
        net = lambda xn, sigma: ref.evaluate(self.model, xn, sigma, self.n_pl, 64)["UPD"]
        return rs.sample(self.inputs, SEED, steps, self.model.flags, net)


@pytest.fixture(params=list(SCHEMES), scope="module")
def sampler(lib, request):
    s = Sampler(lib, DIMS.with_(flags=SCHEMES[request.param]))
    yield s
    s.setup.__exit__(None, None, None)


def barriers_to_call(sampler, call):
    """Barriers a sampling run has passed when network call `call` (0-based) has written UPD."""
    m, flags = sampler.model, sampler.model.flags
    # The reference's stages of one evaluation but the resident pair logits and the output stage.
    network = len(ref.stages(m, 1.0, sampler.n_pl)) - (sampler.n_pl >= m.L) - 1
    if flags & nm.FLAG_REALIGN:
        per_step, calls_per_step = 2 + network + 2, 1
    elif flags & nm.FLAG_SECOND_ORDER:
        per_step, calls_per_step = 2 + 2 * network + 2, 2
    else:
        per_step, calls_per_step = 2 + network + 1, 1
    step, second = divmod(call, calls_per_step)
    return 1 + step * per_step + 2 + network + second * (1 + network)


def test_a_short_run_matches_the_reference_sampler(sampler):
    got = sampler.run(steps=2)
    # The sampler's own arithmetic: the reference steps on the network outputs the device saw,
    # read back from runs stopped right after each call.
    calls = []

    def device_network(xn, sigma):
        at = barriers_to_call(sampler, len(calls))
        state = sampler.run(steps=2, stage_limit=at)
        np.testing.assert_allclose(state["XN"].reshape(-1, 3), xn, rtol=1e-5, atol=1e-4 * np.abs(xn).max())
        calls.append(sigma)
        return state["UPD"].reshape(-1, 3)

    want = rs.sample(sampler.inputs, SEED, 2, sampler.model.flags, device_network)
    pos, ref_pos = got["POS"].reshape(-1, 3), want.pos.reshape(-1, 3)
    scale = np.abs(ref_pos).max()
    np.testing.assert_allclose(pos, ref_pos, rtol=1e-5, atol=1e-5 * scale)
    # And the whole run against the reference network, which differs from the device's by float32
    # rounding (up to 2% of its output), scaled by the steps.
    chain = sampler.reference(steps=2).pos.reshape(-1, 3)
    assert np.max(np.abs(pos - chain)) <= 0.01 * np.sqrt(np.mean(np.square(chain, dtype=np.float64)))


def test_reruns_are_bit_identical_and_seeds_differ(sampler):
    a, b = sampler.run(steps=1), sampler.run(steps=1)
    assert np.array_equal(a["POS"], b["POS"])
    c = sampler.run(steps=1, seed=SEED + 1)
    assert not np.array_equal(a["POS"], c["POS"])


# The normals go through logf, sinf and cosf, which are the platform's: the device is within a few
# float32 ulp of the correctly rounded reference (1 ulp for log, 2 for sin and cos, plus roundings).
INIT_REL = 8 * 2.0 ** -23


def test_initial_noise_stays_when_no_step_runs(lib):
    s = Sampler(lib, DIMS)
    try:
        no_steps = s.run(steps=0)["POS"]
        want = rs.positions_init(s.inputs, SEED)["POS"]
        np.testing.assert_allclose(no_steps.reshape(-1, 3), want, rtol=INIT_REL, atol=0)
        np.testing.assert_array_equal(s.run(steps=2, stage_limit=1)["POS"], no_steps)
    finally:
        s.setup.__exit__(None, None, None)


def test_more_steps_than_the_schedule_holds_are_refused(lib):
    s = Sampler(lib, DIMS)
    try:
        status, _ = s.setup.run(mode=0, steps=DIMS.steps + 1)
        assert status == 1
        assert b"nsteps" in lib.mk_error_message()
    finally:
        s.setup.__exit__(None, None, None)
