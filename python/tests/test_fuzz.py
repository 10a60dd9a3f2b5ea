"""Random calls of every wrapper: random shapes (matching often, so that calls get through),
dtypes, memory layouts (reversed, strided, transposed, broadcast, read-only, aliased) and
values, plus things that are not arrays at all. Every call must either give what the
numpy reference gives or raise TypeError / ValueError having written nothing; anything
else, a crash of the interpreter above all, fails the test."""

import numpy as np
from hypothesis import HealthCheck, given, settings, strategies as st

import quorvel
import reference
from conftest import FUZZ_CASES

FUZZ = settings(max_examples=600, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                       HealthCheck.filter_too_much])

DTYPES = [np.uint8, np.int8, np.int16, np.uint16, np.int32, np.int64, np.uint64, np.float32,
          np.float64, np.bool_, np.complex64]
JUNK = st.sampled_from([None, 3, 2.5, "text", b"bytes", [[1, 2], [3]], [], (), {"a": 1},
                        object(), float("nan")])
LAYOUTS = ["fortran", "reversed", "strided", "read-only", "broadcast", "transposed"]


def _values(rng, dtype, shape, style):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.random(shape) < 0.5
    if dtype.kind in "fc":
        values = rng.choice([0.0, 1.0, 7.0, 255.0, 300.0, -1.0, 0.5, np.nan, np.inf], shape)
        return values.astype(dtype)
    info = np.iinfo(dtype)
    low, high = {"small": (0, 4), "bytes": (-2, 258), "wide": (info.min, info.max)}[style]
    low, high = max(low, info.min), min(high, info.max)
    return rng.integers(low, high, shape, dtype=dtype, endpoint=True)


def _layout(a, layout):
    if layout == "fortran":
        return np.asfortranarray(a)
    if layout == "reversed" and a.ndim:
        return a[::-1].copy()[::-1]
    if layout == "strided" and a.ndim:
        wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
        wide[..., ::2] = a
        return wide[..., ::2]
    if layout == "read-only":
        a = a.copy()
        a.flags.writeable = False
        return a
    if layout == "broadcast" and a.ndim and a.size:
        return np.broadcast_to(a[(slice(0, 1),) + (Ellipsis,)], a.shape)
    if layout == "transposed":
        return np.ascontiguousarray(a.T).T
    return a


def mostly(valid, invalid):
    """valid seven times in eight, so that most calls get through to the library."""
    return st.integers(0, 7).flatmap(lambda k: invalid if k == 0 else valid)


@st.composite
def arrays(draw, shape, good=(np.uint8,)):
    """Mostly a plain array of the given shape and a good dtype; otherwise its shape,
    dtype and layout are drawn at random."""
    dtype, layout = draw(st.sampled_from(list(good))), "plain"
    if draw(st.integers(0, 7)) == 0:
        if draw(st.booleans()):
            shape = tuple(draw(st.lists(st.integers(0, 5), max_size=4)))
        dtype = draw(st.sampled_from(DTYPES + list(good)))
        layout = draw(st.sampled_from(["plain"] + LAYOUTS))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    style = draw(st.sampled_from(["small", "small", "small", "bytes", "wide"]))
    return _layout(np.asarray(_values(rng, dtype, shape, style)), layout)


def shapes(ndim):
    return st.tuples(*[st.integers(0, 6)] * ndim)


BYTES = mostly(st.integers(0, 255),
               st.one_of(st.integers(-2, 258), st.integers(-2**70, 2**70), st.booleans(), JUNK))
REALS = mostly(st.floats(0, 1), st.one_of(st.floats(allow_nan=True, allow_infinity=True),
                                          st.integers(-3, 3), JUNK))
COLOURS = mostly(st.one_of(st.tuples(*[st.integers(0, 255)] * 3), st.integers(0, 0xFFFFFF)),
                 st.one_of(st.tuples(BYTES, BYTES, BYTES), st.integers(-5, 0x1000005),
                           st.tuples(BYTES), JUNK))


def _attempt(name, call, writable=()):
    """Runs call; on refusal, checks that no writable array changed. Returns the result
    or None."""
    counts = FUZZ_CASES.setdefault(name, [0, 0])
    counts[0] += 1
    before = [np.array(a, copy=True) for a in writable]
    try:
        result = call()
        counts[1] += 1
        return result, True
    except (TypeError, ValueError, FileNotFoundError):  # a text where an image goes names a file
        for a, copy in zip(writable, before):
            np.testing.assert_array_equal(a, copy)
        return None, False


def _arrays_in(*values):
    return [v for v in values if isinstance(v, np.ndarray)]


