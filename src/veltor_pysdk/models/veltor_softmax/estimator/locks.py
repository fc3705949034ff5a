"""An estimator shared by threads: its fit and partial_fit run one at a time,
each on a working copy whose fitted attributes replace the estimator's in one
step when it completes.

One lock per estimator, held by its fit or partial_fit: calls on one
estimator from several threads run one after the other, so that no
partial_fit starts from a posterior another is about to replace.
Meanwhile other threads see the estimator as it was before the call: a
prediction never mixes two fits' state.
"""

from __future__ import annotations

import functools
import os
import threading
import weakref

_FIT_LOCKS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
_FIT_LOCKS_GUARD = threading.Lock()


def is_fitted_attribute(name: str) -> bool:
    """Fitted attributes are the public names ending in "_" (scikit-learn's
    convention)."""
    return name.endswith("_") and not name.startswith("_")


@functools.lru_cache(maxsize=64)
def _fitted_names(names: tuple[str, ...]) -> tuple[str, ...]:
    """The fitted attributes among these names: an estimator's are the same
    few from call to call."""
    return tuple(name for name in names if is_fitted_attribute(name))


def _fit_lock(estimator) -> threading.RLock:
    with _FIT_LOCKS_GUARD:
        lock = _FIT_LOCKS.get(estimator)
        if lock is None:
            lock = _FIT_LOCKS[estimator] = threading.RLock()
        return lock


def _forget_fit_locks() -> None:
    """A forked child starts with no lock held (a thread of the parent that
    held one does not exist there)."""
    global _FIT_LOCKS_GUARD
    _FIT_LOCKS_GUARD = threading.Lock()
    _FIT_LOCKS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_fit_locks)


class fitting:
    """A fit or partial_fit of an estimator, run on a working copy of its
    attributes (the value of the block) under the estimator's lock. When the
    block completes, the copy's fitted attributes replace the estimator's in
    one step, with its parameters as they are then; when it raises (an
    error, or KeyboardInterrupt from Ctrl-C) the estimator is left as it was."""

    def __init__(self, estimator) -> None:
        self._estimator = estimator
        self._lock = _fit_lock(estimator)

    def __enter__(self):
        self._lock.acquire()
        try:
            work = object.__new__(type(self._estimator))
            vars(work).update(vars(self._estimator))
        except BaseException:
            self._lock.release()
            raise
        self._work = work
        return work

    def __exit__(self, kind, value, traceback) -> bool:
        try:
            if kind is None:
                estimator = self._estimator
                state = dict(vars(estimator))
                for name in _fitted_names(tuple(state)):
                    del state[name]
                work = vars(self._work)
                for name in _fitted_names(tuple(work)):
                    state[name] = work[name]
                estimator.__dict__ = state
        finally:
            self._lock.release()
        return False
