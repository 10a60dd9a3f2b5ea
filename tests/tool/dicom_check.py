#!/usr/bin/python3
"""dicom_check.py -- the Python side of dicom.sh: a DICOM series read back from the quorvel
tool voxel for voxel, compared with dcm2niix's conversion (read with nibabel) and with the
files themselves (read with pydicom); and the fixtures made from real files.

The tool has no command that writes an image's voxels, so they are read back through what a
user has: `capture` of a PNG with one painted pixel gives the tool's grid (the mask is
written with the image's affine); the viewer's API (`quorvel view`) tells which voxel a pixel
of a slice shows, and renders each slice through windows 255 wide, which give every value
exactly (grey = value - lower, from 1 to 254), one band at a time, until no pixel of the
slice lies beyond the bands rendered.

Usage: dicom_check.py QUORVEL COMMAND ...
  world INPUT NIFTI [--series S]       grid and voxels equal the NIfTI's, in world space
  pixels INPUT FILE... [--series S]    slice k is the k-th file by position along the normal
                                       (pixels, spacing, positions), from pydicom
  same INPUT_A INPUT_B [--series S] [--series-b S]   both read as the same volume
  voxels INPUT NIFTI                   voxels equal nibabel's array index for index
  dose INPUT FILE                      an RT dose grid against pydicom's scaled array
  segmentation SEG SERIES_DIR FRAMES SEGMENTS   a written Segmentation as pydicom reads it
  viewer-save IMAGE MASK               a stroke saved by the viewer to MASK reads back
  fixture KIND SOURCE OUT_DIR          tilt, nonsquare, enhanced, sizes, monochrome1, series: see make_fixture()
Exits non-zero with the first difference on failure."""
import copy
import http.client
import json
import os
import subprocess
import sys
import tempfile

import nibabel
import numpy
import pydicom
from PIL import Image

quorvel = sys.argv[1]
scratch = tempfile.mkdtemp(prefix='dicom_check.')


