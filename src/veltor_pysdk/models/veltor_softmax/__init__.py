"""Bayesian multinomial softmax regression by Polya-Gamma variational inference.

``learning`` fits and updates models; ``inference`` predicts with them. The
numbers are computed by the C++ extension ``_core``, whose parallel loops use
``num_threads()`` threads (default: the CPUs available to the process);
results do not depend on the count.
"""

from ._core import num_threads, set_num_threads

__all__ = ["num_threads", "set_num_threads"]
