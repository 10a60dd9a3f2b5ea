#!/usr/bin/python3
"""dicom_decoders.py -- the series dicom_decoders.sh reads, made from pydicom's test files:

  compressed/  18 slices of one 64x64 MR series, in turn JPEG 2000 and JPEG-LS (the test
               files' own frames) and RLE (each slice's values of its own, encoded here)
  native/      the same values uncompressed, what the compressed series must read as
  damaged/     the compressed series with slice 5's RLE header and slice 12's JPEG 2000 size
               made wrong

Usage: dicom_decoders.py PYDICOM_TEST_FILES OUT_DIR"""
import copy
import os
import sys

import numpy
import pydicom
from pydicom.uid import ExplicitVRLittleEndian, RLELossless, generate_uid

files, out = sys.argv[1], sys.argv[2]
native = pydicom.dcmread(os.path.join(files, 'MR_small.dcm'))
sources = [pydicom.dcmread(os.path.join(files, name))
           for name in ('MR_small_jp2klossless.dcm', 'MR_small_jpeg_ls_lossless.dcm')]
base = native.pixel_array.astype(numpy.int16)
study, series, frame = generate_uid(), generate_uid(), generate_uid()
slices = 18
for kind in ('compressed', 'native', 'damaged'):
    os.makedirs(os.path.join(out, kind), exist_ok=True)


def placed(ds, k):
    """`ds` as slice k of the series: its identity and position along z."""
    ds = copy.deepcopy(ds)
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.InstanceNumber = k + 1
    ds.ImagePositionPatient = [-83.9063, -91.2, 6.6406 + 2.0 * k]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    return ds


for k in range(slices):
    # An RLE slice's values are its own (the codecs' slices repeat the test files' values).
    values = base if k % 3 < 2 else (base + 37 * k).astype(numpy.int16)
    if k % 3 < 2:
        compressed = placed(sources[k % 3], k)
    else:
        compressed = placed(native, k)
        compressed.compress(RLELossless, values)
    flat = placed(native, k)
    flat.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    flat.PixelData = values.tobytes()
    name = f'{k:02d}.dcm'
    compressed.save_as(os.path.join(out, 'compressed', name), write_like_original=False)
    flat.save_as(os.path.join(out, 'native', name), write_like_original=False)
    if k in (5, 12):
        data = bytearray(next(pydicom.encaps.generate_pixel_data_frame(compressed.PixelData, 1)))
        if k == 5:
            data[0] = 3  # three RLE segments for two bytes a sample
        else:
            at = data.find(b'\xff\x4f\xff\x51') + 4
            data[at + 4:at + 8] = (128).to_bytes(4, 'big')  # Xsiz: a frame wider than the header's
        compressed.PixelData = pydicom.encaps.encapsulate([bytes(data)])
    compressed.save_as(os.path.join(out, 'damaged', name), write_like_original=False)
