"""python -m quorvel.cohort SCANS... [--labels-from LUT] -o volumes.csv

The volume of every label of many NIfTI label maps, computed on a Dask cluster: a
local cluster of --workers processes on this machine (listening on 127.0.0.1 only, no
dashboard) by default, or an existing cluster with --scheduler tcp://HOST:PORT, whose workers must
be able to import this package, load the module and read the scans at the paths given.
--serial computes in this process, without Dask.

One task per file: the worker reads the file and measures it, and only the rows travel
back. The CSV has the columns file, label, name, voxels, volume_mm3, volume_ml, error;
rows are in the order of the files given, labels increasing within a file. A file that
cannot be read or measured gives one row with its error, and the run goes on. The CSV
is written to a temporary file in the target's directory and renamed over the target
once complete, so a reader never sees half a table.

Exit codes: 0 every file measured, 1 some file failed (its row says why), 2 bad command
line, 3 unreadable label table, 6 output not written.
"""

import argparse
import csv
import io
import logging
import os
import signal
import sys
import tempfile

from .images import from_nifti
from .labels import label_volumes, read_label_names

COLUMNS = ("file", "label", "name", "voxels", "volume_mm3", "volume_ml", "error")

EXIT_FAILED_FILES = 1
EXIT_USAGE = 2
EXIT_UNREADABLE = 3
EXIT_NOT_WRITTEN = 6


class CohortError(Exception):
    """An error that ends the run, with the exit code it ends it with."""

    def __init__(self, message, code):
        super().__init__(message)
        self.code = code


def _error_row(path, message):
    return (path, "", "", "", "", "", message)


def measure_file(path, names=None, variant="improved"):
    """The rows of one label map. Runs on a worker; never raises for a bad file."""
    names = names or {}
    try:
        stack = from_nifti(path)
        return [(path, row.label, names.get(row.label, ""), row.voxels, row.mm3, row.ml, "")
                for row in label_volumes(stack.masks, stack.spacing, variant)]
    except Exception as error:  # a bad file is a row of the table, not the end of the run
        return [_error_row(path, f"{type(error).__name__}: {error}")]


def run(paths, names=None, client=None, variant="improved"):
    """Every file's rows, in the order of paths: on the Dask client's cluster, or in this
    process with client None."""
    paths = [os.fspath(p) for p in paths]
    if client is None:
        return [row for path in paths for row in measure_file(path, names, variant)]
    futures = client.map(measure_file, paths, names=names, variant=variant, pure=False)
    rows = []
    for path, future in zip(paths, futures):
        try:
            rows.extend(future.result())
        except Exception as error:  # the worker itself was lost
            rows.append(_error_row(path, f"the task failed: {type(error).__name__}: {error}"))
    return rows


def write_csv(path, rows):
    """Writes the table to path through a temporary file in the same directory."""
    path = os.fspath(path)
    text = io.StringIO(newline="")
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(COLUMNS)
    writer.writerows(rows)
    directory = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    try:
        descriptor, temporary = tempfile.mkstemp(
            dir=directory, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    except OSError as error:
        raise CohortError(f"{path}: cannot create a file in {directory}: {error.strerror}",
                          EXIT_NOT_WRITTEN) from None
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as file:
            file.write(text.getvalue())
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError):
            raise CohortError(f"{path}: not written: {error.strerror}", EXIT_NOT_WRITTEN) from None
        raise


def local_cluster(workers, processes=True):
    """A Dask cluster of `workers` single-threaded workers on this machine (processes, or
    threads of this one), every socket of which listens on 127.0.0.1 only: the scheduler,
    the workers and their HTTP endpoints. LocalCluster would bind those endpoints to every
    interface even without a dashboard, so the cluster is assembled here from the same
    parts, and no dashboard is started."""
    from distributed import Nanny, Scheduler, SpecCluster, Worker
    loopback = {"host": "127.0.0.1", "protocol": "tcp://", "dashboard": False,
                "dashboard_address": "127.0.0.1:0"}
    scheduler = {"cls": Scheduler, "options": dict(loopback)}
    worker = {"cls": Nanny if processes else Worker,
              "options": dict(loopback, nthreads=1, silence_logs=logging.ERROR)}
    return SpecCluster(scheduler=scheduler, workers={i: worker for i in range(workers)},
                       silence_logs=logging.ERROR)


def _client(args):
    from distributed import Client
    if args.scheduler:
        return Client(args.scheduler, timeout="30s"), None
    cluster = local_cluster(args.workers)
    return Client(cluster), cluster


def _parser():
    parser = argparse.ArgumentParser(
        prog="python -m quorvel.cohort",
        description="Per-label volumes of many NIfTI label maps, on a Dask cluster.")
    parser.add_argument("scans", nargs="+", metavar="SCAN", help="NIfTI label maps")
    parser.add_argument("--labels-from", metavar="LUT",
                        help="label names: MRIcron .txt or .lut, ITK-SNAP or Slicer table")
    parser.add_argument("-o", "--output", required=True, metavar="CSV", help="the table to write")
    parser.add_argument("--variant", choices=("improved", "simple"), default="improved",
                        help="the library's volume variant (default improved)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="an existing cluster's scheduler, tcp://HOST:PORT")
    where.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1), metavar="N",
                       help="worker processes of the local cluster (default: up to 4)")
    where.add_argument("--serial", action="store_true", help="compute in this process")
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    # SIGTERM unwinds like an interrupt, so a temporary in progress is removed.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    try:
        if args.workers is not None and args.workers < 1:
            raise CohortError("--workers must be at least 1", EXIT_USAGE)
        names = {}
        if args.labels_from:
            try:
                names = read_label_names(args.labels_from)
            except (OSError, ValueError) as error:
                raise CohortError(f"{args.labels_from}: {error}", EXIT_UNREADABLE) from None
        output_directory = os.path.dirname(os.path.abspath(args.output))
        if not os.path.isdir(output_directory):
            raise CohortError(f"{args.output}: no directory {output_directory}", EXIT_NOT_WRITTEN)
        if args.serial:
            rows = run(args.scans, names, None, args.variant)
        else:
            client, cluster = _client(args)
            try:
                rows = run(args.scans, names, client, args.variant)
            finally:
                client.close()
                if cluster is not None:
                    cluster.close()
        write_csv(args.output, rows)
    except CohortError as error:
        print(f"quorvel.cohort: {error}", file=sys.stderr)
        return error.code
    failed = [row for row in rows if row[-1]]
    for row in failed:
        print(f"quorvel.cohort: {row[0]}: {row[-1]}", file=sys.stderr)
    print(f"{args.output}: {len(args.scans)} files, {len(rows) - len(failed)} label rows, "
          f"{len(failed)} failed", file=sys.stderr)
    return EXIT_FAILED_FILES if failed else 0


if __name__ == "__main__":
    sys.exit(main())
