"""Fixtures for the face-processing module: one swapper per family with that family's input
shapes, occluders, face parsers and face enhancers, each with a variant that breaks its output
contract. Every model's output follows its input in a way a test can recompute."""
from onnx_util import inp, out, node, const, save

SWAP_SIDE = 256
INSWAPPER_SIDE = 128
BLEND_SOURCE_SIDE = 112
EMBEDDING = 512
OCC_H, OCC_W = 48, 64          # not square, so a transposed occluder plane shows
PARSER_SIDE = 512
PARSER_CLASSES = 19
ENH_SIDE = 512
IMAGENET_MEAN = [0.485, 0.456, 0.406]
IMAGENET_STD = [0.229, 0.224, 0.225]


def crop_shape(side):
    return [1, 3, side, side]


def tint_nodes():
    """swapped = 0.5 target + 0.5 (per-channel mean of the source crop)."""
    return [node("ReduceMean", ["source"], ["tint"], axes=[2, 3], keepdims=1),
            node("Add", ["target", "tint"], ["sum"]),
            node("Mul", ["sum", "half"], ["swapped"])], [const("half", [0.5])]


def offset_nodes(mean, std):
    """swapped = target x std + mean (the crop back in 0..1) + source[0, c] on channel c."""
    return [node("Mul", ["target", "std"], ["scaled"]),
            node("Add", ["scaled", "mean"], ["plain"]),
            node("Slice", ["source", "e0", "e3", "ax1"], ["first3"]),
            node("Reshape", ["first3", "shape"], ["offset"]),
            node("Add", ["plain", "offset"], ["swapped"])], \
        [const("std", [[[s]] for s in std]), const("mean", [[[m]] for m in mean]),
         const("e0", [0], "int64"), const("e3", [3], "int64"), const("ax1", [1], "int64"),
         const("shape", [1, 3, 1, 1], "int64")]


def swapper_tint_uniface(path):
    """Tints the 256 target by the mean colour of the 256 source crop; declares target first."""
    nodes, inits = tint_nodes()
    save(path, nodes, [inp("target", crop_shape(SWAP_SIDE)), inp("source", crop_shape(SWAP_SIDE))],
         [out("swapped", crop_shape(SWAP_SIDE))], inits)


def swapper_tint_blendswap(path):
    """Tints the 256 target by the mean colour of the 112 source crop; declares source first."""
    nodes, inits = tint_nodes()
    save(path, nodes, [inp("source", crop_shape(BLEND_SOURCE_SIDE)), inp("target", crop_shape(SWAP_SIDE))],
         [out("swapped", crop_shape(SWAP_SIDE))], inits)


def swapper_offset_inswapper(path):
    """128 target plus the first three raw embedding values per channel; declares target first."""
    nodes, inits = offset_nodes([0.0] * 3, [1.0] * 3)
    save(path, nodes, [inp("target", crop_shape(INSWAPPER_SIDE)), inp("source", [1, EMBEDDING])],
         [out("swapped", crop_shape(INSWAPPER_SIDE))], inits)


def swapper_offset_simswap(path):
    """Undoes the ImageNet normalisation of the 256 target and adds the first three embedding
    values per channel; declares source first."""
    nodes, inits = offset_nodes(IMAGENET_MEAN, IMAGENET_STD)
    save(path, nodes, [inp("source", [1, EMBEDDING]), inp("target", crop_shape(SWAP_SIDE))],
         [out("swapped", crop_shape(SWAP_SIDE))], inits)


