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


@pytest.fixture(scope="module")
def cluster():
    """A client of a LocalCluster of two single-threaded worker processes,
    not set as the default client; one per test module."""
    from distributed import Client, LocalCluster

    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as local_cluster:
        with Client(local_cluster, set_as_default=False) as client:
            yield client


@pytest.fixture(params=["default", "cluster"])
def client(request):
    """None (Dask's default scheduler) or the LocalCluster's client."""
    return request.getfixturevalue("cluster") if request.param == "cluster" else None
