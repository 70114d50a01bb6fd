"""Fixtures for the video session and the directory jobs: a recognizer whose embeddings are
exactly orthogonal for red- and green-tinted faces, a swapper that paints the crop with the
cached source's identity, and an enhancer whose work shows in the written frame."""
import numpy as np

from onnx_util import inp, out, node, const, save

EMBEDDING = 512


def video_recognizer_red_minus_green(path):
    """Embedding (relu(R - G), relu(G - R), 0, ...) of the crop's plane means (input planes are
    B, G, R): a red-tinted face normalises to exactly e0, a green-tinted one to exactly e1,
    so their reference distance is exactly 0.5 and a face's distance to its own tint is 0."""
    nodes = [
        node("Slice", ["input", "g0", "g1", "ax1"], ["green"]),
        node("Slice", ["input", "r0", "r1", "ax1"], ["red"]),
        node("ReduceMean", ["green"], ["gm"], axes=[2, 3], keepdims=1),
        node("ReduceMean", ["red"], ["rm"], axes=[2, 3], keepdims=1),
        node("Sub", ["rm", "gm"], ["diff4"]),
        node("Reshape", ["diff4", "shape11"], ["diff"]),
        node("Relu", ["diff"], ["e0"]),
        node("Neg", ["diff"], ["ndiff"]),
        node("Relu", ["ndiff"], ["e1"]),
        node("Concat", ["e0", "e1", "rest"], ["embedding"], axis=1),
    ]
    inits = [const("g0", [1], "int64"), const("g1", [2], "int64"), const("r0", [2], "int64"),
             const("r1", [3], "int64"), const("ax1", [1], "int64"),
             const("shape11", [1, 1], "int64"),
             const("rest", np.zeros((1, EMBEDDING - 2), np.float32))]
    save(path, nodes, [inp("input", [1, 3, 112, 112])], [out("embedding", [1, EMBEDDING])], inits)


def video_swapper_paints_source_inswapper(path):
    """Fills the 128 crop with (source[0], source[1], 0.5) of the raw source embedding, so the
    written face shows which source face the session cached (inputs bound by name)."""
    nodes = [
        node("Slice", ["source", "s0", "s2", "ax1"], ["two"]),
        node("Concat", ["two", "half"], ["rgb"], axis=1),
        node("Reshape", ["rgb", "shape"], ["colour"]),
        node("Mul", ["target", "zero"], ["blank"]),
        node("Add", ["blank", "colour"], ["output"]),
    ]
    inits = [const("s0", [0], "int64"), const("s2", [2], "int64"), const("ax1", [1], "int64"),
             const("half", [[0.5]]), const("shape", [1, 3, 1, 1], "int64"), const("zero", [0.0])]
    save(path, nodes, [inp("target", [1, 3, 128, 128]), inp("source", [1, EMBEDDING])],
         [out("output", [1, 3, 128, 128])], inits)


def video_enhancer_paints_white(path):
    """Restores every crop to pure white (1 in -1..1): an enhanced face turns bright."""
    save(path,
         [node("Mul", ["input", "zero"], ["blank"]), node("Add", ["blank", "one"], ["output"])],
         [inp("input", [1, 3, 512, 512])], [out("output", [1, 3, 512, 512])],
         [const("zero", [0.0]), const("one", [1.0])])


def build(outdir):
    video_recognizer_red_minus_green(outdir / "video_recognizer_red_minus_green.onnx")
    video_swapper_paints_source_inswapper(outdir / "video_swapper_paints_source_inswapper.onnx")
    video_enhancer_paints_white(outdir / "video_enhancer_paints_white.onnx")
