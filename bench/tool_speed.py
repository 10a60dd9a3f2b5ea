#!/usr/bin/python3
"""tool_speed.py -- the host end to end against its fair peers, side by side in one run:
one slice of a big CT (plain and gzipped) against nibabel slicing the same file, `labels`
gzipped against plain, and merge and compose of eight masks against numpy. Wall time and
peak resident memory of each whole process, the median of a few runs, warm cache. The
inputs are generated once into WORK_DIR (about 3 GB). A benchmark, not a test.

With --before OLD_QUORVEL, the same commands of another build of the tool (the one before
a change) run beside them.

Usage: bench/tool_speed.py QUORVEL [WORK_DIR] [RUNS] [--before OLD_QUORVEL]"""
import os
import statistics
import subprocess
import sys

import nibabel
import numpy

SLICE_PEER = r'''
import sys
import nibabel, numpy
for path in sys.argv[2:]:
    image = nibabel.load(path, mmap=True)
    plane = numpy.asarray(image.dataobj[:, :, int(sys.argv[1])])
    print(path, int(plane.min()), int(plane.max()))
'''

# Per-slice bincount: the fair peer of a one-pass count (a whole-volume bincount copies the
# map into int64 first).
LABELS_PEER = r'''
import sys
import nibabel, numpy
image = nibabel.load(sys.argv[1], mmap=True)
data = image.dataobj
counts = numpy.zeros(256, numpy.int64)
for z in range(image.shape[2]):
    counts += numpy.bincount(numpy.asarray(data[:, :, z]).ravel(), minlength=256)
voxel = float(numpy.prod(image.header.get_zooms()[:3]))
for label in numpy.nonzero(counts)[0][1:]:
    print(label, counts[label], counts[label] * voxel)
'''

# The numpy way a careful user writes it: one boolean (or label) volume in the files'
# own (Fortran) order, updated in place from each memory-mapped mask.
MERGE_PEER = r'''
import sys
import nibabel, numpy
masks = [nibabel.load(p, mmap=True) for p in sys.argv[3:]]
first = masks[0]
if sys.argv[1] == 'merge':
    marked = numpy.zeros(first.shape, bool, order='F')
    for m in masks:
        marked |= numpy.asarray(m.dataobj) != 0
    out = marked.view(numpy.uint8)
else:  # the first non-zero wins
    out = numpy.zeros(first.shape, numpy.uint8, order='F')
    for m in reversed(masks):
        data = numpy.asarray(m.dataobj)
        numpy.copyto(out, data, where=data != 0)
nibabel.save(nibabel.Nifti1Image(out, first.affine), sys.argv[2])
'''


def ct_slice(rng, shape, z):
    """A CT-like slice: air, a body ellipse of soft tissue with noise, a spine."""
    x, y = numpy.ogrid[:shape[0], :shape[1]]
    plane = numpy.full(shape[:2], -1024, numpy.int16)
    body = ((x - 256) / 220.0) ** 2 + ((y - 256) / 170.0) ** 2 <= 1
    plane[body] = 40
    spine = ((x - 256) / 25.0) ** 2 + ((y - 360) / 25.0) ** 2 <= 1
    plane[spine] = 700 + (z % 50)
    noise = rng.normal(0, 12, size=shape[:2]).astype(numpy.int16)
    plane[body] += noise[body]
    return plane


def save(data, path, zooms):
    image = nibabel.Nifti1Image(data, numpy.diag(list(zooms) + [1.0]))
    image.header.set_xyzt_units('mm')
    nibabel.save(image, path)


def make(directory):
    os.makedirs(directory, exist_ok=True)
    rng = numpy.random.default_rng(7)
    paths = {}
    shape = (512, 512, 1600)
    paths['ct'] = os.path.join(directory, 'ct1600.nii')
    paths['ct.gz'] = paths['ct'] + '.gz'
    if not os.path.exists(paths['ct.gz']):
        ct = numpy.empty(shape, numpy.int16)
        for z in range(shape[2]):
            ct[:, :, z] = ct_slice(rng, shape, z)
        save(ct, paths['ct'], (0.7, 0.7, 0.5))
        save(ct, paths['ct.gz'], (0.7, 0.7, 0.5))
        del ct
    paths['labels'] = os.path.join(directory, 'labels1600.nii')
    paths['labels.gz'] = paths['labels'] + '.gz'
    x, y, z = numpy.ogrid[:512, :512, :1600]
    if not os.path.exists(paths['labels.gz']):
        labels = numpy.zeros(shape, numpy.uint8)
        for label in range(1, 40):
            cx, cy, cz = rng.integers(100, 412), rng.integers(100, 412), rng.integers(100, 1500)
            rx, ry, rz = rng.integers(20, 90, size=3)
            zs = slice(max(0, cz - 3 * rz), min(1600, cz + 3 * rz))
            inside = ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 + ((z[:, :, zs] - cz) / (3.0 * rz)) ** 2 <= 1
            labels[:, :, zs][inside] = label
        save(labels, paths['labels'], (0.7, 0.7, 0.5))
        save(labels, paths['labels.gz'], (0.7, 0.7, 0.5))
        del labels
    paths['masks'] = [os.path.join(directory, f'mask{k}.nii') for k in range(8)]
    z400 = numpy.ogrid[:400][None, None, :]
    for k, path in enumerate(paths['masks']):
        if os.path.exists(path):
            continue
        cx, cy, cz = 150 + 30 * k, 350 - 25 * k, 100 + 25 * k
        mask = ((x - cx) / 120.0) ** 2 + ((y - cy) / 90.0) ** 2 + ((z400 - cz) / 150.0) ** 2 <= 1
        save(mask.astype(numpy.uint8) * (k + 1), path, (0.7, 0.7, 2.5))
    return paths


