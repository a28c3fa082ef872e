"""RuxFp8Contract driven from JAX on the CPU, through the cuBLASLt stand-in (tests/ffi)."""
import os
import subprocess
import sys
import threading

import jax
import ml_dtypes
import numpy as np
import pytest

import xla_handlers as xh

E4M3, BF16 = ml_dtypes.float8_e4m3fn, ml_dtypes.bfloat16
TYPES = "RuxFp8Contract: e4m3 a [C, I, K], b [C, J, K] to bf16 [C, I, J]"
SHAPES = "RuxFp8Contract: mismatched shapes"
MULTIPLES = "RuxFp8Contract: K must be a multiple of 16 and J of 8"
UNIMPLEMENTED = ("UNIMPLEMENTED", "RuxFp8Contract: cuBLASLt has no FP8 GEMM here")


@pytest.fixture(scope="module")
def standin(lib):
    s = xh.Standin(os.environ["MK_CUBLASLT_STANDIN"])  # before the handler first looks for cuBLASLt
    xh.register(lib)
    yield s
    s.set_fault("none")


def operands(C, I, J, K, seed=0):
    """e4m3 a [C, I, K] and b [C, J, K] drawn from 0 and ±[1/8, 7.5]: products are multiples of
    2^-12 below 64, so sums of up to 64 of them are exact in float32 and the bf16 result is the
    correctly rounded exact one."""
    rng = np.random.default_rng(seed)
    values = np.array([0.0] + [(8 + m) * 2.0 ** (e - 10) for e in range(4, 10) for m in range(8)])
    pick = lambda shape: (values[rng.integers(0, len(values), shape)] * rng.choice([-1, 1], shape)).astype(E4M3)
    return pick((C, I, K)), pick((C, J, K))


def reference(a, b):
    return np.einsum("cik,cjk->cij", a.astype(np.float64), b.astype(np.float64)).astype(np.float32).astype(BF16)


def contract_op(a, b, workspace=(0,), workspace_dtype=np.uint8, out=None):
    """The contraction as a JAX operation (traceable)."""
    out = out or jax.ShapeDtypeStruct((a.shape[0], a.shape[1], b.shape[1]), BF16)
    call = jax.ffi.ffi_call("RuxFp8Contract", (out, jax.ShapeDtypeStruct(workspace, workspace_dtype)))
    return call(a, b)[0]


def contract(*args, **kw):
    return np.asarray(contract_op(*args, **kw))


def assert_products(got, a, b):
    np.testing.assert_array_equal(got.view(np.uint16), reference(a, b).view(np.uint16))


def per_call(log):
    """[(built a plan, matmul fields)] of calls made one at a time since the last reset."""
    calls, built = [], False
    for op, _, f in log:
        built = built or op == "heuristic"
        if op == "matmul":
            calls.append((built, f))
            built = False
    return calls


def assert_one_plan_per_key(calls, keys):
    """A call builds a plan exactly when its key is new: shape and workspace bytes (`keys`, one per
    call), and the alignments of its buffers, which XLA chooses (from 64 bytes up)."""
    keys = [(key, f["align"]) for key, (_, f) in zip(keys, calls)]
    assert [built for built, _ in calls] == [key not in keys[:k] for k, key in enumerate(keys)]


@pytest.mark.parametrize("C,I,J,K", [(1, 1, 8, 16), (3, 5, 8, 16), (2, 7, 24, 48), (1, 4, 16, 64)])
def test_products_equal_numpy(standin, C, I, J, K):
    a, b = operands(C, I, J, K)
    assert_products(contract(a, b, workspace=(4096,)), a, b)


@pytest.mark.parametrize("workspace, dtype, nbytes", [((2000,), np.float32, 8000), ((100,), np.uint8, 100)],
                         ids=["float32", "bytes"])
