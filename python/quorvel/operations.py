"""The eight operations of the C API, one function each, on numpy arrays (and, where an
image goes, on a path, a nibabel image or a MaskStack).

Layouts:

plane
    A 2-D (rows, columns) array; width is columns, height is rows.
mask stack
    A 3-D (slices, rows, columns) array, slice s being ``mask[s]``; a 2-D plane is taken
    as a stack of one slice. :func:`quorvel.from_nifti` gives this layout from a NIfTI
    image without copying its voxels.
picture
    A 3-D (rows, columns, 3 or 4) uint8 array of pixels whose bytes are blue, green, red
    (and a fourth byte), as the library reads and writes them.
colour
    (red, green, blue) bytes, or a packed 0xRRGGBB integer.

Every argument is checked before the library is called (see _checks); each function's
docstring says which arrays it copies, which it writes and which may be the same array.
"""

import collections.abc
import ctypes
import os
import warnings
from typing import Any, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _checks as check
from ._library import library
from .colours import ColourTable, palette_colour
from .images import MaskStack, file_notes, image_stack
from .rows import VolumeRow

_IDENTITY = np.arange(256, dtype=np.uint8)
_IDENTITY.flags.writeable = False
_NO_COLOURS = np.zeros(256, dtype=np.uint32)
_NO_COLOURS.flags.writeable = False


#: The built-in palette of byte labels, as the quorvel tool colours labels without a table.
PALETTE = np.array([0] + [palette_colour(label) for label in range(1, 256)], dtype=np.uint32)
PALETTE.flags.writeable = False


class ColorTables(NamedTuple):
    """The two tables of E_MakePixelData, given as they are: a label's colour is
    ``color_table[label_color_index[label]]`` (bits 24-31 ignored, 0 means uncoloured).

    Attributes
    ----------
    color_table : array_like
        Packed 0x??RRGGBB integers, one per colour index.
    label_color_index : array_like
        A colour index (0..255) per label value, 1 to 256 entries.
    """
    color_table: Any
    label_color_index: Any


def _used_labels(labels):
    return np.flatnonzero(np.bincount(labels.ravel(), minlength=256))


def _colour_tables(colors, labels):
    """The colour table and the 256-entry label colour index for `colors`, checked
    against the labels the slice holds."""
    if colors is None:
        return PALETTE, _IDENTITY
    if isinstance(colors, ColourTable):
        return np.array([colors.colour(label) for label in range(256)], dtype=np.uint32), _IDENTITY
    if isinstance(colors, ColorTables):
        table = check.array("colors.color_table", colors.color_table)
        check.dimensions("colors.color_table", table, (1,), "a 1-D array of packed colours")
        table = check.read_values("colors.color_table", table, np.uint32, 0, 0xFFFFFFFF)
        index = check.array("colors.label_color_index", colors.label_color_index)
        check.dimensions("colors.label_color_index", index, (1,), "a 1-D array of colour indices")
        index = check.read_values("colors.label_color_index", index, np.uint8, 0, 255)
        if not 1 <= index.size <= 256:
            raise ValueError(f"colors.label_color_index must have 1 to 256 entries, not {index.size}")
        used = _used_labels(labels)
        if used[-1] >= index.size:
            raise ValueError(f"colors.label_color_index has {index.size} entries but labels "
                             f"holds label {used[-1]}")
        needed = index[used]
        if int(needed.max()) >= table.size:
            label = used[int(np.argmax(needed))]
            raise ValueError(f"colors.color_table has {table.size} entries but label {label} "
                             f"uses colour index {index[label]}")
        # Both tables are copied to 256 entries: the labels stay the caller's array, and a
        # label another thread changes after the check above must still find its colour
        # index and its colour inside tables that the library may read whole.
        colours = np.zeros(256, dtype=np.uint32)
        colours[:min(table.size, 256)] = table[:256]
        padded = np.zeros(256, dtype=np.uint8)
        padded[:index.size] = index
        return colours, padded
    table = np.zeros(256, dtype=np.uint32)
    if hasattr(colors, "items"):
        for key, value in colors.items():
            label = check.byte("colors key", key)
            table[label] = check.colour(f"colors[{label}]", value)
        return table, _IDENTITY
    given = check.array("colors", colors)
    if given.ndim == 2 and given.shape[1] == 3:
        rgb = check.read_values("colors", given, np.uint32, 0, 255)
        packed = rgb[:, 0] << 16 | rgb[:, 1] << 8 | rgb[:, 2]
    elif given.ndim == 1:
        packed = check.read_values("colors", given, np.uint32, 0, 0xFFFFFFFF)
    else:
        raise ValueError("colors must be a dict, an (N, 3) array of red, green, blue, an (N,) "
                         f"array of packed 0xRRGGBB or ColorTables, not an array of shape {given.shape}")
    if packed.size > 256:
        raise ValueError(f"colors has {packed.size} entries; labels are bytes, so at most 256")
    if packed.size < 256:
        used = _used_labels(labels)
        if used[-1] >= packed.size:
            raise ValueError(f"colors has {packed.size} entries but labels holds label {used[-1]}")
    table[:packed.size] = packed
    return table, _IDENTITY


