"""The device against plain float64 mathematics, part by part and for each update scheme.

The stage-by-stage tests compare with references that follow the device's own working (chunking,
online softmax, rounding points), which localises a fault but would miss a misreading both share.
These compare each network part, run from the device's own inputs to it (read back from a run
stopped at the part's first barrier), with `plain_math`; and each sampler update, taking the
device's denoiser outputs as given, with the textbook update formula.

Tolerances. The device rounds activations to bf16 (relative step 2^-8, so 2^-9 error) at every
matrix product's input and keeps float32 sums; the plain version rounds nothing. A part's output
then differs by a few bf16 errors of the values that fed it, scaled by fan-in √n of random-sign
sums: about 1% of the change the part makes, a little more where a softmax or a sigmoid sits
between two roundings. The bounds below are a few times what the device shows, and a small
fraction of what a misread formula (a wrong scale, a missing mean, a doubled gate) moves.
"""
import numpy as np
import pytest

import network_model as nm
import plain_math as pm
import reference as ref
import tarnvik
from test_network import Device
from test_sampling import barriers_to_call

SIGMA = 7.5
DIMS = tarnvik.Dims(samples=2, tokens=5, atom_blocks=2, token_blocks=1, single_dim=128, pair_dim=32, steps=1)


def assert_change_close(what, got, want, before, worst, rms):
    """got and want are a part's outputs from the same input `before`. Measured against the RMS
    change the part makes, their difference must stay within `worst` everywhere and within `rms`
    on average: the first catches a fault confined to a few rows, the second one spread thinly."""
    got, want, before = (np.asarray(v, np.float64) for v in (got, want, before))
    scale = np.sqrt(np.mean(np.square(want - before)))
    assert scale > 0, f"{what}: the part changes nothing here"
    err = np.abs(got - want) / scale
    at = np.unravel_index(np.argmax(err), err.shape)
    assert err.max() <= worst and np.sqrt(np.mean(np.square(err))) <= rms, (
        f"{what}: off by {err.max():.3g} at {at} (got {got[at]:.6g}, plain {want[at]:.6g}) and "
        f"{np.sqrt(np.mean(np.square(err))):.3g} on average, in units of the part's RMS change "
        f"{scale:.4g}; allowed {worst} and {rms}")


class Walk:
    """One denoiser evaluation (mode 1) whose state after any named stage can be read back."""

    def __init__(self, lib, dims):
        self.dev = Device(lib, dims)
        self.m = self.dev.model
        self.xn = nm.make_xn(dims, self.dev.weights, SIGMA)
        names = [s.name for s in ref.stages(self.m, SIGMA, self.dev.n_pl, self.dev.key_tile)]
        self.index = {n: k for k, n in enumerate(names, start=1)}
        self.cache = {}

    def state(self, k):
        """Buffers after k barriers (0: the whole run)."""
        if k not in self.cache:
            self.cache[k] = self.dev.state_after(k, self.xn, SIGMA)
        return self.cache[k]

    def after(self, stage):
        """Buffers after the named stage (None: the whole run)."""
        return self.state(0 if stage is None else self.index[stage])

    def before(self, stage):
        return self.state(self.index[stage] - 1)


@pytest.fixture(scope="module")
def walk(lib):
    w = Walk(lib, DIMS)
    yield w
    w.dev.close()


# Bounds (worst, average) in units of the part's RMS change; see the module's note. The NumPy
# device-faithful reference sits at about a third of each against these plain forms.
FLOAT_SUMS = (2e-3, 5e-4)      # bf16 inputs as given, float32 sums only (aggregation, output head)
ONE_ROUNDING = (0.03, 3e-3)    # one bf16 operand (the normalised token stream) on the way
TOKEN_BLOCK = (0.06, 0.01)     # bf16 at QKVG, probabilities, TO, TX and TC
ATOM_LAYER = (0.15, 0.01)      # as the token block, plus rows whose change is several times the RMS
WHOLE_NETWORK = (0.05, 0.01)   # ten layers from the coordinates to F


