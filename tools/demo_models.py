#!/usr/bin/python3
"""Writes a demo model directory for kestrix: small stand-in ONNX graphs under every file name
the engine looks for, each built to its module's input and output contract.

    /usr/bin/python3 tools/demo_models.py OUTDIR

They are NOT trained networks. They let the whole pipeline run (detection, landmarks, identity,
swap, masks, restoration, colorization, upscaling) so a fresh checkout can be tried end to end
and so the command-line tests have models to drive; swap in the real model files for real
results. What each stand-in does is written into OUTDIR/README.txt and described below.
Needs python3-onnx and numpy (opset 13).
"""
import pathlib
import sys
import textwrap

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STAND_IN_KEY = "kestrix_stand_in"
OPSET = 13
SIZE = 640                   # detector input side
STRIDES = (8, 16, 32)

# The stand-in face, in fractions of the image: the box, and the five key points on the
# FFHQ template, which is where faces sit in FFHQ-style portraits such as the sample photos.
FACE_BOX = (0.23, 0.27, 0.77, 0.87)  # inside a 4:3 frame once letterboxed
FACE_KPS = (0.37691677, 0.46864665, 0.622857, 0.46912813, 0.5012386,
            0.61331904, 0.39308822, 0.725411, 0.61150205, 0.72490466)
FACE_SCORE_MAX = 0.95
FACE_SCORE_GAIN = 4.0        # score = gain x standard deviation of the centre; flat images: 0
LM_CROP, LM_SPAN, LM_GRID = 256, 195.0, 64   # landmarker crop, box span in it, heatmap grid

SEED = 20240601              # fixed weights, so every run writes the same files