def render(samples: Any, labels: Any = None, colors: Any = None, opacity: float = 0.4, window: Any = None, *,
           rgb: bool = False, slice: Optional[int] = None, axis: Optional[str] = None) -> np.ndarray:
    """Renders a slice through a grey window, with label colours mixed over it
    (E_MakePixelData).

    Parameters
    ----------
    samples : numpy.ndarray, str, os.PathLike, nibabel image or MaskStack
        A (rows, columns) plane of integers that fit int16, rendered as it is; or an image
        (a file, a nibabel image, a MaskStack), of which one slice is rendered exactly as
        ``quorvel render IMAGE [--labels MAP --lut TABLE] [--slice K] [--axis PLANE]``
        draws it: the same plane, turned as a radiological viewer turns it, the same
        window and colours, byte for byte.
    labels : numpy.ndarray or image, optional
        For a plane, (rows, columns) label values 0..255. For an image, a label map on its
        grid (a file, nibabel image or MaskStack), of any integer labels (at most 255
        distinct ones in the slice).
    colors : optional
        The colour of each label:

        - None: the built-in palette, a distinct colour for every label but 0;
        - a :class:`ColourTable` (:func:`read_colour_table`): the tool's rules, label 0
          never coloured and labels it does not list in the palette's colour;
        - a dict ``{label: colour}``: the labels listed, others uncoloured (planes only);
        - an (N, 3) array of red, green, blue bytes, or an (N,) array of packed 0xRRGGBB
          integers, row i for label i (planes only);
        - :class:`ColorTables`: the C API's own two tables, copied (planes only).

        A colour of 0 (black) leaves the grey as it is.
    opacity : float
        The weight of the label colour, in [0, 1]; 0.4 as the tool's ``--opacity``.
    window : tuple of two numbers, optional
        (lower, upper): values at or below lower are black, at or above upper white. For a
        plane, int16 bounds; for an image, bounds in scaled units. Default: the slice's
        own range.
    rgb : bool
        False: the (rows, columns, 3) uint8 picture with bytes blue, green, red, as the
        library writes them. True: red, green, blue, as a PNG (the tool's) holds them,
        for matplotlib or PIL.
    slice : int, optional
        An image's slice in its plane, counted from the patient's left, posterior or
        inferior end (default: the middle one).
    axis : {"axial", "coronal", "sagittal", "z", "y", "x"}, optional
        An image's plane (default: the one its slices were stored in).

    Returns
    -------
    numpy.ndarray
        The (rows, columns, 3) uint8 picture.
    """
    if not isinstance(samples, np.ndarray) and (isinstance(samples, (MaskStack, str, bytes, os.PathLike)) or
                                                hasattr(samples, "dataobj")):
        from .view import render_image
        return render_image(samples, labels, colors, opacity, window, rgb=rgb, slice=slice, axis=axis)
    if slice is not None or axis is not None:
        raise TypeError("slice and axis choose a slice of an image; samples is already a plane")
    samples = check.array("samples", samples)
    check.dimensions("samples", samples, (2,), "a 2-D (rows, columns) array")
    samples = check.read_values("samples", samples, np.int16, -32768, 32767)
    rows, columns = samples.shape
    if labels is None:
        labels = np.zeros(samples.shape, dtype=np.uint8)
        table, index = _NO_COLOURS, _IDENTITY
    else:
        labels = check.array("labels", labels)
        check.dimensions("labels", labels, (2,), "a 2-D (rows, columns) array")
        check.same_shape("labels", labels, samples.shape, "samples")
        labels = check.read_values("labels", labels, np.uint8, 0, 255)
        table, index = _colour_tables(colors, labels) if labels.size else (_NO_COLOURS, _IDENTITY)
    opacity = check.real("opacity", opacity, 0.0, 1.0)
    if window is None:
        lower, upper = (int(samples.min()), int(samples.max())) if samples.size else (0, 0)
    else:
        check.ordered("window", window, "a (lower, upper) pair")
        if len(window) != 2:
            raise TypeError("window must be a (lower, upper) pair")
        lower = check.whole("window lower", window[0], -32768, 32767)
        upper = check.whole("window upper", window[1], -32768, 32767)
    out = np.empty((rows, columns, 3), dtype=np.uint8)
    if samples.size:
        library().E_MakePixelData(
            check.address(samples), columns, rows, check.address(labels), check.address(table),
            check.address(index), opacity, upper, lower, check.address(out))
    return np.ascontiguousarray(out[..., ::-1]) if rgb else out


