"""Fixtures that pin what a module does with each channel, class and crop pixel: a parser whose
winning class follows the red value, an enhancer that treats red, green and blue differently,
and a landmarker whose points follow the crop's red mean and whose confidence weighs every
crop pixel by its position."""
import numpy as np

from onnx_util import inp, out, node, const, save

PARSER_SIDE = 512
PARSER_CLASSES = 19
LADDER_STEP = 12          # red bytes 12k .. 12k + 11 win class k
ENH_SIDE = 512
LM_SIDE = 256
LM_GRID = 64
LM_SHIFT = 16.0           # grid units of rightward shift per unit of mean red (0..1)

# The five alignment points laid out on the FFHQ template over the square the face box spans
# in the landmarker crop (195 pixels centred on 128), in heatmap-grid units.
FFHQ = [(0.37691677, 0.46864665), (0.622857, 0.46912813), (0.5012386, 0.61331904),
        (0.39308822, 0.725411), (0.61150205, 0.72490466)]


def parser_class_ladder(path):
    """Class k scores k t - k (k + 1) h / 2 with t = red byte / 127.5 (the input plus 1) and
    h = 12 / 127.5: class k beats k - 1 exactly when the red byte exceeds 12 k, so a red byte of
    12 k + 6 parses as class k, for each of the 19 classes."""
    h = LADDER_STEP / 127.5
    ks = np.arange(PARSER_CLASSES, dtype=np.float32)
    nodes = [node("Slice", ["x", "c0", "c1", "ax1"], ["R"]),
             node("Add", ["R", "one"], ["t"]),
             node("Mul", ["t", "k"], ["kt"]),
             node("Add", ["kt", "bias"], ["scores"])]
    inits = [const("c0", [0], "int64"), const("c1", [1], "int64"), const("ax1", [1], "int64"),
             const("one", [1.0]), const("k", ks.reshape(1, PARSER_CLASSES, 1, 1)),
             const("bias", (-ks * (ks + 1) * h / 2).reshape(1, PARSER_CLASSES, 1, 1))]
    save(path, nodes, [inp("x", [1, 3, PARSER_SIDE, PARSER_SIDE])],
         [out("scores", [1, PARSER_CLASSES, PARSER_SIDE, PARSER_SIDE])], inits)


def enhancer_red_kept_green_black_blue_negated(path):
    """Restores red as it came, green as black (-1) and blue as its negative: a face whose
    channels were swapped or misordered on the way in or out shows in every pixel."""
    save(path, [node("Mul", ["x", "gain"], ["scaled"]), node("Add", ["scaled", "bias"], ["y"])],
         [inp("x", [1, 3, ENH_SIDE, ENH_SIDE])], [out("y", [1, 3, ENH_SIDE, ENH_SIDE])],
         [const("gain", np.array([1.0, 0.0, -1.0], np.float32).reshape(1, 3, 1, 1)),
          const("bias", np.array([0.0, -1.0, 0.0], np.float32).reshape(1, 3, 1, 1))])


def landmark_layout():
    pts = np.zeros((1, 68, 3), np.float32)
    for i in range(68):  # the points no alignment reads: a spread grid
        pts[0, i] = [8.0 + (i % 12) * 4.0, 8.0 + (i // 12) * 8.0, 1.0]
    grid = lambda t: (30.5 + t * 195.0) / 4.0
    (lex, ley), (rex, rey), (nx, ny), (lmx, lmy), (rmx, rmy) = FFHQ
    for i in range(36, 42):
        pts[0, i, :2] = [grid(lex), grid(ley)]
    for i in range(42, 48):
        pts[0, i, :2] = [grid(rex), grid(rey)]
    pts[0, 30, :2] = [grid(nx), grid(ny)]
    pts[0, 48, :2] = [grid(lmx), grid(lmy)]
    pts[0, 54, :2] = [grid(rmx), grid(rmy)]
    return pts


def landmarker_red_shift_weighted_confidence(path):
    """Points: a face layout moved right by 16 x (mean of the red plane) grid units, so the
    five alignment points follow the crop's content. Heatmap: the red plane times the weight
    (y x 256 + x + 1) / 65536 of each crop pixel, so the confidence (its largest value) names
    the pixels the crop holds and where."""
    weight = (np.arange(LM_SIDE * LM_SIDE, dtype=np.float64) + 1) / 65536.0
    nodes = [node("Slice", ["input", "c0", "c1", "ax1"], ["R"]),
             node("ReduceMean", ["R"], ["mean"], axes=[1, 2, 3], keepdims=0),
             node("Mul", ["mean", "shift"], ["dx"]),
             node("Mul", ["dx", "xonly"], ["move"]),
             node("Add", ["layout", "move"], ["landmarks"]),
             node("Mul", ["R", "weight"], ["heatmaps"])]
    inits = [const("c0", [0], "int64"), const("c1", [1], "int64"), const("ax1", [1], "int64"),
             const("shift", [LM_SHIFT]), const("xonly", np.array([1.0, 0.0, 0.0], np.float32)),
             const("layout", landmark_layout()),
             const("weight", weight.astype(np.float32).reshape(1, 1, LM_SIDE, LM_SIDE))]
    save(path, nodes, [inp("input", [1, 3, LM_SIDE, LM_SIDE])],
         [out("landmarks", [1, 68, 3]), out("heatmaps", [1, 1, LM_SIDE, LM_SIDE])], inits)


def build(outdir):
    for make in (parser_class_ladder, enhancer_red_kept_green_black_blue_negated,
                 landmarker_red_shift_weighted_confidence):
        make(outdir / (make.__name__ + ".onnx"))
