"""Label maps: names from label table files, and the volume of every label."""

import os
import threading
from typing import NamedTuple

import numpy as np

from . import _checks as check
from .operations import _volumes_of_counts

_MRICRON_LUT_BYTES = 768
_MAX_TABLE_BYTES = 64 << 20


def read_label_names(path):
    """{label: name} from a label table file:
      - names only, "index name ...", as MRIcron's .txt beside its .lut;
      - ITK-SNAP label descriptions, IDX R G B A VIS MSH "LABEL" (the quoted name);
      - Slicer colour tables, index name R G B A;
      - MRIcron's binary 768-byte .lut, which holds colours only: the names then come
        from the .txt of the same stem where there is one (none otherwise).
    Blank lines and lines starting with # are skipped, and so are lines that do not
    start with a whole number (column headers). A file with no entry is an error.
    """
    path = os.fspath(path)
    size = os.path.getsize(path)
    if size > _MAX_TABLE_BYTES:
        raise ValueError(f"{path}: {size} bytes is too large for a label table")
    with open(path, "rb") as file:
        data = file.read()
    if len(data) == _MRICRON_LUT_BYTES and path.endswith(".lut"):
        beside = path[:-4] + ".txt"
        return read_label_names(beside) if os.path.isfile(beside) else {}
    names = {}
    for line in data.decode("utf-8", errors="replace").splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        tokens = line.split()
        try:
            label = int(tokens[0])
        except ValueError:
            continue
        if '"' in line:
            first, last = line.index('"'), line.rindex('"')
            names[label] = line[first + 1:last] if last > first else line[first + 1:]
        elif len(tokens) >= 2:
            names[label] = tokens[1]
    if not names:
        raise ValueError(f"{path}: not a label table (names, ITK-SNAP, Slicer or MRIcron .lut)")
    return names


class LabelVolume(NamedTuple):
    label: int
    voxels: int
    nonempty_slices: int
    mm3: float
    ml: float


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


def label_volumes(labels, spacing, variant="improved"):
    """A LabelVolume for each non-zero label of a (slices, rows, columns) label map of
    any integer type (or a plane, one slice), in increasing label order: its voxels,
    and its non-empty slices and volume from the library.

    Each slice is counted once (np.bincount of a slice; np.unique for labels of wide
    types and ranges), and the library then measures each label from its voxels per
    slice (_volumes_of_counts), which gives what volume(labels == label, spacing) gives,
    bit for bit. Counting needs memory of the order of one slice and of the (label,
    slice) pairs present, not of the map. A map with no non-zero voxel gives no row."""
    labels = check.array("labels", labels)
    check.dimensions("labels", labels, (2, 3), "a plane or a (slices, rows, columns) stack")
    stack = _integer_labels(labels.reshape((1,) + labels.shape) if labels.ndim == 2 else labels)
    slices = stack.shape[0]
    rows = []
    # A (slices, 256) table costs 2 KB a slice: for bytes it is used where it stays small.
    if stack.dtype.itemsize == 1 and slices * 256 * 8 <= max(stack.nbytes // 8, 1 << 20):
        table = _byte_table(stack)
        columns = np.arange(256)
        values = columns - 256 * (columns >= 128) if stack.dtype.kind == "i" else columns
        order = np.argsort(values, kind="stable")
        used = table.any(axis=0)
        present = [c for c in order.tolist() if used[c] and values[c] != 0]
        per_label = np.ascontiguousarray(table[:, present].T)
        for column, voxels, measured in zip(present, per_label.sum(axis=1).tolist(),
                                            _volumes_of_counts(per_label, spacing, variant)):
            rows.append(LabelVolume(int(values[column]), voxels, *measured))
        return rows
    entries = _Entries(stack)
    block = max(1, (1 << 20) // max(slices, 1))
    for first in range(0, entries.labels.size, block):
        last = min(first + block, entries.labels.size)
        table = entries.table(first, last, slices)
        for value, voxels, measured in zip(entries.labels[first:last].tolist(), table.sum(axis=1).tolist(),
                                           _volumes_of_counts(table, spacing, variant)):
            rows.append(LabelVolume(value, voxels, *measured))
    if not rows:  # spacing and variant are checked even when there is nothing to measure
        _volumes_of_counts(np.zeros((0, slices), np.int64), spacing, variant)
    return rows
