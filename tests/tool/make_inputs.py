"""make_inputs.py -- writes the crafted inputs of hostile.sh into the current directory:
raw NIfTI headers over short, huge or gzip-bomb bodies, header values that must not be
taken silently, PNGs as other programs store them (16-bit, alpha, gamma-tagged), a
negative-slope twin. Usage: make_inputs.py REFERENCE.nii.gz"""
import gzip
import struct
import sys
import zlib

import nibabel
import numpy


def header(shape, dtype=numpy.uint8, nifti2=False, **fields):
    h = nibabel.Nifti2Header() if nifti2 else nibabel.Nifti1Header()
    h.set_data_shape(shape)
    h.set_data_dtype(dtype)
    h['vox_offset'] = 544 if nifti2 else 352
    for name, value in fields.items():
        h[name] = value
    return h.binaryblock + b'\0' * 4


def save(name, data, affine=numpy.eye(4), **fields):
    image = nibabel.Nifti1Image(data, affine)
    for field, value in fields.items():
        image.header[field] = value
    nibabel.save(image, name)


def png(name, rgb, bit_depth=8, alpha=None, gamma=None):
    """rgb: (h, w, 3) integers already at the bit depth."""
    height, width, _ = rgb.shape
    channels = [rgb[..., i] for i in range(3)] + ([alpha] if alpha is not None else [])
    pixels = numpy.stack(channels, axis=-1).astype('>u2' if bit_depth == 16 else numpy.uint8)
    raw = b''.join(b'\0' + row.tobytes() for row in pixels)
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    colour_type = 6 if alpha is not None else 2
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, bit_depth, colour_type, 0, 0, 0))
    if gamma is not None:
        out += chunk(b'gAMA', struct.pack('>I', int(gamma * 100000)))
    out += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
    open(name, 'wb').write(out)


reference = nibabel.load(sys.argv[1])
mask = (numpy.asarray(reference.dataobj) > 0).astype(numpy.uint8)

# Bodies that are short, claims beyond memory, and a gzip bomb: 200 MiB of zeros under a
# header claiming 2.7 GB.
open('short.nii', 'wb').write(header((100, 100, 100)) + b'\0' * 1000)
with gzip.open('short.nii.gz', 'wb') as f:
    f.write(header((100, 100, 100)) + b'\0' * 1000)
with gzip.open('huge.nii.gz', 'wb') as f:
    f.write(header((100000, 100000, 1000), nifti2=True))
with gzip.open('bomb.nii.gz', 'wb', compresslevel=9) as f:
    f.write(header((1700, 1700, 1000)))
    zeros = b'\0' * (1 << 20)
    for _ in range(200):
        f.write(zeros)
# A PNG header claiming 30000 x 30000 pixels over almost nothing.
png('claims.png', numpy.zeros((1, 1, 3), numpy.uint8))
data = bytearray(open('claims.png', 'rb').read())
data[16:24] = struct.pack('>II', 30000, 30000)
data[29:33] = struct.pack('>I', zlib.crc32(bytes(data[12:29])))
open('claims.png', 'wb').write(bytes(data))

# Header values.
# Voxel sizes from pixdim alone (no qform, no sform), so that nothing else stands in.
block = mask[70:110, 90:130, 60:80]
for name, pixdim in [('neg_pixdim.nii', [1, -2, 2, -3]), ('pos_pixdim.nii', [1, 2, 2, 3]),
                     ('nan_pixdim.nii', [1, float('nan'), 1, 1]), ('zero_pixdim.nii', [1, 1, 0, 1])]:
    open(name, 'wb').write(header(block.shape, pixdim=pixdim + [1] * 4, qform_code=0, sform_code=0) +
                           block.tobytes(order='F'))
raw = bytearray(header((10, 10, 10)) + b'\0' * 1000)
struct.pack_into('<h', raw, 40 + 2 * 2, -5)  # dim[2] = -5
open('neg_dim.nii', 'wb').write(bytes(raw))
# The same picture stored two ways: values v with slope 2, and -v with slope -2.
ramp = (numpy.arange(64 * 64 * 3).reshape(64, 64, 3) % 997).astype(numpy.int16)
image = nibabel.Nifti1Image(ramp, numpy.eye(4))
image.header.set_slope_inter(2, -100)
nibabel.save(image, 'slope_pos.nii')
image = nibabel.Nifti1Image((-ramp).astype(numpy.int16), numpy.eye(4))
image.header.set_slope_inter(-2, -100)
nibabel.save(image, 'slope_neg.nii')
# A volume large enough that writing it compressed takes a moment, for the signal case.
big = numpy.zeros((512, 512, 400), numpy.uint8)
big[::7, ::3, :] = 1
nibabel.save(nibabel.Nifti1Image(big, numpy.eye(4)), 'big.nii')

# Painting stored as 16-bit with a gamma chunk, 8-bit with alpha, 8-bit with gamma: each
# must read as the colour painted. The picture is 181 x 217, a slice of the reference.
height, width = reference.shape[1], reference.shape[0]
painting = numpy.zeros((height, width, 3), numpy.int64)
painting[:, :] = (12, 34, 56)
painting[50:90, 60:120] = (200, 10, 30)
png('painted16.png', painting * 257, bit_depth=16, gamma=0.45455)
png('painted_alpha.png', painting, alpha=numpy.full((height, width), 128))
png('painted_gamma.png', painting, gamma=1.0)

