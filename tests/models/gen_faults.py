"""Fixtures for jobs whose model step fails on some faces only: a face enhancer that returns
the crop for a bright face and a short output for every other one."""
import numpy as np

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


def build(outdir):
    enhancer_fails_below_bright(outdir / "enhancer_fails_below_bright.onnx")