def _image(name, value):
    image = check.array(name, value)
    check.dimensions(name, image, (3,), "a (rows, columns, 3 or 4) image")
    if image.shape[2] not in (3, 4):
        raise ValueError(f"{name} must have 3 or 4 bytes per pixel, not {image.shape[2]}")
    return image


def blend(base: Any, overlay: Any, alpha: float, key: Any, out: Optional[np.ndarray] = None) -> np.ndarray:
    """Lays overlay over base (E_AddAlphaBlendingImage).

    Where an overlay pixel's colour is key, the base pixel is kept whole (fourth byte
    included); elsewhere each byte is ``trunc(base*alpha + overlay*(1 - alpha))``.

    Parameters
    ----------
    base, overlay : numpy.ndarray
        Pictures of one shape, uint8 (copied if not C-contiguous).
    alpha : float
        The weight of the base, in [0, 1].
    key : tuple of int or int
        The transparent colour of the overlay.
    out : numpy.ndarray, optional
        Where to write (a new picture if None); it may be base or overlay itself, but may
        not overlap either otherwise.

    Returns
    -------
    numpy.ndarray
        `out`.
    """
    base = _image("base", base)
    overlay = _image("overlay", overlay)
    check.same_shape("overlay", overlay, base.shape, "base")
    if base.size > check.INT32_MAX:
        raise ValueError(f"base holds {base.size} bytes; the C API counts them in int32")
    alpha = check.real("alpha", alpha, 0.0, 1.0)
    key = check.colour("key", key)
    base = check.read_bytes("base", base)
    overlay = check.read_bytes("overlay", overlay)
    if out is None:
        out = np.empty(base.shape, dtype=np.uint8)
    else:
        check.written_bytes("out", out, (3,), "an image")
        check.same_shape("out", out, base.shape, "base")
        check.refuse_overlap("out", out, "base", base, may_be_same=True)
        check.refuse_overlap("out", out, "overlay", overlay, may_be_same=True)
    if base.size:
        library().E_AddAlphaBlendingImage(
            alpha, base.size, base.shape[2], check.address(base), check.address(overlay),
            key >> 16, key >> 8 & 0xFF, key & 0xFF, check.address(out))
    return out


def capture(pixels: Any, color: Any, mask: np.ndarray, value: int) -> None:
    """Captures painting in one colour back to a mask, in place (E_PixelDataToMaskData).

    ``mask[r, c] = value`` where ``pixels[r, c]`` is exactly `color`; other bytes keep
    theirs.

    Parameters
    ----------
    pixels : numpy.ndarray
        A picture (copied if not C-contiguous); any fourth byte is ignored.
    color : tuple of int or int
        The painted colour.
    mask : numpy.ndarray
        A (rows, columns) uint8 plane, C-contiguous and writable; it may not overlap
        pixels.
    value : int
        The label to write, 0..255.
    """
    pixels = _image("pixels", pixels)
    check.written_bytes("mask", mask, (2,), "a 2-D (rows, columns) plane")
    check.same_shape("mask", mask, pixels.shape[:2], "pixels (rows, columns)")
    color = check.colour("color", color)
    value = check.byte("value", value)
    pixels = check.read_bytes("pixels", pixels)
    check.refuse_overlap("mask", mask, "pixels", pixels, may_be_same=False)
    rows, columns, depth = pixels.shape
    if mask.size:
        library().E_PixelDataToMaskData(
            check.address(pixels), color, check.address(mask), value, columns, rows, depth)


def _as_stack(a):
    return a.reshape((1,) + a.shape) if a.ndim == 2 else a


