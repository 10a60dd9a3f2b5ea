"""A slice of an image as the quorvel tool's ``render`` draws it: the plane chosen by its
anatomy, turned as a radiological viewer turns it, the window, and the label colours,
so that the picture is the tool's byte for byte.

Each voxel axis is paired with the world axis it runs along most (the best of the six
pairings); axial and coronal pictures have the patient's right on the left, axial ones
anterior at the top, coronal and sagittal ones superior at the top, sagittal ones
anterior on the left; slices count from the patient's left, posterior or inferior end.
"""

import math
from itertools import permutations
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import _checks as check
from ._library import library
from .colours import ColourTable, palette_colour
from .images import MaskStack, image_stack

_PLANES = {"axial": (2, 0, 1), "z": (2, 0, 1), "coronal": (1, 0, 2), "y": (1, 0, 2),
           "sagittal": (0, 1, 2), "x": (0, 1, 2)}  # world axes: across, along columns, down rows
_PRESETS = {"soft-tissue": (400, 40), "lung": (1500, -600), "bone": (1800, 400), "brain": (80, 40)}


def _directions(affine: np.ndarray) -> Tuple[List[int], List[int], List[bool]]:
    """(world axis of each voxel axis, voxel axis of each world axis, whether each voxel
    axis runs toward the positive world direction), as the tool pairs them."""
    columns = affine[:3, :3]
    cosine = np.zeros((3, 3))
    for a in range(3):
        length = math.sqrt(float(np.dot(columns[:, a], columns[:, a])))
        for w in range(3):
            cosine[a, w] = columns[w, a] / length if length > 0 else (1.0 if a == w else 0.0)
    best, best_score = (0, 1, 2), -1.0
    for pairing in permutations(range(3)):
        score = sum(abs(cosine[a, pairing[a]]) for a in range(3))
        if score > best_score + 1e-12:
            best, best_score = pairing, score
    world = list(best)
    voxel = [0, 0, 0]
    for a in range(3):
        voxel[world[a]] = a
    positive = [bool(cosine[a, world[a]] >= 0) for a in range(3)]
    return world, voxel, positive


class _View:
    def __init__(self, stack: MaskStack, axis: Optional[str], slice_: Optional[int], name: str) -> None:
        world, voxel, positive = _directions(stack.affine)
        if axis is None:
            across = world[2]
            plane = {0: "sagittal", 1: "coronal"}.get(across, "axial")
        elif axis in _PLANES:
            plane = axis
        else:
            raise ValueError(f"axis must be axial, coronal or sagittal (z, y, x), not {axis!r}")
        normal, column, row = _PLANES[plane]
        self.fixed, self.col, self.row = voxel[normal], voxel[column], voxel[row]
        shape = stack.masks.shape[::-1] if stack.masks.ndim == 3 else (stack.masks.shape[1], stack.masks.shape[0], 1)
        count = shape[self.fixed]
        self.slice = count // 2 if slice_ is None else check.integer("slice", slice_, 0, 2**62)
        if not 0 <= self.slice < count:
            raise ValueError(f"{name}: {plane} slice {self.slice} is out of range (it has {count} {plane} slices)")
        self.voxel_slice = self.slice if positive[self.fixed] else count - 1 - self.slice
        self.col_reversed, self.row_reversed = positive[self.col], positive[self.row]
        self.shape = shape

    def plane(self, stack: MaskStack) -> np.ndarray:
        """The (rows, columns) voxels the view shows."""
        xyz = stack.masks.T if stack.masks.ndim == 3 else stack.masks.T[:, :, None]
        index = [slice(None)] * 3
        index[self.fixed] = self.voxel_slice
        taken = xyz[tuple(index)]  # the two remaining axes, in voxel order
        rest = [a for a in range(3) if a != self.fixed]
        plane = taken if rest.index(self.row) == 0 else taken.T
        if self.row_reversed:
            plane = plane[::-1]
        if self.col_reversed:
            plane = plane[:, ::-1]
        return plane

    def corner(self, stack: MaskStack) -> np.ndarray:
        """The world positions of the plane's first pixel and one step along its columns
        and rows."""
        def point(column: int, row: int) -> np.ndarray:
            v = np.zeros(4)
            v[3] = 1
            v[self.fixed] = self.voxel_slice
            v[self.col] = self.shape[self.col] - 1 - column if self.col_reversed else column
            v[self.row] = self.shape[self.row] - 1 - row if self.row_reversed else row
            return (stack.affine @ v)[:3]
        return np.array([point(0, 0), point(1, 0), point(0, 1)])


def _window(window: Any, plane: np.ndarray) -> Tuple[float, float]:
    if window is None:
        finite = plane[np.isfinite(plane)] if plane.dtype.kind == "f" else plane
        return (float(finite.min()), float(finite.max())) if finite.size else (0.0, 0.0)
    if isinstance(window, str):
        if window not in _PRESETS:
            raise ValueError(f"window must be (lower, upper) or a preset ({', '.join(_PRESETS)}), not {window!r}")
        width, centre = _PRESETS[window]
        return centre - width / 2, centre + width / 2
    check.ordered("window", window, "a (lower, upper) pair")
    if len(window) != 2:
        raise TypeError("window must be a (lower, upper) pair")
    return check.real("window lower", window[0]), check.real("window upper", window[1])


