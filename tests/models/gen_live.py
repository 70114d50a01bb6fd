"""Fixture for the live jobs: a colorizer that takes about a tenth of a second a frame on one
thread, so a 30 frames/s input outruns it and the live job has to drop frames."""
import numpy as np

from onnx_util import inp, out, node, const, save

SLOW_LAYERS = 12     # 32 -> 32 channel 3x3 convolutions at 256 x 256, about 1.2 GFLOP each
CHANNELS = 32


def live_colorizer_slow_ddcolor(path):
    """DDColor layout ([1, 3, 512, 512] -> [1, 2, 512, 512]): a = b = 0 (gray stays gray) after a
    convolution stack whose result is multiplied by zero, which costs its time and changes
    nothing, so the frames show which ones went through."""
    rng = np.random.default_rng(7)
    nodes = [node("AveragePool", ["input"], ["small"], kernel_shape=[2, 2], strides=[2, 2]),
             node("Conv", ["small", "w0"], ["h0"], pads=[1, 1, 1, 1]),
             node("Relu", ["h0"], ["r0"])]
    inits = [const("w0", rng.standard_normal((CHANNELS, 3, 3, 3)) * 0.1)]
    for i in range(1, SLOW_LAYERS + 1):
        nodes += [node("Conv", [f"r{i - 1}", f"w{i}"], [f"h{i}"], pads=[1, 1, 1, 1]),
                  node("Relu", [f"h{i}"], [f"r{i}"])]
        inits.append(const(f"w{i}", rng.standard_normal((CHANNELS, CHANNELS, 3, 3)) * 0.05))
    nodes += [node("ReduceMean", [f"r{SLOW_LAYERS}"], ["m"], axes=[1, 2, 3], keepdims=1),
              node("Mul", ["m", "zero"], ["nothing"]),
              node("Slice", ["input", "s0", "s2", "ax1"], ["two"]),
              node("Mul", ["two", "zero"], ["blank"]),
              node("Add", ["blank", "nothing"], ["output"])]
    inits += [const("zero", [0.0]), const("s0", [0], np.int64), const("s2", [2], np.int64),
              const("ax1", [1], np.int64)]
    save(path, nodes, [inp("input", [1, 3, 512, 512])], [out("output", [1, 2, 512, 512])], inits)


def build(outdir):
    live_colorizer_slow_ddcolor(outdir / "live_colorizer_slow_ddcolor.onnx")