# ---- the readers' crafted files (hostile.sh's table) ---------------------------------------
import os

import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

series_uid, frame_uid = generate_uid(), generate_uid()


def ct_slice(z, rows=16, columns=16, pixels=None, **fields):
    """One CT slice, 0.5 mm pixels, at z mm, its pixels a ramp, every field overridable."""
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    d = Dataset()
    d.file_meta = meta
    d.SOPClassUID, d.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    d.Modality, d.SeriesInstanceUID, d.StudyInstanceUID, d.FrameOfReferenceUID = 'CT', series_uid, generate_uid(), frame_uid
    d.ImagePositionPatient, d.ImageOrientationPatient = [0, 0, z], [1, 0, 0, 0, 1, 0]
    d.PixelSpacing, d.SliceThickness = [0.5, 0.5], 1
    d.Rows, d.Columns, d.SamplesPerPixel, d.PhotometricInterpretation = rows, columns, 1, 'MONOCHROME2'
    d.BitsAllocated, d.BitsStored, d.HighBit, d.PixelRepresentation = 16, 16, 15, 1
    d.RescaleSlope, d.RescaleIntercept = 1, 0
    d.PixelData = pixels if pixels is not None else (numpy.arange(rows * columns, dtype='<i2') + int(z)).tobytes()
    for name, value in fields.items():
        setattr(d, name, value)
    return d


def ct_series(directory, count=5, change=None):
    os.makedirs(directory, exist_ok=True)
    for z in range(count):
        d = ct_slice(z)
        if change and z == 2:
            change(d)
        d.save_as(f'{directory}/slice{z}.dcm', write_like_original=False)


ct_series('unreadable')  # hostile.sh takes every permission from its slice2.dcm
ct_series('pixels_short', change=lambda d: setattr(d, 'PixelData', d.PixelData[:256]))
ct_slice(0, Rows=32).save_as('rows_more.dcm', write_like_original=False)  # 16 rows stored
ct_slice(0, Rows=8).save_as('rows_fewer.dcm', write_like_original=False)  # twice the data 8 rows need
ct_slice(0, PixelSpacing=[1e308, 1e308]).save_as('spacing_huge.dcm', write_like_original=False)
os.makedirs('z_huge', exist_ok=True)
for k, z in enumerate([-1e308, 1e308]):
    ct_slice(0, ImagePositionPatient=[0, 0, z]).save_as(f'z_huge/slice{k}.dcm', write_like_original=False)
ct_slice(0, PixelSpacing=['1234', '5678']).save_as('spacing_hex.dcm', write_like_original=False)
hexadecimal = open('spacing_hex.dcm', 'rb').read()
open('spacing_hex.dcm', 'wb').write(hexadecimal.replace(b'1234\\5678', b'0x10\\0x10'))  # 16 mm, read as C reads it
# A NIfTI whose pixdim gives each size finite and a voxel's volume not.
open('pixdim_huge.nii', 'wb').write(header((4, 4, 4), pixdim=[1, 3e38, 3e38, 3e38, 1, 1, 1, 1], qform_code=0,
                                           sform_code=0) + b'\1' * 64)
# vox_offset beyond any file, in a .hdr/.img pair and in a .nii.
pair = bytearray(header((4, 4, 4)))
struct.pack_into('<f', pair, 108, 1e30)
pair[344:348] = b'ni1\0'
open('offset_pair.hdr', 'wb').write(bytes(pair[:348]))
open('offset_pair.img', 'wb').write(b'\1' * 64)
single = bytearray(header((4, 4, 4)))
struct.pack_into('<f', single, 108, 2.0 ** 64)
open('offset_single.nii', 'wb').write(bytes(single) + b'\1' * 64)


def text_chunk_png(name, kind):
    """A 1x1 picture whose first chunk after IHDR claims 2^31 - 1 bytes (91 bytes in all)."""
    def chunk(kind, body, length=None):
        return struct.pack('>I', len(body) if length is None else length) + kind + body + \
            struct.pack('>I', zlib.crc32(kind + body))
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
    out += chunk(kind, b'key\0value!', length=2 ** 31 - 1)
    out += chunk(b'IDAT', zlib.compress(b'\0\0\0\0')) + chunk(b'IEND', b'')
    open(name, 'wb').write(out[:91])


for kind in (b'tEXt', b'zTXt', b'iTXt', b'sPLT'):
    text_chunk_png(f'claims_{kind.decode()}.png', kind)


def palette_png(name, indices, palette, transparency):
    height, width = indices.shape
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    raw = b''.join(b'\0' + row.astype(numpy.uint8).tobytes() for row in indices)
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 3, 0, 0, 0))
    out += chunk(b'PLTE', bytes(numpy.array(palette, numpy.uint8).ravel())) + chunk(b'tRNS', bytes(transparency))
    out += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
    open(name, 'wb').write(out)


palette_png('painted_palette.png', (painting[..., 0] == 200).astype(numpy.uint8), [(12, 34, 56), (200, 10, 30)],
            [255, 128])
print(40 * 60)  # the painted pixels of the pictures above
