"""What only the model functions use: their argument rules and messages
(``arguments``) and the kernels that code written against the earlier
array-library version reaches under their private names (``kernels``,
bound in ``learning`` and ``inference``)."""
