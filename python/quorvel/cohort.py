"""python -m quorvel.cohort [SCAN...] [--manifest FILE] [--labels-from LUT] -o volumes.csv

The volume of every label of many NIfTI label maps, computed on a Dask cluster: a local
cluster of --workers processes on this machine (listening on 127.0.0.1 only, no
dashboard) by default, or an existing cluster with --scheduler tcp://HOST:PORT, or in
this process with --serial.

Scans are named on the command line and/or by a manifest (--manifest FILE, "-" for
standard input): one path per line, or a CSV with a `path` column whose other columns
(subject, session, ...) are carried into the table. Every path is made absolute here,
before it is sent (symbolic links are kept as named): the workers must see the scans at
the same paths, on storage they share.

Scans travel in batches (up to 256 a task, fewer where that would leave workers idle);
a worker reads and measures each scan of its batch and sends back only the volumes.
The table has the columns file, the manifest's own columns, file_bytes, file_mtime_ns,
then the machine schema's (quorvel.rows: volume_index, kind, label, name, ..., voxels,
nonempty_slices, slices, volume_mm3, volume_ml, variant, the voxel size, header_unit,
z_used_mm, warnings, error), as ``quorvel labels --format csv`` has them; rows are in the
order of the scans, labels increasing within a scan and then the scan's total row (kind
total). A map with no non-zero voxel gives its total row alone, with 0 voxels, so that
every scan measured appears; a scan that cannot be read or measured gives one row of kind
error, and the run goes on. warnings holds what the reader noticed (no spatial unit, a
sheared grid, a map that looks like an intensity image).

Rows are appended to OUTPUT.partial as scans complete (memory stays bounded however
many scans there are) and the table is written from it, in the scans' order, to a
temporary file renamed over OUTPUT. Ctrl-C (or SIGTERM) writes the table of the scans
measured so far; --resume then skips every scan already in OUTPUT or in a journal left
by a run that was killed (same path, size and modification time, measured without
error) and measures the rest.

A worker that dies while measuring has its batch given to another by the scheduler (up
to its allowed-failures); a batch that keeps killing workers is split and each of its
scans tried alone, and a scan that still kills them gets an error row. --timeout limits
the time of each scan.

Exit codes: 0 every scan measured, 1 some scan failed (its row says why), 2 bad command
line, 3 unreadable label table, manifest or earlier table, 6 output not written, 7 no
worker can measure (unreachable scheduler, no worker, none loads the module), 130 (143)
interrupted by SIGINT (SIGTERM): the table holds the scans measured.
"""

import argparse
import collections
import logging
import math
import os
import signal
import sys
from typing import Any, List, Mapping, Optional, Sequence

from . import _scans, _table
from ._scans import Options, ScanResult, measure_batch
from ._table import AT, COLUMNS, TableError
from .images import memory_limit
from .labels import read_label_names

EXIT_FAILED_FILES = 1
EXIT_USAGE = 2
EXIT_UNREADABLE = 3
EXIT_NOT_WRITTEN = 6
EXIT_NO_WORKERS = 7

MAX_BATCH = 256
MAX_BATCH_BYTES = 256 << 20