def set_label(masks: np.ndarray, value: int) -> None:
    """Gives every marked (non-zero) byte the label value, in place (E_SetEqualMaskValue).

    Parameters
    ----------
    masks : numpy.ndarray
        A uint8 plane or mask stack, C-contiguous and writable.
    value : int
        The label, 0..255; 0 erases the mask.
    """
    check.written_bytes("masks", masks, (2, 3), "a (rows, columns) plane or (slices, rows, columns) stack")
    value = check.byte("value", value)
    stack = _as_stack(masks)
    pointers = check.slice_pointers(stack)
    if masks.size:
        library().E_SetEqualMaskValue(
            check.address(pointers), value, stack.shape[2], stack.shape[1], stack.shape[0])


def _is_image(item):
    return isinstance(item, (MaskStack, str, bytes, os.PathLike)) or (
        not isinstance(item, np.ndarray) and hasattr(item, "dataobj") and hasattr(item, "header"))


def _inputs(name, items, converter, grids=None):
    """A sequence of planes or stacks of one shape, each converted for reading. Images
    (paths, nibabel images, MaskStacks) give their voxels, and are appended to `grids`;
    they must lie on one grid."""
    if isinstance(items, np.ndarray):
        if items.ndim == 0:
            raise TypeError(f"{name} must be a sequence of arrays, not a scalar")
        items = list(items)
    elif isinstance(items, (str, bytes)) or not hasattr(items, "__iter__"):
        raise TypeError(f"{name} must be a sequence of arrays, not {type(items).__name__}")
    elif isinstance(items, (collections.abc.Set, collections.abc.Mapping)):
        raise TypeError(f"{name} must be an ordered sequence of arrays, not {type(items).__name__}")
    else:
        items = list(items)
    if len(items) > check.INT32_MAX:
        raise ValueError(f"{name} holds {len(items)} arrays; the C API counts them in int32")
    result = []
    for i, item in enumerate(items):
        label = f"{name}[{i}]"
        if grids is not None and _is_image(item):
            stack, _ = image_stack(item, name=label)
            if grids and (stack.shape != grids[0].shape or
                          not np.allclose(stack.affine, grids[0].affine, rtol=0, atol=1e-3 * min(stack.spacing))):
                raise ValueError(f"{label}: its grid does not match {name}[0]'s")
            grids.append(stack)
            item = stack.masks
        a = check.array(label, item)
        check.dimensions(label, a, (2, 3), "a (rows, columns) plane or (slices, rows, columns) stack")
        if result:
            check.same_shape(label, a, result[0].shape, f"{name}[0]")
        result.append(a)
    return [converter(f"{name}[{i}]", a) for i, a in enumerate(result)]


def _output(out, shape, name):
    if out is None:
        if shape is None:
            raise ValueError(f"{name} is empty, so out must be given to say the shape")
        return np.empty(shape, dtype=np.uint8)
    check.written_bytes("out", out, (2, 3), "a (rows, columns) plane or (slices, rows, columns) stack")
    if shape is not None:
        check.same_shape("out", out, shape, f"{name}[0]")
    return out


def merge(sources: Sequence[Any], value: int, out: Optional[np.ndarray] = None) -> Any:
    """Unites mask stacks (E_MergeMaskVolume): each out byte becomes value where any
    source is marked there, else 0. No sources clears out.

    Parameters
    ----------
    sources : sequence
        Planes or mask stacks of one shape, of any integer or bool type (only zero /
        non-zero matters; copied to bytes where needed), or images on one grid (paths,
        nibabel images, MaskStacks).
    value : int
        The label of the union, 0..255.
    out : numpy.ndarray, optional
        A uint8 stack of that shape (a new one if None). It may be one of the sources
        itself, an in-place union that keeps its marks (as value), but may not overlap
        any source otherwise.

    Returns
    -------
    numpy.ndarray or MaskStack
        `out`; a MaskStack on the first image's grid where images were given and `out`
        was not.
    """
    grids = []
    given = out
    sources = _inputs("sources", sources, check.read_marks, grids)
    value = check.byte("value", value)
    out = _output(out, sources[0].shape if sources else None, "sources")
    for i, source in enumerate(sources):
        check.refuse_overlap("out", out, f"sources[{i}]", source, may_be_same=True)
    target = _as_stack(out)
    slices, rows, columns = target.shape
    table = np.zeros((max(len(sources), 1), slices), dtype=np.uintp)
    for i, source in enumerate(sources):
        table[i] = check.slice_pointers(_as_stack(source))
    rows_of_table = np.uintp(check.address(table)) + (
        np.arange(table.shape[0], dtype=np.uintp) * np.uintp(table.strides[0]))
    target_pointers = check.slice_pointers(target)
    if out.size:
        library().E_MergeMaskVolume(
            check.address(rows_of_table), check.address(target_pointers), value, len(sources),
            columns, rows, slices)
    return grids[0].like(out) if grids and given is None else out


