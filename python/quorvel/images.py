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


def _voxel_size(header, affine, notes):
    """The (x, y, z) voxel size in the header's unit, as the quorvel tool measures it: the
    in-plane sizes are the lengths of the affine's first two columns, and z is
    |det A| / (|c0| |c1|), so that x * y * z is a voxel's volume. z is then the spacing
    between slice planes, which on a sheared grid (a gantry tilt) is less than the slice
    step's length that pixdim[3] holds. Without a stored sform or qform, |pixdim|."""
    if "sform_code" in getattr(header, "keys", lambda: ())():
        sform, qform = int(header["sform_code"]), int(header["qform_code"])
        source = "sform" if sform > 0 else "qform" if qform > 0 else None
    else:
        source = "affine" if affine is not None else None
    if source is None:
        zooms = [abs(float(z)) for z in header.get_zooms()[:3]]
        return tuple(zooms + [1.0] * (3 - len(zooms)))  # a plane: one slice of 1
    columns = np.asarray(affine, dtype=np.float64)[:3, :3].T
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


# Inflated a piece at a time, each smaller than the allocator's mmap threshold, so that
# its buffers come from the heap and are reused: a Dask worker's allocator (its nanny sets
# MALLOC_TRIM_THRESHOLD_) would otherwise map and fault in fresh pages for every piece.
_PIECE = 32 << 10


class _GzipNifti:
    """A gzipped single-file NIfTI image read in one pass: the header from the first
    bytes inflated, then the voxels inflated with zlib straight into their array, never
    past the size the header claims (the members of a multi-member file in turn).
    nibabel reads such a file through the gzip module's Python-level buffering, which
    takes about twice as long, and opens it twice (header, then data). Files it does not
    cover (a scaled or a paired image, an odd header) are left to nibabel."""

    @classmethod
    def open(cls, path):
        import io
        import struct

        import nibabel
        reader = cls(path)
        first = reader._take(4)
        if len(first) < 4:
            return None
        for order in "<>":
            size = struct.unpack(order + "i", first)[0]
            if size in (348, 540):
                break
        else:
            return None
        head = first + reader._take(size - 4 + 4)
        if len(head) < size:
            return None
        if size == 348:
            kind, magic, offset = nibabel.Nifti1Header, head[344:348], struct.unpack(order + "f", head[108:112])[0]
        else:
            kind, magic, offset = nibabel.Nifti2Header, head[4:12], struct.unpack(order + "q", head[168:176])[0]
        if magic not in (b"n+1\0", b"n+2\0\r\n\x1a\n") or not math.isfinite(offset) or offset > 1 << 30:
            return None
        offset = max(int(offset), size + 4)
        head += reader._take(offset - len(head))
        reader.header = kind.from_fileobj(io.BytesIO(head))
        slope, inter = reader.header.get_slope_inter()
        if len(head) != offset or int(reader.header.get_data_offset()) != offset or \
                slope not in (None, 1.0) or inter not in (None, 0.0):
            return None
        return reader

    def __init__(self, path):
        import zlib
        self.path = path
        self._file = open(path, "rb")
        self._zlib = zlib
        self._inflater = zlib.decompressobj(31)

    def close(self):
        self._file.close()

    def _pieces(self, limit):
        """Inflated pieces, in all at most `limit` bytes."""
        while limit > 0:
            if self._inflater.eof:  # a member ended: what follows it starts the next
                data, self._inflater = self._inflater.unused_data, self._zlib.decompressobj(31)
            else:
                data = self._inflater.unconsumed_tail
            if not data:
                data = self._file.read(1 << 20)
                if not data:
                    return
            piece = self._inflater.decompress(data, min(_PIECE, limit))
            limit -= len(piece)
            yield piece

    def _take(self, count):
        return b"".join(self._pieces(count))

    def voxels(self, shape, scratch=None):
        """The voxels of the first volume as an (x, y, z) array in the stored type, in
        scratch(bytes) where that gives a buffer."""
        stored = self.header.get_data_dtype()
        size = math.prod(shape) * stored.itemsize
        out = scratch(size) if scratch is not None else None
        out = out[:size] if out is not None else np.empty(size, dtype=np.uint8)
        filled = 0
        for piece in self._pieces(size):
            out[filled:filled + len(piece)] = np.frombuffer(piece, dtype=np.uint8)
            filled += len(piece)
        if filled < size:
            raise ValueError(f"{self.path}: the data ends after {filled} of the {size} bytes its header claims")
        return out.view(stored).reshape(shape, order="F")


def read_nifti(image, max_memory=None, scratch=None):
    """from_nifti's work: (MaskStack, notes), the notes being what from_nifti warns. A
    gzipped file's voxels may be inflated into scratch(bytes), a uint8 array of at least
    that many bytes (or None) that the caller reuses once it is done with the stack."""
    import nibabel
    name, gzipped = "image", None
    if isinstance(image, (str, bytes, os.PathLike)):
        name = os.fsdecode(image)
        if name.endswith(".gz") and os.path.isfile(name):
            gzipped = _GzipNifti.open(name)
        if gzipped is None:
            image = nibabel.load(name)
    try:
        header = gzipped.header if gzipped else image.header
        affine = header.get_best_affine() if gzipped else image.affine
        full = tuple(header.get_data_shape()) if gzipped else tuple(image.shape)
        shape = full
        if len(shape) == 4 and shape[3] == 1:
            shape = shape[:3]
        elif len(shape) > 3:
            raise ValueError(f"{name} has shape {full}: take one volume with image.slicer[..., k]")
        elif len(shape) < 2:
            raise ValueError(f"{name} has shape {shape}; a mask stack needs 2 or 3 dimensions")
        stored = np.dtype(header.get_data_dtype() if gzipped else image.get_data_dtype())
        claimed = math.prod(shape) * stored.itemsize
        limit = memory_limit(max_memory)
        if (gzipped or nibabel.is_proxy(image.dataobj)) and claimed > limit:
            raise ValueError(f"{name} claims {' x '.join(map(str, shape))} {stored} voxels "
                             f"({byte_size(claimed)}), more than the memory limit of {byte_size(limit)} (max_memory)")
        notes = []
        spacing = _voxel_size(header, affine, notes)
        try:
            unit = header.get_xyzt_units()[0]
        except AttributeError:
            unit = "mm"
        if unit not in _TO_MM:
            notes.append("the header gives no spatial unit: mm assumed")
        scale = _TO_MM.get(unit, 1.0)
        grid = shape + (1,) * (3 - len(shape))
        data = gzipped.voxels(grid, scratch) if gzipped else np.asanyarray(image.dataobj).reshape(grid, order="A")
    finally:
        if gzipped:
            gzipped.close()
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
