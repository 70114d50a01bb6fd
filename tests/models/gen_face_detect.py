"""Fixtures for the face-analysis module: detectors of the three families, landmarkers and
recognizers whose outputs follow the input image in ways a test can predict exactly.

Detector scores come from ONE colour plane per stride: stride 8 from the blue plane, stride 16
from green, stride 32 from red, each average-pooled over the stride's cells with the family's
normalisation. A blue 8x8 patch is found at its stride-8 cell, a red one of the same size is
not; boxes and key points are fixed offsets in stride units so decoded coordinates are known.
"""
import numpy as np

from onnx_util import inp, out, node, const, save

SIZE = 640
STRIDES = (8, 16, 32)

# Shared with tests/test_face_detect.cpp (keep in step).
SCRFD_DIST = [0.5, 1.0, 1.5, 1.5]                 # left, top, right, bottom in stride units
KPS_OFF = [-0.3, -0.2, 0.3, -0.2, 0.0, 0.1, -0.25, 0.35, 0.25, 0.35]
YUNET_BOX = [0.5, 0.25, float(np.log(2.0)), 0.0]  # centre offset, log size: w 2 strides, h 1
YUNET_OBJ = 1.5                                   # clamped to 1 by the decoder
YOLO_W, YOLO_H = 2.0, 1.5                         # box size in strides
LCG_SEED = 12345


class Graph:
    """Collects nodes and initializers with unique names."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, tag):
        self.n += 1
        return f"{tag}_{self.n}"

    def const(self, value, dtype=np.float32):
        n = self.name("c")
        self.inits.append(const(n, value, dtype))
        return n

    def op(self, op, inputs, out_name=None, **attrs):
        o = out_name or self.name(op.lower())
        self.nodes.append(node(op, inputs, [o], **attrs))
        return o

    def plane(self, x, p):
        return self.op("Slice", [x, self.const([p], np.int64), self.const([p + 1], np.int64),
                                 self.const([1], np.int64)])

    def pooled(self, x, p, stride):
        """[1, 1, side, side] mean of plane p over each stride x stride cell."""
        return self.op("AveragePool", [self.plane(x, p)], kernel_shape=[stride, stride],
                       strides=[stride, stride])

    def expand(self, row, shape, out_name=None):
        return self.op("Expand", [self.const(row), self.const(shape, np.int64)], out_name)

    def reshape(self, x, shape, out_name=None):
        return self.op("Reshape", [x, self.const(shape, np.int64)], out_name)


def score_from_plane(g, x, p, stride):
    """(mean + 1) / 2 of the normalised plane: about 0.998 for 255, 0.002 for 0."""
    pooled = g.pooled(x, p, stride)
    return g.op("Mul", [g.op("Add", [pooled, g.const(1.0)]), g.const(0.5)])


def cells(stride):
    return (SIZE // stride) ** 2


def scrfd(outdir, name, short=False):
    """Scores pooled from blue (8), green (16), red (32); `short` truncates bbox_8 to 10 rows
    with every score forced to 1, so an unchecked decoder reads past its end."""
    g = Graph()
    outs = []
    for s_idx, s in enumerate(STRIDES):
        n = cells(s) * 2
        if short:
            g.expand([[1.0]], [n, 1], f"score_{s}")
        else:
            sc = g.reshape(score_from_plane(g, "input", s_idx, s), [cells(s), 1])
            g.reshape(g.op("Concat", [sc, sc], axis=1), [n, 1], f"score_{s}")
        outs.append(out(f"score_{s}", [n, 1]))
    for s in STRIDES:
        n = 10 if short and s == 8 else cells(s) * 2
        g.expand([SCRFD_DIST], [n, 4], f"bbox_{s}")
        outs.append(out(f"bbox_{s}", [n, 4]))
    for s in STRIDES:
        n = cells(s) * 2
        g.expand([KPS_OFF], [n, 10], f"kps_{s}")
        outs.append(out(f"kps_{s}", [n, 10]))
    save(outdir / name, g.nodes, [inp("input", [1, 3, SIZE, SIZE])], outs, g.inits)


def yunet(outdir, name, short=False, outputs=12):
    """Class score = raw plane mean / 255 (blue 8, green 16, red 32), objectness 1.5 (clamped);
    `short` shrinks kps_8 to 10 cells with every score 1; `outputs` drops trailing outputs."""
    g = Graph()
    outs = []

    def cls(s_idx, s):
        if short:
            return g.expand([[[1.0]]], [1, cells(s), 1], f"cls_{s}"), cells(s), 1
        cl = g.op("Mul", [g.pooled("input", s_idx, s), g.const(1.0 / 255.0)])
        return g.reshape(cl, [1, cells(s), 1], f"cls_{s}"), cells(s), 1

    def obj(s_idx, s):
        return g.expand([[[YUNET_OBJ]]], [1, cells(s), 1], f"obj_{s}"), cells(s), 1

    def bbox(s_idx, s):
        return g.expand([[YUNET_BOX]], [1, cells(s), 4], f"bbox_{s}"), cells(s), 4

    def kps(s_idx, s):
        n = 10 if short and s == 8 else cells(s)
        pts = [0.5 + v for v in KPS_OFF]  # near the cell centre
        return g.expand([[pts]], [1, n, 10], f"kps_{s}"), n, 10

    order = [(f, i, s) for f in (cls, obj, bbox, kps) for i, s in enumerate(STRIDES)]
    for f, i, s in order[:outputs]:
        o, n, w = f(i, s)
        outs.append(out(o, [1, n, w]))
    save(outdir / name, g.nodes, [inp("input", [1, 3, SIZE, SIZE])], outs, g.inits)


def yolo_geometry():
    """Rows 0-3 and 5-19 of every prediction: centres of the stride cells in input pixels."""
    rows = np.zeros((20, sum(cells(s) for s in STRIDES)), np.float32)
    i = 0
    for s in STRIDES:
        side = SIZE // s
        for r in range(side):
            for c in range(side):
                cx, cy = s * (c + 0.5), s * (r + 0.5)
                rows[0:4, i] = [cx, cy, YOLO_W * s, YOLO_H * s]
                for k in range(5):
                    rows[5 + 3 * k:8 + 3 * k, i] = [cx + s * KPS_OFF[2 * k],
                                                    cy + s * KPS_OFF[2 * k + 1], 1.0]
                i += 1
    return rows


def yoloface(outdir, name, short=False):
    """Row 4 = pooled score (blue 8, green 16, red 32) over 8400 predictions; `short` gives
    a [1, 19, N] output of ones, one row short of the layout."""
    g = Graph()
    n = sum(cells(s) for s in STRIDES)
    if short:
        g.expand([[[1.0]]], [1, 19, n], "output0")
        outs = [out("output0", [1, 19, n])]
    else:
        geo = yolo_geometry()
        parts = [g.const(geo[0:4][None])]
        parts.append(g.op("Concat", [g.reshape(score_from_plane(g, "input", i, s), [1, 1, cells(s)])
                                     for i, s in enumerate(STRIDES)], axis=2))
        parts.append(g.const(geo[5:20][None]))
        g.op("Concat", parts, "output0", axis=1)
        outs = [out("output0", [1, 20, n])]
    save(outdir / name, g.nodes, [inp("input", [1, 3, SIZE, SIZE])], outs, g.inits)


def lm_points():
    """68 fixed heatmap-grid points; point 30 sits on the grid centre (32, 32)."""
    pts = np.zeros((1, 68, 3), np.float32)
    for i in range(68):
        pts[0, i] = [4.0 + (i % 12) * 5.0, 3.0 + (i // 12) * 9.5, 1.0]
    pts[0, 30, :2] = [32.0, 32.0]
    return pts


def landmarker(outdir, name, offset=0.0, points=68, heat_shape=(1, 68, 64, 64)):
    """Fixed points; every heatmap value = mean of the red (first) input plane + `offset`,
    so the confidence follows the crop's red content and proves plane order and scale."""
    g = Graph()
    g.op("Identity", [g.const(lm_points()[:, :points])], "landmarks")
    red = g.op("ReduceMean", [g.plane("input", 0)], axes=[1, 2, 3], keepdims=1)  # [1,1,1,1]
    red = g.op("Add", [red, g.const(offset)])
    if int(np.prod(heat_shape)) == 0:
        g.op("Mul", [g.const(np.zeros(heat_shape, np.float32)), red], "heatmaps")
    else:
        g.op("Expand", [red, g.const(list(heat_shape), np.int64)], "heatmaps")
    save(outdir / name, g.nodes, [inp("input", [1, 3, 256, 256])],
         [out("landmarks", [1, points, 3]), out("heatmaps", list(heat_shape))], g.inits)


