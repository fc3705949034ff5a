"""Bayesian multinomial softmax regression by Polya-Gamma variational inference.

``learning`` fits and updates models; ``inference`` predicts with them. The
numbers are computed by the C++ extension ``_core``.
"""

import os as _os

# The core's OpenMP threads sleep between parallel loops instead of spinning.
# A sweep runs two short parallel loops per class step with serial work in
# between; spinning threads then compete with that work (and with any other
# process) for the cores, which made two threads several times slower than
# one on a busy machine. OpenMP reads this when the extension is first loaded;
# a value the user has set is kept.
_os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

from ._core import num_threads, set_num_threads  # noqa: E402

__all__ = ["num_threads", "set_num_threads"]
