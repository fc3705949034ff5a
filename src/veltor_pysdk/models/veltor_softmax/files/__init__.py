"""What a model becomes outside the process: its model file (``model_file``,
written through ``atomic``) and its ONNX graph (``onnx``). Both hold the
posterior record and plain values; neither knows the scikit-learn class,
whose parts the package's ``save``, ``load`` and ``to_onnx`` hand over."""
