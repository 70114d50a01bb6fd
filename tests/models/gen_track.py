"""Fixtures for the tracked swaps: a swapper whose result shows where the face was aligned and
which source it took, and keeps the target's noise, so flicker of the alignment shows as flicker
of the result."""
from onnx_util import inp, out, node, const, save

SWAP_SIDE = 256


def swapper_lift_by_source_uniface(path):
    """swapped = target + 0.2 (mean colour of the source crop): the face is lifted by its source's
    colour, the target's texture and noise kept; declares target first."""
    shape = [1, 3, SWAP_SIDE, SWAP_SIDE]
    nodes = [node("ReduceMean", ["source"], ["tint"], axes=[2, 3], keepdims=1),
             node("Mul", ["tint", "share"], ["lift"]),
             node("Add", ["target", "lift"], ["swapped"])]
    save(path, nodes, [inp("target", shape), inp("source", shape)], [out("swapped", shape)],
         [const("share", [0.2])])


def build(outdir):
    for make in (swapper_lift_by_source_uniface,):
        make(outdir / (make.__name__ + ".onnx"))
