"""The cohort's worker side: measuring scans, a batch at a time, where the scans are.

Everything here runs on a Dask worker (or in the client's own process for --serial) and
never raises for a bad scan: a scan's failure is its result. What travels back is small
(one ScanResult per scan); label names are filled in by the client.
"""

import ctypes
import os
import threading
import warnings
from typing import NamedTuple

import numpy as np

from . import _library
from .images import read_nifti
from .labels import label_volumes


class Options(NamedTuple):
    """How every scan of a run is measured."""
    variant: str = "improved"
    max_memory: object = None   # bytes or text ("8G"); None: half of the worker's memory
    timeout: float = None       # seconds per scan, or None
    library: str = None         # the module's path, for workers that do not find it


class ScanResult(NamedTuple):
    position: int        # the scan's place in the run's list
    path: str
    size: int            # the file's size and modification time when it was read,
    mtime_ns: int        # or None when it could not be examined
    rows: tuple          # VolumeRows: each non-zero label's, increasing, then the total's
    error: str           # "" when measured
    notes: tuple         # what the reader noticed (no unit, a sheared grid, intensities)


class ScanTimedOut(BaseException):
    """Raised into a scan's thread when its time is up. A BaseException, so that the
    readers' own `except Exception` handlers let it through."""


def _worker_name():
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError, AttributeError):
        return ""


def library_problem(hint=None):
    """Why this process cannot load the Quorvel module ("" when it can): it looks as
    quorvel._library says (QUORVEL_LIBRARY, the loader's path, an installed package),
    then at `hint`, a path the client sends."""
    try:
        _library.library()
        return ""
    except _library.LibraryNotFound as error:
        problem = str(error)
    if hint:
        try:
            _library.load(hint)
            return ""
        except _library.LibraryNotFound as error:
            problem += f"; and the path the client sent: {error}"
    return problem


def worker_status(hint=None):
    """(module path or "", problem or ""), run on every worker by the client before it
    submits anything."""
    problem = library_problem(hint)
    return ("" if problem else _library.library().path), problem


def _with_time_limit(seconds, function, *args):
    """function(*args), interrupted once `seconds` have passed. Dask runs a task in a
    thread of the worker and has no time limit of its own, so a timer raises
    ScanTimedOut into that thread, which Python delivers between two bytecodes: reading
    and counting are both loops of Python steps over short native calls. A thread
    blocked inside one system call (a hung network mount) is not interrupted."""
    if not seconds:
        return function(*args)
    thread = threading.get_ident()
    lock = threading.Lock()
    running = [True]

    def expire():
        with lock:
            if running[0]:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread), ctypes.py_object(ScanTimedOut))

    timer = threading.Timer(seconds, expire)
    timer.daemon = True
    timer.start()
    try:
        return function(*args)
    finally:
        # Once `running` is cleared under the lock no exception can be set; one set just
        # before is delivered here, inside this frame, and reaches the caller's handler.
        with lock:
            running[0] = False
        timer.cancel()


# A worker thread's buffer for the voxels of the scans it reads, one after the other:
# kept up to this size, so that reading many scans does not fault in fresh pages each time.
_KEPT_BUFFER = 64 << 20
_local = threading.local()


def _scratch(size):
    """This thread's voxel buffer, of at least `size` bytes, or None beyond the bound."""
    if size > _KEPT_BUFFER:
        return None
    kept = getattr(_local, "buffer", None)
    if kept is None or kept.size < size:
        kept = _local.buffer = np.empty(size, dtype=np.uint8)
    return kept


def _measure(path, options):
    status = os.stat(path)
    stack, _ = read_nifti(path, options.max_memory, _scratch)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # they travel in the rows
        rows = tuple(label_volumes(stack, variant=options.variant, total=True))
    prefix = path + ": "
    notes = tuple(w[len(prefix):] if w.startswith(prefix) else w for w in rows[-1].warnings)
    return status, rows, notes


def measure_scan(position, path, options, worker=""):
    """The ScanResult of one scan."""
    where = f" (worker {worker})" if worker else ""
    try:
        try:
            status, volumes, notes = _with_time_limit(options.timeout, _measure, path, options)
        except ScanTimedOut:
            return ScanResult(position, path, None, None, (), f"timed out after {options.timeout:g} s{where}", ())
        return ScanResult(position, path, status.st_size, status.st_mtime_ns, volumes, "", notes)
    except ScanTimedOut:  # the timer fired as the scan returned
        return ScanResult(position, path, None, None, (), f"timed out after {options.timeout:g} s{where}", ())
    except Exception as error:  # a bad scan is a row of the table, not the end of the run
        return ScanResult(position, path, None, None, (), f"{type(error).__name__}: {error}{where}", ())


def measure_batch(scans, options):
    """The ScanResults of [(position, path), ...], measured one after the other. A worker
    that cannot load the module fails every scan with one message naming it."""
    worker = _worker_name()
    problem = library_problem(options.library)
    if problem:
        message = f"worker {worker or 'here'} cannot load the Quorvel module: {problem}"
        return [ScanResult(position, path, None, None, (), message, ()) for position, path in scans]
    return [measure_scan(position, path, options, worker) for position, path in scans]