def planes(walk, l):
    m = walk.m
    return walk.after("enc2.attn")["MODS"].reshape(m.L, 6, m.T, 768)[l]


# Atom layers: the first encoder layer (from atom_init's stream) and the last decoder layer, each
# from the device's stream at the layer's start.
def test_encoder_layer(walk):
    m, start = walk.m, walk.before("enc0.proj")["QA"]
    want = pm.atom_layer(m, "enc", 0, start)
    assert_change_close("encoder layer 0", walk.after("enc0.mlp")["QA"], want, start, *ATOM_LAYER)


def test_last_decoder_layer(walk):
    m, start = walk.m, walk.before("dec2.proj")["QA"]
    qa = pm.atom_layer(m, "dec", 2, start)
    assert_change_close("decoder layer 2", walk.after("dec2.mlp")["QA"], qa, start, *ATOM_LAYER)


def test_output_head(walk):
    """F per atom from the device's own final decoder stream."""
    m = walk.m
    want = pm.atom_output(m, walk.after("dec2.mlp")["QA"])
    assert_change_close("output head", walk.after("dec2.mlp")["UPD"], want, 0 * want, *FLOAT_SUMS)


def test_aggregation(walk):
    m, start = walk.m, walk.before("aggregate")
    want = pm.aggregate(m, start["ABF"], start["SE"])
    assert_change_close("aggregation", walk.after("aggregate")["ACT"], want, 0 * want, *FLOAT_SUMS)


def test_token_block(walk):
    m, start = walk.m, walk.before("tok0.adaln0")["ACT"]
    want = pm.token_block(m, 0, start, planes(walk, 0))
    assert_change_close("token block 0", walk.after("tok0.down")["ACT"], want, start, *TOKEN_BLOCK)


def test_token_output_and_decoder_input(walk):
    m, start = walk.m, walk.before("final_ln")
    want = pm.decoder_input(m, start["ACT"], start["SKIP"])
    assert_change_close("decoder input", walk.after("decoder_init")["QA"], want, 0 * want, *ONE_ROUNDING)


def test_denoised_positions(walk):
    """D(x; sigma) of the whole evaluation: the blend of the device's F, and F itself from the
    whole plain network, where the parts' bf16 differences add up over ten layers."""
    m, final = walk.m, walk.after(None)
    want = pm.denoised(m, walk.xn, final["UPD"], SIGMA)
    np.testing.assert_allclose(final["OUT"], want, rtol=1e-6, atol=1e-6 * np.abs(want).max())
    f = pm.network(m, walk.xn, SIGMA)
    assert_change_close("network output F", final["UPD"], f, 0 * f, *WHOLE_NETWORK)


# ---------------------------------------------------------------- sampler updates

# One step from 80 to 40: the default rule churns (gamma_0 = 0.8 since 40 > gamma_min = 1, so
# t_hat = 144) and the windowed rule too (churn_gamma = 0.4 at t_cur = 80, t_hat = 112).
LEVELS = np.array([80.0, 40.0], np.float32)
PARAMS = np.array([0.8, 1.0, 1.003, 1.5, 0.0, 0.4], np.float32)
STEP_DIMS = tarnvik.Dims(samples=2, tokens=5, atom_blocks=2, token_blocks=1, single_dim=128, pair_dim=32, steps=1)
SEED = 41


