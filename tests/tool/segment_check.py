#!/usr/bin/python3
"""segment_check.py -- references for the segmentation commands, from scikit-image, SciPy
and numpy on the same NIfTI files the tool read. Each subcommand exits 1 with the reason
when the tool's result differs.

  grow IMAGE RESULT LO HI CONNECTIVITY LABEL SEED... [--max K] [--under MASK] [--box X0:X1,Y0:Y1,Z0:Z1]
  components MASK LABEL CONNECTIVITY MIN CSV [NUMBERED]
  statistics LABELS IMAGE JSON
  interpolate MASK LABEL AXIS RESULT
"""
import csv
import json
import sys

import nibabel
import numpy
from scipy import ndimage
from skimage.segmentation import flood


def load(path):
    image = nibabel.load(path)
    return numpy.asarray(image.dataobj), image


def fail(message):
    print(message)
    sys.exit(1)


def scaled(path):
    image = nibabel.load(path)
    return numpy.asarray(image.get_fdata(dtype=numpy.float64)), image


def grow(argv):
    options = {}
    while len(argv) > 2 and argv[-2].startswith('--'):
        options[argv[-2]] = argv[-1]
        argv = argv[:-2]
    image_path, result_path, lo, hi, connectivity, label = argv[:6]
    seeds = [tuple(int(c) for c in s.split(',')) for s in argv[6:]]
    values, _ = scaled(image_path)
    inside = numpy.isfinite(values) & (values >= float(lo)) & (values <= float(hi))
    structure = 1 if connectivity == '6' else 3
    crop = (slice(None),) * 3
    if '--box' in options:
        crop = tuple(slice(int(a), int(b) + 1) for a, b in (p.split(':') for p in options['--box'].split(',')))
    region = numpy.zeros(values.shape, bool)
    if '--max' in options:
        # Whole layers of the breadth-first growth: geodesic dilation one step at a time.
        step = ndimage.generate_binary_structure(3, structure)
        limit = int(options['--max'])
        for s in seeds:
            region[s] = True
        if region.sum() > limit:
            region[:] = False
        while region.any():
            grown = ndimage.binary_dilation(region, step, mask=inside)
            if grown.sum() == region.sum() or grown.sum() > limit:
                break
            region = grown
    else:
        for s in seeds:
            local = tuple(c - (k.start or 0) for c, k in zip(s, crop))
            filled = flood(inside[crop], local, connectivity=structure)
            region[crop] |= filled
    want = region.astype(numpy.uint8) * int(label)
    if '--under' in options:
        under, _ = load(options['--under'])
        want = numpy.where(region, int(label), under).astype(numpy.uint8)
    got, _ = load(result_path)
    if got.shape != want.shape or not numpy.array_equal(got, want):
        fail(f'grow differs from the reference in {int((got != want).sum())} voxels '
             f'(tool {int((got != 0).sum())}, reference {int((want != 0).sum())})')
    print(f'  {int(region.sum())} voxels as the reference')


def components(argv):
    mask_path, label, connectivity, minimum, table = argv[:5]
    data, image = load(mask_path)
    marked = data == int(label) if label != 'any' else data != 0
    structure = ndimage.generate_binary_structure(3, 1 if connectivity == '6' else 3)
    labelled, count = ndimage.label(marked, structure)
    sizes = numpy.bincount(labelled.ravel())[1:]
    keep = [k + 1 for k in range(count) if sizes[k] >= int(minimum)]
    centroids = ndimage.center_of_mass(marked, labelled, keep) if keep else []
    # scipy numbers by first voxel in C order of (x, y, z); the tool by first voxel in
    # storage order (x fastest). Compare as the sets of (voxels, centroid).
    want = sorted((int(sizes[k - 1]), tuple(round(c, 6) for c in centroid)) for k, centroid in zip(keep, centroids))
    rows = list(csv.DictReader(open(table)))
    got = sorted((int(r['voxels']), tuple(round(float(r[f'centroid_{a}']), 6) for a in 'ijk')) for r in rows)
    if got != want:
        fail(f'components differ: {len(got)} against {len(want)}; first {got[:3]} / {want[:3]}')
    if [int(r['voxels']) for r in rows] != sorted((v for v, _ in got), reverse=True):
        fail('components are not listed largest first')
    zooms = image.header.get_zooms()[:3]
    for r in rows:
        if abs(float(r['volume_mm3']) - int(r['voxels']) * float(numpy.prod(zooms))) > 1e-6 * float(r['volume_mm3']):
            fail(f'component {r["component"]}: volume {r["volume_mm3"]} for {r["voxels"]} voxels')
        world = image.affine @ numpy.array([float(r['centroid_i']), float(r['centroid_j']), float(r['centroid_k']), 1])
        if max(abs(world[a] - float(r[f'centroid_{"xyz"[a]}_mm'])) for a in range(3)) > 1e-6:
            fail(f'component {r["component"]}: world centroid {world[:3]}')
    if len(argv) > 5:
        numbered, _ = load(argv[5])
        # Each component of the tool's map is exactly one of scipy's, with its place.
        for r in rows:
            place = int(r['component'])
            voxels = numbered == place
            under = numpy.unique(labelled[voxels])
            if len(under) != 1 or under[0] == 0 or (labelled == under[0]).sum() != voxels.sum():
                fail(f'numbered component {place} is not one of the reference components')
        if (numbered != 0).sum() != sum(int(r['voxels']) for r in rows):
            fail('the numbered map holds voxels of no component')
    print(f'  {len(rows)} components as scipy.ndimage.label')


