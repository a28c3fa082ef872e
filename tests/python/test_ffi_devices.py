"""The XLA handlers on several devices and from several threads: XLA's CPU runtime with four
devices (XLA_FLAGS=--xla_force_host_platform_device_count=4) over four emulated devices
(MK_EMU_DEVICES=4). Every run must equal the same run made alone."""
import functools
import os
import subprocess
import sys
import threading

import jax
import numpy as np
import pytest
from jax.sharding import NamedSharding, PartitionSpec as P

import network_model as nm
import tarnvik
import test_ffi_fp8 as fp8
import xla_handlers as xh
from test_ffi_sample import DIMS, POSITIONS, SEED, run_params

DEVICES = 4


def sample(rp, *weights, workspace, nsteps):
    """One MkSample call: argument 0 is the run record, the rest the 74 weights."""
    results = (jax.ShapeDtypeStruct(POSITIONS, np.float32), jax.ShapeDtypeStruct((workspace,), np.uint8))
    out, _ = jax.ffi.ffi_call("MkSample", results)(rp, *weights, samples=np.int32(DIMS.samples),
                                                   nsteps=np.int32(nsteps), flags=np.int32(0))
    return out


def shard_seeds():
    return [SEED + k for k in range(DEVICES)]


def sharded(weights, workspace, nsteps, how="shard_map"):
    """Shard k of the result is a sampling run on device k with seed SEED + k."""
    rp = np.stack([run_params(seed=s) for s in shard_seeds()])
    if how == "pmap":
        body = functools.partial(sample, workspace=workspace, nsteps=nsteps)
        return np.asarray(jax.pmap(body, in_axes=(0,) + (None,) * len(weights))(rp, *weights))
    mesh = jax.make_mesh((DEVICES,), ("d",))
    body = lambda rp, *w: sample(rp[0], *w, workspace=workspace, nsteps=nsteps)[None]  # noqa: E731
    call = jax.jit(jax.shard_map(body, mesh=mesh, in_specs=(P("d"),) + (P(),) * len(weights), out_specs=P("d")))
    return np.asarray(call(jax.device_put(rp, NamedSharding(mesh, P("d"))), *weights))


@pytest.fixture(scope="module")
def standin(lib):
    s = xh.Standin(os.environ["MK_CUBLASLT_STANDIN"])  # before the handler first looks for cuBLASLt
    xh.register(lib)
    return s


@pytest.fixture(scope="module")
def model(lib, standin):
    weights = nm.make_weights(DIMS, seed=7)
    return weights, lib.mk_workspace_bytes(DIMS.samples, DIMS.tokens, DIMS.atom_blocks, DIMS.steps, 0,
                                           tarnvik.sizes_array(DIMS))


@pytest.fixture(scope="module")
def alone(model):
    """Each shard's run made alone, on device 0, by step count: a whole step on each device for
    the sharded run, the initial noise alone (cheaper) where only the order of runs is at stake."""
    weights, workspace = model
    runs = {}
    for nsteps in (0, 1):
        call = jax.jit(functools.partial(sample, workspace=workspace, nsteps=nsteps))
        runs[nsteps] = [np.asarray(call(run_params(seed=s), *weights)) for s in shard_seeds()]
        assert len({a.tobytes() for a in runs[nsteps]}) == DEVICES, "the seeds tell the runs apart"
    return runs


def test_xla_and_the_runtime_have_four_devices(lib):
    assert len(jax.devices()) == DEVICES
    assert os.environ.get("MK_EMU_DEVICES") == str(DEVICES)


@pytest.mark.parametrize("how,nsteps", [("shard_map", 1), ("pmap", 0)])
def test_every_shard_equals_its_run_alone(model, alone, how, nsteps):
    got = sharded(*model, nsteps=nsteps, how=how)
    for k in range(DEVICES):
        np.testing.assert_array_equal(got[k], alone[nsteps][k], err_msg=f"shard {k}")


def test_calls_from_several_threads_on_one_device_equal_their_runs_alone(model, alone):
    weights, workspace = model
    call = jax.jit(functools.partial(sample, workspace=workspace, nsteps=0))
    jobs = list(range(DEVICES)) * 2  # two calls of each seed at once
    got = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(j):
        start.wait()
        got[j] = np.asarray(call(run_params(seed=shard_seeds()[jobs[j]]), *weights))

    threads = [threading.Thread(target=work, args=(j,)) for j in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for j, k in enumerate(jobs):
        np.testing.assert_array_equal(got[j], alone[0][k], err_msg=f"call {j}")


def test_fp8_contractions_use_each_devices_handle_and_plans(standin):
    a, b = fp8.operands(DEVICES, 3, 8, 16, seed=5)
    mesh = jax.make_mesh((DEVICES,), ("d",))
    call = jax.jit(jax.shard_map(lambda a, b: fp8.contract_op(a, b, workspace=(64,)), mesh=mesh,
                                 in_specs=(P("d"), P("d")), out_specs=P("d")))
    standin.reset()
    got = np.asarray(call(jax.device_put(a, NamedSharding(mesh, P("d"))), jax.device_put(b, NamedSharding(mesh, P("d")))))
    fp8.assert_products(got, a, b)
    log = standin.log()
    # The first contraction in this process: each device makes its handle, and a plan made with
    # one device's handle is used with that handle only.
    handles = [obj for op, obj, _ in log if op == "create"]
    assert len(handles) == len(set(handles)) == DEVICES
    planned_with = {f["desc"]: f["handle"] for op, _, f in log if op == "heuristic"}
    used = [(f["algo_for"], f["handle"]) for op, _, f in log if op == "matmul"]
    assert sorted(h for _, h in used) == sorted(handles)
    assert all(planned_with[desc] == handle for desc, handle in used)


FEWER_DEVICES = r"""
import tarnvik, xla_handlers as xh, test_ffi_devices as t, network_model as nm
lib = tarnvik.load()
xh.register(lib)
ws = lib.mk_workspace_bytes(2, 5, 2, 3, 0, tarnvik.sizes_array(t.DIMS))
print(*xh.error_of(lambda: t.sharded(nm.make_weights(t.DIMS, seed=7), ws, nsteps=0)), sep="|")
"""


def test_a_device_the_runtime_lacks_is_an_error_naming_it():
    env = dict(os.environ, MK_EMU_DEVICES="2", PYTHONPATH=os.path.dirname(__file__))
    run = subprocess.run([sys.executable, "-c", FEWER_DEVICES], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    code, message = run.stdout.strip().split("|")
    assert code == "INVALID_ARGUMENT"
    assert message in [f"MkSample: XLA runs this call on device {d}, but the emulated runtime has 2 "
                       "(MK_EMU_DEVICES sets how many)" for d in (2, 3)]
