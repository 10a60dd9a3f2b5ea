#!/usr/bin/python3
"""dicom_speed.py -- DICOM series through the tool against dcm2niix, side by side in one run:
one slice of an uncompressed 512x512 int16 CT series of 100, 400 and 1600 slices
(`quorvel render --slice K`) against dcm2niix converting the whole series, then every slice
of the 400-slice series (`labels`, which reads the whole volume) against the same
conversion, and every slice of an RLE-compressed series and of a JPEG 2000 one (96 copies
of pydicom's JPEG2000.dcm, 1024x256, placed along z) decoded by several children and, under
`taskset -c 0`, by one. Wall time and peak resident memory of each whole process, the
median of a few runs, warm cache. The series are made here with pydicom once into WORK_DIR
(about 1.4 GB). A benchmark, not a test.

With --before OLD_QUORVEL, the same commands of another build of the tool run beside them.

Usage: bench/dicom_speed.py QUORVEL [WORK_DIR] [RUNS] [--before OLD_QUORVEL]"""
import copy
import os
import shutil

import numpy
import pydicom
from pydicom.data import get_testdata_file
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, RLELossless, generate_uid

from tool_speed import add_before, arguments, print_table  # whole processes timed and tabled as the tool benchmark does


def ct_plane(rng, z):
    """A CT-like slice: air, a body ellipse of soft tissue with noise, a spine."""
    x, y = numpy.ogrid[:512, :512]
    plane = numpy.full((512, 512), -1024, numpy.int16)
    body = ((x - 256) / 170.0) ** 2 + ((y - 256) / 220.0) ** 2 <= 1
    plane[body] = 40
    plane[((x - 360) / 25.0) ** 2 + ((y - 256) / 25.0) ** 2 <= 1] = 700 + (z % 50)
    noise = rng.normal(0, 12, size=(512, 512)).astype(numpy.int16)
    plane[body] += noise[body]
    return plane


def series(directory, slices, compressed=False):
    """A CT series of `slices` files, 0.7 x 0.7 x 0.5 mm, made once."""
    done = directory + '.done'  # beside the series, not in it
    if os.path.exists(done):
        return directory
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    rng = numpy.random.default_rng(slices)
    study, uid, frame = generate_uid(), generate_uid(), generate_uid()
    for z in range(slices):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = Dataset()
        ds.file_meta = meta
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
        ds.Modality, ds.PatientName, ds.PatientID = 'CT', 'Bench^Series', 'bench'
        ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, uid, frame
        ds.SeriesNumber, ds.InstanceNumber = 1, z + 1
        ds.ImagePositionPatient = [-179.2, -179.2, -0.5 * z]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing, ds.SliceThickness = [0.7, 0.7], 0.5
        ds.Rows = ds.Columns = 512
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.RescaleSlope, ds.RescaleIntercept = 1, 0
        ds.WindowCenter, ds.WindowWidth = 40, 400
        ds.PixelData = ct_plane(rng, z).tobytes()
        if compressed:
            ds.compress(RLELossless)
        ds.save_as(os.path.join(directory, f'{z:05d}.dcm'), write_like_original=False)
    open(done, 'w').close()
    return directory


def j2k_series(directory, slices):
    """`slices` copies of pydicom's JPEG 2000 test file, one series along z, made once."""
    done = directory + '.done'
    if os.path.exists(done):
        return directory
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    source = pydicom.dcmread(get_testdata_file('JPEG2000.dcm'))
    uid = generate_uid()
    for z in range(slices):
        ds = copy.deepcopy(source)
        ds.SeriesInstanceUID = uid
        ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        ds.ImagePositionPatient, ds.ImageOrientationPatient = [0, 0, 2.0 * z], [1, 0, 0, 0, 1, 0]
        ds.InstanceNumber = z + 1
        ds.save_as(os.path.join(directory, f'{z:05d}.dcm'))
    open(done, 'w').close()
    return directory


def main():
    quorvel, directory, runs, before = arguments('/tmp/quorvel-dicom-speed')
    out = os.path.join(directory, 'out')
    os.makedirs(out, exist_ok=True)
    png = os.path.join(out, 'slice.png')

    def dcm2niix(path):
        return ['dcm2niix', '-z', 'n', '-b', 'n', '-w', '1', '-o', out, '-f', os.path.basename(path), path]

    cases = []
    for slices in (100, 400, 1600):
        path = series(os.path.join(directory, f'ct{slices}'), slices)
        cases.append((f'{slices} slices, uncompressed', 'not slower' if slices == 400 else '', [
            ('quorvel render --slice (one slice)', [quorvel, 'render', path, '--slice', str(slices // 2), '-o', png]),
            ('dcm2niix (whole series)', dcm2niix(path))]))
    path = os.path.join(directory, 'ct400')
    cases.append(('400 slices, every slice', '', [
        ('quorvel labels (whole volume)', [quorvel, 'labels', path, '--format', 'csv']),
        ('dcm2niix (whole series)', dcm2niix(path))]))
    rle = series(os.path.join(directory, 'rle200'), 200, compressed=True)
    cases.append(('200 slices, RLE, every slice', '', [
        ('quorvel labels, decoders on every core', [quorvel, 'labels', rle, '--format', 'csv']),
        ('quorvel labels, one core', ['taskset', '-c', '0', quorvel, 'labels', rle, '--format', 'csv']),
        ('dcm2niix (whole series)', dcm2niix(rle))]))
    j2k = j2k_series(os.path.join(directory, 'j2k96'), 96)
    cases.append(('96 slices, JPEG 2000, every slice', '', [
        ('quorvel labels, decoders on every core', [quorvel, 'labels', j2k, '--format', 'csv']),
        ('quorvel labels, one core', ['taskset', '-c', '0', quorvel, 'labels', j2k, '--format', 'csv']),
        ('dcm2niix (whole series)', dcm2niix(j2k))]))
    if before:
        add_before(cases, quorvel, before)
    print_table(cases, runs)


if __name__ == '__main__':
    main()