class Stepper:
    """A set-up whose sampling runs take the one step above."""

    def __init__(self, lib, flags):
        dims = STEP_DIMS.with_(flags=flags)
        weights = nm.make_weights(dims, seed=5)
        params = PARAMS.copy()
        params[4] = flags
        weights[nm.NAMES.index("noise_levels")] = nm.to_bytes("noise_levels", LEVELS)
        weights[nm.NAMES.index("sampler_params")] = nm.to_bytes("sampler_params", params)
        self.lib, self.flags = lib, flags
        self.model = nm.Model(dims, weights)
        self.setup = tarnvik.Setup(lib, dims, weights)
        assert self.setup.status == 0, lib.mk_error_message()
        self.n_pl = lib.mk_buf_bytes(lib.mk_buf_id(b"PLG")) // (16 * self.model.P ** 2 * 2)
        self.t_cur, self.t_next, self.t_hat = pm.step_levels(LEVELS, PARAMS, flags, 1)

    def run(self, stage_limit=0):
        status, _ = self.setup.run(mode=0, steps=1, stage_limit=stage_limit, seed=SEED)
        assert status == 0, self.lib.mk_error_message()
        names = ("POS", "XN", "UPD") + (("GRAD",) if self.flags & (nm.FLAG_SECOND_ORDER | nm.FLAG_REALIGN) else ())
        return {n: ref.from_device(n, self.setup.read(n), self.model, self.n_pl).astype(np.float64) for n in names}


@pytest.fixture
def stepper(lib, request):
    s = Stepper(lib, request.param)
    yield s
    s.setup.__exit__(None, None, None)


def assert_positions(what, got, want):
    # float32 arithmetic on coordinates of a few hundred: a few ulp of the largest.
    tol = 1e-5 * np.abs(want).max()
    err = np.abs(got - want)
    assert err.max() <= tol, f"{what}: off by {err.max():.4g} (allowed {tol:.3g}) at slot {np.argmax(err) // 3}"


@pytest.mark.parametrize("stepper", [0], ids=["euler"], indirect=True)
def test_first_order_step(stepper):
    got, m = stepper.run(), stepper.model
    assert stepper.t_hat == pytest.approx(144)
    d = pm.denoised(m, got["XN"], got["UPD"], stepper.t_hat)
    assert_positions("first-order step", got["POS"], pm.euler(got["XN"], d, stepper.t_hat, stepper.t_next, PARAMS[3]))


@pytest.mark.parametrize("stepper", [nm.FLAG_SECOND_ORDER], ids=["second_order"], indirect=True)
def test_second_order_step(stepper):
    """Heun's step: slope d at t_hat, Euler predictor to t_next, slope d' there, mean of the two."""
    m, t_hat, t_next = stepper.model, stepper.t_hat, stepper.t_next
    assert t_hat == pytest.approx(112)
    first = stepper.run(stage_limit=barriers_to_call(stepper, 0))
    x_hat = first["XN"]
    d = (x_hat - pm.denoised(m, x_hat, first["UPD"], t_hat)) / t_hat
    got = stepper.run()
    assert_positions("predictor slope", got["GRAD"], d)
    assert_positions("predicted positions", got["XN"], x_hat + (t_next - t_hat) * d)
    d2 = (got["XN"] - pm.denoised(m, got["XN"], got["UPD"], t_next)) / t_next
    assert_positions("corrected step", got["POS"], x_hat + 0.5 * (t_next - t_hat) * (d + d2))


@pytest.mark.parametrize("stepper", [nm.FLAG_REALIGN, nm.FLAG_REALIGN | nm.FLAG_SECOND_ORDER],
                         ids=["realign", "realign_with_second_order"], indirect=True)
def test_realigned_step(stepper):
    """The noisy coordinates are first moved by the least-squares rigid motion onto the denoised
    estimate (solved here by SVD), then take a first-order step; the windowed churn rule applies
    when second order is also asked for, but no second evaluation."""
    got, m = stepper.run(), stepper.model
    assert stepper.t_hat == pytest.approx(112 if stepper.flags & nm.FLAG_SECOND_ORDER else 144)
    slots = 24 * m.T
    d = pm.denoised(m, got["XN"], got["UPD"], stepper.t_hat)
    assert_positions("denoised estimate", got["GRAD"], d)
    want = np.empty_like(d)
    for s in range(m.S):
        r = slice(s * slots, (s + 1) * slots)
        rot, xm, dm = pm.best_rotation(got["XN"][r], d[r], m.slot_mask)
        aligned = (got["XN"][r] - xm) @ rot.T + dm
        want[r] = pm.euler(aligned, d[r], stepper.t_hat, stepper.t_next, PARAMS[3])
    assert_positions("realigned step", got["POS"], want)