def _samples(plane: np.ndarray, lower: float, upper: float) -> Tuple[np.ndarray, int, int]:
    """int16 samples and the window the library takes, as the tool converts a plane: the
    values themselves where they and the bounds are whole numbers that fit int16, else the
    grey of each value through the window (0 to 255, window 0..255)."""
    whole = plane.dtype.kind in "iub" or (plane.size and np.isfinite(plane).all() and (np.floor(plane) == plane).all())
    fits = bool(whole) and (plane.size == 0 or (plane.min() >= -32768 and plane.max() <= 32767))
    usable = all(-32768 <= b <= 32767 and abs(b - round(b)) <= 1e-9 * (1 + abs(b)) for b in (lower, upper))
    if fits and usable:
        return np.ascontiguousarray(plane, dtype=np.int16), int(round(lower)), int(round(upper))
    values = plane.astype(np.float64)
    grey = np.zeros(plane.shape, dtype=np.int16)
    finite = np.isfinite(values)
    inside = finite & (values > lower) & (values < upper)
    if upper > lower:
        grey[inside] = np.minimum(254.0, np.floor((values[inside] - lower) * 255 / (upper - lower)))
    grey[finite & (values >= upper) & ~(values <= lower)] = 255
    return grey, 0, 255


def _labels_on_grid(labels: Any, stack: MaskStack, view: _View) -> np.ndarray:
    """The label map's plane of the same view, where its grid meets the image's (the same
    grid in any storage order)."""
    map_stack, _ = image_stack(labels, name="labels")
    # The same anatomical plane and slice of the label map's own storage order.
    world, voxel, positive = _directions(stack.affine)
    plane_name = [p for p, axes in _PLANES.items() if (voxel[axes[0]], voxel[axes[1]], voxel[axes[2]]) ==
                  (view.fixed, view.col, view.row)][0]
    own = _View(map_stack, plane_name, view.slice, map_stack.file or "labels")
    step = np.abs(stack.affine[:3, :3]).max()
    if own.plane(map_stack).shape != view.plane(stack).shape or \
            not np.allclose(own.corner(map_stack), view.corner(stack), rtol=0, atol=1e-3 * step):
        raise ValueError(f"{map_stack.file or 'labels'}: its grid does not match the image's")
    return own.plane(map_stack)


def _colours(values: np.ndarray, colors: Any) -> Tuple[np.ndarray, np.ndarray]:
    """Labels of any integer value mapped onto bytes 1..255 in increasing order, and the
    colours of those bytes, as the tool compacts a slice's labels."""
    if values.dtype.kind == "f":
        finite = np.where(np.isfinite(values), values, 0)
        if (np.floor(finite) != finite).any():
            raise ValueError("labels must hold integer labels")
        values = finite.astype(np.int64)
    distinct = np.unique(values)
    distinct = distinct[distinct != 0]
    if distinct.size > 255:
        raise ValueError(f"labels: the slice holds {distinct.size} distinct labels; at most 255 can be shown at once")
    if colors is None:
        colour = palette_colour
    elif isinstance(colors, ColourTable):
        colour = colors.colour
    elif isinstance(colors, dict):
        table: Dict[int, int] = {int(k): check.colour(f"colors[{k}]", v) for k, v in colors.items()}
        colour = lambda label: 0 if label == 0 else table.get(label, 0)  # noqa: E731
    else:
        raise TypeError("colors of an image's labels must be None, a ColourTable or a dict {label: colour}")
    table_out = np.zeros(256, dtype=np.uint32)
    for b, label in enumerate(distinct.tolist(), start=1):
        table_out[b] = colour(int(label))
    index = np.searchsorted(distinct, values)
    compact = np.where(values == 0, 0, index + 1).astype(np.uint8)
    return np.ascontiguousarray(compact), table_out


def render_image(image: Any, labels: Any = None, colors: Any = None, opacity: float = 0.4, window: Any = None, *,
                 rgb: bool = False, slice: Optional[int] = None, axis: Optional[str] = None) -> np.ndarray:
    """render() of an image: see :func:`quorvel.render`."""
    stack, _ = image_stack(image, name="image")
    if stack.masks.ndim not in (2, 3):
        raise ValueError(f"image must have 2 or 3 dimensions, not {stack.masks.ndim}")
    view = _View(stack, axis, slice, stack.file or "image")
    plane = view.plane(stack)
    lower, upper = _window(window, plane)
    samples, low, high = _samples(plane, lower, upper)
    opacity = check.real("opacity", opacity, 0.0, 1.0)
    if labels is None:
        bytes_, table = np.zeros(samples.shape, np.uint8), np.zeros(256, np.uint32)
    else:
        bytes_, table = _colours(_labels_on_grid(labels, stack, view), colors)
    rows, columns = samples.shape
    out = np.empty((rows, columns, 3), dtype=np.uint8)
    index = np.arange(256, dtype=np.uint8)
    if samples.size:
        library().E_MakePixelData(check.address(samples), columns, rows, check.address(bytes_),
                                  check.address(table), check.address(index), opacity, high, low, check.address(out))
    return np.ascontiguousarray(out[..., ::-1]) if rgb else out