def lcg_matrix(rows, cols, seed=LCG_SEED):
    """Uniform [-1, 1) values from a 32-bit LCG, row-major; reproduced by the C++ test."""
    state = seed
    vals = np.empty(rows * cols, np.float32)
    for i in range(rows * cols):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        vals[i] = np.float32((state >> 8) / 16777216.0 * 2.0 - 1.0)
    return vals.reshape(rows, cols)


def recognizer(outdir, name, width=512):
    """Embedding = 8x8 block means of the three input planes (588 values) times a fixed LCG
    matrix, so plane order and normalisation of the crop change every value."""
    g = Graph()
    pooled = g.op("AveragePool", ["input"], kernel_shape=[8, 8], strides=[8, 8])  # [1,3,14,14]
    flat = g.reshape(pooled, [1, 588])
    g.op("MatMul", [flat, g.const(lcg_matrix(588, width))], "embedding")
    save(outdir / name, g.nodes, [inp("input", [1, 3, 112, 112])], [out("embedding", [1, width])],
         g.inits)


def build(outdir):
    scrfd(outdir, "detector_blue8_green16_red32_scrfd.onnx")
    yunet(outdir, "detector_blue8_green16_red32_yunet.onnx")
    yoloface(outdir, "detector_blue8_green16_red32_yoloface.onnx")
    scrfd(outdir, "detector_short_boxes_scrfd.onnx", short=True)
    yunet(outdir, "detector_short_kps_yunet.onnx", short=True)
    yunet(outdir, "detector_eleven_outputs_yunet.onnx", outputs=11)
    yoloface(outdir, "detector_short_rows_yoloface.onnx", short=True)
    landmarker(outdir, "landmarker_fixed_points_red_confidence.onnx")
    landmarker(outdir, "landmarker_negative_heatmaps.onnx", offset=-2.0)
    landmarker(outdir, "landmarker_short_points.onnx", points=67)
    landmarker(outdir, "landmarker_empty_heatmaps.onnx", heat_shape=(1, 0))
    recognizer(outdir, "recognizer_pooled_projection.onnx")
    recognizer(outdir, "recognizer_short_embedding.onnx", width=511)
