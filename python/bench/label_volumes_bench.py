"""label_volumes_bench.py -- label_volumes against the least counting can cost.

For a generated label map (and any NIfTI label maps given), times:
  per-slice np.bincount  one np.bincount per slice, the histograms only: the floor;
  label_volumes          quorvel.label_volumes, the histograms and the library's volumes;
  one mask per label     np.equal and quorvel.volume for each label, for comparison.
Prints a Markdown table with label_volumes' time as a multiple of the floor.

Usage (the module from QUORVEL_LIBRARY or as quorvel._library says):
  QUORVEL_LIBRARY=build/release/libQuorvel.so.1 PYTHONPATH=python \\
    /usr/bin/python3 python/bench/label_volumes_bench.py [--shape 256 256 256] [--labels 194] [MAP.nii.gz ...]
"""

import argparse
import statistics
import time

import numpy as np

import quorvel


def _generated(shape, labels, seed=11):
    """Blocks of random labels (1..labels) inside an ellipsoid, 0 outside."""
    rng = np.random.default_rng(seed)
    block = 16
    coarse = rng.integers(1, labels + 1, tuple(-(-n // block) for n in shape)).astype(np.uint8 if labels < 256 else np.int16)
    volume = coarse.repeat(block, 0).repeat(block, 1).repeat(block, 2)[:shape[0], :shape[1], :shape[2]]
    z, y, x = np.ogrid[:shape[0], :shape[1], :shape[2]]
    outside = ((z / shape[0] - 0.5) ** 2 + (y / shape[1] - 0.5) ** 2 + (x / shape[2] - 0.5) ** 2) > 0.2
    volume[outside] = 0
    return np.ascontiguousarray(volume)


def _per_slice_bincount(stack):
    bins = 1 << (8 * stack.dtype.itemsize)
    unsigned = np.dtype(f"u{stack.dtype.itemsize}")
    return [np.bincount(stack[z].reshape(-1).view(unsigned), minlength=bins) for z in range(stack.shape[0])]


def _one_mask_per_label(stack, spacing):
    marked = np.empty(stack.shape, np.bool_)
    rows = []
    for value in np.unique(stack).tolist():
        if value:
            np.equal(stack, value, out=marked)
            rows.append((value, int(marked.sum()), quorvel.volume(marked, spacing)))
    return rows


def _timed(function, repeats):
    """The median time of one call over `repeats` rounds, each of enough calls to last
    0.1 s at least (a small map takes a few milliseconds)."""
    start = time.perf_counter()
    function()
    calls = max(1, int(0.1 / max(time.perf_counter() - start, 1e-6)))
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            function()
        times.append((time.perf_counter() - start) / calls)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("maps", nargs="*", help="NIfTI label maps to time as well")
    parser.add_argument("--shape", type=int, nargs=3, default=(256, 256, 256), metavar=("Z", "Y", "X"))
    parser.add_argument("--labels", type=int, default=194)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    cases = [(f"generated {'x'.join(map(str, args.shape))}", _generated(args.shape, args.labels), (1.0, 1.0, 1.0))]
    for path in args.maps:
        stack = quorvel.from_nifti(path)
        cases.append((path.rsplit("/", 1)[-1], stack.masks, stack.spacing))

    print("| map | type | labels | per-slice np.bincount ms | label_volumes ms | ratio | one mask per label ms |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name, stack, spacing in cases:
        rows = quorvel.label_volumes(stack, spacing)
        floor = _timed(lambda: _per_slice_bincount(stack), args.repeats)
        ours = _timed(lambda: quorvel.label_volumes(stack, spacing), args.repeats)
        masks = _timed(lambda: _one_mask_per_label(stack, spacing), 1)
        print(f"| {name} | {stack.dtype} | {len(rows)} | {floor * 1e3:.1f} | {ours * 1e3:.1f} | {ours / floor:.2f}x | "
              f"{masks * 1e3:.0f} |")


if __name__ == "__main__":
    main()
