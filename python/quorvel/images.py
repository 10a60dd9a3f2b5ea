"""Images as mask stacks: the voxels in the layout the operations take, with their grid (the
affine and the voxel size they are measured with), read from NIfTI files or nibabel
images, written back as NIfTI; and the memory one image may claim.

The layout is the one the library takes: a C-contiguous (slices, rows, columns) array,
which is the image's voxel axes in the order (z, y, x). nibabel holds the same voxels as an
(x, y, z) array in Fortran order, whose transpose is this layout without a copy. An array
given with only a voxel size is taken in this layout; a Fortran-ordered one, as nibabel's
arrays are, is refused, since its axes are almost certainly nibabel's (x, y, z).
"""

import math
import os
import re
import tempfile
import warnings
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np

_TO_MM = {"meter": 1000.0, "mm": 1.0, "micron": 0.001}
_UNIT_NAMES = {"meter": "m", "mm": "mm", "micron": "um"}
_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}

#: What functions that take an image accept: a path, a nibabel image, or a MaskStack.
ImageLike = Union[str, "os.PathLike[str]", "MaskStack", Any]


class MaskStack:
    """Voxels in the library's layout with their grid.

    Parameters
    ----------
    masks : numpy.ndarray
        A (slices, rows, columns) array: the image's voxel axes (z, y, x).
    spacing : sequence of float
        The (x, y, z) voxel size in mm.
    affine : array_like, optional
        The 4 x 4 voxel (x, y, z) to world (RAS, mm) matrix; by default the voxel size
        alone, its axes taken as RAS.
    header_unit : str or None, optional
        The spatial unit of the header it came from (``"mm"``, ``"m"``, ``"um"``), None
        where it gave none and millimetres were assumed.
    file : str, optional
        The file it was read from.
    oriented : bool, optional
        Whether the file stored an orientation (a qform or sform).
    notes : sequence of str, optional
        What the reader noticed about measuring it.
    stored_dtype : numpy.dtype, optional
        The type the file stored its voxels in (real values of whole numbers become
        integers).

    Notes
    -----
    A stack unpacks as ``masks, spacing = stack``, so that ``volume(*stack)`` measures it
    as well as ``volume(stack)``.
    """

    __slots__ = ("masks", "spacing", "affine", "header_unit", "file", "oriented", "notes", "stored_dtype")

    def __init__(self, masks: np.ndarray, spacing: Sequence[float], affine: Optional[Any] = None, *,
                 header_unit: Optional[str] = "mm", file: Optional[str] = None, oriented: bool = True,
                 notes: Sequence[str] = (), stored_dtype: Optional[np.dtype] = None) -> None:
        self.masks = masks
        self.spacing = tuple(float(s) for s in spacing)
        if len(self.spacing) != 3:
            raise ValueError(f"spacing must be (x, y, z) voxel sizes, not {len(self.spacing)} values")
        if affine is None:
            affine = np.diag(self.spacing + (1.0,))
            oriented = False
        self.affine = np.array(affine, dtype=np.float64)
        if self.affine.shape != (4, 4):
            raise ValueError(f"affine must be a 4 x 4 matrix, not of shape {self.affine.shape}")
        self.header_unit = header_unit
        self.file = file
        self.oriented = oriented
        self.notes = tuple(notes)
        self.stored_dtype = np.dtype(stored_dtype) if stored_dtype is not None else masks.dtype

    def __iter__(self):
        yield self.masks
        yield self.spacing

    def __repr__(self) -> str:
        where = f", file={self.file!r}" if self.file else ""
        return f"MaskStack(masks={self.masks.dtype}{list(self.masks.shape)}, spacing={self.spacing}{where})"

    @property
    def shape(self) -> Tuple[int, ...]:
        """The (slices, rows, columns) shape."""
        return tuple(self.masks.shape)

    def like(self, masks: np.ndarray) -> "MaskStack":
        """Other voxels of the same shape on this grid.

        Parameters
        ----------
        masks : numpy.ndarray
            A (slices, rows, columns) array of this stack's shape.

        Returns
        -------
        MaskStack
        """
        if tuple(masks.shape) != self.shape:
            raise ValueError(f"masks has shape {tuple(masks.shape)}, the stack {self.shape}")
        return MaskStack(masks, self.spacing, self.affine, header_unit=self.header_unit, oriented=self.oriented)

    def to_nifti(self) -> Any:
        """The stack as a nibabel NIfTI-1 image, its affine as the sform (and as the qform
        where its axes are at right angles), in mm; without an orientation where the
        source stored none.

        Returns
        -------
        nibabel.Nifti1Image
        """
        import nibabel
        masks = self.masks.view(np.uint8) if self.masks.dtype == np.bool_ else self.masks
        image = nibabel.Nifti1Image(np.asarray(masks).T, self.affine if self.oriented else None)
        header = image.header
        header.set_xyzt_units("mm")
        if self.oriented:
            image.set_sform(self.affine, code=1)
            columns = self.affine[:3, :3]
            gram = columns.T @ columns
            if np.allclose(gram, np.diag(np.diag(gram)), rtol=0, atol=1e-6 * float(np.abs(gram).max() or 1)):
                image.set_qform(self.affine, code=1)
            else:
                image.set_qform(None, code=0)
        else:
            image.set_sform(None, code=0)
            image.set_qform(None, code=0)
            header.set_zooms(self.spacing)
        return image

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the stack as a NIfTI file (.nii or .nii.gz), through a temporary file
        beside it renamed over it once complete, so that nothing partial is left.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; ``.nii.gz`` is compressed.
        """
        import nibabel
        path = os.fspath(path)
        name = os.path.basename(path)
        suffix = ".nii.gz" if name.endswith(".nii.gz") else ".nii" if name.endswith(".nii") else None
        if suffix is None:
            raise ValueError(f"{path}: a mask stack is saved as .nii or .nii.gz")
        directory = os.path.dirname(os.path.abspath(path))
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix="." + name + ".", suffix=suffix)
        os.close(descriptor)
        try:
            nibabel.save(self.to_nifti(), temporary)
            from ._table import replaced_mode
            os.chmod(temporary, replaced_mode(path))
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise


def memory_limit(max_memory: Any = None) -> int:
    """The largest voxel data one image may claim, in bytes.

    Parameters
    ----------
    max_memory : int, float or str, optional
        A number of bytes, or text with K, M, G or T (powers of 1024, ``"1.5G"``), as the
        quorvel tool's ``--max-memory`` takes it; None is half of this machine's physical
        memory.

    Returns
    -------
    int
    """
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


def byte_size(count: int) -> str:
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
        notes.append(f"the {source}'s grid is sheared by {tilt:g} degrees (a gantry tilt?): z is the "
                     f"spacing between slice planes, {z:g}, not the slice step's length {step:g}")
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


def _is_cifti(image: Any) -> bool:
    return type(image).__name__.startswith("Cifti")


def _open_nibabel(name: str) -> Any:
    import nibabel
    try:
        return nibabel.load(name)
    except FileNotFoundError:
        raise FileNotFoundError(f"{name}: no such file") from None
    except nibabel.filebasedimages.ImageFileError as error:
        raise ValueError(f"{name}: not an image nibabel can read ({error})") from None


def read_nifti(image: Any, max_memory: Any = None, scratch: Any = None) -> Tuple[MaskStack, List[str]]:
    """from_nifti's work: (MaskStack, notes), the notes being what from_nifti warns. A
    gzipped file's voxels may be inflated into scratch(bytes), a uint8 array of at least
    that many bytes (or None) that the caller reuses once it is done with the stack."""
    import nibabel
    name, gzipped, file = "image", None, None
    if isinstance(image, (str, bytes, os.PathLike)):
        name = file = os.fsdecode(image)
        if name.endswith(".gz") and os.path.isfile(name):
            gzipped = _GzipNifti.open(name)
        if gzipped is None:
            image = _open_nibabel(name)
    elif not (hasattr(image, "dataobj") and hasattr(image, "header")):
        raise TypeError(f"image must be a path, a nibabel image or a MaskStack, not {type(image).__name__}")
    else:
        found = image.get_filename() if hasattr(image, "get_filename") else None
        file = os.fsdecode(found) if found else None
        name = file or "image"
    if gzipped is None and _is_cifti(image):
        raise ValueError(f"{name} is a CIFTI-2 file: its data lie on brain-model and parcel axes (surfaces and "
                         "grayordinates), not on a voxel grid; give a NIfTI volume")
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
        notes: List[str] = []
        spacing = _voxel_size(header, affine, notes)
        oriented = True
        if "sform_code" in getattr(header, "keys", lambda: ())():
            oriented = int(header["sform_code"]) > 0 or int(header["qform_code"]) > 0
        try:
            unit = header.get_xyzt_units()[0]
        except AttributeError:
            unit = "mm"
        if unit not in _TO_MM:
            notes.append("the header gives no spatial unit; millimetres are assumed")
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
    size = tuple(float(s) * scale for s in spacing)
    world = np.array(affine, dtype=np.float64) if oriented else np.diag(tuple(spacing) + (1.0,))
    world[:3, :] *= scale
    stack = MaskStack(masks, size, world, header_unit=_UNIT_NAMES.get(unit), file=file, oriented=oriented,
                      notes=notes, stored_dtype=stored)
    return stack, notes


def _fortran_ordered(a: np.ndarray) -> bool:
    return a.ndim == 3 and a.flags.f_contiguous and not a.flags.c_contiguous and min(a.shape) > 1


def image_stack(image: Any, spacing: Any = None, *, name: str = "image",
                max_memory: Any = None) -> Tuple[MaskStack, bool]:
    """The MaskStack of what a function was given as an image, and whether it was read
    here (a path or a nibabel image, whose notes the caller warns).

    A MaskStack is taken as it is; a path or a nibabel image is read as from_nifti reads
    it; an array needs `spacing`, its (x, y, z) voxel size in mm, and is taken in the
    (slices, rows, columns) layout. A Fortran-ordered 3-D array given with nibabel's
    zooms (numpy float32 sizes, as header.get_zooms() returns them) is refused: that is
    nibabel's (x, y, z) layout, which would be measured along the wrong axes; with other
    sizes it is taken as (slices, rows, columns), with a warning."""
    if isinstance(image, MaskStack) or (hasattr(image, "dataobj") and hasattr(image, "header")) or \
            isinstance(image, (str, bytes, os.PathLike)):
        if spacing is not None:
            raise TypeError(f"spacing is given by the {name} itself; pass spacing only with an array")
        if isinstance(image, MaskStack):
            return image, False
        return read_nifti(image, max_memory)[0], True
    if spacing is None:
        raise TypeError(f"{name} is an array without its voxel size: pass spacing=(x, y, z) in mm, or the image "
                        "itself (a path, a nibabel image or a MaskStack)")
    from . import _checks as check
    array = check.array(name, image)
    check.ordered("spacing", spacing, "(x, y, z) voxel sizes")
    if _fortran_ordered(array):
        advice = ("quorvel takes (slices, rows, columns) = (z, y, x): pass the nibabel image itself, "
                  "quorvel.from_nifti(image), or np.ascontiguousarray(array.T)")
        if all(isinstance(s, np.floating) and np.dtype(type(s)) == np.float32 for s in spacing):
            raise ValueError(f"{name} is a Fortran-ordered array with nibabel's zooms, as nibabel gives an (x, y, z) "
                             f"array; {advice}")
        warnings.warn(f"{name} is a Fortran-ordered array, as nibabel's (x, y, z) arrays are; it is taken as "
                      f"(slices, rows, columns): if it came from nibabel, {advice}", stacklevel=3)
    if len(spacing) != 3:
        raise ValueError(f"spacing must be (x, y, z) voxel sizes, not {len(spacing)} values")
    return MaskStack(array, [check.real(f"spacing[{i}]", s, positive=True) for i, s in enumerate(spacing)]), False


def file_notes(stack: MaskStack) -> List[str]:
    """The stack's notes as the tool words its warnings: "FILE: note"."""
    return [f"{stack.file}: {note}" if stack.file else note for note in stack.notes]


