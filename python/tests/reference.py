"""Short numpy definitions of the eight operations, written from the header's text:
products and sums in double in the order written, single precision only where the
header rounds, bytes by truncation toward zero keeping the low 8 bits."""

import numpy as np


def to_byte(values):
    values = np.asarray(values, dtype=np.float64)
    finite = np.abs(values) < 2.0**63  # false for NaN and infinities too
    whole = np.trunc(np.where(finite, values, 0.0)).astype(np.int64)
    return (whole & 0xFF).astype(np.uint8)


def single(value):
    return np.float64(np.float32(value))


def render(samples, labels, table, index, opacity, lower, upper):
    v = samples.astype(np.int32)
    span = np.int32(upper) - np.int32(lower)
    inside = (v - lower) * 255 // (span if span > 0 else 1)
    grey = np.where(v <= lower, 0, np.where(v >= upper, 255, inside))
    colour = np.asarray(table, np.uint32)[np.asarray(index)[labels]].astype(np.int64) & 0xFFFFFF
    opacity = single(opacity)
    grey_part = (grey * single(1.0 - opacity)).astype(np.float32).astype(np.float64)
    out = np.empty(samples.shape + (3,), np.uint8)
    for byte, shift in enumerate((0, 8, 16)):  # blue, green, red
        mixed = to_byte((colour >> shift & 0xFF) * opacity + grey_part)
        out[..., byte] = np.where(colour == 0, grey.astype(np.uint8), mixed)
    return out


def blend(base, overlay, alpha, key):
    red, green, blue = key
    alpha = single(alpha)
    keyed = (overlay[..., 2] == red) & (overlay[..., 1] == green) & (overlay[..., 0] == blue)
    mixed = to_byte(base * alpha + overlay * (1.0 - alpha))
    return np.where(keyed[..., None], base, mixed)


def capture(pixels, color, mask, value):
    red, green, blue = color
    hit = (pixels[..., 2] == red) & (pixels[..., 1] == green) & (pixels[..., 0] == blue)
    return np.where(hit, np.uint8(value), mask)


def set_label(masks, value):
    return np.where(masks != 0, np.uint8(value), np.uint8(0))


def merge(sources, value, shape):
    marked = np.zeros(shape, bool)
    for source in sources:
        marked |= np.asarray(source) != 0
    return np.where(marked, np.uint8(value), np.uint8(0))


def compose(planes, shape):
    out = np.zeros(shape, np.uint8)
    for plane in reversed(list(planes)):  # the first plane is written last: it wins
        out = np.where(plane != 0, np.asarray(plane).astype(np.uint8), out)
    return out


def volume(masks, spacing, variant):
    """(non-empty slices, mm3) of a (slices, rows, columns) stack."""
    x, y, z = (single(s) for s in spacing)
    masks = np.asarray(masks)
    per_slice = (masks.reshape(masks.shape[0], -1) != 0).sum(axis=1) if masks.size else []
    counts = [int(n) for n in per_slice if n]
    if variant == "simple":
        area_sum = np.float32(0.0)
        for n in counts:
            area_sum = np.float32((n * x) * y + np.float64(area_sum))
        return len(counts), (z * np.float64(area_sum) if counts else 0.0)
    total = 0.0
    for n in counts:
        total = z * single((n * x) * y) + total
    return len(counts), total
