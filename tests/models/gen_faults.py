"""Fixtures for failures a module must report: a face enhancer that fails on some faces only,
models whose output is not float, and occluders that declare inputs of a given size."""
import numpy as np
from onnx import TensorProto, helper

from onnx_util import inp, out, node, const, save

ENH_SIDE = 512
ENH_COUNT = 3 * ENH_SIDE * ENH_SIDE
BRIGHT = 0.8  # normalised crop maximum (byte / 127.5 - 1) above which the crop comes back whole


def enhancer_fails_below_bright(path):
    """y = the crop flattened to [1, n]: all of it when the crop's largest value exceeds BRIGHT,
    else its first 10 values (a short output the module refuses)."""
    nodes = [
        node("Flatten", ["x"], ["flat"], axis=1),
        node("ReduceMax", ["x"], ["peak"], keepdims=0),
        node("Greater", ["peak", "bright"], ["is_bright"]),
        node("Where", ["is_bright", "full", "few"], ["end"]),
        node("Slice", ["flat", "zero", "end", "one"], ["y"]),
    ]
    inits = [const("bright", BRIGHT), const("full", [ENH_COUNT], np.int64),
             const("few", [10], np.int64), const("zero", [0], np.int64), const("one", [1], np.int64)]
    save(path, nodes, [inp("x", [1, 3, ENH_SIDE, ENH_SIDE])], [out("y", [1, None])], inits)


def cast_output(path, to, name):
    """y = x cast to element type `to`, x of shape [1, 4]."""
    save(path, [node("Cast", ["x"], ["y"], to=to)], [inp("x", [1, 4])],
         [helper.make_tensor_value_info("y", to, [1, 4])])


def occluder_declares(path, height, width):
    """1 x height x width x 3 -> the mean over colour, 1 x height x width x 1."""
    save(path, [node("ReduceMean", ["x"], ["y"], axes=[3], keepdims=1)],
         [inp("x", [1, height, width, 3])], [out("y", [1, height, width, 1])])


def build(outdir):
    enhancer_fails_below_bright(outdir / "enhancer_fails_below_bright.onnx")
    cast_output(outdir / "plumbing_int64_output.onnx", TensorProto.INT64, "int64")
    cast_output(outdir / "plumbing_float16_output.onnx", TensorProto.FLOAT16, "float16")
    occluder_declares(outdir / "occluder_declares_4096x64.onnx", 4096, 64)
    occluder_declares(outdir / "occluder_declares_4097x64.onnx", 4097, 64)
    occluder_declares(outdir / "occluder_declares_64x4097.onnx", 64, 4097)
