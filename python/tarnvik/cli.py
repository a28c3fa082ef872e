"""The `tarnvik` command: demo, sample, info. Each prints what it ran and how long it took."""
import argparse
import os
import sys
import tempfile
import time

from . import inputs, structure
from ._lib import TarnvikError, flavour, library_path
from .model import Model, write_tensors
from .synthetic import synthetic_tensors


def _prefix(out):
    for ext in (".npz", ".cif"):
        if out.endswith(ext):
            return out[: -len(ext)]
    return out


def _flag_names(flags):
    return " | ".join(n for n, f in inputs.FLAGS.items() if flags & f.value) or "none"


def _sample(model, args, label):
    t0 = time.perf_counter()
    xyz = model.sample(samples=args.samples, steps=args.steps, seed=args.seed)
    wall = time.perf_counter() - t0
    names = structure.read_names(args.names, model.tokens) if getattr(args, "names", None) else None
    npz, cif = structure.write(_prefix(args.output), xyz, structure.atom_mask(model), names)
    steps = model.steps if args.steps is None else args.steps
    print(f"{label}: {args.samples} samples x {model.tokens} tokens, {steps} steps, seed {args.seed} "
          f"({flavour()} build, {model.ctas()} CTAs)")
    print(f"sampling run: {model.last_ms:.3f} ms on the device, {wall:.3f} s in all")
    print(f"wrote {npz} and {cif}")


def demo(args):
    t0 = time.perf_counter()
    tensors = synthetic_tensors(tokens=args.tokens, atom_blocks=min(4, (24 * args.tokens + 31) // 32),
                                steps=args.steps if args.steps is not None else 2, seed=args.seed)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo.safetensors")
        write_tensors(path, tensors)
        print(f"synthetic model: {os.path.getsize(path) / 2**20:.1f} MB of safetensors in {path}")
        with Model.load(path) as model:
            _sample(model, args, "demo")
    print(f"demo: {time.perf_counter() - t0:.3f} s")


def sample(args):
    with Model.load(args.model) as model:
        _sample(model, args, f"sample {args.model}")


def info(args):
    t0 = time.perf_counter()
    with Model.load(args.model) as model:
        d = model.dims
        print(f"model {args.model}")
        print("dimensions: " + ", ".join(f"{k} {v}" for k, v in d.items()))
        print(f"flags: {model.flags:#x} ({_flag_names(model.flags)})")
        print(f"workspace for {args.samples} samples: {model.workspace_bytes(args.samples)} bytes")
        print(f"CTAs: {model.ctas(args.samples)}")
        print(f"library: {library_path()} ({flavour()} build)")
    print(f"info: {time.perf_counter() - t0:.3f} s")


def parser():
    p = argparse.ArgumentParser(prog="tarnvik", description=__doc__)
    sub = p.add_subparsers(dest="command", required=True)

    def run_args(q, steps_default):
        q.add_argument("--samples", type=int, default=1, help="samples of the run (default 1)")
        q.add_argument("--steps", type=int, default=steps_default, help="sampling steps (default: the schedule's)")
        q.add_argument("--seed", type=lambda s: int(s, 0), default=0, help="seed of the initial noise (default 0)")

    q = sub.add_parser("demo", help="sample a small synthetic model written to a temporary safetensors file")
    run_args(q, None)
    q.add_argument("--tokens", type=int, default=16, help="tokens of the synthetic model (default 16)")
    q.add_argument("-o", "--output", default="tarnvik-demo", help="output prefix (default tarnvik-demo)")
    q.set_defaults(run=demo)

    q = sub.add_parser("sample", help="sample a model file; write positions and atom mask (.npz) and mmCIF")
    q.add_argument("model", help="safetensors or .npz file of the 74 named inputs")
    run_args(q, None)
    q.add_argument("-o", "--output", required=True, help="output prefix: writes OUT.npz and OUT.cif")
    q.add_argument("--names", help="JSON file of residue, atom and element names")
    q.set_defaults(run=sample)

    q = sub.add_parser("info", help="dimensions, flags, workspace size and CTA count of a model file")
    q.add_argument("model")
    q.add_argument("--samples", type=int, default=1)
    q.set_defaults(run=info)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except (TarnvikError, OSError) as e:
        print(f"tarnvik {args.command}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
