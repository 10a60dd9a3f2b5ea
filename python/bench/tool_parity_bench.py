"""tool_parity_bench.py -- label_volumes against the quorvel tool's `labels` on a CT-like
map of thousands of distinct values (an intensity image measured as labels, the costly
case: 3,414 values in 512 x 512 x 120 int16 voxels, gzipped).

Times, median of --repeats runs: the tool's whole command; the package's whole command
(the interpreter, the imports, reading the file and counting); label_volumes in a running
interpreter from the file, and from a stack already read. Prints a Markdown table with
each time as a multiple of the tool's.

Usage:
  QUORVEL_LIBRARY=build/release/libQuorvel.so.1 PYTHONPATH=python \\
    /usr/bin/python3 python/bench/tool_parity_bench.py build/release/tools/quorvel [--work DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import quorvel


def _ct_like(path, seed=1):
    """Air at -1024 HU around an elliptic body of soft tissue (40 HU with slow waves and
    noise) and a column of bone (700 HU, wide spread): 0.7 x 0.7 x 2.5 mm voxels."""
    import nibabel
    rng = np.random.default_rng(seed)
    shape = (120, 512, 512)
    z, y, x = np.meshgrid(np.arange(shape[0]), np.arange(shape[1]), np.arange(shape[2]), indexing="ij")
    body = (x - 256) ** 2 / 200 ** 2 + (y - 256) ** 2 / 150 ** 2 < 1
    ct = np.full(shape, -1024, np.int16)
    tissue = (40 + 30 * np.sin(x / 17.0) * np.cos(y / 23.0) + rng.normal(0, 12, shape)).astype(np.int16)
    ct[body] = tissue[body]
    bone = body & ((x - 256) ** 2 + (y - 300) ** 2 < 30 ** 2)
    ct[bone] = (700 + rng.normal(0, 500, int(bone.sum()))).clip(-1000, 3071).astype(np.int16)
    image = nibabel.Nifti1Image(np.ascontiguousarray(ct.T), np.diag([0.7, 0.7, 2.5, 1.0]))
    image.header.set_xyzt_units("mm")
    nibabel.save(image, path)


def _median(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tool", help="the quorvel tool")
    parser.add_argument("--work", help="where the generated map is kept (default: a temporary directory)")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="quorvel-parity-")
    path = os.path.join(work, "ct_like.nii.gz")
    if not os.path.isfile(path):
        _ct_like(path)
    warnings.simplefilter("ignore")
    stack = quorvel.from_nifti(path)
    script = "import warnings, quorvel; warnings.simplefilter('ignore'); " \
             f"quorvel.label_volumes({path!r}, total=True)"
    cases = [
        ("quorvel labels (whole command)",
         lambda: subprocess.run([args.tool, "labels", path, "-q", "--format", "csv"], check=True,
                                stdout=subprocess.DEVNULL)),
        ("python: import, read, label_volumes (whole command)",
         lambda: subprocess.run([sys.executable, "-c", script], check=True)),
        ("label_volumes(path)", lambda: quorvel.label_volumes(path, total=True)),
        ("label_volumes(stack), the file already read", lambda: quorvel.label_volumes(stack, total=True)),
    ]
    rows = quorvel.label_volumes(stack)
    print(f"{path}: {len(rows)} distinct non-zero values, {stack.masks.dtype} {'x'.join(map(str, stack.shape))}")
    print("| what | s | / tool |")
    print("|---|---:|---:|")
    tool = None
    for name, function in cases:
        seconds = _median(function, args.repeats)
        tool = tool or seconds
        print(f"| {name} | {seconds:.3f} | {seconds / tool:.2f}x |")


if __name__ == "__main__":
    main()