class Graph:
    """Collects nodes and initializers with unique names."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, tag):
        self.n += 1
        return f"{tag}_{self.n}"

    def const(self, value, dtype=np.float32):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def ints(self, value):
        return self.const(value, np.int64)

    def op(self, op, inputs, out=None, **attrs):
        o = out or self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [o], **attrs))
        return o

    def clip(self, x, lo, hi, out=None):
        return self.op("Clip", [x, self.const(lo), self.const(hi)], out)

    def zeros(self, shape):
        return self.op("Expand", [self.const(0.0), self.ints(shape)])

    def channel_mean(self, x):
        """[1, 3, 1, 1] mean of each plane."""
        return self.op("ReduceMean", [x], axes=[2, 3], keepdims=1)

    def save(self, path, inputs, outputs):
        graph = helper.make_graph(self.nodes, path.stem, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="kestrix-demo-models")
        model.ir_version = 8
        onnx.checker.check_model(model)
        # Tagged, so the engine and `kestrix models` can tell a stand-in from a real network.
        helper.set_model_props(model, {STAND_IN_KEY: "demo stand-in: " + path.name})
        onnx.save(model, str(path))


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def oval(side, cx=0.5, cy=0.56, rx=0.31, ry=0.40):
    """A side x side plane, 1 inside an oval over an FFHQ-aligned face, fading out at its rim."""
    y, x = np.mgrid[0:side, 0:side].astype(np.float32) + 0.5
    r2 = ((x / side - cx) / rx) ** 2 + ((y / side - cy) / ry) ** 2
    return np.clip((1.0 - r2) * 4.0, 0.0, 1.0).astype(np.float32)


def upsampled_oval(g, side):
    """[1, 1, side, side] oval, stored at 64 x 64 and enlarged in the graph."""
    small = g.const(oval(64)[None, None])
    factor = side / 64.0
    return g.op("Resize", [small, "", g.const([1.0, 1.0, factor, factor])], mode="linear")


# ---- Face detectors ---------------------------------------------------------------------------

def face_score(g, x, gain):
    """[1, 1] score from the detail in the centre of the input: min(0.95, gain x std)."""
    lo, hi = SIZE // 4, SIZE * 3 // 4
    centre = g.op("Slice", [x, g.ints([lo, lo]), g.ints([hi, hi]), g.ints([2, 3])])
    mean = g.op("ReduceMean", [centre], keepdims=1)
    mean_sq = g.op("ReduceMean", [g.op("Mul", [centre, centre])], keepdims=1)
    var = g.op("Relu", [g.op("Sub", [mean_sq, g.op("Mul", [mean, mean])])])
    score = g.op("Mul", [g.op("Sqrt", [var]), g.const(gain)])
    score = g.op("Min", [score, g.const(FACE_SCORE_MAX)])
    return g.op("Reshape", [score, g.ints([1, 1])])


def face_pixels():
    """Box and key points of the stand-in face in detector input pixels."""
    box = [v * SIZE for v in FACE_BOX]
    kps = [v * SIZE for v in FACE_KPS]
    return box, kps


def at_row(g, row, index, count, out):
    """Pads a [1, k] row to [count, k] with zeros, the row landing at `index`."""
    return g.op("Pad", [row, g.ints([index, 0, count - index - 1, 0])], out)


def scrfd(path):
    """scrfd layout (9 outputs: scores, distances, key-point offsets per stride, 2 anchors per
    cell): one face at the centre anchor of stride 32, scored by the detail in the image."""
    g = Graph()
    side = SIZE // 32
    anchor = (side // 2 * side + side // 2) * 2          # first anchor of the centre cell
    ax = ay = float(side // 2 * 32)
    box, kps = face_pixels()
    dist = [(ax - box[0]) / 32, (ay - box[1]) / 32, (box[2] - ax) / 32, (box[3] - ay) / 32]
    offs = [(kps[i] - (ax if i % 2 == 0 else ay)) / 32 for i in range(10)]
    face = {"score": face_score(g, "input.1", FACE_SCORE_GAIN),
            "bbox": g.const([dist]), "kps": g.const([offs])}   # the centre anchor's rows
    outs = []
    for kind, width in (("score", 1), ("bbox", 4), ("kps", 10)):
        for s in STRIDES:
            n = (SIZE // s) ** 2 * 2
            name = f"{kind}_{s}"
            if s == 32:
                at_row(g, face[kind], anchor, n, name)
            else:
                g.op("Identity", [g.zeros([n, width])], name)
            outs.append(tensor(name, [n, width]))
    g.save(path, [tensor("input.1", [1, 3, SIZE, SIZE])], outs)


def yoloface(path):
    """yoloface layout ([1, 20, 8400]: centre, size, score, five (x, y, visibility)): one
    face in prediction 0, scored by the detail in the image, every other prediction 0."""
    g = Graph()
    box, kps = face_pixels()
    geo = [(box[0] + box[2]) / 2, (box[1] + box[3]) / 2, box[2] - box[0], box[3] - box[1]]
    points = []
    for k in range(5):
        points += [kps[2 * k], kps[2 * k + 1], 1.0]
    score = g.op("Reshape", [face_score(g, "images", FACE_SCORE_GAIN), g.ints([1, 1, 1])])
    column = g.op("Concat", [g.const(np.array(geo, np.float32).reshape(1, 4, 1)), score,
                             g.const(np.array(points, np.float32).reshape(1, 15, 1))], axis=1)
    n = sum((SIZE // s) ** 2 for s in STRIDES)
    g.op("Pad", [column, g.ints([0, 0, 0, 0, 0, n - 1])], "output0")
    g.save(path, [tensor("images", [1, 3, SIZE, SIZE])], [tensor("output0", [1, 20, n])])


def yunet(path):
    """yunet layout (12 outputs: class, objectness, box, key points per stride, one cell each):
    one face at the centre cell of stride 32; inputs are raw 0..255 values."""
    g = Graph()
    side = SIZE // 32
    cell = side // 2 * side + side // 2
    col = row = float(side // 2)
    box, kps = face_pixels()
    cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
    bvals = [cx / 32 - col, cy / 32 - row,
             float(np.log((box[2] - box[0]) / 32)), float(np.log((box[3] - box[1]) / 32))]
    kvals = [kps[i] / 32 - (col if i % 2 == 0 else row) for i in range(10)]
    score = face_score(g, "input", FACE_SCORE_GAIN / 128.0)
    face = {"cls": score, "obj": score,                        # sqrt(cls x obj) = score
            "bbox": g.const([bvals]), "kps": g.const([kvals])}  # the centre cell's rows
    outs = []
    for kind, width in (("cls", 1), ("obj", 1), ("bbox", 4), ("kps", 10)):
        for s in STRIDES:
            n = (SIZE // s) ** 2
            name = f"{kind}_{s}"
            if s == 32:
                g.op("Reshape", [at_row(g, face[kind], cell, n, None), g.ints([1, n, width])], name)
            else:
                g.op("Identity", [g.zeros([1, n, width])], name)
            outs.append(tensor(name, [1, n, width]))
    g.save(path, [tensor("input", [1, 3, SIZE, SIZE])], outs)


# ---- Landmarker and recognizer -----------------------------------------------------------------

def mean_face_68():
    """68 points of an average frontal face in image fractions, laid out so the five points
    derived from them (eye centres, nose tip 30, mouth corners 48 and 54) are FACE_KPS."""
    le, re = np.array(FACE_KPS[0:2]), np.array(FACE_KPS[2:4])
    nose, lm, rm = np.array(FACE_KPS[4:6]), np.array(FACE_KPS[6:8]), np.array(FACE_KPS[8:10])
    pts = []
    for k in range(17):                                   # jaw, ear to ear over the chin
        t = np.pi - k * np.pi / 16
        pts.append([0.5 + 0.27 * np.cos(t), 0.47 + 0.41 * np.sin(t)])
    for x0 in (0.28, 0.55):                               # brows
        for k in range(5):
            pts.append([x0 + 0.04 * k, 0.415 - 0.02 * np.sin(np.pi * k / 4)])
    for k in range(4):                                    # nose bridge down to the tip (30)
        pts.append([nose[0], 0.48 + (nose[1] - 0.48) * k / 3])
    for k in range(5):                                    # nostrils
        pts.append([nose[0] - 0.05 + 0.025 * k, nose[1] + 0.025])
    for c in (le, re):                                    # eyes: hexagons centred on the kps
        for dx, dy in ((-0.045, 0), (-0.015, -0.015), (0.015, -0.015),
                       (0.045, 0), (0.015, 0.015), (-0.015, 0.015)):
            pts.append([c[0] + dx, c[1] + dy])
    mc, rx = (lm + rm) / 2, (rm[0] - lm[0]) / 2
    for k in range(12):                                   # outer lips from corner 48 to 54
        t = np.pi + k * np.pi / 6
        pts.append([mc[0] + rx * np.cos(t), mc[1] + 0.035 * np.sin(t)])
    for k in range(8):                                    # inner lips
        t = np.pi + k * np.pi / 4
        pts.append([mc[0] + 0.7 * rx * np.cos(t), mc[1] + 0.012 * np.sin(t)])
    pts = np.array(pts, np.float32)
    pts[48], pts[54] = lm, rm
    return pts


def landmarker(path):
    """2dfan4 layout: the mean face placed relative to the face box in heatmap-grid units, and
    heatmaps whose peak (the confidence) follows the contrast of the crop."""
    g = Graph()
    pts = mean_face_68()
    cx, cy = (FACE_BOX[0] + FACE_BOX[2]) / 2, (FACE_BOX[1] + FACE_BOX[3]) / 2
    span = max(FACE_BOX[2] - FACE_BOX[0], FACE_BOX[3] - FACE_BOX[1])
    grid = LM_GRID / LM_CROP
    heat = np.zeros((1, 68, 3), np.float32)
    heat[0, :, 0] = (LM_CROP / 2 + (pts[:, 0] - cx) / span * LM_SPAN) * grid
    heat[0, :, 1] = (LM_CROP / 2 + (pts[:, 1] - cy) / span * LM_SPAN) * grid
    heat[0, :, 2] = 1.0
    g.op("Identity", [g.const(heat)], "landmarks_xyscore")
    mean = g.op("ReduceMean", ["input"], keepdims=1)
    mean_sq = g.op("ReduceMean", [g.op("Mul", ["input", "input"])], keepdims=1)
    std = g.op("Sqrt", [g.op("Relu", [g.op("Sub", [mean_sq, g.op("Mul", [mean, mean])])])])
    peak = g.op("Min", [g.op("Mul", [std, g.const(4.0)]), g.const(1.0)])
    g.op("Expand", [peak, g.ints([1, 68, LM_GRID, LM_GRID])], "heatmaps")
    g.save(path, [tensor("input", [1, 3, LM_CROP, LM_CROP])],
           [tensor("landmarks_xyscore", [1, 68, 3]), tensor("heatmaps", [1, 68, LM_GRID, LM_GRID])])


def recognizer(path):
    """arcface layout ([1, 3, 112, 112] -> [1, 512]): 16 x 16 block means of the aligned crop,
    centred, times a fixed random projection; alike crops give alike vectors."""
    g = Graph()
    rng = np.random.default_rng(SEED)
    blocks = g.op("AveragePool", ["input.1"], kernel_shape=[16, 16], strides=[16, 16])
    flat = g.op("Reshape", [blocks, g.ints([1, 147])])
    centred = g.op("Sub", [flat, g.op("ReduceMean", [flat], axes=[1], keepdims=1)])
    proj = g.const(rng.standard_normal((147, 512)).astype(np.float32) / np.sqrt(147.0))
    g.op("MatMul", [centred, proj], "683")
    g.save(path, [tensor("input.1", [1, 3, 112, 112])], [tensor("683", [1, 512])])


# ---- Swappers -----------------------------------------------------------------------------------

def swapper_mix(path, side):
    """uniface layout (source and target both FFHQ-aligned crops in 0..1): the source face,
    shifted to the target's mean colour, mixed 70/30 over the target."""
    g = Graph()
    src = g.op("Add", [g.op("Sub", ["source", g.channel_mean("source")]),
                       g.channel_mean("target")])
    mixed = g.op("Add", [g.op("Mul", ["target", g.const(0.3)]), g.op("Mul", [src, g.const(0.7)])])
    g.clip(mixed, 0.0, 1.0, "output")
    g.save(path, [tensor("target", [1, 3, side, side]), tensor("source", [1, 3, side, side])],
           [tensor("output", [1, 3, side, side])])


