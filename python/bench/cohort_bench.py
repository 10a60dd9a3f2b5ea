"""cohort_bench.py -- the cohort command on an external cluster against a process pool.

Generates (once) a cohort of gzipped NIfTI label maps. For each number of workers, it
starts a dask-scheduler and that many single-threaded dask-worker processes on the
loopback (apart from the command, as a lab's cluster is), then times
  cohort        python -m quorvel.cohort --manifest MAPS --scheduler ADDRESS -o TABLE;
  process pool  this script as a command (--pool N): a ProcessPoolExecutor of N processes
                that each read a map with nibabel and count its labels per slice with
                np.bincount, the rows written to a CSV by the parent;
both as whole commands (interpreter, imports and the table included; the cluster's own
start excluded: it serves many runs). Every cohort table's voxel counts must equal the
pool's. Prints a Markdown table: maps per second and the speed-up over one worker.

Usage (the module from QUORVEL_LIBRARY or as quorvel._library says):
  QUORVEL_LIBRARY=build/release/libQuorvel.so.1 PYTHONPATH=python \\
    /usr/bin/python3 python/bench/cohort_bench.py [--dir DIR] [--maps 1000] [--shape 128 128 100]
"""

import argparse
import csv
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

LABELS = 20
SPACING = (0.9, 0.9, 1.5)
PYTHON = sys.executable
LOOPBACK = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]


def _generate(path, shape, seed):
    """A label map of LABELS overlapping ellipsoids in an (x, y, z) volume."""
    import nibabel
    rng = np.random.default_rng(seed)
    labels = np.zeros(shape, np.uint8)
    x, y, z = np.ogrid[:shape[0], :shape[1], :shape[2]]
    for label in range(1, LABELS + 1):
        centre = rng.uniform(0.2, 0.8, 3) * shape
        radii = rng.uniform(0.05, 0.25, 3) * shape
        inside = ((x - centre[0]) / radii[0]) ** 2 + ((y - centre[1]) / radii[1]) ** 2 + \
                 ((z - centre[2]) / radii[2]) ** 2 <= 1.0
        labels[inside] = label
    image = nibabel.Nifti1Image(labels, np.diag(list(SPACING) + [1.0]))
    image.header.set_xyzt_units("mm")
    temporary = path + ".tmp.nii.gz"
    nibabel.save(image, temporary)
    os.replace(temporary, path)
    return path


def _cohort(directory, count, shape):
    os.makedirs(directory, exist_ok=True)
    tag = "x".join(str(n) for n in shape)
    paths = [os.path.abspath(os.path.join(directory, f"map{i:04d}_{tag}.nii.gz")) for i in range(count)]
    missing = [(p, shape, i) for i, p in enumerate(paths) if not os.path.exists(p)]
    if missing:
        print(f"generating {len(missing)} label maps of {tag} in {directory}", file=sys.stderr)
        with ProcessPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
            list(pool.map(_generate, *zip(*missing), chunksize=8))
    return paths


# ---- the process pool -----------------------------------------------------------------------

def _count(path):
    """(path, [(label, voxels, non-empty slices)]) by nibabel and per-slice np.bincount."""
    import nibabel
    data = np.asanyarray(nibabel.load(path).dataobj)
    per_slice = np.stack([np.bincount(data[:, :, z].reshape(-1), minlength=256) for z in range(data.shape[2])])
    voxels = per_slice.sum(axis=0)
    slices = (per_slice > 0).sum(axis=0)
    return path, [(label, int(voxels[label]), int(slices[label])) for label in np.flatnonzero(voxels) if label]


