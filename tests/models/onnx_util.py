"""Small helpers for writing fixture ONNX graphs with python3-onnx."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def inp(name, shape):
    """A float input; None or a string in `shape` makes that dimension symbolic."""
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def out(name, shape=None):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, **attrs)


def save(path, nodes, inputs, outputs, inits=(), opset=OPSET):
    graph = helper.make_graph(list(nodes), path.stem if hasattr(path, "stem") else "g",
                              list(inputs), list(outputs), list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)],
                              producer_name="kestrix-fixtures")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def write_garbage(path):
    """A file that is not a model at all, for load-failure paths."""
    with open(path, "wb") as f:
        f.write(b"this is not an onnx model\n")