def test_cublaslt_is_offered_the_workspace_bytes_and_alignments_the_call_has(standin, workspace, dtype, nbytes):
    """What the products cannot show (the stand-in computes strictly from the descriptors, so a
    wrong layout, transpose or batch stride already fails them): cuBLASLt may use the workspace's
    bytes, not its element count, and is told each matrix's alignment as its address has it, the
    widest it may safely assume; the output is written, not accumulated into."""
    a, b = operands(2, 3, 8, 32, seed=1)  # a shape of this test only: each workspace builds a plan
    standin.reset()
    assert_products(contract(a, b, workspace=workspace, workspace_dtype=dtype), a, b)
    log = standin.log()
    offered = [f["value"] for op, _, f in log if op == "pref_set" and f["attr"] == 1]
    (heuristic,) = standin.plans()
    (matmul,) = [f for op, _, f in log if op == "matmul"]
    assert offered == [nbytes]
    # The stand-in's one algorithm asks for up to 1 KB of what it was offered.
    assert heuristic["workspace"] == matmul["workspace"] == min(nbytes, 1024)
    assert heuristic["align"] == matmul["align"], "declared (heuristic) against actual (matmul) alignments"
    assert (matmul["alpha"], matmul["beta"], matmul["c_is_d"]) == (1, 0, 1)


def test_plans_are_kept_per_shape_workspace_bytes_and_alignments(standin):
    a, b = operands(1, 2, 16, 16, seed=2)  # a shape of this test only
    standin.reset()
    workspaces = [((64,), np.uint8), ((64,), np.uint8), ((16,), np.float32), ((65,), np.uint8), ((0,), np.uint8)]
    for shape, dtype in workspaces * 2:
        assert_products(contract(a, b, workspace=shape, workspace_dtype=dtype), a, b)
    log = standin.log()
    # 64 bytes as uint8 or float32 are one key; 65 and 0 bytes two more.
    calls = per_call(log)
    assert_one_plan_per_key(calls, [64, 64, 64, 65, 0] * 2)
    assert [f["workspace"] for _, f in calls] == [64, 64, 64, 65, 0] * 2
    built = [ws for (made, _), ws in zip(calls, [64, 64, 64, 65, 0] * 2) if made]
    assert [f["value"] for op, _, f in log if op == "pref_set" and f["attr"] == 1] == built


def zeros(shape, dtype=E4M3):
    return np.zeros(shape, dtype)


@pytest.mark.parametrize("a,b,out,message", [
    pytest.param(zeros((1, 4, 16), ml_dtypes.float8_e5m2), zeros((1, 8, 16)), ((1, 4, 8), BF16), TYPES, id="a_e5m2"),
    pytest.param(zeros((1, 4, 16)), zeros((1, 8, 16), BF16), ((1, 4, 8), BF16), TYPES, id="b_bf16"),
    pytest.param(zeros((1, 4, 16)), zeros((1, 8, 16)), ((1, 4, 8), np.float32), TYPES, id="out_f32"),
    pytest.param(zeros((4, 16)), zeros((1, 8, 16)), ((1, 4, 8), BF16), TYPES, id="a_rank_2"),
    pytest.param(zeros((1, 4, 16)), zeros((1, 8, 16)), ((1, 4, 8, 1), BF16), TYPES, id="out_rank_4"),
    pytest.param(zeros((1, 4, 16)), zeros((1, 8, 16)), ((1, 8, 4), BF16), SHAPES, id="out_C_J_I"),
    pytest.param(zeros((1, 4, 16)), zeros((1, 8, 32)), ((1, 4, 8), BF16), SHAPES, id="b_other_K"),
    pytest.param(zeros((1, 4, 16)), zeros((2, 8, 16)), ((1, 4, 8), BF16), SHAPES, id="b_other_C"),
    pytest.param(zeros((1, 4, 24)), zeros((1, 8, 24)), ((1, 4, 8), BF16), MULTIPLES, id="K_24"),
    pytest.param(zeros((1, 4, 16)), zeros((1, 12, 16)), ((1, 4, 12), BF16), MULTIPLES, id="J_12"),
])
def test_operands_outside_the_contract_are_rejected_before_cublaslt(standin, a, b, out, message):
    standin.reset()
    assert xh.error_of(lambda: contract(a, b, out=jax.ShapeDtypeStruct(*out))) == ("INVALID_ARGUMENT", message)
    assert standin.log() == []


@pytest.mark.parametrize("fault,workspace", [("layout_fails", (101,)), ("heuristic_fails", (102,)),
                                             ("no_algorithm", (103,))])  # a key of its own each
