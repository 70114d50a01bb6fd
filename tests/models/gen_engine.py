"""Fixtures for the session plumbing: a model that loads and runs, one that cannot load."""
from onnx_util import inp, out, node, const, save, write_garbage


def build(outdir):
    # y = 2 * x over a [1, 3, 4, 4] input: proves a session loads and runs through our plumbing.
    save(outdir / "plumbing_double.onnx",
         [node("Mul", ["x", "two"], ["y"])],
         [inp("x", [1, 3, 4, 4])], [out("y", [1, 3, 4, 4])], [const("two", [2.0])])
    # Two named inputs declared as "target", "source": y = target + 10 * source (by-name binding).
    save(outdir / "plumbing_named.onnx",
         [node("Mul", ["source", "ten"], ["s10"]), node("Add", ["target", "s10"], ["y"])],
         [inp("target", [1, 4]), inp("source", [1, 4])], [out("y", [1, 4])], [const("ten", [10.0])])
    # A model whose output holds fewer values than a caller reads: [1, 2] from a [1, 4] input.
    save(outdir / "plumbing_short.onnx",
         [node("Slice", ["x", "st", "en", "ax"], ["y"])],
         [inp("x", [1, 4])], [out("y", [1, 2])],
         [const("st", [0], "int64"), const("en", [2], "int64"), const("ax", [1], "int64")])
    write_garbage(outdir / "not_a_model.onnx")
