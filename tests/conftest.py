import pytest

from veltor_pysdk import config


@pytest.fixture
def x64():
    """Run the test with the 64-bit switch on, and restore it afterwards."""
    config.update("jax_enable_x64", True)
    yield
    config.update("jax_enable_x64", None)


@pytest.fixture
def x32():
    """Run the test with the 64-bit switch off, and restore it afterwards."""
    config.update("jax_enable_x64", False)
    yield
    config.update("jax_enable_x64", None)