def test_a_plan_cublaslt_cannot_make_is_unimplemented_and_tried_again(standin, fault, workspace):
    a, b = operands(1, 3, 8, 16, seed=3)
    standin.set_fault(fault)
    try:
        assert xh.error_of(lambda: contract(a, b, workspace=workspace)) == UNIMPLEMENTED
    finally:
        standin.set_fault("none")
    standin.reset()
    assert_products(contract(a, b, workspace=workspace), a, b)
    assert [p["found"] for p in standin.plans()] == [1]


def test_a_failed_matmul_is_internal_and_keeps_the_plan(standin):
    a, b = operands(2, 2, 8, 16, seed=4)
    standin.reset()
    standin.set_fault("matmul_fails")
    try:
        failed = xh.error_of(lambda: contract(a, b, workspace=(7,)))
        assert failed == ("INTERNAL", "RuxFp8Contract: cublasLtMatmul failed")
    finally:
        standin.set_fault("none")
    assert_products(contract(a, b, workspace=(7,)), a, b)
    assert_one_plan_per_key(per_call(standin.log()), [7, 7])


def test_concurrent_calls_build_each_plan_once(standin):
    shapes = [(1, 2, 8, 16), (2, 3, 16, 32), (1, 5, 8, 48)]
    jobs = [operands(*shape, seed=10 + k) for k, shape in enumerate(shapes * 4)]
    for a, b in jobs[:len(shapes)]:  # compile in turn; the calls below run side by side
        jax.block_until_ready(contract(a, b, workspace=(1,)))
    standin.reset()
    start = threading.Barrier(len(jobs))
    results, failures = [None] * len(jobs), []

    def work(k):
        start.wait()
        try:
            results[k] = contract(*jobs[k], workspace=(777,))
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    for (a, b), got in zip(jobs, results):
        assert_products(got, a, b)
    # One plan per shape and alignments, however many calls raced to make it.
    log = standin.log()
    layouts = {obj: f for op, obj, f in log if op == "layout_create"}
    keys = {(layouts[f["a"]]["cols"], layouts[f["b"]]["cols"], layouts[f["a"]]["rows"], f["align"])
            for op, _, f in log if op == "matmul"}
    assert len(standin.plans()) == len(keys) >= len(shapes)


# Run in a fresh process: the handler looks for cuBLASLt once per process.
ABSENT = r"""
import ctypes, os, sys
import jax, numpy as np
import tarnvik, xla_handlers as xh
standin = None
if os.environ.get("STANDIN"):
    standin = xh.Standin(os.environ["STANDIN"])
    standin.set_fault("create_fails")
else:
    for name in ("libcublasLt.so.13", "libcublasLt.so.12", "libcublasLt.so"):
        try:
            ctypes.CDLL(name)
        except OSError:
            continue
        print("FOUND", name)
        sys.exit(0)
xh.register(tarnvik.load())
a = np.zeros((1, 8, 16), np.dtype("float8_e4m3fn"))
call = jax.ffi.ffi_call("RuxFp8Contract", (jax.ShapeDtypeStruct((1, 8, 8), np.dtype("bfloat16")),
                                           jax.ShapeDtypeStruct((0,), np.uint8)))
for attempt in range(2):
    print(*xh.error_of(lambda: call(a, a)), sep="|")
    if standin:
        standin.set_fault("none")
"""
LOADER = "/lib64/ld-linux-x86-64.so.2"


@pytest.mark.parametrize("case", ["no_library", "create_fails"])
def test_without_a_usable_cublaslt_every_call_is_unavailable(case):
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env["PYTHONPATH"] = os.path.dirname(__file__)
    cmd = [sys.executable, "-c", ABSENT]
    if case == "create_fails":
        env["STANDIN"] = os.environ["MK_CUBLASLT_STANDIN"]
    elif os.path.exists(LOADER):
        # The toolkit's libcublasLt is found through the loader's cache only.
        cmd = [LOADER, "--inhibit-cache"] + cmd
    run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    if run.stdout.startswith("FOUND"):
        pytest.skip(f"{run.stdout.split()[1]} is found without the loader's cache")
    # Absent stays absent: a handle that could be created later is not tried again.
    assert run.stdout.splitlines() == ["UNAVAILABLE|RuxFp8Contract: no cuBLASLt in this process"] * 2
