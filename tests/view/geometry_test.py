#!/usr/bin/python3
"""geometry_test.py -- the viewer's planes and figures follow the data, not its storage, by
plain HTTP: ch2 stored in other axis orders shows byte-identical planes; a DICOM series opens
on its own Window Center/Width; the panel and the Python package measure a sheared grid as
`quorvel volume` does.

Usage: geometry_test.py QUORVEL TEMPLATES_DIR DICOM_DIR WORK_DIR"""
import http.client
import json
import math
import os
import shutil
import subprocess
import sys

import nibabel
import numpy

quorvel, templates, dicom, work = sys.argv[1:5]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failed = 0


def check(what, ok, detail=''):
    global failed
    print(f'ok: {what}' if ok else f'FAILED: {what} {detail}')
    failed += 0 if ok else 1


class Viewer:
    """`quorvel view` on loopback, stopped on exit."""

    def __init__(self, *args):
        self.process = subprocess.Popen([quorvel, 'view', *args, '--port', '0'], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        url = self.process.stdout.readline().strip().split(' ', 1)[1]
        self.port = int(url.split(':')[2].split('/')[0])
        self.token = url.split('#token=')[1]

    def get(self, path):
        connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=30)
        connection.request('GET', path, headers={'Host': f'127.0.0.1:{self.port}', 'X-Quorvel-Token': self.token})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        assert response.status == 200, (path, response.status, body[:200])
        return body

    def json(self, path):
        return json.loads(self.get(path))

    def __enter__(self):
        return self

    def __exit__(self, *error):
        self.process.terminate()
        self.process.wait(timeout=30)


# ---- ch2 in other axis orders: the same planes, byte for byte ----------------------------
ch2 = nibabel.load(f'{templates}/ch2.nii.gz')
# ch2_yzx holds ch2's y, z and x voxel axes in that order, and so on; some flipped too.
copies = {'yxz': [[1, -1], [0, 1], [2, 1]], 'yzx': [[2, 1], [0, 1], [1, 1]], 'xzy': [[0, -1], [2, 1], [1, -1]]}
for name, ornt in copies.items():
    nibabel.save(ch2.as_reoriented(numpy.array(ornt)), f'{work}/ch2_{name}.nii.gz')
