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
print(40 * 60)
