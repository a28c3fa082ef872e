"""The model's inputs as Python sees them, read from the table the C sources are built from
(include/tarnvik/inputs.def): the feature flags, the dimensions shapes are stated in, and the 74
inputs in upload order with element type, shape, requirement and meaning.

    import tarnvik_inputs as ti
    ti.INPUTS[24].shape_of(dims)          # (tokens * tokens, pair_dim) for a dict of dimensions
    ti.infer_dims({name: shape, ...})     # the dimensions a set of tensor shapes implies

The table is looked for next to this module (where a package installs it) and then in the
source tree's include/tarnvik.
"""
import ast
import os
import re
from dataclasses import dataclass

_HERE = os.path.dirname(os.path.abspath(__file__))
_CANDIDATES = (os.path.join(_HERE, "inputs.def"),
               os.path.join(_HERE, os.pardir, "include", "tarnvik", "inputs.def"))

ITEMSIZE = {"F32": 4, "BF16": 2, "I32": 4}
DTYPE_NAME = {"F32": "float32", "BF16": "bfloat16", "I32": "int32"}


@dataclass(frozen=True)
class Flag:
    name: str
    value: int
    meaning: str


@dataclass(frozen=True)
class Dim:
    name: str
    input: str
    axis: int
    meaning: str


@dataclass(frozen=True)
class Input:
    index: int
    name: str
    dtype: str       # "F32", "BF16" or "I32"
    shape: tuple     # C integer expressions of the dimensions, one per axis
    required: str    # "ALWAYS", "OPTIONAL" or the name of the flag under which the kernels read it
    field: str       # the parameter-block member that carries it
    meaning: str

    @property
    def itemsize(self):
        return ITEMSIZE[self.dtype]

    @property
    def dtype_name(self):
        return DTYPE_NAME[self.dtype]

    def shape_of(self, dims):
        return tuple(evaluate(e, dims) for e in self.shape)

    def nbytes(self, dims):
        n = self.itemsize
        for extent in self.shape_of(dims):
            n *= extent
        return n

    def read_under(self, flags):
        """Whether the kernels read this input under these feature bits (optional ones: when present)."""
        return self.required in ("ALWAYS", "OPTIONAL") or bool(flags & FLAGS[self.required].value)


def _arguments(text, start):
    """The top-level arguments of the macro call whose '(' is at text[start], and the end index."""
    args, depth, i, begin, quoted = [], 0, start, start + 1, False
    while True:
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                args.append(text[begin:i].strip())
                return args, i + 1
        elif c == "," and depth == 1:
            args.append(text[begin:i].strip())
            begin = i + 1
        i += 1


def _string(literal):
    return ast.literal_eval(literal)


def parse(text):
    """(flags, dims, inputs) of a table in the form of inputs.def."""
    text = re.sub(r"//[^\n]*", "", text)
    flags, dims, inputs = {}, [], []
    for m in re.finditer(r"^(MK_FLAG|MK_DIM|MK_INPUT)\(", text, re.M):
        args, _ = _arguments(text, m.end() - 1)
        if m.group(1) == "MK_FLAG":
            flags[args[0]] = Flag(args[0], int(args[1], 0), _string(args[2]))
        elif m.group(1) == "MK_DIM":
            dims.append(Dim(args[0], args[1], int(args[2]), _string(args[3])))
        else:
            shape = args[3]
            assert shape.startswith("(") and shape.endswith(")"), shape
            inner = _arguments(shape, 0)[0]
            inputs.append(Input(int(args[0]), args[1], args[2], tuple(inner), args[4], args[5], _string(args[6])))
    return flags, dims, inputs


def evaluate(expr, dims):
    """A shape expression for a dict of dimensions; '/' divides whole numbers as C does."""
    def ev(node):
        if isinstance(node, ast.Expression):
            return ev(node.body)
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name):
            return dims[node.id]
        if isinstance(node, ast.BinOp):
            a, b = ev(node.left), ev(node.right)
            ops = {ast.Add: lambda: a + b, ast.Sub: lambda: a - b, ast.Mult: lambda: a * b, ast.Div: lambda: a // b}
            return ops[type(node.op)]()
        raise ValueError(f"not a shape expression: {expr}")
    return ev(ast.parse(expr, mode="eval"))


def _load():
    for path in _CANDIDATES:
        if os.path.exists(path):
            with open(path) as f:
                return parse(f.read())
    raise FileNotFoundError("inputs.def not found in " + " or ".join(_CANDIDATES))


FLAGS, DIMS, INPUTS = _load()
BY_NAME = {i.name: i for i in INPUTS}
KNOWN_FLAGS = sum(f.value for f in FLAGS.values())
NAMES = [i.name for i in INPUTS]
globals().update({name: f.value for name, f in FLAGS.items()})
assert [i.index for i in INPUTS] == list(range(74)), "inputs.def lists the 74 inputs in upload order"


def infer_dims(shapes):
    """The dimensions implied by {input name: shape}, each read where the MK_DIM list says (its
    source axis is a + b * dim in dimensions known before it). Dimensions whose source is absent
    are left out; a source that fits no whole dimension raises ValueError naming it."""
    dims = {}
    for d in DIMS:
        if d.input not in shapes:
            continue
        src, shape = BY_NAME[d.input], tuple(shapes[d.input])
        if len(shape) != len(src.shape):
            raise ValueError(f"{d.input} has shape {shape}; expected {len(src.shape)} axes {src.shape}")
        a = evaluate(src.shape[d.axis], {**dims, d.name: 0})
        b = evaluate(src.shape[d.axis], {**dims, d.name: 1}) - a
        value, rest = divmod(shape[d.axis] - a, b)
        if rest or value < 0:
            raise ValueError(f"{d.input} axis {d.axis} of {shape[d.axis]} is no whole {d.name} "
                             f"({src.shape[d.axis]})")
        dims[d.name] = value
    return dims