def compose(planes: Sequence[Any], out: Optional[np.ndarray] = None) -> Any:
    """Composes label planes by priority (E_MakeOrderOfHighPriorityMask): each out byte
    is the value of the first plane that is non-zero there, else 0.

    Parameters
    ----------
    planes : sequence
        Planes (or mask stacks, composed slice by slice) of one shape, highest priority
        first, holding labels 0..255 (copied to uint8 if needed), or images on one grid.
    out : numpy.ndarray, optional
        A uint8 array of that shape (a new one if None). It may be one of the planes
        itself, but may not overlap any plane otherwise.

    Returns
    -------
    numpy.ndarray or MaskStack
        `out`; a MaskStack on the first image's grid where images were given and `out`
        was not.
    """
    grids = []
    given = out
    planes = _inputs("planes", planes, lambda name, a: check.read_values(name, a, np.uint8, 0, 255), grids)
    out = _output(out, planes[0].shape if planes else None, "planes")
    for i, plane in enumerate(planes):
        check.refuse_overlap("out", out, f"planes[{i}]", plane, may_be_same=True)
    target = _as_stack(out)
    slices, rows, columns = target.shape
    plane_size = rows * columns
    # table[s] holds the addresses of slice s of every plane.
    table = np.zeros((slices, max(len(planes), 1)), dtype=np.uintp)
    for i, plane in enumerate(planes):
        table[:, i] = check.slice_pointers(_as_stack(plane))
    call = library().E_MakeOrderOfHighPriorityMask
    base = check.address(out)
    if out.size:
        for s in range(slices):
            call(check.address(table[s]), len(planes), base + s * plane_size, columns, rows)
    return grids[0].like(out) if grids and given is None else out


def _spacing(spacing):
    check.ordered("spacing", spacing, "(x, y, z) voxel sizes")
    if len(spacing) != 3:
        raise ValueError(f"spacing must be (x, y, z) voxel sizes, not {len(spacing)} values")
    return tuple(check.real(f"spacing[{i}]", s, positive=True) for i, s in enumerate(spacing))


def _volume_function(variant):
    if variant == "improved":
        return library().E_CalculateMaskVolumeImprovedVersion
    if variant == "simple":
        return library().E_CalculateMaskVolume
    raise ValueError(f"variant must be 'improved' or 'simple', not {variant!r}")


def row_of(stack: MaskStack, kind: str, label: Optional[int], name: Optional[str], threshold: Optional[float],
           voxels: int, measured: Tuple[int, float], variant: str, warned: Sequence[str], slices: int) -> VolumeRow:
    """A measured row of the schema for an image."""
    x, y, z = stack.spacing
    nonempty, mm3 = measured
    return VolumeRow(stack.file, 0, kind, label, name, threshold, int(voxels), int(nonempty), int(slices),
                     mm3, mm3 / 1000.0, variant, x, y, z, stack.header_unit, z, tuple(warned), None)