def measure(command, runs):
    times, peaks = [], []
    for _ in range(runs):
        out = subprocess.run(['/usr/bin/time', '-f', '%e %M'] + command, capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(f'{command}: {out.stderr}')
        seconds, kilobytes = out.stderr.strip().splitlines()[-1].split()
        times.append(float(seconds))
        peaks.append(int(kilobytes) * 1024)
    return statistics.median(times), statistics.median(peaks)


def arguments(default_directory):
    """QUORVEL [WORK_DIR] [RUNS] [--before OLD] of a benchmark's command line."""
    args = sys.argv[1:]
    before = None
    if '--before' in args:
        before = args[args.index('--before') + 1]
        del args[args.index('--before'):args.index('--before') + 2]
    directory = args[1] if len(args) > 1 else default_directory
    return args[0], directory, int(args[2]) if len(args) > 2 else 5, before


def add_before(cases, quorvel, before):
    """The former tool's row after each of this one's, under the same case: the same command
    with `before` where it names `quorvel` (which may follow a prefix such as taskset)."""
    for case in cases:
        rows = case[2]
        for name, command in [row for row in rows if quorvel in row[1]]:
            at = command.index(quorvel)
            rows.insert(rows.index((name, command)) + 1,
                        (name + ' (before)', command[:at] + [before] + command[at + 1:]))


def print_table(cases, runs):
    """Each case's commands, timed in turn (a first run warms the cache), as a Markdown table
    whose ratios are to the case's first row: cases are (case, target, [(name, command)])."""
    print(f'median of {runs} runs, warm cache\n')
    print('| case | command | wall s | peak MiB | this / first row | target |')
    print('|---|---|---:|---:|---:|---|')
    for case, target, rows in cases:
        for name, command in rows:
            measure(command, 1)  # warm the cache
        results = [(name, *measure(command, runs)) for name, command in rows]
        first = results[0][1]
        for i, (name, seconds, peak) in enumerate(results):
            print(f'| {case if i == 0 else ""} | {name} | {seconds:.3f} | {peak / 2**20:.0f} | '
                  f'{seconds / first:.2f}x | {target if i == 0 else ""} |', flush=True)


def main():
    quorvel, directory, runs, before = arguments('/tmp/quorvel-tool-speed')
    paths = make(directory)
    peers = {}
    for name, text in (('slice', SLICE_PEER), ('labels', LABELS_PEER), ('merge', MERGE_PEER)):
        peers[name] = os.path.join(directory, f'peer_{name}.py')
        open(peers[name], 'w').write(text)
    out = os.path.join(directory, 'out')
    py = '/usr/bin/python3'
    k = '1200'
    # (case, target, [(name, command)...]): the first row is Quorvel, the second its peer.
    cases = [
        ('one slice, plain .nii', 'within 1.2x', [
            ('quorvel render --slice', [quorvel, 'render', paths['ct'], '--slice', k, '-o', out + '.png']),
            ('nibabel mmap slice', [py, peers['slice'], k, paths['ct']])]),
        ('one slice, .nii.gz', '1.3x faster', [
            ('quorvel render --slice', [quorvel, 'render', paths['ct.gz'], '--slice', k, '-o', out + '.png']),
            ('nibabel slice of the .gz', [py, peers['slice'], k, paths['ct.gz']])]),
        ('one slice with labels, .nii.gz', '', [
            ('quorvel render --labels', [quorvel, 'render', paths['ct.gz'], '--slice', k, '--labels',
                                         paths['labels.gz'], '-o', out + '.png']),
            ('nibabel slice of both', [py, peers['slice'], k, paths['ct.gz'], paths['labels.gz']])]),
        ('mosaic of 12 tiles, .nii.gz', '', [
            ('quorvel mosaic', [quorvel, 'mosaic', paths['ct.gz'], '-o', out + '.png'])]),
        ('mosaic of 400 tiles, .nii', '', [
            ('quorvel mosaic', [quorvel, 'mosaic', paths['ct'], '--slices', '0:1599:4', '--columns', '20',
                                '-o', out + '.png'])]),
        ('labels, 1600 slices', 'gz within 1.5x of plain', [
            ('quorvel labels .nii.gz', [quorvel, 'labels', paths['labels.gz'], '--format', 'csv']),
            ('quorvel labels .nii', [quorvel, 'labels', paths['labels'], '--format', 'csv']),
            ('nibabel per-slice bincount .nii', [py, peers['labels'], paths['labels']])]),
        ('merge 8 x 512x512x400', '2x faster', [
            ('quorvel merge', [quorvel, 'merge'] + paths['masks'] + ['-o', out + '.nii']),
            ('numpy', [py, peers['merge'], 'merge', out + '_np.nii'] + paths['masks'])]),
        ('compose 8 x 512x512x400', '2x faster', [
            ('quorvel compose', [quorvel, 'compose'] + paths['masks'] + ['-o', out + '.nii']),
            ('numpy', [py, peers['merge'], 'compose', out + '_np.nii'] + paths['masks'])]),
    ]
    if before:
        add_before(cases, quorvel, before)
    print_table(cases, runs)


if __name__ == '__main__':
    main()