def from_nifti(image: Any, *, max_memory: Any = None) -> MaskStack:
    """A NIfTI image as a MaskStack.

    Parameters
    ----------
    image : str, os.PathLike or nibabel image
        A file, or an image nibabel loaded or made.
    max_memory : int or str, optional
        The largest voxel data the image may claim before it is read (bytes, or text such
        as ``"8G"``; default half of physical memory), checked from the header's shape and
        stored type, so that a small compressed file claiming a huge grid is refused
        before anything is decompressed.

    Returns
    -------
    MaskStack
        The voxels as a (z, y, x) C-contiguous stack with the affine (in mm), the voxel
        size and the header's unit.

    Raises
    ------
    ValueError
        A 4-D image of several volumes, a claim beyond `max_memory`, a CIFTI-2 file.
    FileNotFoundError
        A path that names no file.

    Notes
    -----
    nibabel holds voxels as an (x, y, z) array in the file's Fortran order, whose
    transpose is the (z, y, x) C-contiguous stack: no voxel is copied then. A C-ordered
    array is copied once. Stored values are kept in their type; where the header scales
    them, the scaled values are used, and real values that are all whole numbers become
    the smallest integer type that holds them. A 2-D image is one slice; a 4-D image must
    hold one volume (take one with ``image.slicer[..., k]``).

    The voxel size is measured as the quorvel tool measures it: from the image's affine
    (the sform if its code is set, else the qform if its code is set), the in-plane sizes
    x and y are the lengths of its first two columns and z = ``|det A| / (x y)``, so that
    x y z is exactly the volume of a voxel. z is the spacing between slice planes, which
    on a sheared grid (a gantry tilt) is less than the slice step's length that pixdim[3]
    holds; such a grid is warned about. Without a stored sform or qform the size is the
    absolute value of pixdim and the affine the voxel size alone. Sizes are converted to mm from the
    header's spatial unit (m, mm or micron); with no unit mm is assumed, with a warning.
    """
    stack, notes = read_nifti(image, max_memory)
    for note in file_notes(stack):
        warnings.warn(note, stacklevel=2)
    return stack
