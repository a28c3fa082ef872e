"""tarnvik: the diffusion sampler of an all-atom structure-prediction model as one GPU megakernel.

    import tarnvik
    with tarnvik.load("model.safetensors") as model:       # or .npz: the 74 named inputs
        xyz = model.sample(samples=4, steps=20, seed=1)      # float32 [4, tokens, 24, 3]

tarnvik.jax.sample runs the same sampling runs inside JAX programs, on one device or sharded over
several; `tarnvik` on the command line runs a demo, samples a model file or describes one.
Every refused call raises TarnvikError with the library's message.
"""
from . import inputs
from ._lib import TarnvikError, flavour, library_path
from .model import Model, check_tensors, load, read_tensors, write_tensors
from .synthetic import synthetic_model, synthetic_tensors

__all__ = ["Model", "TarnvikError", "check_tensors", "flavour", "inputs", "library_path", "load", "read_tensors",
           "synthetic_model", "synthetic_tensors", "write_tensors"]
