"""Label maps: names from label table files, and the volume of every label."""

import os
from typing import NamedTuple

import numpy as np

from . import _checks as check
from .operations import volume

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


def _label_counts(labels):
    """(label values, voxel counts) of the non-zero labels present, in increasing order."""
    if labels.dtype.kind == "b":
        labels = labels.view(np.uint8)
    elif labels.dtype.kind == "f":
        raise TypeError(f"labels must hold integers, not {labels.dtype} (from_nifti converts "
                        "real images of whole numbers)")
    elif labels.dtype.kind not in "iu":
        raise TypeError(f"labels must hold integers, not {labels.dtype}")
    flat = labels.ravel()
    if flat.size == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    low, high = int(flat.min()), int(flat.max())
    if low >= 0 and high < 1 << 20:
        counts = np.bincount(flat, minlength=1)
        values = np.flatnonzero(counts)
        counts = counts[values]
    else:
        values, counts = np.unique(flat, return_counts=True)
    present = values != 0
    return values[present], counts[present]


def label_volumes(labels, spacing, variant="improved"):
    """A LabelVolume for each non-zero label of a (slices, rows, columns) label map of
    any integer type, in increasing label order: its voxels (counted here), and its
    non-empty slices and volume from the library, measured on that label's mask."""
    labels = check.array("labels", labels)
    if labels.ndim not in (2, 3):
        raise ValueError(f"labels must be a plane or a (slices, rows, columns) stack, not an "
                         f"array of shape {labels.shape}")
    values, counts = _label_counts(labels)
    marked = np.empty(labels.shape, dtype=np.bool_)
    rows = []
    for value, count in zip(values.tolist(), counts.tolist()):
        np.equal(labels, value, out=marked)
        measured = volume(marked, spacing, variant)
        rows.append(LabelVolume(value, count, measured.nonempty_slices, measured.mm3, measured.ml))
    return rows
