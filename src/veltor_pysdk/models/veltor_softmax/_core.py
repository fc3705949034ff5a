"""The compiled core: the functions of the extension module built for the
instruction-set level chosen at import (``_isa``)."""

from . import _isa

globals().update({name: value for name, value in vars(_isa.load()).items() if name[:2] != "__"})