def swapper_short_output_uniface(path):
    """A uniface swapper that returns only the top half of the crop."""
    nodes, inits = tint_nodes()
    nodes[-1] = node("Mul", ["sum", "half"], ["full"])
    nodes.append(node("Slice", ["full", "r0", "r1", "ax2"], ["swapped"]))
    inits += [const("r0", [0], "int64"), const("r1", [SWAP_SIDE // 2], "int64"), const("ax2", [2], "int64")]
    save(path, nodes, [inp("target", crop_shape(SWAP_SIDE)), inp("source", crop_shape(SWAP_SIDE))],
         [out("swapped", [1, 3, SWAP_SIDE // 2, SWAP_SIDE])], inits)


def swapper_input_named_identity(path):
    """Names its second input "identity", a name the swapper has no tensor for."""
    save(path, [node("Add", ["target", "identity"], ["swapped"])],
         [inp("target", crop_shape(SWAP_SIDE)), inp("identity", crop_shape(SWAP_SIDE))],
         [out("swapped", crop_shape(SWAP_SIDE))])


def occluder_nodes():
    """visible = 1 where the red value (byte / 255) exceeds 0.5."""
    return [node("Slice", ["x", "c0", "c1", "ax3"], ["red"]),
            node("Greater", ["red", "half"], ["hit"]),
            node("Cast", ["hit"], ["visible"], to=1)], \
        [const("c0", [0], "int64"), const("c1", [1], "int64"), const("ax3", [3], "int64"),
         const("half", [0.5])]


def occluder_red_visible(path):
    """48 x 64 NHWC occluder: the face counts as visible exactly where the crop is red."""
    nodes, inits = occluder_nodes()
    save(path, nodes, [inp("x", [1, OCC_H, OCC_W, 3])], [out("visible", [1, OCC_H, OCC_W, 1])], inits)


def occluder_dynamic_size(path):
    """Declares symbolic height and width, so the module cannot know what size to feed."""
    nodes, inits = occluder_nodes()
    save(path, nodes, [inp("x", [1, "h", "w", 3])], [out("visible", [1, "h", "w", 1])], inits)


def occluder_short_output(path):
    """Returns only the top half of the 48 x 64 plane it owes."""
    nodes, inits = occluder_nodes()
    nodes[-1] = node("Cast", ["hit"], ["full"], to=1)
    nodes.append(node("Slice", ["full", "r0", "r1", "ax1"], ["visible"]))
    inits += [const("r0", [0], "int64"), const("r1", [OCC_H // 2], "int64"), const("ax1", [1], "int64")]
    save(path, nodes, [inp("x", [1, OCC_H, OCC_W, 3])], [out("visible", [1, OCC_H // 2, OCC_W, 1])], inits)


def channel_nodes():
    """Planes R, G, B of the parser input and two constant planes made from them."""
    nodes = [node("Slice", ["x", f"c{c}", f"c{c + 1}", "ax1"], [name])
             for c, name in enumerate(["R", "G", "B"])]
    nodes += [node("Mul", ["R", "zero"], ["flat"]),
              node("Add", ["flat", "half"], ["HALF"]),
              node("Add", ["flat", "one"], ["ONE"]),
              node("Sub", ["flat", "one"], ["LOW"])]
    inits = [const(f"c{c}", [c], "int64") for c in range(4)]
    inits += [const("ax1", [1], "int64"), const("zero", [0.0]), const("half", [0.5]), const("one", [1.0])]
    return nodes, inits


def region_score_planes():
    """19 planes: class 0 scores 0.5, class 1 the red value, class 7 the green value, class 10
    the blue value, every other class -1. Red and blue crops parse as face region, green and
    dark ones do not."""
    planes = ["LOW"] * PARSER_CLASSES
    planes[0], planes[1], planes[7], planes[10] = "HALF", "R", "G", "B"
    return planes


def parser_red_blue_regions(path):
    """[1, 19, 512, 512] scores from the pixel colours (see region_score_planes)."""
    nodes, inits = channel_nodes()
    nodes.append(node("Concat", region_score_planes(), ["scores"], axis=1))
    save(path, nodes, [inp("x", crop_shape(PARSER_SIDE))],
         [out("scores", [1, PARSER_CLASSES, PARSER_SIDE, PARSER_SIDE])], inits)


def parser_flat_scores(path):
    """The same 19 score planes as one flat vector, so the output shape names no class count."""
    nodes, inits = channel_nodes()
    nodes += [node("Concat", region_score_planes(), ["planes"], axis=1),
              node("Reshape", ["planes", "flat_shape"], ["scores"])]
    inits.append(const("flat_shape", [-1], "int64"))
    save(path, nodes, [inp("x", crop_shape(PARSER_SIDE))],
         [out("scores", [PARSER_CLASSES * PARSER_SIDE * PARSER_SIDE])], inits)


def parser_tie_on_red(path):
    """Two classes: class 0 scores 1, class 1 the red value, so a pure red pixel is a tie."""
    nodes, inits = channel_nodes()
    nodes.append(node("Concat", ["ONE", "R"], ["scores"], axis=1))
    save(path, nodes, [inp("x", crop_shape(PARSER_SIDE))], [out("scores", [1, 2, PARSER_SIDE, PARSER_SIDE])],
         inits)


def parser_short_output(path):
    """Declares 19 classes but returns only the left half of each plane."""
    nodes, inits = channel_nodes()
    nodes += [node("Concat", region_score_planes(), ["planes"], axis=1),
              node("Slice", ["planes", "w0", "w1", "ax3"], ["scores"])]
    inits += [const("w0", [0], "int64"), const("w1", [PARSER_SIDE // 2], "int64"), const("ax3", [3], "int64")]
    save(path, nodes, [inp("x", crop_shape(PARSER_SIDE))],
         [out("scores", [1, PARSER_CLASSES, PARSER_SIDE, PARSER_SIDE // 2])], inits)


def enhancer_identity(path):
    """Returns the crop unchanged: the face must come back as it went in."""
    save(path, [node("Identity", ["x"], ["y"])], [inp("x", crop_shape(ENH_SIDE))], [out("y", crop_shape(ENH_SIDE))])


def enhancer_negate(path):
    """Returns the negated crop (the photographic negative), a restoration the blend can tell
    apart from the input."""
    save(path, [node("Neg", ["x"], ["y"])], [inp("x", crop_shape(ENH_SIDE))], [out("y", crop_shape(ENH_SIDE))])


def enhancer_short_output(path):
    """Returns only the top half of the 512 x 512 crop."""
    save(path, [node("Slice", ["x", "r0", "r1", "ax2"], ["y"])], [inp("x", crop_shape(ENH_SIDE))],
         [out("y", [1, 3, ENH_SIDE // 2, ENH_SIDE])],
         [const("r0", [0], "int64"), const("r1", [ENH_SIDE // 2], "int64"), const("ax2", [2], "int64")])


def build(outdir):
    for make in (swapper_tint_uniface, swapper_tint_blendswap, swapper_offset_inswapper,
                 swapper_offset_simswap, swapper_short_output_uniface, swapper_input_named_identity,
                 occluder_red_visible, occluder_dynamic_size, occluder_short_output,
                 parser_red_blue_regions, parser_flat_scores, parser_tie_on_red, parser_short_output,
                 enhancer_identity, enhancer_negate, enhancer_short_output):
        make(outdir / (make.__name__ + ".onnx"))