def _pool(workers, manifest, output):
    with open(manifest) as file:
        paths = file.read().split()
    with ProcessPoolExecutor(workers) as pool, open(output, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(("file", "label", "voxels", "nonempty_slices"))
        for path, rows in pool.map(_count, paths, chunksize=max(1, len(paths) // (4 * workers))):
            writer.writerows((path, *row) for row in rows)


# ---- the cluster ----------------------------------------------------------------------------

def _absolute_environment():
    """This environment with PYTHONPATH and QUORVEL_LIBRARY made absolute: the workers
    run in another directory."""
    environment = dict(os.environ)
    if environment.get("PYTHONPATH"):
        environment["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in environment["PYTHONPATH"].split(os.pathsep))
    if environment.get("QUORVEL_LIBRARY"):
        environment["QUORVEL_LIBRARY"] = os.path.abspath(environment["QUORVEL_LIBRARY"])
    return environment


class _Cluster:
    def __init__(self, workers, directory):
        self.processes = []
        scheduler_file = os.path.join(directory, "scheduler.json")
        log = open(os.path.join(directory, "cluster.log"), "ab")
        self.processes.append(subprocess.Popen(
            [PYTHON, "-m", "distributed.cli.dask_scheduler", *LOOPBACK, "--port", "0", "--scheduler-file",
             scheduler_file], stdout=log, stderr=log, start_new_session=True, cwd=directory,
            env=_absolute_environment()))
        while not (os.path.exists(scheduler_file) and open(scheduler_file).read().strip().endswith("}")):
            time.sleep(0.1)
        self.address = json.load(open(scheduler_file))["address"]
        self.processes.append(subprocess.Popen(
            [PYTHON, "-m", "distributed.cli.dask_worker", self.address, *LOOPBACK, "--nthreads", "1",
             "--nworkers", str(workers), "--memory-limit", "0"], stdout=log, stderr=log, start_new_session=True,
            cwd=directory, env=_absolute_environment()))
        from distributed import Client
        with Client(self.address, timeout="30s") as client:
            client.wait_for_workers(workers, timeout=120)

    def close(self):
        for process in reversed(self.processes):
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(30)


def _timed(command, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = subprocess.run(command, capture_output=True, text=True)
        times.append(time.perf_counter() - start)
        if result.returncode != 0:
            raise SystemExit(f"{' '.join(command[:4])}...: exit {result.returncode}\n{result.stderr}")
    return statistics.median(times)


def _voxels(path):
    with open(path, newline="") as file:
        reader = csv.DictReader(file)
        return sorted((row["file"], int(row["label"]), int(row["voxels"])) for row in reader if row["voxels"] != "0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", default=os.path.join("build", "release", "cohort-bench"))
    parser.add_argument("--maps", type=int, default=1000)
    parser.add_argument("--shape", type=int, nargs=3, default=(128, 128, 100))
    parser.add_argument("--workers", type=int, nargs="+", default=(1, 2, 4, 8))
    parser.add_argument("--repeats", type=int, default=3, help="runs per setting (median)")
    parser.add_argument("--pool", type=int, metavar="N", help=argparse.SUPPRESS)
    parser.add_argument("--manifest", help=argparse.SUPPRESS)
    parser.add_argument("--output", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.pool:
        return _pool(args.pool, args.manifest, args.output)

    paths = _cohort(args.dir, args.maps, tuple(args.shape))
    megabytes = sum(os.path.getsize(p) for p in paths) / 1e6
    work = tempfile.mkdtemp(prefix="cohort-bench-")
    manifest = os.path.join(work, "maps.txt")
    with open(manifest, "w") as file:
        file.write("\n".join(paths) + "\n")
    rows = []
    try:
        _compare(args, paths, work, manifest, rows)
    finally:
        shutil.rmtree(work)
    print(f"{len(paths)} maps of {'x'.join(map(str, args.shape))} uint8 voxels, {LABELS} labels, "
          f"{megabytes:.0f} MB gzipped; {os.cpu_count()} CPUs; whole commands, median of {args.repeats} runs\n")
    print("| workers | cohort s | cohort maps/s | speed-up | pool s | pool maps/s | speed-up | cohort / pool |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    one_cohort, one_pool = rows[0][1], rows[0][2]
    for workers, seconds, pool in rows:
        print(f"| {workers} | {seconds:.2f} | {len(paths) / seconds:.0f} | {one_cohort / seconds:.2f}x | "
              f"{pool:.2f} | {len(paths) / pool:.0f} | {one_pool / pool:.2f}x | {pool / seconds:.2f}x |")


def _compare(args, paths, work, manifest, rows):
    for workers in args.workers:
        pool_table = os.path.join(work, f"pool{workers}.csv")
        pool = _timed([PYTHON, __file__, "--pool", str(workers), "--manifest", manifest, "--output", pool_table],
                      args.repeats)
        cluster = _Cluster(workers, work)
        try:
            table = os.path.join(work, f"cohort{workers}.csv")
            command = [PYTHON, "-m", "quorvel.cohort", "--manifest", manifest, "--scheduler", cluster.address,
                       "-o", table]
            subprocess.run(command[:3] + paths[:2 * workers] + command[5:], capture_output=True)  # warm the workers
            seconds = _timed(command, args.repeats)
        finally:
            cluster.close()
        if _voxels(table) != _voxels(pool_table):
            raise SystemExit(f"{workers} workers: the cohort's voxel counts differ from the pool's")
        rows.append((workers, seconds, pool))


if __name__ == "__main__":
    main()
