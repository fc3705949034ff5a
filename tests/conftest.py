import signal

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


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handler (KeyboardInterrupt) while the test runs.
    A process started with SIGINT ignored (a suite run in the background,
    say) has no handler: a SIGINT it sends itself does nothing, and the
    child processes it starts inherit the ignoring, so a Ctrl-C test would
    fail or run its long call to the end. A handler, unlike the ignoring, is
    reset to the default in a child, whose Python then installs its own."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def hide_tqdm(monkeypatch):
    """A call that makes `import tqdm` fail for the rest of the test, so that
    progress shows as the plain lines written without it."""
    import builtins

    real_import = builtins.__import__

    def no_tqdm(name, *args, **kwargs):
        if name.startswith("tqdm"):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    return lambda: monkeypatch.setattr(builtins, "__import__", no_tqdm)