def swapper_tint_by_crop(path, side, source_side):
    """blendswap layout (source a 112 crop on another template): the target crop moved half
    way towards the source crop's mean colour."""
    g = Graph()
    shift = g.op("Sub", [g.channel_mean("source"), g.channel_mean("target")])
    tinted = g.op("Add", ["target", g.op("Mul", [shift, g.const(0.5)])])
    g.clip(tinted, 0.0, 1.0, "output")
    g.save(path, [tensor("target", [1, 3, side, side]),
                  tensor("source", [1, 3, source_side, source_side])],
           [tensor("output", [1, 3, side, side])])


def swapper_tint_by_identity(path, side, mean=None, std=None):
    """inswapper / simswap layout (source a 512-value identity): the target crop tinted by a
    colour that a fixed projection reads from the identity, so each person gets their own tint.
    `mean`/`std` undo the target normalisation of the simswap family first."""
    g = Graph()
    rng = np.random.default_rng(SEED + 1)
    unit = g.op("LpNormalization", ["source"], axis=1, p=2)
    colour = g.op("Tanh", [g.op("MatMul", [unit, g.const(rng.standard_normal((512, 3)) * 4.0)])])
    shift = g.op("Reshape", [g.op("Mul", [colour, g.const(0.18)]), g.ints([1, 3, 1, 1])])
    target = "target"
    if mean is not None:
        target = g.op("Add", [g.op("Mul", [target, g.const(np.reshape(std, (1, 3, 1, 1)))]),
                              g.const(np.reshape(mean, (1, 3, 1, 1)))])
    g.clip(g.op("Add", [target, shift]), 0.0, 1.0, "output")
    g.save(path, [tensor("target", [1, 3, side, side]), tensor("source", [1, 512])],
           [tensor("output", [1, 3, side, side])])


