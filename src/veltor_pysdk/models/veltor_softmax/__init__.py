"""Bayesian multinomial softmax regression by Polya-Gamma variational inference.

``learning`` fits and updates models; ``inference`` predicts with them. The
numbers are computed by the C++ extension ``_core``.
"""
