"""Checks that a call into the core lets other Python threads run."""

import threading


def python_runs_during(call):
    """Runs `call` in a worker thread and counts how often the main thread gets
    through a Python loop meanwhile; a core that held the GIL would leave the
    count near zero."""
    done = threading.Event()
    worker = threading.Thread(target=lambda: (call(), done.set()))
    ticks = 0
    worker.start()
    while not done.is_set():
        ticks += 1
        if ticks > 10_000_000:
            break
    worker.join()
    return ticks