# ---- Masks, enhancer, frame models -----------------------------------------------------------

def occluder(path, side=256):
    """Occluder layout ([1, H, W, 3] -> [1, H, W, 1], 1 = visible): an oval over the face;
    nothing is ever taken for an occlusion."""
    g = Graph()
    face = upsampled_oval(g, side)                                   # [1, 1, H, W]
    visible = g.op("Transpose", [face], perm=[0, 2, 3, 1])
    # Tie the output to the input (times zero) so the graph reads what it is given.
    touch = g.op("Mul", [g.op("ReduceMean", ["input"], keepdims=1), g.const(0.0)])
    g.op("Add", [visible, touch], "output")
    g.save(path, [tensor("input", [1, side, side, 3])], [tensor("output", [1, side, side, 1])])


def parser(path, side=512):
    """Parser layout ([1, 3, 512, 512] -> class planes, as many as the output declares): class 1
    (skin) inside an oval over the face, class 0 (background) outside it. Two planes: a real
    parser's 17 further classes would never win here, and writing them would spend a swap's time
    copying 17 MB of constants."""
    g = Graph()
    face = upsampled_oval(g, side)
    touch = g.op("Mul", [g.op("ReduceMean", ["input"], keepdims=1), g.const(0.0)])
    skin = g.op("Add", [g.op("Sub", [face, g.const(0.5)]), touch])
    background = g.op("Neg", [skin])
    g.op("Concat", [background, skin], "out", axis=1)
    g.save(path, [tensor("input", [1, 3, side, side])], [tensor("out", [1, 2, side, side])])