def volume(masks: Any, spacing: Optional[Any] = None, variant: str = "improved", *, label: Optional[int] = None,
           threshold: Optional[float] = None, names: Any = None) -> VolumeRow:
    """The marked volume of a mask (E_CalculateMaskVolumeImprovedVersion, or
    E_CalculateMaskVolume for ``variant="simple"``), as ``quorvel volume`` gives it.

    Parameters
    ----------
    masks : str, os.PathLike, nibabel image, MaskStack or numpy.ndarray
        A file or image (read as :func:`from_nifti` reads it), or a plane or
        (slices, rows, columns) stack of any integer or bool type with `spacing`.
        Non-zero is marked (or `label`, or at least `threshold`).
    spacing : sequence of float, optional
        The (x, y, z) voxel size of an array in mm: column spacing, row spacing, slice
        spacing; finite and positive. An image brings its own.
    variant : {"improved", "simple"}
        The library's volume operation.
    label : int, optional
        Count only voxels of this label (a row of kind ``"label"``).
    threshold : float, optional
        Count voxels whose value is at least this (real-valued masks too).
    names : ColourTable, mapping or path, optional
        The name of `label`.

    Returns
    -------
    VolumeRow
        Of kind ``"mask"`` (or ``"label"``): voxels, non-empty slices, the volume in mm3
        and mL, the voxel size.

    Raises
    ------
    TypeError
        A mask of real values without `threshold`; an array without `spacing`.
    ValueError
        A Fortran-ordered array (nibabel's (x, y, z) layout), a bad voxel size or variant.

    Warns
    -----
    UserWarning
        What the reader noticed for a file or nibabel image; a `label` that is not in the
        map.
    """
    stack, read_here = image_stack(masks, spacing, name="masks")
    given = check.array("masks", stack.masks)
    check.dimensions("masks", given, (2, 3), "a (rows, columns) plane or (slices, rows, columns) stack")
    if label is not None and threshold is not None:
        raise TypeError("label and threshold exclude each other")
    x, y, z = _spacing(stack.spacing)
    function = _volume_function(variant)
    if label is not None:
        label = check.integer("label", label, -2**63, 2**64 - 1)
        given = given == label
    elif threshold is not None:
        threshold = check.real("threshold", threshold)
        if given.dtype.kind not in "biuf":
            raise TypeError(f"masks must hold numbers, not {given.dtype}")
        given = np.greater_equal(given, threshold)
    stack_bytes = _as_stack(check.read_marks("masks", given))
    pointers = check.slice_pointers(stack_bytes)
    count = ctypes.c_int32()
    mm3 = ctypes.c_double()
    function(check.address(pointers), stack_bytes.shape[2], stack_bytes.shape[1], stack_bytes.shape[0],
             x, y, 0.0, z, ctypes.byref(count), ctypes.byref(mm3))
    voxels = int(np.count_nonzero(stack_bytes))
    notes = file_notes(stack)
    found = []
    if label is not None and voxels == 0:
        found.append(f"{stack.file + ': ' if stack.file else ''}label {label} is not in the map (0 voxels)")
    for text in (notes if read_here else []) + found:
        warnings.warn(text, stacklevel=2)
    name = None
    if label is not None and names is not None:
        from .labels import _names_of
        name = _names_of(names)(label)
    kind = "label" if label is not None else "mask"
    return row_of(stack, kind, label, name, threshold, voxels, (count.value, mm3.value), variant,
                  notes + found, stack_bytes.shape[0])


def _volumes_of_counts(counts, spacing, variant="improved"):
    """The volumes of masks known by their marked voxels per slice: counts is a
    (masks, slices) array of non-negative integers, counts[m, s] the marked voxels of
    mask m in slice s. Returns (non-empty slices, mm3) per mask, equal bit for bit to volume() of a
    real mask with those counts: the library only counts each slice's marked bytes and
    adds up the slices' areas, so each slice is handed to it as a window of marked and
    unmarked bytes holding exactly that slice's count."""
    counts = check.array("counts", counts)
    check.dimensions("counts", counts, (2,), "a 2-D (masks, slices) array")
    if counts.dtype.kind not in "iu":
        raise TypeError(f"counts must hold integers, not {counts.dtype}")
    masks, slices = counts.shape
    x, y, z = _spacing(spacing)
    function = _volume_function(variant)
    if masks == 0:
        return []
    widths = counts.max(axis=1) if slices else np.zeros(masks, np.int64)
    if slices and int(counts.min()) < 0:
        raise ValueError(f"counts holds {int(counts.min())}, a negative count")
    widest = max(1, int(widths.max()))
    if widest > check.INT32_MAX:
        raise ValueError(f"counts holds {widest}; the C API counts a slice's voxels in int32")
    # `widest` marked bytes, then as many unmarked: the window starting widest - c bytes
    # in holds c marked bytes, and its next `width` bytes stay inside the run.
    run = np.zeros(2 * widest, dtype=np.uint8)
    run[:widest] = 1
    base = check.address(run)
    count = ctypes.c_int32()
    mm3 = ctypes.c_double()
    count_ref, mm3_ref = ctypes.byref(count), ctypes.byref(mm3)
    results = []
    # Pointers for a block of masks at a time: at most about a million of them at once.
    block = max(1, (1 << 20) // max(slices, 1))
    for first in range(0, masks, block):
        rows = counts[first:first + block]
        pointers = np.subtract(np.uintp(base + widest), rows, dtype=np.uintp, casting="unsafe")
        pointers = np.ascontiguousarray(pointers)
        address = check.address(pointers)
        row_bytes = pointers.strides[0] if pointers.ndim == 2 and slices else 0
        for i, width in enumerate(widths[first:first + block].tolist()):
            function(address + i * row_bytes, max(1, width), 1, slices, x, y, 0.0, z, count_ref, mm3_ref)
            results.append((count.value, mm3.value))
    return results
