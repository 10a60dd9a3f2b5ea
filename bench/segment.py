#!/usr/bin/python3
"""segment.py -- the segmentation operations against the SciPy and scikit-image routes, side
by side in one run, on a generated 512x512x400 CT-like volume (int16 HU, 0.7 x 0.7 x 1.0
mm) with a 3 cm lesion: growing the lesion (skimage.segmentation.flood on the thresholded
image), 26-connected components of a mask of 1000 blobs with their sizes, centroids and
boxes (scipy.ndimage.label, bincount, center_of_mass, find_objects), the count, mean, SD,
minimum, median and maximum under each of 100 labels (scipy.ndimage's per-label
functions), and filling the lesion between two slices 20 apart (SciPy's exact distance
transform on the same box). Each is the median of a few runs, on data already in memory;
the result column says both found the same. A benchmark, not a test.

Usage: bench/segment.py BUILD_DIR [WORK_DIR] [RUNS]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy
from scipy import ndimage
from skimage.segmentation import flood

SHAPE = (512, 512, 400)
VOXEL = (0.7, 0.7, 1.0)
CENTRE = (256, 300, 200)
RADIUS_MM = 15.0
RANGE = (90, 200)
GAP = (190, 210)  # the lesion painted on these slices only


def make(directory):
    rng = numpy.random.default_rng(11)
    x, y, z = numpy.ogrid[:SHAPE[0], :SHAPE[1], :SHAPE[2]]
    body = ((x - 256) / 230.0) ** 2 + ((y - 256) / 180.0) ** 2 <= 1
    ct = numpy.where(body, rng.integers(20, 61, SHAPE, dtype=numpy.int16), numpy.int16(-1000)).astype(numpy.int16)
    distance2 = (((x - CENTRE[0]) * VOXEL[0]) ** 2 + ((y - CENTRE[1]) * VOXEL[1]) ** 2 +
                 ((z - CENTRE[2]) * VOXEL[2]) ** 2)
    lesion = distance2 <= RADIUS_MM ** 2
    ct[lesion] = rng.integers(100, 161, int(lesion.sum()), dtype=numpy.int16)
    blobs = numpy.zeros(SHAPE, numpy.uint8)
    for _ in range(1000):
        c = rng.integers(8, numpy.array(SHAPE) - 8)
        r = rng.integers(2, 6, 3)
        sx, sy, sz = (slice(c[a] - r[a], c[a] + r[a] + 1) for a in range(3))
        gx, gy, gz = numpy.ogrid[sx, sy, sz]
        blob = ((gx - c[0]) / r[0]) ** 2 + ((gy - c[1]) / r[1]) ** 2 + ((gz - c[2]) / r[2]) ** 2 <= 1
        blobs[sx, sy, sz] |= blob.astype(numpy.uint8)
    labels = numpy.where(body, 1 + (z * 10 // SHAPE[2]) * 10 + (x * 10 // SHAPE[0]), 0).astype(numpy.uint8)
    painted = numpy.zeros(SHAPE, numpy.uint8)
    for s in GAP:
        painted[:, :, s] = lesion[:, :, s]
    affine = numpy.diag(VOXEL + (1.0,))
    paths = {}
    for name, data in (('ct', ct), ('blobs', blobs), ('labels', labels), ('painted', painted)):
        paths[name] = os.path.join(directory, name + '.nii')
        image = nibabel.Nifti1Image(data, affine)
        image.header.set_xyzt_units('mm')
        nibabel.save(image, paths[name])
    return paths, ct, blobs, labels, painted, int(lesion.sum())


def median_time(runs, call):
    seconds, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = call()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds), result


def scipy_routes(ct, blobs, labels, painted):
    seed = CENTRE

    def grow(connectivity):
        inside = (ct >= RANGE[0]) & (ct <= RANGE[1])
        return int(flood(inside, seed, connectivity=connectivity).sum())

    def components():
        labelled, count = ndimage.label(blobs, numpy.ones((3, 3, 3)))
        numpy.bincount(labelled.ravel())
        ndimage.center_of_mass(blobs, labelled, range(1, count + 1))
        ndimage.find_objects(labelled)
        return count

    def label_only():
        return ndimage.label(blobs, numpy.ones((3, 3, 3)))[1]

    def label_statistics():
        index = numpy.arange(1, 101)
        assert numpy.array_equal(numpy.unique(labels[labels != 0]), index)
        ndimage.sum_labels(numpy.ones_like(ct), labels, index)
        ndimage.mean(ct, labels, index)
        ndimage.standard_deviation(ct, labels, index)
        ndimage.minimum(ct, labels, index)
        ndimage.median(ct, labels, index)
        ndimage.maximum(ct, labels, index)
        return len(index)

    def interpolate():
        a, b = GAP
        present = painted.any(axis=(0, 1))
        assert present[a] and present[b]
        union = painted[:, :, a] | painted[:, :, b]
        rows, cols = numpy.flatnonzero(union.any(axis=1)), numpy.flatnonzero(union.any(axis=0))
        box = (slice(rows[0] - 1, rows[-1] + 2), slice(cols[0] - 1, cols[-1] + 2))
        half = min(VOXEL[:2]) / 2

        def signed(shape):
            return numpy.where(shape, half - ndimage.distance_transform_edt(shape, sampling=VOXEL[:2]),
                               ndimage.distance_transform_edt(~shape, sampling=VOXEL[:2]) - half)

        da, db = signed(painted[:, :, a][box] != 0), signed(painted[:, :, b][box] != 0)
        filled = 0
        for s in range(a + 1, b):
            t = (s - a) / (b - a)
            filled += int(((1 - t) * da + t * db <= 0).sum())
        return filled

    return {
        'grow, 6-connected': lambda: grow(1),
        'grow, 26-connected': lambda: grow(3),
        'components, 26-connected': components,
        'components, 26-connected, against ndimage.label alone': label_only,
        'statistics of 100 labels': label_statistics,
        'interpolate a 20-slice gap': interpolate,
    }


def main():
    build = sys.argv[1]
    directory = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(directory, exist_ok=True)
    paths, ct, blobs, labels, painted, lesion_voxels = make(directory)
    bench = os.path.join(build, 'bench', 'quorvel_segment_bench')
    out = subprocess.run([bench, paths['ct'], paths['blobs'], paths['labels'], paths['painted'],
                          ','.join(map(str, CENTRE)), f'{RANGE[0]}:{RANGE[1]}', str(runs)],
                         capture_output=True, text=True, check=True).stdout
    ours = {row['operation']: row for row in map(json.loads, out.splitlines())}
    routes = scipy_routes(ct, blobs, labels, painted)
    print(f'512x512x400 int16 CT-like volume, 0.7 x 0.7 x 1.0 mm; a 3 cm lesion of {lesion_voxels} voxels; '
          f'median of {runs} runs\n')
    print('| operation | quorvel (image floor) ms | SciPy / scikit-image ms | speed-up | results |')
    print('|---|---:|---:|---:|---|')
    for name, route in routes.items():
        seconds, result = median_time(runs, route)
        mine = ours[name.split(', against')[0]]
        same = 'same' if mine['result'] == result else f'{mine["result"]} vs {result}'
        print(f'| {name} | {mine["seconds"] * 1000:.1f} | {seconds * 1000:.1f} | '
              f'{seconds / mine["seconds"]:.1f}x | {same} |')


if __name__ == '__main__':
    main()
