"""NIfTI images as mask stacks: the voxels in the layout the operations take, the voxel
size they are measured with, and the memory one image may claim."""

import math
import os
import re
import warnings
from typing import NamedTuple

import numpy as np

_TO_MM = {"meter": 1000.0, "mm": 1.0, "micron": 0.001}
_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


class MaskStack(NamedTuple):
    """masks: a C-contiguous (slices, rows, columns) array, that is the image's voxel
    axes (z, y, x), in the stored type; spacing: the (x, y, z) voxel size in mm, so that
    volume(*stack) measures it."""
    masks: np.ndarray
    spacing: tuple


def memory_limit(max_memory=None):
    """The largest voxel data one image may claim, in bytes: max_memory as a number of
    bytes, or as text with K, M, G or T (powers of 1024, "1.5G"), as the quorvel tool's
    --max-memory takes it; None is half of this machine's physical memory."""
    if max_memory is None:
        try:
            return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
        except (AttributeError, ValueError, OSError):
            return 1 << 32
    if isinstance(max_memory, (bool, np.bool_)):
        raise TypeError("max_memory must be a size in bytes, not a bool")
    if isinstance(max_memory, str):
        match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([KMGT]?)B?\s*", max_memory, re.IGNORECASE)
        if not match:
            raise ValueError(f"max_memory must be a size in bytes (with K, M, G or T), not {max_memory!r}")
        number = float(match.group(1)) * _SIZE_UNITS[match.group(2).upper()]
    elif isinstance(max_memory, (int, float, np.integer, np.floating)):
        number = float(max_memory)
    else:
        raise TypeError(f"max_memory must be a size in bytes, not {type(max_memory).__name__}")
    if not math.isfinite(number) or number < 1:
        raise ValueError(f"max_memory must be at least 1 byte, not {max_memory!r}")
    return int(number)


def byte_size(count):
    """A byte count as people read it, as the quorvel tool writes it ("2.89 GB")."""
    if count >= 1 << 30:
        return f"{count / (1 << 30):.2f} GB"
    if count >= 1 << 20:
        return f"{count / (1 << 20):.1f} MB"
    return f"{count} bytes"


def _voxel_size(image, notes):
    """The (x, y, z) voxel size in the header's unit, as the quorvel tool measures it: the
    in-plane sizes are the lengths of the affine's first two columns, and z is
    |det A| / (|c0| |c1|), so that x * y * z is a voxel's volume. z is then the spacing
    between slice planes, which on a sheared grid (a gantry tilt) is less than the slice
    step's length that pixdim[3] holds. Without a stored sform or qform, |pixdim|."""
    header = image.header
    if "sform_code" in getattr(header, "keys", lambda: ())():
        sform, qform = int(header["sform_code"]), int(header["qform_code"])
        source = "sform" if sform > 0 else "qform" if qform > 0 else None
    else:
        source = "affine" if image.affine is not None else None
    if source is None:
        zooms = [abs(float(z)) for z in header.get_zooms()[:3]]
        return tuple(zooms + [1.0] * (3 - len(zooms)))  # a plane: one slice of 1
    columns = np.asarray(image.affine, dtype=np.float64)[:3, :3].T
    x, y, step = (math.sqrt(float(np.dot(c, c))) for c in columns)
    # The determinant as the triple product, which is exact for the axis-aligned and
    # simply sheared grids of real files (an LU decomposition need not be).
    determinant = abs(float(np.dot(columns[0], np.cross(columns[1], columns[2]))))
    z = determinant / (x * y) if x > 0 and y > 0 else 0.0
    if z > 0 and step > 0 and not abs(step - z) <= 1e-4 * step:
        tilt = math.degrees(math.acos(min(1.0, z / step)))
        notes.append(f"the {source}'s grid is sheared by {tilt:.4g} degrees (a gantry tilt?): z is the "
                     f"spacing between slice planes, {z:.6g}, not the slice step's length {step:.6g}")
    return x, y, z


def read_nifti(image, max_memory=None):
    """from_nifti's work: (MaskStack, notes), the notes being what from_nifti warns."""
    name = "image"
    if isinstance(image, (str, bytes, os.PathLike)):
        import nibabel
        name = os.fsdecode(image)
        image = nibabel.load(image)
    notes = []
    shape = tuple(image.shape)
    if len(shape) == 4 and shape[3] == 1:
        shape = shape[:3]
    elif len(shape) > 3:
        raise ValueError(f"{name} has shape {tuple(image.shape)}: take one volume with "
                         "image.slicer[..., k]")
    elif len(shape) < 2:
        raise ValueError(f"{name} has shape {shape}; a mask stack needs 2 or 3 dimensions")
    stored = np.dtype(image.get_data_dtype())
    claimed = math.prod(shape) * stored.itemsize
    limit = memory_limit(max_memory)
    import nibabel
    if nibabel.is_proxy(image.dataobj) and claimed > limit:
        raise ValueError(f"{name} claims {' x '.join(map(str, shape))} {stored} voxels ({byte_size(claimed)}), "
                         f"more than the memory limit of {byte_size(limit)} (max_memory)")
    spacing = _voxel_size(image, notes)
    try:
        unit = image.header.get_xyzt_units()[0]
    except AttributeError:
        unit = "mm"
    if unit not in _TO_MM:
        notes.append("the header gives no spatial unit: mm assumed")
    scale = _TO_MM.get(unit, 1.0)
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
    return MaskStack(masks, tuple(float(s) * scale for s in spacing)), notes


def from_nifti(image, *, max_memory=None):
    """A nibabel image (or the path of one) as a MaskStack.

    nibabel holds voxels as an (x, y, z) array in the file's Fortran order, whose
    transpose is the (z, y, x) C-contiguous stack: no voxel is copied then. A C-ordered
    array is copied once. Stored values are kept in their type; where the header scales
    them, the scaled values are used, and real values that are all whole numbers become
    the smallest integer type that holds them. A 2-D image is one slice; a 4-D image
    must hold one volume (take one with image.slicer[..., k]).

    The voxel size, as the quorvel tool measures it: from the image's affine (nibabel's
    image.affine: the sform if its code is set, else the qform if its code is set), the
    in-plane sizes x and y are the lengths of its first two columns and
    z = |det A| / (x * y), so that x * y * z is exactly the volume of a voxel. z is the
    spacing between slice planes, which on a sheared grid (a gantry tilt) is less than
    the slice step's length that pixdim[3] holds; such a grid is warned about. Without a
    stored sform or qform the size is |pixdim|. The size is converted to mm from the
    header's spatial unit (m, mm or micron); with no unit mm is assumed, with a warning.

    max_memory: the largest voxel data the image may claim before it is read (bytes, or
    text such as "8G"; default half of physical memory), checked from the header's
    shape and stored type, so that a small compressed file claiming a huge grid is
    refused (ValueError) before anything is decompressed.
    """
    stack, notes = read_nifti(image, max_memory)
    where = f"{os.fsdecode(image)}: " if isinstance(image, (str, bytes, os.PathLike)) else ""
    for note in notes:
        warnings.warn(where + note, stacklevel=2)
    return stack
