"""Fixtures for the frame modules: colorizers over [1, 3, 512, 512] -> [1, 2, 512, 512] and
upscalers over [1, 3, 128, 128] -> [1, 3, 128 s, 128 s] (some over any input size), plus a
detector that lets the engine start without finding faces."""
import numpy as np

from onnx_util import inp, out, node, const, save

COLOR_SIDE = 512
TILE = 128
BLUR_REACH = 20  # the box-blur upscaler reads 20 pixels to each side, beyond the real x4 network's 18
CHROMA_RANGE = 100.0  # the chroma fixture spans a and b over -100..100 Lab units


def colorizer_zero_chroma(path):
    """Predicts a = b = 0 everywhere: the result must keep the frame's own lightness only."""
    save(path,
         [node("Slice", ["x", "c0", "c2", "ax1"], ["rg"]), node("Mul", ["rg", "zero"], ["y"])],
         [inp("x", [1, 3, COLOR_SIDE, COLOR_SIDE])], [out("y", [1, 2, COLOR_SIDE, COLOR_SIDE])],
         [const("c0", [0], "int64"), const("c2", [2], "int64"), const("ax1", [1], "int64"),
          const("zero", [0.0])])


def colorizer_chroma_red_column(path):
    """a = 200 (R - 0.5) at each input pixel, b a ramp over the input column: chroma that a
    misaligned, transposed or swapped plane cannot reproduce."""
    ramp = np.linspace(-CHROMA_RANGE, CHROMA_RANGE, COLOR_SIDE, dtype=np.float32)
    save(path,
         [node("Slice", ["x", "c0", "c1", "ax1"], ["r"]),
          node("Sub", ["r", "half"], ["rc"]),
          node("Mul", ["rc", "gain"], ["a"]),
          node("Mul", ["r", "zero"], ["r0"]),
          node("Add", ["r0", "ramp"], ["b"]),
          node("Concat", ["a", "b"], ["y"], axis=1)],
         [inp("x", [1, 3, COLOR_SIDE, COLOR_SIDE])], [out("y", [1, 2, COLOR_SIDE, COLOR_SIDE])],
         [const("c0", [0], "int64"), const("c1", [1], "int64"), const("ax1", [1], "int64"),
          const("half", [0.5]), const("gain", [2.0 * CHROMA_RANGE]), const("zero", [0.0]),
          const("ramp", ramp.reshape(1, 1, 1, COLOR_SIDE))])


