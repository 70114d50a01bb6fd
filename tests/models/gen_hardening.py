"""Fixtures for the hardening tests: models that break a module's contract in ways the module
fixtures do not (an input of the wrong side, an output of the wrong rank or type, a detector
whose geometry is NaN, infinite or huge), so every module has to fail cleanly on them, or its
jobs carry on without a crash. Every file this generator writes starts with "hard_"."""
import numpy as np

from onnx import TensorProto, helper

from onnx_util import inp, out, node, const, save

WRONG_SIDE = 64              # no module feeds a 64 x 64 input
YOLO_ROWS = 20
YOLO_PREDICTIONS = 8400      # 80 x 80 + 40 x 40 + 20 x 20 cells at input 640
PARSER_SIDE = 512
PARSER_PLANE = PARSER_SIDE * PARSER_SIDE
PARSER_SHORT_CLASSES = 5     # fewer class planes than the 19 a rank-1 output stands for


def declares_input_64(path):
    """Declares [1, 3, 64, 64] and answers with two outputs (the input and its double), so every
    module that binds by index gets as far as the run, and the run fails on the shape it feeds."""
    save(path, [node("Identity", ["x"], ["y"]), node("Mul", ["x", "two"], ["z"])],
         [inp("x", [1, 3, WRONG_SIDE, WRONG_SIDE])],
         [out("y", [1, 3, WRONG_SIDE, WRONG_SIDE]), out("z", [1, 3, WRONG_SIDE, WRONG_SIDE])],
         [const("two", [2.0])])


def swapper_declares_64_uniface(path):
    """Inputs named "target" and "source" as a uniface swapper's, but declared 64 x 64: both
    bind by name and the run fails on the 256 x 256 crops."""
    side = [1, 3, WRONG_SIDE, WRONG_SIDE]
    save(path, [node("Add", ["target", "source"], ["swapped"])],
         [inp("target", side), inp("source", side)], [out("swapped", side)])


def yoloface_ones(path, shape):
    """Every value 1 (every score passes) in an output of the given shape, whatever its rank:
    a decoder that takes the layout on trust finds 8400 faces or reads past the end."""
    save(path, [node("Expand", ["one", "shape"], ["output0"])],
         [inp("input", [1, 3, 640, 640])], [out("output0", list(shape))],
         [const("one", [1.0]), const("shape", list(shape), "int64")])


def parser_flat_planes(path, planes):
    """A rank-1 vector of `planes` zero planes of 512 x 512 (the input's first plane repeated)."""
    save(path, [node("Slice", ["x", "st", "en", "ax"], ["first"]),
                node("Mul", ["first", "zero"], ["blank"]),
                node("Tile", ["blank", "reps"], ["planes"]),
                node("Reshape", ["planes", "flat"], ["scores"])],
         [inp("x", [1, 3, PARSER_SIDE, PARSER_SIDE])], [out("scores", [planes * PARSER_PLANE])],
         [const("st", [0], "int64"), const("en", [1], "int64"), const("ax", [1], "int64"),
          const("zero", [0.0]), const("reps", [1, planes, 1, 1], "int64"),
          const("flat", [-1], "int64")])


def scrfd_geometry(path, value):
    """An scrfd detector that finds the blue 8 x 8 patch (stride-8 scores from the blue plane,
    the other strides 0) but gives every box distance and key-point offset `value` times a
    per-point factor: NaN or huge geometry must reach no integer conversion, index or crop."""
    nodes, inits, outs = [], [], []
    side = 640
    nodes += [node("Slice", ["input", "c0", "c1", "ax1"], ["blue"]),
              node("AveragePool", ["blue"], ["pooled"], kernel_shape=[8, 8], strides=[8, 8]),
              node("Add", ["pooled", "one"], ["shifted"]),
              node("Mul", ["shifted", "half"], ["cell_score"]),
              node("Reshape", ["cell_score", "cells8"], ["col"]),
              node("Concat", ["col", "col"], ["pair"], axis=1),
              node("Reshape", ["pair", "anchors8"], ["score_8"])]
    inits += [const("c0", [0], "int64"), const("c1", [1], "int64"), const("ax1", [1], "int64"),
              const("one", [1.0]), const("half", [0.5]),
              const("cells8", [(side // 8) ** 2, 1], "int64"),
              const("anchors8", [(side // 8) ** 2 * 2, 1], "int64")]
    outs.append(out("score_8", [(side // 8) ** 2 * 2, 1]))
    for stride in (16, 32):
        n = (side // stride) ** 2 * 2
        inits.append(const(f"zeros_{stride}", np.zeros((n, 1), np.float32)))
        nodes.append(node("Identity", [f"zeros_{stride}"], [f"score_{stride}"]))
        outs.append(out(f"score_{stride}", [n, 1]))
    for kind, width in (("bbox", 4), ("kps", 10)):
        row = np.float32(value) * np.arange(1, width + 1, dtype=np.float32)
        for stride in (8, 16, 32):
            n = (side // stride) ** 2 * 2
            name = f"{kind}_{stride}"
            inits += [const(name + "_row", row[None, :]), const(name + "_shape", [n, width], "int64")]
            nodes.append(node("Expand", [name + "_row", name + "_shape"], [name]))
            outs.append(out(name, [n, width]))
    save(path, nodes, [inp("input", [1, 3, side, side])], outs, inits)


def colorizer_int64_output(path):
    """The chroma planes of a colorizer, but as int64: no float data for the module to read."""
    save(path, [node("Slice", ["x", "c0", "c2", "ax1"], ["rg"]), node("Cast", ["rg"], ["y"], to=7)],
         [inp("x", [1, 3, 512, 512])],
         [helper.make_tensor_value_info("y", TensorProto.INT64, [1, 2, 512, 512])],
         [const("c0", [0], "int64"), const("c2", [2], "int64"), const("ax1", [1], "int64")])


def occluder_declares_rank2(path):
    """Declares a [1, 64] input: no height and width to resize the crop to."""
    save(path, [node("Identity", ["x"], ["y"])], [inp("x", [1, WRONG_SIDE])], [out("y", [1, WRONG_SIDE])])


def build(outdir):
    declares_input_64(outdir / "hard_declares_input_1x3x64x64.onnx")
    swapper_declares_64_uniface(outdir / "hard_swapper_declares_64_uniface.onnx")
    yoloface_ones(outdir / "hard_yoloface_rank2_20xN.onnx", (YOLO_ROWS, YOLO_PREDICTIONS))
    yoloface_ones(outdir / "hard_yoloface_rank2_1x20N.onnx", (1, YOLO_ROWS * YOLO_PREDICTIONS))
    yoloface_ones(outdir / "hard_yoloface_rank3_1x1x20N.onnx", (1, 1, YOLO_ROWS * YOLO_PREDICTIONS))
    parser_flat_planes(outdir / "hard_parser_rank1_five_planes.onnx", PARSER_SHORT_CLASSES)
    occluder_declares_rank2(outdir / "hard_occluder_declares_rank2.onnx")
    scrfd_geometry(outdir / "hard_scrfd_nan_geometry.onnx", float("nan"))
    scrfd_geometry(outdir / "hard_scrfd_huge_geometry.onnx", 1e30)
    scrfd_geometry(outdir / "hard_scrfd_infinite_geometry.onnx", float("inf"))
    colorizer_int64_output(outdir / "hard_colorizer_int64_output.onnx")
