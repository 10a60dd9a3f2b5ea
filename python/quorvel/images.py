"""NIfTI images as mask stacks: the voxels in the layout the operations take, and the
voxel size they are measured with."""

import os
from typing import NamedTuple

import numpy as np

_TO_MM = {"meter": 1000.0, "mm": 1.0, "micron": 0.001, "unknown": 1.0}


class MaskStack(NamedTuple):
    """masks: a C-contiguous (slices, rows, columns) array, that is the image's voxel
    axes (z, y, x), in the stored type; spacing: the (x, y, z) voxel size in mm, so that
    volume(*stack) measures it."""
    masks: np.ndarray
    spacing: tuple


def from_nifti(image):
    """A nibabel image (or the path of one) as a MaskStack.

    nibabel holds voxels as an (x, y, z) array in the file's Fortran order, whose
    transpose is the (z, y, x) C-contiguous stack: no voxel is copied then. A C-ordered
    array is copied once. Stored values are kept in their type; where the header scales
    them, the scaled values are used, and real values that are all whole numbers become
    the smallest integer type that holds them. A 2-D image is one slice; a 4-D image
    must hold one volume (take one with image.slicer[..., k]).

    The voxel size is the absolute value of the header's zooms, converted to mm from the
    header's spatial unit (no unit: mm).
    """
    if isinstance(image, (str, bytes, os.PathLike)):
        import nibabel
        image = nibabel.load(image)
    shape = tuple(image.shape)
    if len(shape) == 4 and shape[3] == 1:
        shape = shape[:3]
    elif len(shape) > 3:
        raise ValueError(f"image has shape {tuple(image.shape)}: take one volume with "
                         "image.slicer[..., k]")
    elif len(shape) < 2:
        raise ValueError(f"image has shape {shape}; a mask stack needs 2 or 3 dimensions")
    data = np.asanyarray(image.dataobj).reshape(shape + (1,) * (3 - len(shape)), order="A")
    if data.dtype.kind == "f" and data.size and np.isfinite(data).all():
        whole = np.floor(data) == data
        if whole.all():
            low, high = data.min(), data.max()
            for kind in (np.uint8, np.int16, np.int32, np.int64):
                if np.iinfo(kind).min <= low and high <= np.iinfo(kind).max:
                    data = data.astype(kind)
                    break
    masks = np.ascontiguousarray(data.T)
    zooms = [abs(float(z)) for z in image.header.get_zooms()[:3]]
    zooms += [1.0] * (3 - len(zooms))
    try:
        unit = image.header.get_xyzt_units()[0]
    except AttributeError:
        unit = "unknown"
    scale = _TO_MM.get(unit, 1.0)
    return MaskStack(masks, tuple(z * scale for z in zooms))
