"""Segmentation on numpy arrays: region growing, filling a label between the slices it was
painted on, connected components, and the statistics of an image under each label, as the
quorvel tool computes them, in numpy alone. The library does what it does here too: a
grown region is labelled with set_label (E_SetEqualMaskValue), fills are composed under
the painted voxels with compose (E_MakeOrderOfHighPriorityMask), and volumes are the
library's (volume).

Arrays are (slices, rows, columns) stacks, as from_nifti gives them, and voxels are
(slice, row, column) indices into them; spacing is the (x, y, z) voxel size in mm, that is
(column, row, slice) spacing, as volume takes it.
"""

import math
import numbers
import warnings
from typing import NamedTuple, Optional

import numpy as np

from . import _checks as check
from .images import file_notes, image_stack
from .labels import label_volumes as _label_volumes
from .operations import _is_image, compose, set_label, volume
from .rows import VolumeRow

# The 26 neighbours of a voxel as (slice, row, column) steps; the 6 across faces first.
_FACES = [(-1, 0, 0), (1, 0, 0), (0, -1, 0), (0, 1, 0), (0, 0, -1), (0, 0, 1)]
_ALL = _FACES + [(a, b, c) for a in (-1, 0, 1) for b in (-1, 0, 1) for c in (-1, 0, 1)
                 if abs(a) + abs(b) + abs(c) > 1]


def _stack(name, a):
    a = check.array(name, a)
    check.dimensions(name, a, (3,), "a (slices, rows, columns) stack")
    return a


def _connectivity(value):
    if isinstance(value, (bool, np.bool_)) or value not in (6, 26):
        raise ValueError(f"connectivity must be 6 or 26, not {value!r}")
    return int(value)


def _spacing(spacing):
    if isinstance(spacing, (str, bytes)) or not hasattr(spacing, "__len__"):
        raise TypeError(f"spacing must be (x, y, z) voxel sizes, not {type(spacing).__name__}")
    if len(spacing) != 3:
        raise ValueError(f"spacing must be (x, y, z) voxel sizes, not {len(spacing)} values")
    return tuple(check.real(f"spacing[{i}]", s, positive=True) for i, s in enumerate(spacing))