class CohortError(Exception):
    """An error that ends the run, with the exit code it ends it with."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


class _Terminated(BaseException):
    """SIGTERM, raised where the run is, to end it as Ctrl-C does."""


# ---- batches and where they run -------------------------------------------------------------

def batches(scans, workers, size=None, bytes_of=None):
    """[(position, path), ...] cut into batches: `size` scans each if given, else up to
    MAX_BATCH, few enough to give every worker about eight (so that none waits long for
    the last), and within MAX_BATCH_BYTES of files where their sizes are known."""
    if size is None:
        size = max(1, min(MAX_BATCH, math.ceil(len(scans) / (8 * max(1, workers)))))
    batch, total = [], 0
    for scan in scans:
        weight = (bytes_of(scan[1]) or 0) if bytes_of else 0
        if batch and (len(batch) >= size or total + weight > MAX_BATCH_BYTES):
            yield batch
            batch, total = [], 0
        batch.append(scan)
        total += weight
    if batch:
        yield batch


def _serial_results(work, options):
    for batch in work:
        yield measure_batch(batch, options)


def _task_failure(error):
    if type(error).__name__ == "KilledWorker":
        return f"the scan ended its worker process each time it was tried (KilledWorker: {error})"
    return f"the task failed: {type(error).__name__}: {error}"


def _dask_results(client, work, options, workers=None):
    """The ScanResults of each batch as it completes, on the client's cluster (on
    `workers` where given, others only if none of them is left). A batch whose task
    failed (its workers died each time) is split, and each of its scans tried alone. A
    scan tried alone may share a dying worker's queue with the scan that kills it, so one
    that fails alone is tried once more when nothing else runs, and only then gets its
    error."""
    from distributed import as_completed
    restrictions = dict(workers=list(workers), allow_other_workers=True) if workers else {}
    pending = {}
    suspects = []

    def submit(batch, stage):
        future = client.submit(measure_batch, batch, options, pure=False, **restrictions)
        pending[future.key] = (future, batch, stage)
        return future

    def outcome(future, batch, stage):
        try:
            return future.result()
        except Exception as error:  # the task, not a scan, failed
            if stage == "batch" and len(batch) > 1:
                for scan in batch:
                    completed.add(submit([scan], "alone"))
                return None
            if stage == "alone":
                suspects.append(batch)
                return None
            message = _task_failure(error)
            return [ScanResult(position, path, None, None, (), message, ()) for position, path in batch]
        finally:
            future.release()

    completed = as_completed([submit(batch, "batch") for batch in work])
    try:
        for future in completed:
            results = outcome(*pending.pop(future.key))
            if results is not None:
                yield results
        for batch in suspects:  # one at a time: nothing else is queued beside it
            future = submit(batch, "last")
            yield outcome(*pending.pop(future.key))
    finally:  # interrupted: nothing more is to be computed
        if pending:
            client.cancel([future for future, _, _ in pending.values()])


def _check_workers(client, hint, say):
    """Asks every worker (client.run) whether it can load the module; names those that
    cannot. Returns the addresses of those that can."""
    try:
        client.wait_for_workers(1, timeout=60)
    except Exception:  # distributed raises its own TimeoutError
        raise CohortError(f"the cluster at {client.scheduler.address} has no worker", EXIT_NO_WORKERS) from None
    statuses = client.run(_scans.worker_status, hint, on_error="return")
    good = []
    for address, status in sorted(statuses.items()):
        if isinstance(status, BaseException):
            problem = f"{type(status).__name__}: {status}"
        else:
            problem = status[1]
        if problem:
            say(f"worker {address} cannot load the Quorvel module: {problem}")
        else:
            good.append(address)
    if not good:
        raise CohortError("no worker of the cluster can load the Quorvel module", EXIT_NO_WORKERS)
    return good, len(statuses)


# ---- the in-memory form ---------------------------------------------------------------------

def run(paths: Sequence[Any], names: Optional[Mapping[int, str]] = None, client: Any = None,
        variant: str = "improved", max_memory: Any = None, timeout: Optional[float] = None) -> List[tuple]:
    """Every scan's rows, in the order of paths, measured on a Dask cluster or here.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The label maps; made absolute first.
    names : mapping of int to str, optional
        Label names.
    client : distributed.Client, optional
        The cluster's client; None measures in this process.
    variant : {"improved", "simple"}
    max_memory : int or str, optional
        The voxel data one scan may claim (as :func:`quorvel.images.memory_limit`).
    timeout : float, optional
        Seconds per scan.

    Returns
    -------
    list of tuple
        Rows of the table's columns (COLUMNS): file, file_bytes, file_mtime_ns, then the
        machine schema's. For cohorts too large for memory, the command line streams its
        rows to a file instead.
    """
    scans = list(enumerate(os.path.abspath(os.fspath(p)) for p in paths))
    options = Options(variant, memory_limit(max_memory) if max_memory is not None else None, timeout)
    if client is None:
        results = _serial_results(batches(scans, 1), options)
    else:
        workers = len(client.scheduler_info()["workers"])
        results = _dask_results(client, list(batches(scans, workers)), options)
    ordered = [None] * len(scans)
    for batch in results:
        for result in batch:
            ordered[result.position] = result
    return [row for result in ordered for row in _table.scan_rows(result, names)]


# ---- the command line -----------------------------------------------------------------------

def local_cluster(workers: int, processes: bool = True) -> Any:
    """A Dask cluster of single-threaded workers on this machine, every socket of which
    listens on 127.0.0.1 only.

    Parameters
    ----------
    workers : int
        How many workers.
    processes : bool
        Workers in processes of their own (each with a nanny), or threads of this one.

    Returns
    -------
    distributed.SpecCluster

    Notes
    -----
    LocalCluster would bind the workers' HTTP endpoints to every interface even without a
    dashboard, so the cluster is assembled here from the same parts (the scheduler, the
    workers and their endpoints on the loopback), and no dashboard is started.
    """
    from distributed import Nanny, Scheduler, SpecCluster, Worker
    loopback = {"host": "127.0.0.1", "protocol": "tcp://", "dashboard": False,
                "dashboard_address": "127.0.0.1:0"}
    scheduler = {"cls": Scheduler, "options": dict(loopback)}
    worker = {"cls": Nanny if processes else Worker,
              "options": dict(loopback, nthreads=1, silence_logs=logging.ERROR)}
    return SpecCluster(scheduler=scheduler, workers={i: worker for i in range(workers)},
                       silence_logs=logging.ERROR)


def _parser():
    parser = argparse.ArgumentParser(
        prog="python -m quorvel.cohort",
        description="Per-label volumes of many NIfTI label maps, on a Dask cluster.")
    parser.add_argument("scans", nargs="*", metavar="SCAN", help="NIfTI label maps")
    parser.add_argument("--manifest", metavar="FILE",
                        help="more scans: one path per line, or a CSV with a path column and columns "
                             "to carry into the table; - reads standard input")
    parser.add_argument("--labels-from", metavar="LUT",
                        help="label names: MRIcron .txt or .lut, ITK-SNAP or Slicer table")
    parser.add_argument("-o", "--output", required=True, metavar="CSV", help="the table to write")
    parser.add_argument("--resume", action="store_true",
                        help="keep the scans already measured in the output (or in a journal a killed run "
                             "left) and measure the rest")
    parser.add_argument("--variant", choices=("improved", "simple"), default="improved",
                        help="the library's volume variant (default improved)")
    parser.add_argument("--max-memory", metavar="SIZE",
                        help="largest voxel data one scan may claim, checked from its header before it is "
                             "read (K, M, G or T; default half of each worker's physical memory)")
    parser.add_argument("--timeout", type=float, metavar="SECONDS", help="time limit of each scan")
    parser.add_argument("--batch", type=int, metavar="N", help="scans per task (default: up to 256)")
    parser.add_argument("--library", metavar="PATH",
                        help="the Quorvel module's path on the workers, for workers that do not find it")
    shown = parser.add_mutually_exclusive_group()
    shown.add_argument("--progress", action="store_true", default=None,
                       help="show a progress bar (default: when standard error is a terminal)")
    shown.add_argument("--no-progress", dest="progress", action="store_false")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="an existing cluster's scheduler, tcp://HOST:PORT")
    where.add_argument("--workers", type=int, default=None, metavar="N",
                       help="worker processes of the local cluster (default: up to 4)")
    where.add_argument("--serial", action="store_true", help="compute in this process")
    return parser


def _say(message):
    print(f"quorvel.cohort: {message}", file=sys.stderr, flush=True)


class _Progress:
    """tqdm's bar on standard error: scans measured, failed and left."""

    def __init__(self, shown, total, done):
        self._bar = None
        self.failed = 0
        self.left = total - done
        if not shown:
            return
        try:
            from tqdm import tqdm
        except ImportError:
            _say("no progress bar: tqdm is not installed (Debian: python3-tqdm)")
            return
        self._bar = tqdm(total=total, initial=done, unit="scan", file=sys.stderr, dynamic_ncols=True,
                         smoothing=0.05, desc="scans")
        self._bar.set_postfix_str(f"0 failed, {self.left} left")

    def add(self, results):
        self.left -= len(results)
        self.failed += sum(1 for r in results if r.error)
        if self._bar is not None:
            self._bar.set_postfix_str(f"{self.failed} failed, {self.left} left", refresh=False)
            self._bar.update(len(results))

    def close(self):
        if self._bar is not None:
            self._bar.close()