@FUZZ
@given(st.data(), shapes(2))
def test_fuzz_render(data, shape):
    samples = data.draw(mostly(arrays(shape, (np.int16, np.int32, np.uint8)), JUNK))
    labels = data.draw(st.one_of(st.none(), arrays(shape, (np.uint8, np.int64, np.bool_))))
    sizes = mostly(st.integers(3, 256), st.integers(0, 258))
    colors = data.draw(st.one_of(
        st.none(), arrays((data.draw(sizes), 3), (np.uint8, np.int64)),
        arrays((data.draw(sizes),), (np.uint32, np.int64)),
        st.dictionaries(mostly(st.integers(0, 255), st.sampled_from([-1, 256, None, 2.5, "1", True])),
                        COLOURS, max_size=4),
        st.builds(quorvel.ColorTables, arrays((data.draw(st.integers(0, 6)),), (np.uint32,)),
                  arrays((data.draw(sizes),), (np.uint8,))),
        JUNK))
    opacity = data.draw(REALS)
    window = data.draw(mostly(
        st.one_of(st.none(), st.tuples(st.integers(-32768, 32767), st.integers(-32768, 32767))),
        st.one_of(st.tuples(st.integers(-40000, 40000), st.integers(-40000, 40000)),
                  st.tuples(REALS, REALS), JUNK)))
    rgb = data.draw(st.booleans())
    out, ok = _attempt("render", lambda: quorvel.render(samples, labels, colors, opacity, window, rgb=rgb))
    if not ok:
        return
    s = np.asarray(samples).astype(np.int16)
    assert out.shape == s.shape + (3,) and out.dtype == np.uint8
    if labels is None or colors is None:
        lower, upper = window if window is not None else ((int(s.min()), int(s.max())) if s.size else (0, 0))
        if labels is None:
            table, l = [0], np.zeros(s.shape, np.uint8)
        else:
            table, l = quorvel.PALETTE, np.asarray(labels).astype(np.uint8)
        want = reference.render(s, l, table, np.zeros(256, np.uint8) if labels is None else np.arange(256),
                                opacity, int(lower), int(upper))
        np.testing.assert_array_equal(out, want[..., ::-1] if rgb else want)


@FUZZ
@given(st.data(), st.tuples(st.integers(0, 5), st.integers(0, 5), mostly(st.sampled_from([3, 4]),
                                                                         st.sampled_from([0, 1, 2, 5]))))
def test_fuzz_blend(data, shape):
    base = data.draw(mostly(arrays(shape), JUNK))
    overlay = data.draw(mostly(arrays(shape), JUNK))
    alpha, key = data.draw(REALS), data.draw(COLOURS)
    choice = data.draw(mostly(st.sampled_from(["none", "fresh", "base", "overlay"]),
                              st.sampled_from(["shifted", "junk"])))
    if choice == "fresh":
        out = data.draw(arrays(shape))
    elif choice == "base" and isinstance(base, np.ndarray):
        out = base
    elif choice == "overlay" and isinstance(overlay, np.ndarray):
        out = overlay
    elif choice == "shifted" and isinstance(base, np.ndarray) and base.ndim == 3 and base.dtype == np.uint8:
        grown = np.zeros((base.shape[0], base.shape[1] + 1, base.shape[2]), np.uint8)
        grown[:, :-1] = base
        base, out = grown[:, :-1], grown[:, 1:]
    elif choice == "junk":
        out = data.draw(JUNK)
    else:
        out = None
    inputs = [np.array(a, copy=True) if isinstance(a, np.ndarray) else a for a in (base, overlay)]
    result, ok = _attempt("blend", lambda: quorvel.blend(base, overlay, alpha, key, out=out),
                          _arrays_in(base, overlay, out))
    if ok:
        packed = quorvel._checks.colour("key", key)
        want = reference.blend(inputs[0], inputs[1], alpha, (packed >> 16, packed >> 8 & 255, packed & 255))
        np.testing.assert_array_equal(result, want)


@FUZZ
@given(st.data(), st.tuples(st.integers(0, 5), st.integers(0, 5), mostly(st.sampled_from([3, 4]),
                                                                         st.sampled_from([0, 2, 5]))))
def test_fuzz_capture(data, shape):
    pixels = data.draw(mostly(arrays(shape), JUNK))
    mask = data.draw(mostly(arrays(shape[:2]), JUNK))
    if data.draw(st.booleans()) and isinstance(pixels, np.ndarray) and pixels.dtype == np.uint8 \
            and pixels.ndim == 3 and pixels.flags.c_contiguous and pixels.flags.writeable and pixels.size:
        mask = pixels[..., 0]  # inside the pixels: never allowed
    color, value = data.draw(COLOURS), data.draw(BYTES)
    if isinstance(pixels, np.ndarray) and pixels.dtype == np.uint8 and pixels.ndim == 3 and pixels.size \
            and data.draw(st.booleans()):
        color = tuple(int(v) % 256 for v in np.asarray(pixels).reshape(-1, pixels.shape[2])[0][2::-1])
    before = (np.array(pixels, copy=True), np.array(mask, copy=True)) if isinstance(pixels, np.ndarray) \
        and isinstance(mask, np.ndarray) else None
    _, ok = _attempt("capture", lambda: quorvel.capture(pixels, color, mask, value), _arrays_in(pixels, mask))
    if ok:
        packed = quorvel._checks.colour("color", color)
        want = reference.capture(before[0], (packed >> 16, packed >> 8 & 255, packed & 255), before[1], value)
        np.testing.assert_array_equal(mask, want)