def _bound(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    if not math.isfinite(float(value)):
        raise ValueError(f"{name} must be finite, not {value!r}")
    return value


def _seeds(seeds, shape):
    """One (slice, row, column) index, or a sequence of them."""
    if isinstance(seeds, (str, bytes)) or not hasattr(seeds, "__len__"):
        raise TypeError(f"seeds must be (slice, row, column) indices, not {type(seeds).__name__}")
    if len(seeds) == 3 and all(isinstance(v, (numbers.Integral, np.integer)) for v in seeds):
        seeds = [seeds]
    if len(seeds) == 0:
        raise ValueError("seeds must hold at least one voxel")
    return [_voxel(f"seeds[{i}]", s, shape) for i, s in enumerate(seeds)]


def _voxel(name, value, shape):
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 3:
        raise TypeError(f"{name} must be a (slice, row, column) index")
    voxel = tuple(check.integer(f"{name}[{i}]", v, -2**62, 2**62) for i, v in enumerate(value))
    if any(not 0 <= v < n for v, n in zip(voxel, shape)):
        raise ValueError(f"{name} {voxel} lies outside the stack of shape {shape}")
    return voxel


def _library_volume(counts, spacing, variant):
    """The library's volume of per-slice counts: a stack whose slice s holds counts[s]
    marked bytes gives it, since the volume depends on those counts alone."""
    counts = np.asarray(counts, dtype=np.int64)
    widest = max(int(counts.max()) if counts.size else 0, 1)
    marks = np.arange(widest)[None, :] < counts[:, None]
    return volume(marks.reshape(len(counts), 1, widest).astype(np.uint8), spacing, variant)


class Region(NamedTuple):
    mask: np.ndarray  # uint8, the label where grown, 0 elsewhere
    voxels: int
    layers: int       # layer n: the voxels n steps from the nearest seed
    stopped: bool     # max_voxels was reached; the whole layers that fit are kept


def grow(image, seeds, low, high, connectivity=6, box=None, max_voxels=None, label=1):
    """The voxels connected to the seeds (6: across faces; 26: faces, edges and corners)
    whose values lie in low..high (both included; NaN never does), breadth first.

    image        a (slices, rows, columns) stack of numbers, scaled as its values are meant
    seeds        (slice, row, column) indices, one or more; each must lie in the range
    box          ((s0, s1), (r0, r1), (c0, c1)), both ends included: grow only inside it
    max_voxels   stop before the region passes it, keeping the whole layers that fit
    label        1..255, given to the region with set_label
    Returns Region(mask, voxels, layers, stopped).
    """
    image = _stack("image", image)
    if image.dtype.kind not in "biuf":
        raise TypeError(f"image must hold numbers, not {image.dtype}")
    connectivity = _connectivity(connectivity)
    low, high = _bound("low", low), _bound("high", high)
    if not low <= high:
        raise ValueError(f"low..high is empty: low comes first, not {low!r}..{high!r}")
    label = check.integer("label", label, 1, 255)
    seeds = _seeds(seeds, image.shape)
    lower, upper = np.zeros(3, np.int64), np.array(image.shape, np.int64) - 1
    if box is not None:
        if len(box) != 3 or any(len(b) != 2 for b in box):
            raise ValueError("box must be ((s0, s1), (r0, r1), (c0, c1))")
        for a, (b0, b1) in enumerate(box):
            b0 = check.integer(f"box[{a}][0]", b0, 0, 2**62)
            b1 = check.integer(f"box[{a}][1]", b1, 0, 2**62)
            if b0 > b1:
                raise ValueError(f"box[{a}] is empty: {b0} > {b1}")
            lower[a], upper[a] = max(lower[a], b0), min(upper[a], b1)
        for i, s in enumerate(seeds):
            if any(not lower[a] <= s[a] <= upper[a] for a in range(3)):
                raise ValueError(f"seeds[{i}] {s} lies outside the box")
    if max_voxels is not None:
        max_voxels = check.integer("max_voxels", max_voxels, 0, 2**62)

    # The box with a ring of voxels that are never allowed, so that the neighbours of a
    # voxel are fixed steps in the flat index and need no test of the edges.
    crop = tuple(slice(int(lo), int(hi) + 1) for lo, hi in zip(lower, upper))
    size = tuple(int(hi - lo + 1) for lo, hi in zip(lower, upper))
    padded = tuple(n + 2 for n in size)
    allowed = np.zeros(padded, bool)
    with np.errstate(invalid="ignore"):
        part = image[crop]
        allowed[1:-1, 1:-1, 1:-1] = (part >= low) & (part <= high)
    allowed = allowed.reshape(-1)
    strides = np.array([padded[1] * padded[2], padded[2], 1], np.int64)
    steps = np.array(_FACES if connectivity == 6 else _ALL, np.int64) @ strides
    seed_index = np.array([np.dot(np.subtract(s, lower) + 1, strides) for s in seeds], np.int64)
    for s, ok in zip(seeds, allowed[seed_index]):
        if not ok:
            raise ValueError(f"the seed {s} has the value {image[s]!r}, outside {low!r}..{high!r}")
    frontier = np.unique(seed_index)
    allowed[frontier] = False
    layers_found, total, stopped = [frontier], frontier.size, False
    if max_voxels is not None and total > max_voxels:
        layers_found, total, stopped, frontier = [], 0, True, frontier[:0]
    while frontier.size:
        candidates = (frontier[:, None] + steps[None, :]).reshape(-1)
        nexts = np.unique(candidates[allowed[candidates]])
        if not nexts.size:
            break
        if max_voxels is not None and total + nexts.size > max_voxels:
            stopped = True
            break
        allowed[nexts] = False
        layers_found.append(nexts)
        total += nexts.size
        frontier = nexts
    grown = np.zeros(padded, np.uint8)
    if layers_found:
        grown.reshape(-1)[np.concatenate(layers_found)] = 1
    mask = np.zeros(image.shape, np.uint8)
    mask[crop] = grown[1:-1, 1:-1, 1:-1]
    set_label(mask, label)
    return Region(mask, int(total), len(layers_found), stopped)


def _signed_distances(inside, spacing_x, spacing_y):
    """The signed distance in mm (negative inside) of a binary plane to the boundary
    between its pixels and the others, half a pixel from each pixel's centre. Exact
    squared distances: the nearest feature down each column, then the minimum along each
    row of f + spacing_x^2 * dx^2, evaluated in that order as the tool does."""
    def squared(feature):
        height, width = feature.shape
        rows = np.arange(height)[:, None]
        last = np.where(feature, rows, -1)
        before = np.maximum.accumulate(last, axis=0)
        after_rows = np.where(feature, rows, height * 4)
        after = np.minimum.accumulate(after_rows[::-1], axis=0)[::-1]
        best = np.full(feature.shape, -1, np.int64)
        best = np.where(before >= 0, rows - before, best)
        down = after - rows
        best = np.where((after < height * 4) & ((best < 0) | (down < best)), down, best)
        column = np.where(best >= 0, (best * best).astype(np.float64) * (spacing_y * spacing_y), np.inf)
        columns = np.arange(width)
        dx2 = ((columns[:, None] - columns[None, :]) ** 2).astype(np.float64)  # [x, q]
        out = np.empty(feature.shape)
        for y in range(height):
            out[y] = (column[y][None, :] + (spacing_x * spacing_x) * dx2).min(axis=1)
        return out

    half = min(spacing_x, spacing_y) / 2
    to_inside = squared(inside)
    to_outside = squared(~inside)
    return np.where(inside, half - np.sqrt(to_outside), np.sqrt(to_inside) - half)


def _fill(mask, label, spacing_x, spacing_y):
    """The (slice, row, column) indices that filling `label` between its painted slices
    (along axis 0 of `mask`) adds."""
    present = (mask == label).any(axis=(1, 2))
    painted = np.flatnonzero(present)
    filled = []
    for a, b in zip(painted, painted[1:]):
        if b == a + 1:
            continue
        rows = np.flatnonzero(((mask[a] == label) | (mask[b] == label)).any(axis=1))
        cols = np.flatnonzero(((mask[a] == label) | (mask[b] == label)).any(axis=0))
        r0, r1, c0, c1 = rows[0] - 1, rows[-1] + 1, cols[0] - 1, cols[-1] + 1

        def shape_of(s):
            out = np.zeros((r1 - r0 + 1, c1 - c0 + 1), bool)
            rr0, cc0 = max(r0, 0), max(c0, 0)
            rr1, cc1 = min(r1, mask.shape[1] - 1), min(c1, mask.shape[2] - 1)
            out[rr0 - r0:rr1 - r0 + 1, cc0 - c0:cc1 - c0 + 1] = mask[s, rr0:rr1 + 1, cc0:cc1 + 1] == label
            return out

        da = _signed_distances(shape_of(a), spacing_x, spacing_y)
        db = _signed_distances(shape_of(b), spacing_x, spacing_y)
        r, c = np.mgrid[r0:r1 + 1, c0:c1 + 1]
        in_plane = (r >= 0) & (r < mask.shape[1]) & (c >= 0) & (c < mask.shape[2])
        for s in range(a + 1, b):
            t = (s - a) / (b - a)
            take = ((1 - t) * da + t * db <= 0) & in_plane
            rs, cs = r[take], c[take]
            empty = mask[s, rs, cs] == 0
            filled.append((np.full(int(empty.sum()), s), rs[empty], cs[empty]))
    if not filled:
        return (np.zeros(0, np.int64),) * 3
    return tuple(np.concatenate(part) for part in zip(*filled))


def interpolate(mask, spacing, label=None, axis=0):
    """Fills each label (or only `label`) between the slices it was painted on, across
    `axis` of the stack (0: its slices; 1: its rows; 2: its columns): in each slice
    strictly between two painted ones, the pixels where (1 - t) d_a + t d_b <= 0, with
    d the painted slices' signed distances in mm. Only voxels that hold 0 are filled, and
    the fills are composed under the painted voxels (compose), labels in increasing order,
    so nothing painted changes. Returns a new uint8 stack.

    mask     a (slices, rows, columns) stack of labels 0..255
    spacing  (x, y, z) voxel size in mm
    """
    mask = _stack("mask", mask)
    mask = check.read_values("mask", mask, np.uint8, 0, 255)
    spacing = _spacing(spacing)
    axis = check.integer("axis", axis, 0, 2)
    present = np.flatnonzero(np.bincount(mask.ravel(), minlength=256)[1:]) + 1
    if label is not None:
        label = check.integer("label", label, 1, 255)
        if label not in present:
            raise ValueError(f"label {label} is absent from the mask")
        present = [label]
    # The stack's axes are (z, y, x): the in-plane spacing of slices across `axis`.
    in_plane = [spacing[2 - a] for a in range(3) if a != axis]
    moved = np.moveaxis(mask, axis, 0)
    result = mask.copy()
    out = np.moveaxis(result, axis, 0)
    for value in present:
        s, r, c = _fill(moved, int(value), in_plane[1], in_plane[0])
        fill = np.zeros(moved.shape, np.uint8)
        fill[s, r, c] = value
        composed = compose([np.ascontiguousarray(out), np.ascontiguousarray(fill)])
        out[...] = composed
    return result


class Component(NamedTuple):
    voxels: int
    mm3: float
    ml: float
    centroid: tuple   # mean (slice, row, column)
    lower: tuple      # bounding box, (slice, row, column), both ends included
    upper: tuple


class Components(NamedTuple):
    components: list       # largest first; equal sizes by their first voxel
    labels: np.ndarray     # each voxel's place in the list (1-based), 0 elsewhere: the
                           # smallest unsigned type that holds them
    dropped: int           # components under min_voxels


def _runs(marks):
    """The marked runs along the columns: (row of the stack's slices x rows, begin, end)."""
    slices, rows, columns = marks.shape
    flat = marks.reshape(-1, columns)
    padded = np.zeros((flat.shape[0], columns + 2), np.int8)
    padded[:, 1:-1] = flat
    edges = np.diff(padded, axis=1)
    row, begin = np.nonzero(edges == 1)
    _, end = np.nonzero(edges == -1)
    return row.astype(np.int64), begin.astype(np.int64), end.astype(np.int64)


def _roots(count, a, b):
    """Union of runs along the edges (a, b): each run's root, the smallest run of its
    component, by hooking roots to the smaller and jumping pointers until nothing moves."""
    parent = np.arange(count, dtype=np.int64)
    while True:
        pa, pb = parent[a], parent[b]
        low, high = np.minimum(pa, pb), np.maximum(pa, pb)
        moving = low != high
        if not moving.any():
            return parent
        np.minimum.at(parent, high[moving], low[moving])
        while True:
            jumped = parent[parent]
            if np.array_equal(jumped, parent):
                break
            parent = jumped


def components(mask, spacing, connectivity=26, min_voxels=1, label=None, variant="improved"):
    """The connected components of the marked (non-zero) voxels of a stack, or of those
    holding `label`: each with its voxels, its volume through the library (volume, as
    label_volumes measures), centroid and bounding box, largest first; and the stack
    numbering them. connectivity 26 (faces, edges and corners) or 6 (faces).
    Returns Components(components, labels, dropped).
    """
    mask = _stack("mask", mask)
    if mask.dtype.kind not in "biuf":
        raise TypeError(f"mask must hold numbers, not {mask.dtype}")
    spacing = _spacing(spacing)
    connectivity = _connectivity(connectivity)
    min_voxels = check.integer("min_voxels", min_voxels, 1, 2**62)
    if label is not None:
        label = check.integer("label", label, -2**62, 2**62)
        marks = mask == label
        if not marks.any():
            raise ValueError(f"label {label} is absent from the mask")
    else:
        with np.errstate(invalid="ignore"):
            marks = (mask != 0) & (np.isfinite(mask) if mask.dtype.kind == "f" else True)
    slices, rows, columns = mask.shape
    row, begin, end = _runs(marks)
    root = _roots(row.size, *_touching(row, begin, end, rows, columns, connectivity))
    return _describe(marks.shape, row, begin, end, root, spacing, min_voxels, variant)


def _touching(row, begin, end, rows, columns, connectivity):
    """The pairs of runs (a, b) where run b lies in an earlier row and touches run a:
    overlapping, or with 26-connectivity within one column of it. Keys place each row's
    runs apart by more than that reach."""
    width = columns + 4
    key_begin = row * width + begin + 2
    key_end = row * width + end + 2
    reach = 1 if connectivity == 26 else 0
    offsets = [(0, -1), (-1, 0)] + ([(-1, -1), (-1, 1)] if reach else [])
    a_parts, b_parts = [], []
    y, z = row % rows, row // rows
    for dz, dy in offsets:
        ny, nz = y + dy, z + dz
        ok = (ny >= 0) & (ny < rows) & (nz >= 0)
        other = nz * rows + ny
        first = np.searchsorted(key_end, other * width + begin + 2 - reach, side="right")
        last = np.searchsorted(key_begin, other * width + end + 2 + reach, side="left")
        counts = np.where(ok, np.maximum(last - first, 0), 0)
        a_parts.append(np.repeat(np.arange(row.size), counts))
        starts = np.repeat(first, counts)
        within = np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts)
        b_parts.append(starts + within)
    return np.concatenate(a_parts), np.concatenate(b_parts)


