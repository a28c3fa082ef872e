"""The 74 inputs of a model, from the one table the C sources are built from (inputs.def): for
each its name, element type, shape in terms of the model's dimensions, the flag under which the
kernels read it and its meaning; the feature flags; the dimensions.

    from tarnvik import inputs
    inputs.INPUTS[24].shape_of(dims)   # (tokens * tokens, pair_dim)
    inputs.infer_dims({name: shape})   # the dimensions a set of shapes implies
"""
import importlib.util
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
# Installed, the table's reader and inputs.def sit in this directory; in the source tree, one up.
for _path in (os.path.join(_HERE, "_table.py"), os.path.join(_HERE, os.pardir, "tarnvik_inputs.py")):
    if os.path.exists(_path):
        _spec = importlib.util.spec_from_file_location("tarnvik._table", _path)
        _table = importlib.util.module_from_spec(_spec)
        _spec.loader.exec_module(_table)
        break
else:
    raise ImportError("the table of inputs (tarnvik_inputs.py) is missing")

FLAGS, DIMS, INPUTS, BY_NAME, NAMES, KNOWN_FLAGS = (_table.FLAGS, _table.DIMS, _table.INPUTS, _table.BY_NAME,
                                                     _table.NAMES, _table.KNOWN_FLAGS)
infer_dims, evaluate = _table.infer_dims, _table.evaluate
globals().update({name: f.value for name, f in FLAGS.items()})
