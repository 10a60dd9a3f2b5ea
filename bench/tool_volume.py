#!/usr/bin/python3
"""tool_volume.py -- end to end: `quorvel labels` against nibabel + numpy (np.bincount over
the loaded array, the usual way) and nib-stats --Volume (one mask, non-zero voxels), on a
generated 512x512x400 uint8 label map with 7 labels at 0.7x0.7x2.5 mm, stored plain and
gzipped. Wall time and peak resident memory of each whole command, the median of a few
runs, measured side by side in one run. A benchmark, not a test.

Usage: bench/tool_volume.py QUORVEL [WORK_DIR] [RUNS]"""
import os
import statistics
import subprocess
import sys
import tempfile

import nibabel
import numpy

NUMPY_WAY = r'''
import sys
import nibabel, numpy
image = nibabel.load(sys.argv[1])
data = numpy.asarray(image.dataobj)
counts = numpy.bincount(data.ravel())
voxel = float(numpy.prod(image.header.get_zooms()[:3]))
for label in numpy.nonzero(counts)[0][1:]:
    print(label, counts[label], counts[label] * voxel, counts[label] * voxel / 1000)
'''


def make(directory):
    shape = (512, 512, 400)
    x, y, z = numpy.ogrid[:shape[0], :shape[1], :shape[2]]
    labels = numpy.zeros(shape, numpy.uint8)
    # Seven blobs of different sizes, some overlapping (later ones win), as organs are.
    rng = numpy.random.default_rng(3)
    for label in range(1, 8):
        cx, cy, cz = rng.integers(100, 412), rng.integers(100, 412), rng.integers(80, 320)
        rx, ry, rz = rng.integers(30, 110, size=3)
        inside = ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 + ((z - cz) / (rz / 3)) ** 2 <= 1
        labels[inside] = label
    affine = numpy.diag([0.7, 0.7, 2.5, 1.0])
    image = nibabel.Nifti1Image(labels, affine)
    image.header.set_xyzt_units('mm')
    paths = {'plain': os.path.join(directory, 'labels.nii'), 'gzipped': os.path.join(directory, 'labels.nii.gz')}
    for path in paths.values():
        if not os.path.exists(path):
            nibabel.save(image, path)
    return paths, labels.nbytes


def measure(command, runs):
    times, peaks = [], []
    for _ in range(runs):
        out = subprocess.run(['/usr/bin/time', '-f', '%e %M'] + command, capture_output=True, text=True, check=True)
        seconds, kilobytes = out.stderr.strip().splitlines()[-1].split()
        times.append(float(seconds))
        peaks.append(int(kilobytes) * 1024)
    return statistics.median(times), statistics.median(peaks)


def main():
    quorvel = sys.argv[1]
    directory = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(directory, exist_ok=True)
    paths, stored = make(directory)
    numpy_way = os.path.join(directory, 'numpy_way.py')
    open(numpy_way, 'w').write(NUMPY_WAY)
    print(f'stored data: {stored / 2**20:.0f} MiB; median of {runs} runs\n')
    print('| file | command | wall s | peak MiB | peak / stored | nibabel+numpy / this |')
    print('|---|---|---:|---:|---:|---:|')
    for kind, path in paths.items():
        rows = [
            ('quorvel labels', [quorvel, 'labels', path, '--format', 'csv']),
            ('nibabel + numpy bincount', ['/usr/bin/python3', numpy_way, path]),
            ('nib-stats --Volume (one mask)', ['nib-stats', '--Volume', path]),
        ]
        results = [(name, *measure(command, runs)) for name, command in rows]
        reference = results[1][1]
        for name, seconds, peak in results:
            print(f'| {kind} | {name} | {seconds:.2f} | {peak / 2**20:.0f} | {peak / stored:.2f} | {reference / seconds:.2f}x |')


if __name__ == '__main__':
    main()