def run(*args):
    done = subprocess.run([quorvel, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f'quorvel {" ".join(map(str, args))}: exit {done.returncode}: {done.stderr.strip()}')
    return done.stdout


class Viewer:
    """`quorvel view` of an input on loopback, asked by plain HTTP on one kept-alive connection."""

    def __init__(self, path, series, mask=None):
        extra = ['--series', series] if series else []
        self.process = subprocess.Popen([quorvel, 'view', path, '--mask', mask or os.path.join(scratch, 'unsaved.nii.gz'),
                                         '--port', '0', *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline().strip()
        if not line:
            sys.exit(f'quorvel view {path}: {self.process.stderr.read().strip()}')
        url = line.split(' ', 1)[1]
        self.port = int(url.split(':')[2].split('/')[0])
        self.token = url.split('#token=')[1]
        self.connection = http.client.HTTPConnection('127.0.0.1', self.port, timeout=60)

    def get(self, path):
        self.connection.request('GET', path, headers={'Host': f'127.0.0.1:{self.port}', 'X-Quorvel-Token': self.token})
        response = self.connection.getresponse()
        body = response.read()
        assert response.status == 200, (path, response.status, body[:200])
        return body, response

    def close(self):
        self.connection.close()
        self.process.terminate()
        self.process.wait(timeout=30)


def read_back(path, series=None):
    """The tool's voxels (scaled values, in its voxel order) and its affine (RAS)."""
    extra = ['--series', series] if series else []
    # The affine is the one a mask written on the image's grid carries.
    plain = os.path.join(scratch, 'plain.png')
    run('render', path, '--slice', 0, '--lower', 0, '--upper', 1, '-o', plain, *extra)
    width, height = Image.open(plain).size
    painted = numpy.zeros((height, width, 3), numpy.uint8)
    painted[0, 0] = (255, 0, 0)
    png = os.path.join(scratch, 'painted.png')
    Image.fromarray(painted).save(png)
    mask = os.path.join(scratch, 'mask.nii')
    run('capture', png, '--color', '255,0,0', '--like', path, '--slice', 0, '-o', mask, *extra)
    affine, shape = nibabel.load(mask).affine, nibabel.load(mask).shape[:3]

    # Every slice of the viewer's axial view: the voxels under its pixels from three probes
    # (a view is a plane of the grid, so a pixel's voxel is linear in its column and row),
    # and its values band by band. Band k shows values 254k .. 254k+253 exactly (grey =
    # value - lower, 1 to 254); grey 0 or 255 means values lie below or above it, so each
    # slice is walked from where the last one began until nothing lies beyond.
    viewer = Viewer(path, series)
    try:
        view = json.loads(viewer.get('/api/info')[0])['views']['z']
        volume = numpy.full(shape, numpy.nan)

        def voxel(s, column, row):
            return numpy.array(json.loads(viewer.get(f'/api/voxel?axis=z&index={s}&column={column}&row={row}')[0])['voxel'])

        start = 0
        for s in range(view['count']):
            first = voxel(s, 0, 0)
            along_column = voxel(s, 1, 0) - first if view['width'] > 1 else numpy.zeros(3, int)
            along_row = voxel(s, 0, 1) - first if view['height'] > 1 else numpy.zeros(3, int)

            def show(k):  # fills what band k shows of slice s; returns whether values lie below, above
                low = 254 * k - 1
                body, response = viewer.get(f'/api/slice?axis=z&index={s}&lower={low}&upper={low + 255}&opacity=0&atlas=0')
                w, h = int(response.getheader('X-Width')), int(response.getheader('X-Height'))
                grey = numpy.frombuffer(body, numpy.uint8).reshape(h, w, 3)[:, :, 0].astype(numpy.int64)
                rows, columns = numpy.nonzero((grey > 0) & (grey < 255))
                at = first + numpy.outer(columns, along_column) + numpy.outer(rows, along_row)
                volume[at[:, 0], at[:, 1], at[:, 2]] = low + grey[rows, columns]
                return (grey == 0).any(), (grey == 255).any()

            below, above = show(start)
            lowest = start
            for direction, beyond in ((1, above), (-1, below)):
                k = start
                while beyond:
                    k += direction
                    assert abs(k) < 1 << 20, 'values beyond 2^28 (or not finite)'
                    beyond = show(k)[0 if direction < 0 else 1]
                lowest = min(lowest, k)
            start = lowest
    finally:
        viewer.close()
    if numpy.isnan(volume).any():
        fail(f'{int(numpy.isnan(volume).sum())} voxels were not shown by any slice of the axial view')
    return volume, affine


def fail(what):
    sys.exit(f'FAILED: {what}')


def world(path, nifti, series):
    """Every voxel of ours at the world position of the reference's voxel there."""
    volume, affine = read_back(path, series)
    reference = nibabel.load(nifti)
    data = numpy.asarray(reference.dataobj, dtype=numpy.float64)
    data = data.reshape(data.shape[:3])
    m = numpy.linalg.inv(reference.affine) @ affine  # our voxel -> their voxel
    r, t = m[:3, :3], m[:3, 3]
    rounded = numpy.round(r)
    if (numpy.abs(r - rounded).max() > 1e-3 or numpy.abs(t - numpy.round(t)).max() > 1e-3 or
            sorted(numpy.abs(rounded).sum(axis=0)) != [1, 1, 1] or sorted(numpy.abs(rounded).sum(axis=1)) != [1, 1, 1]):
        fail(f'the grids differ beyond a permutation or flip of axes:\nours\n{affine}\ntheirs\n{reference.affine}')
    if tuple(numpy.abs(rounded).astype(int) @ numpy.array(volume.shape)) != data.shape:
        fail(f'dimensions {volume.shape} against {data.shape}')
    ijk = numpy.indices(volume.shape).reshape(3, -1)
    theirs = (rounded @ ijk + numpy.round(t)[:, None]).astype(int)
    if theirs.min() < 0 or (theirs.max(axis=1) >= numpy.array(data.shape)).any():
        fail('our grid reaches outside theirs')
    expected = data[theirs[0], theirs[1], theirs[2]]
    got = volume.reshape(-1)
    wrong = numpy.nonzero(~numpy.isclose(got, expected, rtol=1e-6, atol=1e-6))[0]
    if len(wrong):
        i = wrong[0]
        fail(f'{len(wrong)} of {got.size} voxels differ; voxel {tuple(ijk[:, i])}: {got[i]} against {expected[i]}')
    print(f'{path}: {volume.shape}, {got.size} voxels equal in world space')


def pixels(path, files, series):
    """Slice k is the file k-th by position along the normal; z spacing from the positions."""
    volume, affine = read_back(path, series)
    sets = [pydicom.dcmread(f) for f in files]
    iop = numpy.array(sets[0].ImageOrientationPatient, dtype=float)
    normal = numpy.cross(iop[:3], iop[3:])
    along = numpy.array([numpy.dot(numpy.array(d.ImagePositionPatient, dtype=float), normal) for d in sets])
    order = numpy.argsort(along)
    if volume.shape[2] != len(files):
        fail(f'{volume.shape[2]} slices for {len(files)} files')
    for z, f in enumerate(order):
        d = sets[f]
        expected = d.pixel_array.astype(numpy.float64) * float(d.get('RescaleSlope', 1)) + float(d.get('RescaleIntercept', 0))
        if not numpy.array_equal(volume[:, :, z], expected.T):  # x along a row, y down the rows
            fail(f'slice {z} is not {files[f]} (the file at that position)')
    lps = numpy.diag([-1.0, -1.0, 1.0]) @ affine[:3, :]
    if len(files) > 1:
        gaps = numpy.diff(along[order])
        spacing = numpy.sort(gaps)[(len(gaps) - 1) // 2]
        if abs(numpy.dot(lps[:, 2], normal) - spacing) > 1e-4:
            fail(f'z step {numpy.dot(lps[:, 2], normal)} against the spacing {spacing} of the positions')
        if numpy.abs(gaps - spacing).max() <= 0.01 * spacing:  # even: every slice where its file says
            for z, f in enumerate(order):
                where = lps @ numpy.array([0, 0, z, 1.0])
                if numpy.abs(where - numpy.array(sets[f].ImagePositionPatient, dtype=float)).max() > 1e-3:
                    fail(f'slice {z} at {where}, but {files[f]} is at {sets[f].ImagePositionPatient}')
    print(f'{path}: {len(files)} slices in position order, {volume.size} voxels equal to pydicom\'s')


def same(a, b, series_a, series_b):
    va, aa = read_back(a, series_a)
    vb, ab = read_back(b, series_b)
    if va.shape != vb.shape or numpy.abs(aa - ab).max() > 1e-4:
        fail(f'{a} and {b}: grids differ\n{aa}\n{ab}')
    if not numpy.array_equal(va, vb):
        fail(f'{a} and {b}: {int((va != vb).sum())} voxels differ')
    print(f'{a} and {b}: the same {va.shape} volume')


def voxels(path, reference):
    """Every voxel of ours equals the reference's at the same index (a format with no orientation)."""
    volume, _ = read_back(path)
    data = numpy.asarray(nibabel.load(reference).dataobj, dtype=numpy.float64)
    data = data.reshape(data.shape[:3])
    if volume.shape != data.shape:
        fail(f'dimensions {volume.shape} against {data.shape}')
    if not numpy.array_equal(volume, data):
        fail(f'{int((volume != data).sum())} of {volume.size} voxels differ from nibabel\'s')
    print(f'{path}: {volume.shape}, {volume.size} voxels equal to nibabel\'s')


def dose(path, file):
    """An RT dose grid: frames at Image Position plus each Grid Frame Offset along the normal,
    values scaled by Dose Grid Scaling. Non-integral values are compared through masks: at
    thresholds across their range, the mask relabel writes equals pydicom's, voxel for voxel."""
    d = pydicom.dcmread(file)
    values = d.pixel_array.astype(numpy.float64) * float(d.DoseGridScaling)
    values = values.reshape((-1,) + values.shape[-2:])  # frames, rows, columns
    offsets = numpy.array(d.GridFrameOffsetVector, dtype=float)[:len(values)]
    iop = numpy.array(d.ImageOrientationPatient, dtype=float)
    normal = numpy.cross(iop[:3], iop[3:])
    positions = numpy.array(d.ImagePositionPatient, dtype=float) + numpy.outer(offsets - (offsets[0] if offsets[0] else 0), normal)
    order = numpy.argsort(positions @ normal)
    expected = values[order].transpose(2, 1, 0)  # x along a row, y down the rows, z along the normal
    mask = os.path.join(scratch, 'dose.nii')
    for quantile in (0.05, 0.3, 0.5, 0.7, 0.95):
        threshold = float(numpy.quantile(values, quantile))
        run('relabel', path, '--threshold', repr(threshold), '-o', mask)
        image = nibabel.load(mask)
        got = numpy.asarray(image.dataobj) != 0
        if got.shape != expected.shape or not numpy.array_equal(got, expected >= threshold):
            fail(f'the mask at {threshold} differs from pydicom\'s ({got.shape} against {expected.shape})')
    lps = numpy.diag([-1.0, -1.0, 1.0]) @ image.affine[:3, :]
    for z, f in enumerate(order):
        if numpy.abs(lps @ numpy.array([0, 0, z, 1.0]) - positions[f]).max() > 1e-3:
            fail(f'slice {z} at {lps @ numpy.array([0, 0, z, 1.0])}, frame {f} at {positions[f]}')
    print(f'{path}: {expected.shape}, every mask equal to pydicom\'s scaled dose')


def segmentation(seg, series_dir, frames, segments):
    """A Segmentation as pydicom reads it: its frames and segments, one frame of pixels each,
    its references to the series and each frame's to the slice it was drawn on."""
    d = pydicom.dcmread(seg)
    instances = {pydicom.dcmread(os.path.join(series_dir, n), stop_before_pixels=True).SOPInstanceUID
                 for n in os.listdir(series_dir)}
    series = pydicom.dcmread(os.path.join(series_dir, sorted(os.listdir(series_dir))[0]), stop_before_pixels=True)
    if (int(d.NumberOfFrames), len(d.SegmentSequence)) != (int(frames), int(segments)):
        fail(f'{d.NumberOfFrames} frames and {len(d.SegmentSequence)} segments, not {frames} and {segments}')
    if d.pixel_array.reshape(-1, d.Rows, d.Columns).shape[0] != int(frames) or d.SegmentationType != 'BINARY':
        fail('the pixel data is not one frame of bits each')
    referenced = d.ReferencedSeriesSequence[0]
    if referenced.SeriesInstanceUID != series.SeriesInstanceUID:
        fail(f'references series {referenced.SeriesInstanceUID}, not {series.SeriesInstanceUID}')
    if {r.ReferencedSOPInstanceUID for r in referenced.ReferencedInstanceSequence} != instances:
        fail('its Referenced Instance Sequence is not the series\' instances')
    for k, group in enumerate(d.PerFrameFunctionalGroupsSequence):
        source = group.DerivationImageSequence[0].SourceImageSequence[0].ReferencedSOPInstanceUID
        if source not in instances:
            fail(f'frame {k} was drawn on {source}, which is not in the series')
    if d.StudyInstanceUID != series.StudyInstanceUID or d.FrameOfReferenceUID != series.FrameOfReferenceUID:
        fail('its study or frame of reference is not the series\'')
    print(f'{seg}: {frames} frames of {segments} segments, every one referencing the series')


def viewer_save(image, mask):
    """A stroke painted in the viewer and saved to MASK: it is written, and reads back."""
    viewer = Viewer(image, None, mask)
    try:
        body = json.dumps({'axis': 'z', 'index': 0, 'points': [[2, 2], [6, 6]], 'radius': 1.0, 'label': 3})
        for path, data in (('/api/stroke', body), ('/api/save', '{}')):
            viewer.connection.request('POST', path, body=data, headers={
                'Host': f'127.0.0.1:{viewer.port}', 'X-Quorvel-Token': viewer.token, 'Content-Type': 'application/json'})
            response = viewer.connection.getresponse()
            reply = response.read()
            assert response.status == 200, (path, response.status, reply[:200])
    finally:
        viewer.close()
    table = run('labels', mask, '--format', 'json')
    rows = [r for r in json.loads(table)['rows'] if r['kind'] == 'label']
    if [r['label'] for r in rows] != [3] or rows[0]['voxels'] < 1:
        fail(f'the saved mask holds {rows}')
    print(f'{mask}: saved by the viewer, label 3 on {rows[0]["voxels"]} voxels')


def nifti_to_series(source, out):
    """A NIfTI image as a DICOM MR series: one file per slice along its third voxel axis,
    columns along its first and rows along its second, each at its place in LPS."""
    image = nibabel.load(source)
    data = numpy.asarray(image.dataobj)
    lps = numpy.diag([-1.0, -1.0, 1.0]) @ image.affine[:3, :]
    row, column = lps[:, 0] / numpy.linalg.norm(lps[:, 0]), lps[:, 1] / numpy.linalg.norm(lps[:, 1])
    series, study, frame = (pydicom.uid.generate_uid() for _ in range(3))
    for k in range(data.shape[2]):
        meta = pydicom.dataset.FileMetaDataset()
        meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.4'
        meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
        meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
        d = pydicom.Dataset()
        d.file_meta = meta
        d.SOPClassUID, d.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
        d.PatientName, d.PatientID, d.PatientBirthDate, d.PatientSex = 'Template^Ch2', 'CH2', '', 'O'
        d.StudyInstanceUID, d.SeriesInstanceUID, d.FrameOfReferenceUID = study, series, frame
        d.StudyDate, d.StudyTime, d.StudyID, d.AccessionNumber, d.ReferringPhysicianName = '20000101', '000000', '1', '', ''
        d.Modality, d.SeriesNumber, d.InstanceNumber, d.PositionReferenceIndicator = 'MR', 1, k + 1, ''
        d.ImagePositionPatient = [f'{v:.6f}' for v in lps @ numpy.array([0, 0, k, 1.0])]
        d.ImageOrientationPatient = [f'{v:.6f}' for v in numpy.concatenate([row, column])]
        d.PixelSpacing = [f'{numpy.linalg.norm(lps[:, 1]):.6f}', f'{numpy.linalg.norm(lps[:, 0]):.6f}']
        d.SliceThickness = f'{numpy.linalg.norm(lps[:, 2]):.6f}'
        d.Rows, d.Columns, d.SamplesPerPixel, d.PhotometricInterpretation = data.shape[1], data.shape[0], 1, 'MONOCHROME2'
        d.BitsAllocated, d.BitsStored, d.HighBit, d.PixelRepresentation = 16, 16, 15, 0
        d.PixelData = numpy.ascontiguousarray(data[:, :, k].T.astype('<u2')).tobytes()
        d.save_as(os.path.join(out, f'slice{k:03d}.dcm'), write_like_original=False)


def make_fixture(kind, source, out):
    """Copies of a real series with one thing changed:
    tilt       positions drifting 15 degrees across the slices (a gantry tilt)
    nonsquare  Pixel Spacing 0.5 between rows, 0.8 between columns; Slice Thickness 5
    enhanced   one enhanced multi-frame file, frames out of position order
    sizes      one slice cut to 8 x 8 pixels
    monochrome1  every slice marked MONOCHROME1 (higher values meant darker)
    series     (SOURCE a NIfTI image) the image as a DICOM series"""
    os.makedirs(out, exist_ok=True)
    if kind == 'series':
        nifti_to_series(source, out)
        return
    names = sorted(os.listdir(source))
    sets = [pydicom.dcmread(os.path.join(source, n)) for n in names]
    iop = numpy.array(sets[0].ImageOrientationPatient, dtype=float)
    normal = numpy.cross(iop[:3], iop[3:])
    sets.sort(key=lambda d: numpy.dot(numpy.array(d.ImagePositionPatient, dtype=float), normal))
    if kind == 'enhanced':
        first = sets[0]
        e = copy.deepcopy(first)
        e.SOPClassUID = e.file_meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2.1'
        shared = pydicom.Dataset()
        orientation, measures, scaling = pydicom.Dataset(), pydicom.Dataset(), pydicom.Dataset()
        orientation.ImageOrientationPatient = first.ImageOrientationPatient
        measures.PixelSpacing = first.PixelSpacing
        measures.SliceThickness = first.SliceThickness
        scaling.RescaleSlope, scaling.RescaleIntercept, scaling.RescaleType = first.RescaleSlope, first.RescaleIntercept, 'HU'
        shared.PlaneOrientationSequence = pydicom.Sequence([orientation])
        shared.PixelMeasuresSequence = pydicom.Sequence([measures])
        shared.PixelValueTransformationSequence = pydicom.Sequence([scaling])
        e.SharedFunctionalGroupsSequence = pydicom.Sequence([shared])
        frames = [2, 0, 4, 1, 3][:len(sets)]  # stored out of order: the positions must sort them
        per = []
        for k in frames:
            item, position = pydicom.Dataset(), pydicom.Dataset()
            position.ImagePositionPatient = sets[k].ImagePositionPatient
            item.PlanePositionSequence = pydicom.Sequence([position])
            per.append(item)
        e.PerFrameFunctionalGroupsSequence = pydicom.Sequence(per)
        for tag in ['ImagePositionPatient', 'ImageOrientationPatient', 'PixelSpacing', 'SliceThickness',
                    'RescaleSlope', 'RescaleIntercept', 'SliceLocation', 'InstanceNumber']:
            if tag in e:
                delattr(e, tag)
        e.NumberOfFrames = len(frames)
        e.PixelData = b''.join(sets[k].PixelData for k in frames)
        e.save_as(os.path.join(out, 'enhanced.dcm'), write_like_original=False)
        return
    for z, d in enumerate(sets):
        if kind == 'tilt':  # each slice 2.5 mm on along the normal and 2.5 tan 15° down the columns
            d.ImagePositionPatient = [f'{v:.6f}' for v in numpy.array(sets[0].ImagePositionPatient, dtype=float) +
                                      normal * 2.5 * z + iop[3:] * 2.5 * z * numpy.tan(numpy.radians(15))]
        elif kind == 'nonsquare':  # and slices thicker than their spacing, as overlapping reconstructions are
            d.PixelSpacing = ['0.5', '0.8']
            d.SliceThickness = '5.0'
        elif kind == 'monochrome1':
            d.PhotometricInterpretation = 'MONOCHROME1'
        elif kind == 'sizes' and z == 2:
            cut = d.pixel_array[:8, :8].tobytes()
            d.Rows = d.Columns = 8
            d.PixelData = cut
        d.save_as(os.path.join(out, f'slice{z}.dcm'))


command = sys.argv[2]
args = sys.argv[3:]


def option(name):
    if name in args:
        at = args.index(name)
        value = args[at + 1]
        del args[at:at + 2]
        return value
    return None


if command == 'world':
    series = option('--series')
    world(args[0], args[1], series)
elif command == 'pixels':
    series = option('--series')
    pixels(args[0], args[1:], series)
elif command == 'same':
    series_b = option('--series-b')
    series = option('--series')
    same(args[0], args[1], series, series_b)
elif command == 'voxels':
    voxels(args[0], args[1])
elif command == 'dose':
    dose(args[0], args[1])
elif command == 'segmentation':
    segmentation(*args)
elif command == 'viewer-save':
    viewer_save(args[0], args[1])
elif command == 'fixture':
    make_fixture(*args)
else:
    sys.exit(__doc__)
