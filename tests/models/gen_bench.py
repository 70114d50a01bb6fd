"""Benchmark stand-ins: a swapper as costly as a real one, so the directory pipeline can be
measured where the model runs already keep every core busy."""
import numpy as np

from onnx_util import const, inp, node, out, save

SIDE = 256
WIDTH = 32      # channels of the hidden convolutions
HIDDEN = 3      # 32 -> 32 3x3 convolutions at 256 x 256: about 1.2 GFLOP each


def bench_swapper_conv_stack_uniface(path):
    """uniface layout; target and source stacked, a random-weight 3x3 convolution stack (about
    4 GFLOP per run), a sigmoid into 0..1: the output depends on both inputs."""
    rng = np.random.default_rng(7)
    inits, nodes = [], [node("Concat", ["target", "source"], ["x0"], axis=1)]
    channels = 6
    for i in range(HIDDEN + 2):
        out_ch = 3 if i == HIDDEN + 1 else WIDTH
        w = rng.normal(0, 0.5 / np.sqrt(channels * 9), (out_ch, channels, 3, 3))
        inits += [const(f"w{i}", w), const(f"b{i}", np.zeros(out_ch))]
        nodes.append(node("Conv", [f"x{i}", f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        act = "Sigmoid" if i == HIDDEN + 1 else "Relu"
        nodes.append(node(act, [f"c{i}"], ["output" if i == HIDDEN + 1 else f"x{i + 1}"]))
        channels = out_ch
    save(path, nodes, [inp("target", [1, 3, SIDE, SIDE]), inp("source", [1, 3, SIDE, SIDE])],
         [out("output", [1, 3, SIDE, SIDE])], inits)


def build(outdir):
    bench_swapper_conv_stack_uniface(outdir / "bench_swapper_conv_stack_uniface.onnx")
