"""Finding, loading and declaring the native module.

The module is loaded with ctypes rather than through a compiled extension: the library's
C API is eight plain functions over caller-owned buffers, so ctypes declarations of
their exact prototypes are the whole binding, and the package needs no compiler, no
build against one Python version and no rebuild when the module is updated. ctypes
releases the GIL for the duration of every foreign call made through a ``CDLL``
(``PyDLL`` would keep it), so several Python threads calling the library at once run
in parallel, as the library allows for calls that write different buffers.

Where the module is looked for, first match wins:

1. a path given to :func:`quorvel.load` (which also replaces a module already loaded);
2. the file named by the environment variable ``QUORVEL_LIBRARY`` (it must exist:
   a wrong name is an error, not a reason to look elsewhere);
3. ``libQuorvel.so.1`` (``Quorvel.dll`` on Windows) by name, through the system loader:
   ``LD_LIBRARY_PATH``, the loader cache and the system directories, which is where
   ``cmake --install`` puts it under a system prefix; then ``<sys.prefix>/lib``
   (``bin`` on Windows: ``cmake --install`` into the virtual environment's prefix), and
   this package's own directory (a module shipped beside it);
4. when the package runs from a source checkout, that checkout's build trees
   ``build/bindings`` and ``build/release`` (``bin/`` below them on Windows). The
   sanitizer build is never picked: its module cannot be loaded into a Python that was
   not started with the sanitizer runtime, and trying aborts the interpreter.
"""

import ctypes
import os
import re
import sys
import threading
from ctypes import POINTER, c_double, c_float, c_int16, c_int32, c_uint8, c_void_p
from pathlib import Path
from typing import Any, Optional, Union

_WINDOWS = sys.platform == "win32"
MODULE_NAME = "Quorvel.dll" if _WINDOWS else "libQuorvel.so.1"
ENVIRONMENT_VARIABLE = "QUORVEL_LIBRARY"

# Every export with its exact prototype from include/quorvel.h. Pointers travel as
# c_void_p holding the address of a numpy buffer (or of an array of addresses for the
# mask volumes), which keeps ctypes from converting or copying anything.
_PROTOTYPES = {
    "E_AddAlphaBlendingImage": (
        c_float, c_int32, c_int32, c_void_p, c_void_p, c_uint8, c_uint8, c_uint8, c_void_p),
    "E_CalculateMaskVolume": (
        c_void_p, c_int32, c_int32, c_int32, c_float, c_float, c_float, c_float,
        POINTER(c_int32), POINTER(c_double)),
    "E_CalculateMaskVolumeImprovedVersion": (
        c_void_p, c_int32, c_int32, c_int32, c_float, c_float, c_float, c_float,
        POINTER(c_int32), POINTER(c_double)),
    "E_MakeOrderOfHighPriorityMask": (c_void_p, c_int32, c_void_p, c_int32, c_int32),
    "E_MakePixelData": (
        c_void_p, c_int32, c_int32, c_void_p, c_void_p, c_void_p, c_float, c_int16, c_int16,
        c_void_p),
    "E_MergeMaskVolume": (c_void_p, c_void_p, c_uint8, c_int32, c_int32, c_int32, c_int32),
    "E_PixelDataToMaskData": (c_void_p, c_int32, c_void_p, c_uint8, c_int32, c_int32, c_int32),
    "E_SetEqualMaskValue": (c_void_p, c_uint8, c_int32, c_int32, c_int32),
}


#: Where the module comes from, for the messages that say it is missing.
PROVIDER = ("the Debian package libquorvel1 (apt install libquorvel1)" if not _WINDOWS else
            "the Windows zip's Quorvel.dll")


class LibraryNotFound(OSError):
    """The native module could not be found or is not a Quorvel module; the message says
    where it was looked for, that the package libquorvel1 provides it and that
    QUORVEL_LIBRARY names it."""


class Library:
    """A loaded module: its file, its version and its eight declared functions.

    Attributes
    ----------
    path : str
        The file the loader resolved.
    version : str
        On Windows the DLL's version resource (its FileVersion), elsewhere the version in
        the name of the file the path resolves to; "unknown" where neither tells.
    """

    def __init__(self, handle: Any, path: str) -> None:
        self.path = path
        self.version = _version_from_resource(path) if _WINDOWS else _version_from_file_name(path)
        for name, argtypes in _PROTOTYPES.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LibraryNotFound(f"{path}: not a Quorvel module (it lacks {name})") from None
            function.argtypes = argtypes
            function.restype = None
            setattr(self, name, function)
        self._handle = handle  # keeps the module mapped while this object lives


