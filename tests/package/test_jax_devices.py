"""tarnvik.jax.sample sharded over four devices (XLA_FLAGS=--xla_force_host_platform_device_count=4,
MK_EMU_DEVICES=4): each run equals a single-device run with its own seed, and the result does not
depend on how many devices share the runs."""
import functools

import jax
import numpy as np
import pytest

import tarnvik
import tarnvik.jax as tj

DEVICES, SEED = 4, 99


@pytest.fixture(scope="module")
def model(model_file):
    with tarnvik.load(model_file) as m:
        yield m


def sharded(model, devices, runs=DEVICES, samples=DEVICES):
    mesh = jax.make_mesh((devices,), ("d",), devices=jax.devices()[:devices])
    run = jax.jit(functools.partial(tj.sample, model=model, samples=samples, seed=SEED, runs=runs, mesh=mesh))
    return np.asarray(run(model.arrays()))


@pytest.fixture(scope="module")
def on_four(model):
    assert len(jax.devices()) == DEVICES
    return sharded(model, DEVICES)


def test_every_shard_equals_a_single_device_run_with_its_seed(model, on_four):
    alone = [model.sample(samples=1, seed=tj.run_seed(SEED, r)) for r in range(DEVICES)]
    assert len({a.tobytes() for a in alone}) == DEVICES, "the run seeds tell the runs apart"
    np.testing.assert_array_equal(on_four, np.concatenate(alone))


def test_two_devices_making_two_runs_each_give_the_same_samples(model, on_four):
    np.testing.assert_array_equal(sharded(model, 2), on_four)


def test_runs_that_do_not_fill_the_mesh_are_refused(model):
    with pytest.raises(tarnvik.TarnvikError, match=r"runs \(2\) must be a multiple of the 4 devices"):
        sharded(model, DEVICES, runs=2)
    with pytest.raises(tarnvik.TarnvikError, match=r"samples \(3\) must be a positive multiple of runs \(2\)"):
        tj.sample(model.arrays(), model, samples=3, runs=2)
