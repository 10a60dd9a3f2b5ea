"""Label maps: names from label table files, and the volume of every label."""

import os
import threading
import warnings
from typing import Any, Dict, List, Mapping, Optional, Union

import numpy as np

from . import _checks as check
from .colours import ColourTable, read_colour_table
from .images import file_notes, image_stack
from .operations import _volumes_of_counts, row_of
from .rows import VolumeRow

#: More distinct values than an atlas holds: an intensity image given as a label map.
MANY_LABELS = 2000

#: The rows of label_volumes, by their former name.
LabelVolume = VolumeRow


def read_label_names(path: Union[str, "os.PathLike[str]"]) -> Dict[int, str]:
    """{label: name} from a label table file, read as :func:`read_colour_table` reads it.

    Parameters
    ----------
    path : str or os.PathLike
        MRIcron .txt or binary .lut (whose names come from the .txt beside it), ITK-SNAP
        label descriptions, or a Slicer colour table.

    Returns
    -------
    dict of int to str
    """
    return read_colour_table(path).names


def _slice_histogram(plane, low, kind):
    """(values, counts) of one slice's voxels, in increasing value order. `kind` is how
    the map is counted: "bins", np.bincount of the values minus `low` (which then fit 16
    bits), or "sort", np.unique for wide ranges."""
    if kind == "sort":
        return np.unique(plane, return_counts=True)
    shifted = plane if low == 0 else np.subtract(plane, plane.dtype.type(low))
    counts = np.bincount(shifted.astype(np.intp, copy=False), minlength=1)
    bins = np.flatnonzero(counts)
    # In the map's own type: low + bin lies between its minimum and maximum.
    return bins.astype(plane.dtype) + plane.dtype.type(low), counts[bins]


def _integer_labels(stack):
    dtype = stack.dtype
    if dtype.kind == "b":
        return stack.view(np.uint8)
    if dtype.kind == "f":
        raise TypeError(f"labels must hold integers, not {dtype} (from_nifti converts real "
                        "images of whole numbers)")
    if dtype.kind not in "iu":
        raise TypeError(f"labels must hold integers, not {dtype}")
    return stack


# Voxels counted by one np.bincount call: the index array it needs is 8 bytes a voxel.
_CHUNK_VOXELS = 1 << 17
_local = threading.local()


def _scratch(count):
    """An intp array of `count` entries, this thread's own, kept between calls when it
    is at most _CHUNK_VOXELS long: counting many maps then allocates (and the system
    zero-fills) no fresh pages per map."""
    kept = getattr(_local, "index", None)
    if kept is not None and kept.size >= count:
        return kept[:count]
    fresh = np.empty(count, dtype=np.intp)
    if count <= _CHUNK_VOXELS:
        _local.index = fresh
    return fresh