def _describe(shape, row, begin, end, root, spacing, min_voxels, variant):
    """Each component's figures from its runs, largest first, and the stack numbering them."""
    slices, rows, columns = shape
    y, z = row % rows, row // rows
    ids, root = np.unique(root, return_inverse=True)  # ids increase with the first run
    length = end - begin
    voxels = np.bincount(root, weights=length, minlength=ids.size).astype(np.int64)
    sums = [np.bincount(root, weights=z * length, minlength=ids.size),
            np.bincount(root, weights=y * length, minlength=ids.size),
            np.bincount(root, weights=(begin + end - 1) * length / 2, minlength=ids.size)]
    lower = [np.full(ids.size, np.iinfo(np.int64).max) for _ in range(3)]
    upper = [np.full(ids.size, -1) for _ in range(3)]
    for axis, (lo, hi) in enumerate(((z, z), (y, y), (begin, end - 1))):
        np.minimum.at(lower[axis], root, lo)
        np.maximum.at(upper[axis], root, hi)
    order = sorted((k for k in range(ids.size) if voxels[k] >= min_voxels), key=lambda k: (-voxels[k], k))
    place = np.zeros(ids.size, np.uint32)
    place[order] = np.arange(1, len(order) + 1, dtype=np.uint32)
    kind = np.uint8 if len(order) < 256 else np.uint16 if len(order) < 65536 else np.uint32
    numbered = np.zeros(slices * rows * columns, kind)
    run_place = place[root]
    starts = row * columns + begin
    keep = run_place > 0
    expand = np.repeat(starts[keep], length[keep]) + (
        np.arange(length[keep].sum()) - np.repeat(np.cumsum(length[keep]) - length[keep], length[keep]))
    numbered[expand] = np.repeat(run_place[keep], length[keep])
    # Each component's voxels per slice, for the library's volume.
    per_slice = {}
    if order:
        pairs = root * slices + z
        unique_pairs, inverse = np.unique(pairs, return_inverse=True)
        counted = np.bincount(inverse, weights=length).astype(np.int64)
        for pair, count in zip(unique_pairs.tolist(), counted.tolist()):
            per_slice.setdefault(pair // slices, {})[pair % slices] = count
    found = []
    for k in order:
        counts = np.zeros(slices, np.int64)
        for s, count in per_slice[k].items():
            counts[s] = count
        measured = _library_volume(counts, spacing, variant)
        n = int(voxels[k])
        found.append(Component(n, measured.volume_mm3, measured.volume_ml, tuple(float(s[k]) / n for s in sums),
                               tuple(int(b[k]) for b in lower), tuple(int(b[k]) for b in upper)))
    return Components(found, numbered.reshape(shape), ids.size - len(order))


_STATISTICS = [("finite_voxels", int), ("mean", float), ("sd", float), ("min", float), ("median", float),
               ("max", float), ("value_unit", Optional[str])]


class LabelStatistics(NamedTuple("LabelStatistics", list(VolumeRow.__annotations__.items()) + _STATISTICS)):
    """A label's VolumeRow, then the tool's columns of ``labels --image``: the count of the
    image's finite values under the label (finite_voxels), their mean, standard deviation
    (divided by their count), minimum, median (of an even count, the mean of the two middle
    values) and maximum, NaN where there is no finite value, and the image's value unit."""

    def as_dict(self):
        return VolumeRow.as_dict(self)


def label_volumes(labels, spacing=None, variant="improved", *, names=None, total=False, image=None):
    """The rows of quorvel.labels.label_volumes; with `image` (an image or an array on the
    labels' grid), LabelStatistics rows that add the statistics of the image's values under
    each label (and under every labelled voxel, in the total's row), as ``quorvel labels
    --image`` gives them."""
    if image is None:
        return _label_volumes(labels, spacing, variant, names=names, total=total)
    # The map read once: its stack measured, then gathered under; its notes warned as
    # label_volumes warns those of a map it reads itself.
    label_stack, read_here = image_stack(labels, spacing, name="labels")
    if read_here:
        for note in file_notes(label_stack):
            warnings.warn(note, stacklevel=2)
    rows = _label_volumes(label_stack, variant=variant, names=names, total=total)
    label_array = np.asarray(label_stack.masks)
    image_stack_, _ = image_stack(image, None if _is_image(image) else label_stack.spacing, name="image")
    values = check.array("image", image_stack_.masks)
    check.same_shape("image", values, label_array.shape, "labels")
    if values.dtype.kind not in "biuf":
        raise TypeError(f"image must hold numbers, not {values.dtype}")
    # The labelled voxels sorted by label once, each label's values a slice of them.
    labelled = np.flatnonzero(label_array.reshape(-1))
    flat_labels = label_array.reshape(-1)[labelled]
    order = np.argsort(flat_labels, kind="stable")
    sorted_labels = flat_labels[order]
    sorted_values = values.reshape(-1)[labelled[order]].astype(np.float64)
    unit = getattr(image_stack_, "value_unit", None)
    out = []
    for row in rows:
        if row.kind == "label":
            start = np.searchsorted(sorted_labels, row.label, side="left")
            stop = np.searchsorted(sorted_labels, row.label, side="right")
            inside = sorted_values[start:stop]
        else:
            inside = sorted_values
        inside = inside[np.isfinite(inside)]
        if inside.size:
            figures = (inside.mean(), inside.std(), inside.min(), float(np.median(inside)), inside.max())
        else:
            figures = (math.nan,) * 5
        out.append(LabelStatistics(*row, int(inside.size), *(float(f) for f in figures), unit))
    return out