def colorizer_short_output(path):
    """Half the chroma values a colorizer must deliver ([1, 2, 512, 256])."""
    save(path,
         [node("Slice", ["x", "st", "en", "axes"], ["part"]), node("Mul", ["part", "zero"], ["y"])],
         [inp("x", [1, 3, COLOR_SIDE, COLOR_SIDE])], [out("y", [1, 2, COLOR_SIDE, COLOR_SIDE // 2])],
         [const("st", [0, 0], "int64"), const("en", [2, COLOR_SIDE // 2], "int64"),
          const("axes", [1, 3], "int64"), const("zero", [0.0])])


def colorizer_wrong_input_side(path):
    """Declares a 256 x 256 input, so every run with the 512 x 512 frame tensor fails."""
    side = COLOR_SIDE // 2
    save(path,
         [node("Slice", ["x", "c0", "c2", "ax1"], ["rg"]), node("Mul", ["rg", "zero"], ["y"])],
         [inp("x", [1, 3, side, side])], [out("y", [1, 2, side, side])],
         [const("c0", [0], "int64"), const("c2", [2], "int64"), const("ax1", [1], "int64"),
          const("zero", [0.0])])


def resize_nodes(scale, x="x", y="y"):
    return [node("Resize", [x, "", "scales"], [y], mode="nearest",
                 coordinate_transformation_mode="asymmetric", nearest_mode="floor")], \
        [const("scales", [1.0, 1.0, float(scale), float(scale)])]


def upscaler_input(side):
    """The upscaler input: a fixed side, or None for a model that takes any size."""
    return inp("x", [1, 3, side, side] if side else [1, 3, "height", "width"])


def upscaler_output(scale, side):
    return out("y", [1, 3, side * scale, side * scale] if side else [1, 3, None, None])


def upscaler_nearest(path, scale, side=TILE):
    """Nearest-neighbour enlargement: every output pixel names the input pixel it came from,
    so any slip in padding, tiling or cropping shows in the frame."""
    nodes, inits = resize_nodes(scale)
    save(path, nodes, [upscaler_input(side)], [upscaler_output(scale, side)], inits)


def upscaler_box_blur(path, side):
    """x2 nearest enlargement of a 41 x 41 box mean (two separable average pools): each output
    pixel depends on 20 input pixels to every side, so a tile run with less real context than
    that differs from the frame's own mean at every tile border."""
    k = 2 * BLUR_REACH + 1
    nodes, inits = resize_nodes(2, x="blur")
    nodes = [node("AveragePool", ["x"], ["rows"], kernel_shape=[1, k], pads=[0, BLUR_REACH, 0, BLUR_REACH],
                  count_include_pad=0),
             node("AveragePool", ["rows"], ["blur"], kernel_shape=[k, 1], pads=[BLUR_REACH, 0, BLUR_REACH, 0],
                  count_include_pad=0)] + nodes
    save(path, nodes, [upscaler_input(side)], [upscaler_output(2, side)], inits)


def upscaler_nearest_blue_inverted(path):
    """x2 nearest enlargement that gives red and green back and blue as 1 - blue: a frame whose
    planes are sent or read in another order comes out with the wrong channel inverted."""
    nodes, inits = resize_nodes(2, y="big")
    nodes += [node("Mul", ["big", "gain"], ["scaled"]), node("Add", ["scaled", "offset"], ["y"])]
    inits += [const("gain", np.array([1.0, 1.0, -1.0]).reshape(1, 3, 1, 1)),
              const("offset", np.array([0.0, 0.0, 1.0]).reshape(1, 3, 1, 1))]
    save(path, nodes, [upscaler_input(TILE)], [upscaler_output(2, TILE)], inits)


def upscaler_short_output(path):
    """Returns the tile unchanged ([1, 3, 128, 128]): a quarter of what a x2 upscaler owes."""
    save(path, [node("Identity", ["x"], ["y"])], [inp("x", [1, 3, TILE, TILE])],
         [out("y", [1, 3, TILE, TILE])])


def upscaler_fails_on_white(path):
    """x2 nearest enlargement whose run fails when the tile holds a pure white pixel (a reshape
    to a size that does not match), so one tile of a frame can fail while the others run."""
    nodes, inits = resize_nodes(2, y="big")
    side = TILE * 2
    nodes += [node("ReduceMax", ["x"], ["peak"], keepdims=0),
              node("Greater", ["peak", "white"], ["is_white"]),
              node("Cast", ["is_white"], ["flag"], to=7),  # int64
              node("Mul", ["flag", "grow"], ["extra"]),
              node("Add", ["base", "extra"], ["shape"]),
              node("Reshape", ["big", "shape"], ["y"])]
    inits += [const("white", 0.99), const("base", [1, 3, side, side], "int64"),
              const("grow", [0, 0, 0, side], "int64")]
    save(path, nodes, [inp("x", [1, 3, TILE, TILE])], [out("y", [1, 3, side, None])], inits)


def detector_no_faces_scrfd(path):
    """Nine scrfd outputs (scores, boxes, key points per stride 8, 16, 32) that are all zero:
    the engine starts with it and never finds a face."""
    side = 640
    nodes = [node("ReduceMean", ["x"], ["mean"], keepdims=0), node("Mul", ["mean", "zero"], ["z"])]
    inits = [const("zero", 0.0)]
    outputs = []
    for kind, width in (("score", 1), ("bbox", 4), ("kps", 10)):
        for stride in (8, 16, 32):
            anchors = (side // stride) ** 2 * 2
            name = f"{kind}_{stride}"
            inits.append(const(name + "_shape", [anchors, width], "int64"))
            nodes.append(node("Expand", ["z", name + "_shape"], [name]))
            outputs.append(out(name, [anchors, width]))
    save(path, nodes, [inp("x", [1, 3, side, side])], outputs, inits)


def build(outdir):
    colorizer_zero_chroma(outdir / "colorizer_zero_chroma.onnx")
    colorizer_chroma_red_column(outdir / "colorizer_chroma_red_column.onnx")
    colorizer_short_output(outdir / "colorizer_short_output.onnx")
    colorizer_wrong_input_side(outdir / "colorizer_wrong_input_side.onnx")
    upscaler_nearest(outdir / "upscaler_nearest_x2.onnx", 2)
    upscaler_nearest(outdir / "upscaler_nearest_x4.onnx", 4)
    upscaler_nearest(outdir / "upscaler_nearest_any_size_x2.onnx", 2, side=None)
    upscaler_nearest(outdir / "upscaler_nearest_any_size_x4.onnx", 4, side=None)
    upscaler_nearest(outdir / "upscaler_nearest_input_40_x2.onnx", 2, side=40)
    upscaler_box_blur(outdir / "upscaler_box_blur_x2.onnx", TILE)
    upscaler_box_blur(outdir / "upscaler_box_blur_any_size_x2.onnx", None)
    upscaler_nearest_blue_inverted(outdir / "upscaler_nearest_blue_inverted_x2.onnx")
    upscaler_short_output(outdir / "upscaler_short_output_x2.onnx")
    upscaler_fails_on_white(outdir / "upscaler_fails_on_white_x2.onnx")
    detector_no_faces_scrfd(outdir / "frame_jobs_detector_no_faces_scrfd.onnx")