def _scans_of(args):
    """[(path, extras)] and the extra column names, from the command line and manifest."""
    paths = list(args.scans)
    extras_names, extras = (), [()] * len(paths)
    if args.manifest:
        listed, extras_names, values = _table.read_manifest(args.manifest, sys.stdin)
        paths += listed
        blank = ("",) * len(extras_names)
        extras = [blank] * len(args.scans) + values
    if not paths:
        raise CohortError("no scans: name them, or give --manifest", EXIT_USAGE)
    return [os.path.abspath(p) for p in paths], extras_names, extras


def _table_groups(journal, located, count, extras, names, tally):
    """The groups of rows to write, in the scans' order, with the manifest's columns and
    the label names; tally counts what they hold."""
    for position in range(count):
        where = located.get(position)
        if where is None:
            continue
        rows = journal.rows(where)
        failed = rows[0][AT["error"]]
        labelled = [row for row in rows if row[AT["kind"]] == "label"]
        if failed:
            tally["failed"] += 1
            if len(tally["failures"]) < 20:
                tally["failures"].append(f"{rows[0][0]}: {failed}")
        elif not labelled:
            tally["empty"] += 1
        else:
            tally["label rows"] += len(labelled)
        prefix = rows[0][0] + ": "
        for note in filter(None, rows[-1][AT["warnings"]].split("; ")):
            note = note[len(prefix):] if note.startswith(prefix) else note
            if note in tally["notes"] or len(tally["notes"]) < 100:
                tally["notes"][note] += 1
        out = []
        for row in labelled:
            row[AT["name"]] = names.get(int(row[AT["label"]]), "")
        for row in rows:
            out.append([row[0], *extras[position], *row[1:]])
        yield out