def statistics(argv):
    labels_path, image_path, table = argv[:3]
    labels, _ = load(labels_path)
    values, _ = scaled(image_path)
    rows = [r for r in json.load(open(table))['rows'] if r['kind'] == 'label']
    present = [int(v) for v in numpy.unique(labels) if v != 0]
    if [r['label'] for r in rows] != present:
        fail('labels differ')
    # Each label's values, by one sort of the voxels by label.
    order = numpy.argsort(labels.ravel(), kind='stable')
    sorted_labels = labels.ravel()[order]
    starts = numpy.searchsorted(sorted_labels, present)
    ends = numpy.searchsorted(sorted_labels, present, side='right')
    flat = values.ravel()[order]
    for r, start, end in zip(rows, starts, ends):
        inside = flat[start:end]
        inside = inside[numpy.isfinite(inside)]
        if r['finite_voxels'] != inside.size:
            fail(f'label {r["label"]}: {r["finite_voxels"]} finite voxels, numpy {inside.size}')
        for name, want in (('mean', inside.mean()), ('sd', inside.std())):
            if abs(r[name] - want) > 1e-9 * max(abs(want), 1e-300):
                fail(f'label {r["label"]}: {name} {r[name]!r}, numpy {want!r}')
        for name, want in (('min', inside.min()), ('median', numpy.median(inside)), ('max', inside.max())):
            if r[name] != want:
                fail(f'label {r["label"]}: {name} {r[name]!r}, numpy {want!r}')
    print(f'  {len(rows)} labels as numpy')


def interpolate(argv):
    """The fill rebuilt from its definition with SciPy's distance transform: voxels whose
    interpolated signed distance lies within 1e-9 of zero may go either way."""
    mask_path, label, axis, result_path = argv[:4]
    label, axis = int(label), int(axis)
    mask, image = load(mask_path)
    got, _ = load(result_path)
    spacing = [float(z) for z in image.header.get_zooms()[:3]]
    m = numpy.moveaxis(mask, axis, 0)
    g = numpy.moveaxis(got, axis, 0)
    plane = [spacing[a] for a in range(3) if a != axis]
    half = min(plane) / 2
    painted = [s for s in range(m.shape[0]) if (m[s] == label).any()]

    def signed(shape):
        padded = numpy.pad(shape, 1)
        d = numpy.where(padded, half - ndimage.distance_transform_edt(padded, sampling=plane),
                        ndimage.distance_transform_edt(~padded, sampling=plane) - half)
        return d[1:-1, 1:-1]

    want = m.copy()
    unsure = numpy.zeros(m.shape, bool)
    for a, b in zip(painted, painted[1:]):
        da, db = signed(m[a] == label), signed(m[b] == label)
        for s in range(a + 1, b):
            t = (s - a) / (b - a)
            value = (1 - t) * da + t * db
            want[s][(value <= 0) & (m[s] == 0)] = label
            unsure[s] = numpy.abs(value) < 1e-9
    differ = (g != want) & ~unsure
    if differ.any():
        fail(f'interpolation differs from the reference in {int(differ.sum())} voxels')
    print(f'  {int((g == label).sum() - (m == label).sum())} voxels filled as the reference '
          f'({int(unsure.sum())} on the boundary left open)')


if __name__ == '__main__':
    {'grow': grow, 'components': components, 'statistics': statistics, 'interpolate': interpolate}[sys.argv[1]](sys.argv[2:])
