"""cohort_bench.py -- the cohort runner's speed-up with the number of workers.

Generates (once) a cohort of gzipped NIfTI label maps, then measures quorvel.cohort.run
over it in this process without Dask (the baseline), and on local clusters of 1, 2, 4
and 8 worker processes (one thread each); prints a Markdown table. Every cluster's table
must equal the serial one row for row. The wall time of a run excludes starting the
cluster (given apart): a cluster is started once and serves many runs.

Usage (the module from QUORVEL_LIBRARY or as quorvel._library says):
  QUORVEL_LIBRARY=build/bindings/libQuorvel.so.1 PYTHONPATH=python \\
    /usr/bin/python3 python/bench/cohort_bench.py [--dir DIR] [--maps 64] [--shape 256 256 200]
"""

import argparse
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

LABELS = 8
SPACING = (0.7, 0.7, 2.5)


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
    temporary = path + ".part.nii.gz"
    nibabel.save(image, temporary)
    os.replace(temporary, path)
    return path


def _cohort(directory, count, shape):
    os.makedirs(directory, exist_ok=True)
    tag = "x".join(str(n) for n in shape)
    paths = [os.path.join(directory, f"map{i:03d}_{tag}.nii.gz") for i in range(count)]
    missing = [(p, shape, i) for i, p in enumerate(paths) if not os.path.exists(p)]
    if missing:
        print(f"generating {len(missing)} label maps of {tag} in {directory}", file=sys.stderr)
        with ProcessPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
            list(pool.map(_generate, *zip(*missing)))
    return paths


def _timed(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", default=os.path.join("build", "bindings", "cohort-bench"))
    parser.add_argument("--maps", type=int, default=64)
    parser.add_argument("--shape", type=int, nargs=3, default=(256, 256, 200))
    parser.add_argument("--workers", type=int, nargs="+", default=(1, 2, 4, 8))
    parser.add_argument("--repeats", type=int, default=3, help="runs per setting (median)")
    args = parser.parse_args()

    from distributed import Client
    from quorvel import cohort
    paths = _cohort(args.dir, args.maps, tuple(args.shape))
    megabytes = sum(os.path.getsize(p) for p in paths) / 1e6
    voxels = int(np.prod(args.shape)) * len(paths)

    serial_seconds, serial = _timed(lambda: cohort.run(paths), args.repeats)
    rows = [("serial, no Dask", serial_seconds, None)]
    for workers in args.workers:
        start = time.perf_counter()
        cluster = cohort.local_cluster(workers)
        client = Client(cluster)
        client.run(lambda: __import__("quorvel").library_version())  # imports and loads the module
        started = time.perf_counter() - start
        try:
            seconds, table = _timed(lambda: cohort.run(paths, client=client), args.repeats)
        finally:
            client.close()
            cluster.close()
        if table != serial:
            raise SystemExit(f"{workers} workers: the table differs from the serial run")
        rows.append((f"{workers} worker{'s' if workers > 1 else ''}", seconds, started))

    one = next(seconds for name, seconds, _ in rows if name == "1 worker")
    print(f"{len(paths)} maps of {'x'.join(map(str, args.shape))} uint8 voxels, {LABELS} labels, "
          f"{megabytes:.0f} MB gzipped; {os.cpu_count()} CPUs; median of {args.repeats} runs\n")
    print("| run | wall s | maps/s | Mvoxel/s | speed-up vs 1 worker | cluster start s |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, seconds, started in rows:
        print(f"| {name} | {seconds:.2f} | {len(paths) / seconds:.1f} | {voxels / seconds / 1e6:.0f} | "
              f"{one / seconds:.2f}x | {'' if started is None else f'{started:.2f}'} |")


if __name__ == "__main__":
    main()