def _measure(args, names, options, paths, extras_names, extras):
    output = os.path.abspath(args.output)
    count = len(paths)
    keys = {}
    bytes_of = {}
    for position, path in enumerate(paths):
        key = _table.scan_key(path)
        if key is not None:
            keys.setdefault(key, []).append(position)
            bytes_of[path] = int(key[1])
    journal = _table.Journal(output)
    client = cluster = None
    interrupted = None
    progress = None
    located = {}
    try:
        if not args.serial:
            from distributed import Client
            if args.scheduler:
                try:
                    client = Client(args.scheduler, timeout="30s")
                except (OSError, TimeoutError) as error:
                    raise CohortError(f"cannot reach the scheduler {args.scheduler}: {error}",
                                      EXIT_NO_WORKERS) from None
            else:
                cluster = local_cluster(args.workers or min(4, os.cpu_count() or 1))
                client = Client(cluster)
            good, workers = _check_workers(client, options.library, _say)
        located = journal.start(args.resume, keys)
        del keys
        if args.resume:
            _say(f"resuming: {len(located)} of {count} scans already measured")
        todo = [(position, path) for position, path in enumerate(paths) if position not in located]
        if args.serial:
            results = _serial_results(batches(todo, 1, args.batch or 1), options)
        else:
            work = list(batches(todo, len(good), args.batch, bytes_of.get))
            results = _dask_results(client, work, options, good if len(good) < workers else None)
        shown = sys.stderr.isatty() if args.progress is None else args.progress
        progress = _Progress(shown, count, len(located))
        for batch in results:
            for result in batch:
                located[result.position] = journal.append(_table.scan_rows(result))
            progress.add(batch)
    except (KeyboardInterrupt, _Terminated) as error:
        interrupted = error
    finally:
        if progress is not None:
            progress.close()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    if not journal.started:  # interrupted while the cluster started: nothing to write
        raise interrupted
    tally = {"failed": 0, "empty": 0, "label rows": 0, "failures": [], "notes": collections.Counter()}
    header = ("file", *extras_names, *COLUMNS[1:])
    _table.write_table(output, header, _table_groups(journal, located, count, extras, names, tally))
    journal.close(remove=True)
    return interrupted, tally, len(located)