def blur_kernel(size=5, sigma=1.2):
    k = np.exp(-((np.arange(size) - size // 2) ** 2) / (2 * sigma * sigma))
    k2 = np.outer(k, k)
    k2 /= k2.sum()
    return np.tile(k2[None, None], (3, 1, 1, 1)).astype(np.float32)  # depthwise, 3 groups


def enhancer(path, side=512, amount=0.9):
    """Face enhancer layout ([1, 3, 512, 512] in -1..1, same out): an unsharp mask that brings
    out edges; it restores nothing that is not already in the crop."""
    g = Graph()
    blurred = g.op("Conv", ["input", g.const(blur_kernel())], group=3, pads=[2, 2, 2, 2])
    detail = g.op("Sub", ["input", blurred])
    g.clip(g.op("Add", ["input", g.op("Mul", [detail, g.const(amount)])]), -1.0, 1.0, "output")
    g.save(path, [tensor("input", [1, 3, side, side])], [tensor("output", [1, 3, side, side])])


def colorizer(path, side=512):
    """DDColor layout (gray [1, 3, 512, 512] in 0..1 -> Lab a, b planes): split toning, cool
    blue in the shadows and warm amber in the light, from the gray level alone."""
    g = Graph()
    gray = g.op("Slice", ["input", g.ints([0]), g.ints([1]), g.ints([1])])   # any plane: R=G=B
    a = g.op("Add", [g.op("Mul", [gray, g.const(14.0)]), g.const(-2.0)])
    b = g.op("Add", [g.op("Mul", [gray, g.const(48.0)]), g.const(-16.0)])
    g.op("Concat", [a, b], "output", axis=1)
    g.save(path, [tensor("input", [1, 3, side, side])], [tensor("output", [1, 2, side, side])])


def upscaler(path, scale):
    """Real-ESRGAN layout ([1, 3, h, w] in 0..1 -> [1, 3, h s, w s]): cubic enlargement with a
    light unsharp mask; no detail is invented."""
    g = Graph()
    big = g.op("Resize", ["input", "", g.const([1.0, 1.0, float(scale), float(scale)])],
               mode="cubic")
    blurred = g.op("Conv", [big, g.const(blur_kernel())], group=3, pads=[2, 2, 2, 2])
    sharp = g.op("Add", [big, g.op("Mul", [g.op("Sub", [big, blurred]), g.const(0.5)])])
    g.clip(sharp, 0.0, 1.0, "output")
    g.save(path, [tensor("input", [1, 3, "height", "width"])],
           [tensor("output", [1, 3, "height_out", "width_out"])])


# ---- The directory ------------------------------------------------------------------------------

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)

MODELS = [
    ("scrfd_2.5g.onnx", scrfd, ()),
    ("yoloface_8n.onnx", yoloface, ()),
    ("yunet_2023mar.onnx", yunet, ()),
    ("2dfan4.onnx", landmarker, ()),
    ("arcface_w600k_r50.onnx", recognizer, ()),
    ("uniface_256.onnx", swapper_mix, (256,)),
    ("blendswap_256.onnx", swapper_tint_by_crop, (256, 112)),
    ("inswapper_128.onnx", swapper_tint_by_identity, (128,)),
    ("inswapper_128_fp16.onnx", swapper_tint_by_identity, (128,)),
    ("simswap_256.onnx", swapper_tint_by_identity, (256, IMAGENET_MEAN, IMAGENET_STD)),
    ("gfpgan_1.4.onnx", enhancer, ()),
    ("gfpgan_1.3.onnx", enhancer, ()),
    ("gfpgan_1.2.onnx", enhancer, ()),
    ("restoreformer_plus_plus.onnx", enhancer, ()),
    ("face_occluder.onnx", occluder, ()),
    ("face_parser.onnx", parser, ()),
    ("ddcolor.onnx", colorizer, ()),
    ("real_esrgan_x2.onnx", upscaler, (2,)),
    ("real_esrgan_x4.onnx", upscaler, (4,)),
]

README = """kestrix demo models -- STAND-INS, NOT REAL NETWORKS

Every file in this directory is a tiny hand-built ONNX graph that follows the input and output
contract of the model kestrix expects under that name. They exist to show the pipeline working
end to end on a fresh machine and to give the command-line tests something to run. They do not
detect, recognise, swap, restore, colorize or upscale anything the way trained models do:

{lines}

For real results replace these files with the real models of the same names.
Written by tools/demo_models.py.
"""


def describe(fn):
    return " ".join(fn.__doc__.split())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo_models.py OUTDIR")
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    lines = []
    for name, fn, args in MODELS:
        fn(out / name, *args)
        lines.append(f"  {name}\n" + textwrap.fill(describe(fn), 92, initial_indent=" " * 6,
                                                     subsequent_indent=" " * 6))
    (out / "README.txt").write_text(README.format(lines="\n".join(lines)))


if __name__ == "__main__":
    main()