@FUZZ
@given(st.data(), st.one_of(shapes(2), shapes(3)))
def test_fuzz_set_label(data, shape):
    masks = data.draw(mostly(arrays(shape), JUNK))
    value = data.draw(BYTES)
    before = np.array(masks, copy=True) if isinstance(masks, np.ndarray) else None
    _, ok = _attempt("set_label", lambda: quorvel.set_label(masks, value), _arrays_in(masks))
    if ok:
        np.testing.assert_array_equal(masks, reference.set_label(before, value))


def _sequences(data, shape, good):
    count = data.draw(st.integers(0, 4))
    items = [data.draw(arrays(shape, good)) for _ in range(count)]
    if data.draw(st.integers(0, 7)) == 0:
        return data.draw(JUNK)
    if data.draw(st.integers(0, 7)) == 0 and items:
        return np.stack(items) if len({(a.shape, a.dtype) for a in items}) == 1 else items
    return items


def _copies(items):
    """Copies of the items of a sequence of arrays, taken before the call."""
    if isinstance(items, (list, tuple)) and all(isinstance(i, np.ndarray) for i in items):
        return [i.copy() for i in items]
    if isinstance(items, np.ndarray) and items.ndim:
        return list(items.copy())
    return None


def _out_for(data, shape, items):
    choice = data.draw(mostly(st.sampled_from(["none", "fresh", "item"]), st.sampled_from(["shifted", "junk"])))
    if choice == "fresh":
        return data.draw(arrays(shape)), items
    if choice == "item" and isinstance(items, list) and items:
        return items[data.draw(st.integers(0, len(items) - 1))], items
    if choice == "shifted" and isinstance(items, list) and items and len(shape) == 3 and shape[0]:
        grown = np.zeros((shape[0] + 1,) + shape[1:], np.uint8)
        return grown[1:], items + [grown[:-1]]
    if choice == "junk":
        return data.draw(JUNK), items
    return None, items


@FUZZ
@given(st.data(), st.one_of(shapes(2), shapes(3)))
def test_fuzz_merge(data, shape):
    sources = _sequences(data, shape, (np.uint8, np.bool_, np.int16))
    out, sources = _out_for(data, shape, sources)
    value = data.draw(BYTES)
    copies = _copies(sources)
    result, ok = _attempt("merge", lambda: quorvel.merge(sources, value, out=out),
                          _arrays_in(out, *(sources if isinstance(sources, list) else [])))
    if ok:
        np.testing.assert_array_equal(result, reference.merge(copies, value, result.shape))


@FUZZ
@given(st.data(), st.one_of(shapes(2), shapes(3)))
def test_fuzz_compose(data, shape):
    planes = _sequences(data, shape, (np.uint8, np.int32))
    out, planes = _out_for(data, shape, planes)
    copies = _copies(planes)
    result, ok = _attempt("compose", lambda: quorvel.compose(planes, out=out),
                          _arrays_in(out, *(planes if isinstance(planes, list) else [])))
    if ok:
        np.testing.assert_array_equal(result, reference.compose(copies, result.shape))


SPACINGS = mostly(
    st.tuples(*[st.floats(0.01, 10)] * 3),
    st.one_of(st.tuples(*[st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-2, 3), JUNK)] * 3),
              st.lists(st.floats(0.1, 2), max_size=4), JUNK))


@FUZZ
@given(st.data(), st.one_of(shapes(2), shapes(3)))
def test_fuzz_volume(data, shape):
    masks = data.draw(mostly(arrays(shape, (np.uint8, np.bool_, np.int16, np.uint64)), JUNK))
    spacing = data.draw(SPACINGS)
    variant = data.draw(mostly(st.sampled_from(["improved", "simple"]), st.sampled_from(["other", None])))
    result, ok = _attempt("volume", lambda: quorvel.volume(masks, spacing, variant))
    if ok:
        m = np.asarray(masks)
        slices, mm3 = reference.volume(m if m.ndim == 3 else m[None], spacing, variant)
        assert (result.nonempty_slices, result.volume_mm3, result.volume_ml) == (slices, mm3, mm3 / 1000.0)
        assert result.voxels == np.count_nonzero(m)
