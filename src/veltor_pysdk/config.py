"""Process-wide numerical settings.

One setting exists, ``jax_enable_x64``: when it is on, fits and updates of
float64 data compute in float64; when it is off, in float32. It carries JAX's
name because code written against JAX turns it on with
``config.update("jax_enable_x64", True)``, and it follows JAX's own flag when
JAX is loaded in the process. The value is decided at every read:

1. a value set here with :func:`update` wins;
2. otherwise, when ``jax`` has already been imported by the process, JAX's
   ``jax.config.jax_enable_x64``;
3. otherwise off.

JAX is never imported from here. ``update(name, None)`` forgets a value set
here, so the setting follows rules 2 and 3 again.
"""

from __future__ import annotations

import sys

__all__ = ["update"]

_SETTINGS = ("jax_enable_x64",)
_overrides: dict[str, bool] = {}


def update(name: str, value: object) -> None:
    """Set the process-wide setting ``name`` (only ``"jax_enable_x64"``) to ``value``."""
    if name not in _SETTINGS:
        raise AttributeError(f"Unrecognized config option: {name}")
    if value is None:
        _overrides.pop(name, None)
    else:
        _overrides[name] = bool(value)


def _jax_enable_x64() -> bool:
    if "jax_enable_x64" in _overrides:
        return _overrides["jax_enable_x64"]
    jax = sys.modules.get("jax")
    if jax is None:
        return False
    jax_config = getattr(jax, "config", None)
    return bool(getattr(jax_config, "jax_enable_x64", False))


def __getattr__(name: str) -> bool:
    if name == "jax_enable_x64":
        return _jax_enable_x64()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
