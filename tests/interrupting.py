"""Ctrl-C in a child process: a script that sends itself SIGINT a second
into a call and prints how long the call took to stop. A child whose call
ignores the signal ends itself after WATCHDOG_SECONDS, with nothing printed,
rather than run its call to the end."""

import subprocess
import sys

# 200,000 rows in four Dask chunks, too many for 500 sweeps to end in a second.
DASK_ROWS = """
import dask.array as da, numpy as np
rng = np.random.default_rng(0)
X, y = rng.normal(size=(200_000, 32)), rng.integers(0, 10, 200_000)
Xd, yd = da.from_array(X, chunks=(50_000, -1)), da.from_array(y, chunks=50_000)
"""

WATCHDOG_SECONDS = 20

_SCRIPT = """
import os, signal, sys, threading, time
{setup}
threading.Timer({watchdog}, lambda: os._exit(3)).start()
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(1.0, interrupt).start()
try:
    {call}
    print("returned")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - sent[0], {report})
sys.stdout.flush()
os._exit(0)
"""


def interrupted_call(setup: str, call: str, report: str) -> list[str]:
    """Runs `setup`, then `call` (one statement) with SIGINT sent a second
    in; the words printed: ["returned"] when the call ended by itself, else
    "interrupted", the seconds from the signal to KeyboardInterrupt and the
    values of the expressions `report` (comma-separated)."""
    script = _SCRIPT.format(setup=setup, call=call, report=report, watchdog=WATCHDOG_SECONDS)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    return out.stdout.split()