_lock = threading.Lock()
_loaded = None


def load(path: Optional[Union[str, "os.PathLike[str]"]] = None) -> Library:
    """Loads the module and makes it the one every operation calls.

    Parameters
    ----------
    path : str or os.PathLike, optional
        The module's file; by default it is looked for as :mod:`quorvel._library` says.

    Returns
    -------
    Library

    Raises
    ------
    LibraryNotFound
        No module there, or not a Quorvel module.
    """
    global _loaded
    with _lock:
        _loaded = _open(path)
        return _loaded


def library() -> Library:
    """The loaded module, loading it on first use."""
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                _loaded = _open(None)
    return _loaded


def _open(path):
    if path is not None:
        return _open_file(os.fspath(path), "quorvel.load()")
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return _open_file(named, ENVIRONMENT_VARIABLE)
    tried = []
    for candidate in _candidates():
        try:
            handle = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})" if os.sep in candidate else candidate)
            continue
        return Library(handle, _resolved_path(handle, candidate))
    raise LibraryNotFound(
        f"cannot find the Quorvel module {MODULE_NAME}, which {PROVIDER} provides; looked for: " +
        "; ".join(tried) + f". Install it, or set {ENVIRONMENT_VARIABLE} to the module's path, or call "
        "quorvel.load(path).")


def _open_file(path, source):
    if not os.path.isfile(path):
        raise LibraryNotFound(f"{source} names {path!r}, which is not a file")
    try:
        handle = ctypes.CDLL(os.path.abspath(path))
    except OSError as error:
        raise LibraryNotFound(f"{source}: cannot load {path!r}: {error}") from None
    return Library(handle, os.path.abspath(path))


def _candidates():
    yield MODULE_NAME
    yield os.path.join(sys.prefix, "bin" if _WINDOWS else "lib", MODULE_NAME)
    yield str(Path(__file__).resolve().parent / MODULE_NAME)
    checkout = Path(__file__).resolve().parents[2]
    if (checkout / "include" / "quorvel.h").is_file():
        for tree in ("bindings", "release"):
            build = checkout / "build" / tree
            yield str((build / "bin" if _WINDOWS else build) / MODULE_NAME)


def _resolved_path(handle, candidate):
    """The file a module loaded by name came from, as the loader found it."""
    try:
        if _WINDOWS:
            buffer = ctypes.create_unicode_buffer(32768)
            kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
            kernel32.GetModuleFileNameW.argtypes = (c_void_p, ctypes.c_wchar_p, ctypes.c_uint32)
            if kernel32.GetModuleFileNameW(handle._handle, buffer, len(buffer)):
                return buffer.value
        else:
            class DlInfo(ctypes.Structure):
                _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", c_void_p),
                            ("dli_sname", ctypes.c_char_p), ("dli_saddr", c_void_p)]
            dladdr = ctypes.CDLL(None).dladdr
            dladdr.argtypes = (c_void_p, POINTER(DlInfo))
            info = DlInfo()
            address = ctypes.cast(handle.E_MakePixelData, c_void_p)
            if dladdr(address, ctypes.byref(info)) and info.dli_fname:
                return os.fsdecode(info.dli_fname)
    except (OSError, AttributeError):
        pass
    return candidate


def _version_from_resource(path: str) -> str:
    """A DLL's FileVersion from its version resource (VS_FIXEDFILEINFO), as
    GetFileVersionInfo reads it; "unknown" if it has none."""
    try:
        version = ctypes.WinDLL("version", use_last_error=True)
        size = version.GetFileVersionInfoSizeW(path, None)
        if not size:
            return "unknown"
        data = ctypes.create_string_buffer(size)
        if not version.GetFileVersionInfoW(path, 0, size, data):
            return "unknown"
        block, length = c_void_p(), ctypes.c_uint()
        if not version.VerQueryValueW(data, "\\", ctypes.byref(block), ctypes.byref(length)) or length.value < 52:
            return "unknown"
        words = (ctypes.c_uint32 * 13).from_address(block.value)
        if words[0] != 0xFEEF04BD:
            return "unknown"
        high, low = words[2], words[3]
        return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}"
    except (OSError, AttributeError, ValueError):
        return "unknown"


def _version_from_file_name(path):
    """The version in the name of the file the path resolves to (libQuorvel.so.1 is a
    link to libQuorvel.so.1.0.0), or "unknown"."""
    match = re.search(r"\.so\.(\d+(?:\.\d+)*)$", os.path.basename(os.path.realpath(path)))
    return match.group(1) if match else "unknown"
