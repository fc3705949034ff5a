"""veltor_pysdk: Bayesian multinomial softmax regression with a C++ core.

The model lives in :mod:`veltor_pysdk.models.veltor_softmax` (modules
``learning`` and ``inference``); :mod:`veltor_pysdk.config` holds the
process-wide 64-bit switch that decides the working precision.
"""
