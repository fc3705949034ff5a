"""Models of veltor_pysdk."""
