"""Writing a file so that it is either there whole or not at all (POSIX).

The file is written beside its path under a temporary name and renamed into
place: a failed or interrupted write (Ctrl-C, a full disk) leaves any
earlier file at the path as it was and no temporary file behind. A file it
replaces keeps its permission bits; a path holding anything but a regular
file (a device, a pipe) is refused rather than replaced; an OSError names
the path given, not the temporary file.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
from collections.abc import Callable


def write_all(file, data) -> None:
    """All of `data` written to an unbuffered file."""
    view = memoryview(data)
    while view.nbytes:
        written = file.write(view)
        view = view[written:]


def _naming(error: OSError, path: str) -> OSError:
    """`error` as the same kind of OSError naming `path`, the file the caller
    gave, rather than the temporary file beside it."""
    return OSError(error.errno, error.strerror, path)


def _existing_mode(path: str, target: str) -> int | None:
    """The mode of the file at `target` (`path` resolved), or None when there
    is none. IsADirectoryError for a directory or a path ending in a
    separator; ValueError for anything but a regular file (a device, a pipe),
    which renaming the new file into place would replace."""
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if path.endswith(tuple(sep for sep in (os.sep, os.altsep) if sep)):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return None  # nothing there (creating the file beside it says why it cannot be made)
    except OSError as error:  # a loop of symbolic links, say, which open() refuses too
        raise _naming(error, path) from None
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(mode):
        raise ValueError(
            f"{path}: not a regular file: a model is saved by renaming a new file into place, "
            "which would replace it"
        )
    return mode


def write_atomically(path: str, write: Callable[[object], None]) -> None:
    """write(file) fills a new unbuffered file beside `path` under a temporary
    name, which is then renamed into place (following a symbolic link at
    `path`, as writing through it would). A file it replaces keeps its
    permission bits; what is not a regular file is never replaced. An
    OSError names `path`."""
    target = os.path.realpath(path)
    mode = _existing_mode(path, target)
    directory = os.path.dirname(target)
    # a name of its own length, so that any name the directory takes fits
    temporary = os.path.join(directory, f".veltor-{secrets.token_hex(8)}.tmp")
    try:
        fd = os.open(
            temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666
        )
    except OSError as error:
        raise _naming(error, path) from None
    try:
        with open(fd, "wb", buffering=0) as file:
            if mode is not None and hasattr(os, "fchmod"):
                os.fchmod(fd, stat.S_IMODE(mode))
            write(file)
        os.replace(temporary, target)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError) and temporary in (error.filename, error.filename2):
            raise _naming(error, path) from None
        raise