with Viewer(f'{templates}/ch2.nii.gz', '--mask', f'{work}/mask.nii.gz') as reference:
    info = reference.json('/api/info')
    # The world point the page computes for a crosshair is the one the server gives for its voxel.
    m = numpy.array(info['sliceToWorld'])
    for axis, column, row, index in (('z', 20, 150, 40), ('y', 90, 30, 200), ('x', 10, 100, 170)):
        at = reference.json(f'/api/voxel?axis={axis}&index={index}&column={column}&row={row}')
        view = info['views'][axis]
        slices = [0, 0, 0]
        across = {'z': (0, 1, 2), 'y': (0, 2, 1), 'x': (1, 2, 0)}[axis]
        slices[across[0]], slices[across[1]], slices[across[2]] = view['width'] - 1 - column, view['height'] - 1 - row, index
        check(f'{axis} pixel ({column}, {row}) of slice {index}: the page\'s world point is the server\'s',
              numpy.allclose(m @ numpy.array(slices + [1]), at['world']), f"{m @ numpy.array(slices + [1])} {at['world']}")
    for name in copies:
        with Viewer(f'{work}/ch2_{name}.nii.gz', '--mask', f'{work}/mask_{name}.nii.gz') as viewer:
            other = viewer.json('/api/info')
            same_views = all(info['views'][a] == other['views'][a] for a in 'zyx')
            check(f'{name}: the three views have the sizes, slice counts and letters of ch2\'s', same_views,
                  f"{info['views']} against {other['views']}")
            check(f'{name}: slice numbers map to the same world points as ch2\'s',
                  numpy.allclose(info['sliceToWorld'], other['sliceToWorld'], atol=1e-9),
                  f"{info['sliceToWorld']} against {other['sliceToWorld']}")
            # The file's voxel of a point the page holds as slice numbers, as the server finds it.
            at = viewer.json('/api/voxel?axis=z&index=40&column=20&row=150')
            slices = [info['views']['z']['width'] - 1 - 20, info['views']['z']['height'] - 1 - 150, 40]
            dims = other['dims']
            voxel = [dims[v] - 1 - slices[a['slice']] if a['reversed'] else slices[a['slice']]
                     for v, a in enumerate(other['voxelAxes'])]
            check(f'{name}: slice numbers name the file\'s voxel the server reads', voxel == at['voxel'],
                  f"{voxel} against {at['voxel']}")
            differ = []
            for axis in 'zyx':
                count = info['views'][axis]['count']
                for index in (0, count // 3, info['views'][axis]['middle'], count - 1):
                    query = f'/api/slice?axis={axis}&index={index}&lower=0&upper=200&atlas=0'
                    if reference.get(query) != viewer.get(query):
                        differ.append(f'{axis} {index}')
            check(f'{name}: every plane tried is byte-identical to ch2\'s', not differ, ', '.join(differ))

# ---- a DICOM series opens on its own window ---------------------------------------------
with Viewer(dicom, '--mask', f'{work}/ct5n_mask.nii.gz') as viewer:
    window = viewer.json('/api/info')['window']
    check('a DICOM series opens on its Window Center/Width (40/400)', (window['lower'], window['upper']) == (-160, 240),
          str(window))

# ---- a sheared grid: the panel measures as `quorvel volume` does -------------------------
tilt = math.radians(53.1)
affine = numpy.array([[2.0, 0, 0, 0], [0, 2.0, 53.1 * math.sin(tilt), 0], [0, 0, 53.1 * math.cos(tilt), 0],
                      [0, 0, 0, 1]])
grey = numpy.arange(16 * 16 * 6, dtype=numpy.int16).reshape(16, 16, 6)
marked = numpy.zeros((16, 16, 6), numpy.uint8)
marked[3:9, 4:12, 1:5] = 1
for data, path in ((grey, 'sheared.nii.gz'), (marked, 'sheared_mask.nii.gz')):
    image = nibabel.Nifti1Image(data, affine)
    image.header['pixdim'][1:4] = [2, 2, 53.1]
    image.header.set_xyzt_units('mm')
    nibabel.save(image, f'{work}/{path}')
tool = json.loads(subprocess.run([quorvel, 'volume', f'{work}/sheared_mask.nii.gz', '--format', 'json'], check=True,
                                 capture_output=True, text=True).stdout)['rows'][0]
want = float(marked.sum()) * abs(numpy.linalg.det(affine[:3, :3]))
check('the tool measures the sheared mask as count x |det|', abs(tool['volume_mm3'] - want) < 1e-6 * want,
      f"{tool['volume_mm3']} against {want}")
shutil.copy(f'{work}/sheared_mask.nii.gz', f'{work}/edit.nii.gz')
with Viewer(f'{work}/sheared.nii.gz', '--mask', f'{work}/edit.nii.gz') as viewer:
    panel = viewer.json('/api/measure')['total']
    check('the viewer\'s panel measures the same mm3 as the tool', panel['mm3'] == tool['volume_mm3'],
          f"{panel['mm3']} against {tool['volume_mm3']}")

# The Python package measures it alike (where this build's module can be loaded into Python:
# not a sanitizer build's).
if os.environ.get('QUORVEL_LIBRARY'):
    import quorvel
    stack = quorvel.from_nifti(f'{work}/sheared_mask.nii.gz')
    python_mm3 = quorvel.volume(stack.masks != 0, stack.spacing).volume_mm3
    check('the Python package measures the same mm3 as the tool', python_mm3 == tool['volume_mm3'],
          f"{python_mm3} against {tool['volume_mm3']}")

sys.exit(1 if failed else 0)