def _byte_table(stack):
    """A byte map's (slices, 256) table of voxels per value and slice. Several slices go
    to one np.bincount, slice k of the chunk counted in bins 256k..256k+255 (its bytes as
    unsigned plus 256k, in one reused index array): few calls and no allocation per
    slice. Value v's column is (v + 256) % 256."""
    slices, plane = stack.shape[0], stack.shape[1] * stack.shape[2]
    table = np.empty((slices, 256), dtype=np.int64)
    step = max(1, _CHUNK_VOXELS // max(plane, 1))
    index = _scratch(min(step, slices) * plane).reshape(min(step, slices), plane)
    offsets = (np.arange(index.shape[0], dtype=np.intp) * 256)[:, None]
    for first in range(0, slices, step):
        count = min(step, slices - first)
        chunk = stack[first:first + count].reshape(count, plane).view(np.uint8)
        np.add(chunk, offsets[:count], out=index[:count], casting="unsafe")
        table[first:first + count] = np.bincount(index[:count].reshape(-1), minlength=256 * count).reshape(count, 256)
    return table


class _Entries:
    """Each label's voxels per slice as entries (label, slice, count), one per label
    present in a slice, grouped by label in increasing order, slices increasing within:
    label i's entries are slices[starts[i]:starts[i + 1]], counts[...]."""

    def __init__(self, stack):
        dtype = stack.dtype
        if dtype.itemsize == 2:
            # Every value has its bin. Signed values are read as unsigned with the sign
            # bit flipped, which keeps their order: the bin is the value minus the minimum.
            unsigned = np.dtype(np.uint16)
            flip = np.uint16(0x8000) if dtype.kind == "i" else None
            low = -0x8000 if dtype.kind == "i" else 0

            def histogram(plane):
                bits = plane.view(unsigned)
                bins, counts = _slice_histogram(bits if flip is None else bits ^ flip, 0, "bins")
                return bins.astype(np.int64) + low, counts
        else:
            low, high = (int(stack.min()), int(stack.max())) if stack.size else (0, 0)
            kind = "bins" if high - low < 1 << 16 else "sort"

            def histogram(plane):
                return _slice_histogram(plane, low, kind)
        count_type = np.int32 if stack.shape[1] * stack.shape[2] <= check.INT32_MAX else np.int64
        found_values, found_slices, found_counts = [], [], []
        for z in range(stack.shape[0]):
            values, counts = histogram(stack[z].reshape(-1))
            marked = values != 0
            if marked.any():
                found_values.append(values[marked])
                found_counts.append(counts[marked].astype(count_type))
                found_slices.append(np.full(len(found_values[-1]), z, dtype=np.int32))
        if not found_values:
            self.labels, self.starts = np.zeros(0, np.int64), np.zeros(1, np.int64)
            self.slices, self.counts = np.zeros(0, np.int32), np.zeros(0, count_type)
            return
        values = np.concatenate(found_values)
        del found_values
        # A stable sort by value keeps each label's entries in slice order.
        order = np.argsort(values, kind="stable")
        values = values[order]
        self.slices = np.concatenate(found_slices)[order]
        del found_slices
        self.counts = np.concatenate(found_counts)[order]
        del found_counts, order
        self.starts = np.concatenate(([0], np.flatnonzero(values[1:] != values[:-1]) + 1, [values.size]))
        self.labels = values[self.starts[:-1]]

    def table(self, first, last, slices):
        """The (labels, slices) table of voxels per slice for labels first..last-1."""
        start, end = int(self.starts[first]), int(self.starts[last])
        rows = np.repeat(np.arange(last - first), np.diff(self.starts[first:last + 1]))
        table = np.zeros((last - first, slices), dtype=np.int64)
        table[rows, self.slices[start:end]] = self.counts[start:end]
        return table


def _label_counts(stack):
    """(values, table) blocks of a (slices, rows, columns) integer map: the non-zero labels
    in increasing order and, for each, its voxels per slice (a (labels, slices) int64
    table)."""
    slices = stack.shape[0]
    # A (slices, 256) table costs 2 KB a slice: for bytes it is used where it stays small.
    if stack.dtype.itemsize == 1 and slices * 256 * 8 <= max(stack.nbytes // 8, 1 << 20):
        table = _byte_table(stack)
        columns = np.arange(256)
        values = columns - 256 * (columns >= 128) if stack.dtype.kind == "i" else columns
        order = np.argsort(values, kind="stable")
        used = table.any(axis=0)
        present = [c for c in order.tolist() if used[c] and values[c] != 0]
        yield [int(values[c]) for c in present], np.ascontiguousarray(table[:, present].T)
        return
    entries = _Entries(stack)
    block = max(1, (1 << 20) // max(slices, 1))
    for first in range(0, entries.labels.size, block):
        last = min(first + block, entries.labels.size)
        yield entries.labels[first:last].tolist(), entries.table(first, last, slices)


def _names_of(names: Any):
    if names is None:
        return lambda label: None
    if isinstance(names, (str, bytes, os.PathLike)):
        names = read_colour_table(names)
    if isinstance(names, ColourTable):
        return names.name
    if isinstance(names, Mapping):
        return lambda label: names.get(label)
    raise TypeError(f"names must be a ColourTable, a mapping of label to name or a table's path, "
                    f"not {type(names).__name__}")


def label_volumes(labels: Any, spacing: Optional[Any] = None, variant: str = "improved", *,
                  names: Any = None, total: bool = False) -> List[VolumeRow]:
    """The row of every non-zero label of a label map, in increasing label order, as
    ``quorvel labels`` gives them.

    Parameters
    ----------
    labels : str, os.PathLike, nibabel image, MaskStack or numpy.ndarray
        The label map: a file or image (read as :func:`from_nifti` reads it), or an
        integer array in the (slices, rows, columns) layout (a plane is one slice) with
        `spacing`.
    spacing : sequence of float, optional
        The (x, y, z) voxel size in mm of an array; an image brings its own.
    variant : {"improved", "simple"}
        The library's volume operation.
    names : ColourTable, mapping or path, optional
        Label names (a :func:`read_colour_table` table, ``{label: name}``, or the table's
        path); without them every name is None.
    total : bool
        Add the map's total row (kind ``"total"``) after the labels', as the tool does.

    Returns
    -------
    list of VolumeRow
        Rows of kind ``"label"``; a map without labels gives none (its total row, with
        `total`, has 0 voxels).

    Raises
    ------
    TypeError
        A map of real values, an array without `spacing`.
    ValueError
        A Fortran-ordered array (nibabel's (x, y, z)), a bad voxel size.

    Warns
    -----
    UserWarning
        What the reader noticed (no spatial unit, a sheared grid) for a file or nibabel
        image, and a map that looks like an intensity image: stored as real numbers, or
        of more than 2000 distinct values.

    Notes
    -----
    Each slice is counted once (np.bincount of a slice; np.unique for labels of wide
    types and ranges), and the library then measures each label from its voxels per
    slice, which gives what ``volume(labels == label, spacing)`` gives, bit for bit.
    Counting needs memory of the order of one slice and of the (label, slice) pairs
    present, not of the map.
    """
    stack, read_here = image_stack(labels, spacing, name="labels")
    masks = check.array("labels", stack.masks)
    check.dimensions("labels", masks, (2, 3), "a plane or a (slices, rows, columns) stack")
    plain = _integer_labels(masks.reshape((1,) + masks.shape) if masks.ndim == 2 else masks)
    name_of = _names_of(names)
    slices = plain.shape[0]
    measured = []
    slice_totals = np.zeros(slices, dtype=np.int64)
    for values, table in _label_counts(plain):
        slice_totals += table.sum(axis=0)
        volumes = _volumes_of_counts(table, stack.spacing, variant)
        measured.extend(zip(values, table.sum(axis=1).tolist(), volumes))
    if not measured:  # spacing and variant are checked even when there is nothing to measure
        _volumes_of_counts(np.zeros((0, slices), np.int64), stack.spacing, variant)
    notes = file_notes(stack)
    prefix = f"{stack.file}: " if stack.file else ""
    found = []
    if stack.stored_dtype.kind == "f":
        found.append(f"{prefix}its voxels are {stack.stored_dtype}, as an intensity image's are; "
                     "a label map holds integers")
    if len(measured) > MANY_LABELS:
        found.append(f"{prefix}{len(measured)} distinct values, more than an atlas holds: is it an intensity "
                     "image rather than a label map?")
    for text in (notes if read_here else []) + found:
        warnings.warn(text, stacklevel=2)
    said = tuple(notes + found)
    rows = [row_of(stack, "label", value, name_of(value), None, voxels, volume, variant, said, slices)
            for value, voxels, volume in measured]
    if total:
        volume = _volumes_of_counts(slice_totals[None, :], stack.spacing, variant)[0]
        rows.append(row_of(stack, "total", None, None, None, int(slice_totals.sum()), volume, variant, said, slices))
    return rows
