"""Sampling runs inside JAX programs, through the library's XLA handler MkSample.

    import tarnvik, tarnvik.jax
    model = tarnvik.load("model.safetensors")
    xyz = jax.jit(lambda w: tarnvik.jax.sample(w, model, samples=8, steps=20, seed=1, runs=4))(model.arrays())

The samples are made by `runs` sampling runs of samples / runs samples each. Run r starts from
the noise of seed

    run_seed(seed, r) = (seed + r * 0x9E3779B97F4A7C15) mod 2^64

and fills samples [r * samples / runs, (r + 1) * samples / runs). Run 0 uses the seed itself, so
with runs=1 the result equals Model.sample(samples, steps, seed). With a `mesh`, the runs are
sharded over its axis `axis` (jax.shard_map): each device makes runs / devices of them, one after
another, so the result is the same on any number of devices that divides `runs`. Across hosts
the same program runs under jax.distributed.

MkSample is registered for the platform of the library's build (XLA's CUDA platform for the cuda
build, its host platform for the emulated one), whose device ordinal selects the device a run
goes to; the emulated build models MK_EMU_DEVICES devices (set it to the JAX device count).
"""
import functools

import jax
import jax.numpy as jnp
import numpy as np
from jax.sharding import NamedSharding, PartitionSpec

from . import inputs
from ._lib import TarnvikError, flavour, lib

TARGET = "MkSample"
SEED_STRIDE = 0x9E3779B97F4A7C15  # 2^64 / golden ratio: run seeds of nearby base seeds stay apart
_registered = False


def platform():
    return "CUDA" if flavour() == "cuda" else "cpu"


def register():
    """Registers MkSample for the library's platform (once per process)."""
    global _registered
    if not _registered:
        jax.ffi.register_ffi_target(TARGET, jax.ffi.pycapsule(lib().MkSample), platform=platform())
        _registered = True


def run_seed(seed, r):
    return (seed + r * SEED_STRIDE) % (1 << 64)


def run_record(model, seed):
    """MkSample's argument 0: tokens, atom blocks, use-counts flag, seed low and high words."""
    return np.array([model.tokens, model.dims["atom_blocks"], 1, seed & 0xFFFFFFFF, seed >> 32],
                    np.uint32).view(np.int32)


def _runs(records, weights, per_run, steps, flags, workspace, tokens):
    """The runs of `records` ([k, 5]) one after another: positions [k * per_run, tokens, 24, 3]."""
    results = (jax.ShapeDtypeStruct((per_run, tokens, 24, 3), jnp.float32),
               jax.ShapeDtypeStruct((workspace,), jnp.uint8))
    call = jax.ffi.ffi_call(TARGET, results)
    out = [call(records[k], *weights, samples=np.int32(per_run), nsteps=np.int32(steps), flags=np.int32(flags))[0]
           for k in range(records.shape[0])]
    return jnp.concatenate(out) if len(out) > 1 else out[0]


def sample(weights, model, samples, steps=None, seed=0, flags=None, runs=1, mesh=None, axis=None):
    """Positions float32 [samples, tokens, 24, 3] of `runs` sampling runs (module docstring).

    weights: the model's 74 inputs in upload order as arrays (model.arrays(), or traced values of
    the same shapes); model: the tarnvik.Model they come from (dimensions and flags). samples,
    steps, seed, flags and runs are Python integers. mesh: a jax.sharding.Mesh to shard the runs
    over its axis `axis` (default: its only axis)."""
    register()
    steps = model.steps if steps is None else steps
    flags = model.flags if flags is None else flags
    if len(weights) != len(inputs.INPUTS):
        raise TarnvikError(f"weights holds {len(weights)} arrays, not the {len(inputs.INPUTS)} inputs")
    if runs < 1 or samples < runs or samples % runs:
        raise TarnvikError(f"samples ({samples}) must be a positive multiple of runs ({runs})")
    if not 0 <= seed < 1 << 64:
        raise TarnvikError(f"seed must be a whole number from 0 to 2^64 - 1, not {seed}")
    per_run = samples // runs
    workspace = model.workspace_bytes(per_run, flags)
    records = np.stack([run_record(model, run_seed(seed, r)) for r in range(runs)])
    body = functools.partial(_runs, per_run=per_run, steps=steps, flags=flags, workspace=workspace,
                             tokens=model.tokens)
    if mesh is None:
        return body(records, weights)
    axis = axis or mesh.axis_names[0]
    devices = mesh.shape[axis]
    if runs % devices:
        raise TarnvikError(f"runs ({runs}) must be a multiple of the {devices} devices of mesh axis {axis!r}")
    sharded = jax.shard_map(lambda rec, *w: body(rec, w), mesh=mesh,
                            in_specs=(PartitionSpec(axis),) + (PartitionSpec(),) * len(weights),
                            out_specs=PartitionSpec(axis))
    return sharded(jax.device_put(records, NamedSharding(mesh, PartitionSpec(axis))), *weights)