def main(argv=None):
    args = _parser().parse_args(argv)

    def terminate(signum, frame):
        raise _Terminated()

    signal.signal(signal.SIGTERM, terminate)
    try:
        if args.workers is not None and args.workers < 1:
            raise CohortError("--workers must be at least 1", EXIT_USAGE)
        if args.batch is not None and args.batch < 1:
            raise CohortError("--batch must be at least 1", EXIT_USAGE)
        if args.timeout is not None and not args.timeout > 0:
            raise CohortError("--timeout must be positive (seconds)", EXIT_USAGE)
        try:
            max_memory = memory_limit(args.max_memory) if args.max_memory is not None else None
        except (TypeError, ValueError) as error:
            raise CohortError(str(error).replace("max_memory", "--max-memory"), EXIT_USAGE) from None
        names = {}
        if args.labels_from:
            try:
                names = read_label_names(args.labels_from)
            except (OSError, ValueError) as error:
                raise CohortError(f"{args.labels_from}: {error}", EXIT_UNREADABLE) from None
        output_directory = os.path.dirname(os.path.abspath(args.output))
        if not os.path.isdir(output_directory):
            raise CohortError(f"{args.output}: no directory {output_directory}", EXIT_NOT_WRITTEN)
        if os.path.isdir(args.output):
            raise CohortError(f"{args.output}: not written: it is a directory", EXIT_NOT_WRITTEN)
        paths, extras_names, extras = _scans_of(args)
        options = Options(args.variant, max_memory, args.timeout, args.library)
        interrupted, tally, measured = _measure(args, names, options, paths, extras_names, extras)
    except TableError as error:
        _say(str(error))
        return EXIT_UNREADABLE if error.kind == "read" else EXIT_NOT_WRITTEN
    except CohortError as error:
        _say(str(error))
        return error.code
    except (KeyboardInterrupt, _Terminated) as error:
        _say("interrupted")
        return 143 if isinstance(error, _Terminated) else 130
    for failure in tally["failures"]:
        _say(failure)
    if tally["failed"] > len(tally["failures"]):
        _say(f"... and {tally['failed'] - len(tally['failures'])} more failed scans (see the error column)")
    for note, scans in tally["notes"].most_common(5):
        _say(f"{scans} scan{'s' if scans > 1 else ''}: {note}")
    print(f"{args.output}: {measured} files, {tally['label rows']} label rows, {tally['empty']} without labels, "
          f"{tally['failed']} failed", file=sys.stderr)
    if interrupted is not None:
        _say(f"interrupted: {measured} of {len(paths)} scans measured; run again with --resume to measure the rest")
        return 143 if isinstance(interrupted, _Terminated) else 130
    return EXIT_FAILED_FILES if tally["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
