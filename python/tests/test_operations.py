"""Every operation against the numpy reference, bit for bit, on inputs that reach each
branch of its arithmetic: window edges and thresholds, weights that truncate, key
pixels, aliasing the header allows, and every form of colour table."""

import warnings

import nibabel
import numpy as np
import pytest

import quorvel
import reference


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def _palette(n, rng):
    colours = rng.integers(0, 256, (n, 3))
    colours[0] = 0
    return colours


def _packed(colours):
    return (colours[:, 0] << 16 | colours[:, 1] << 8 | colours[:, 2]).astype(np.uint32)


# ---- render ---------------------------------------------------------------------------------

@pytest.mark.parametrize("window, opacity", [
    ((0, 100), 0.3),
    ((-1024, 3000), 0.75),
    ((40, 40), 0.5),           # equal bounds: a threshold at 40
    ((40, 10), 0.5),           # upper below lower: the same threshold
    ((-32768, 32767), 0.1),
    ((-50, 50), 0.0),
    ((-50, 50), 1.0),
])
def test_render_matches_reference(rng, window, opacity):
    samples = rng.integers(-32768, 32768, (37, 53)).astype(np.int16)
    samples[:, :8] = rng.integers(window[0] - 3, window[0] + 4, (37, 8))
    labels = rng.integers(0, 6, samples.shape).astype(np.uint8)
    colours = _palette(6, rng)
    got = quorvel.render(samples, labels, colours, opacity, window)
    want = reference.render(samples, labels, _packed(colours), np.arange(256), opacity, *window)
    np.testing.assert_array_equal(got, want)


def test_colour_forms_give_one_image(rng):
    samples = rng.integers(-200, 400, (20, 30)).astype(np.int16)
    labels = rng.integers(0, 5, samples.shape).astype(np.uint8)
    colours = np.array([[0, 0, 0], [255, 0, 0], [0, 0, 0], [17, 200, 3], [90, 91, 92]])
    packed = _packed(colours)
    want = reference.render(samples, labels, packed, np.arange(256), 0.4, -100, 300)
    order = np.array([4, 2, 0, 1, 3], np.uint8)  # the same colours through a shuffled index
    forms = {
        "(N, 3)": colours,
        "packed": packed | np.uint32(0xAB000000),  # bits 24-31 are ignored
        "dict": {1: (255, 0, 0), 3: 0x11C803, 4: (90, 91, 92)},
        "tables": quorvel.ColorTables(packed[order], np.argsort(order).astype(np.uint8)),
    }
    for name, colors in forms.items():
        got = quorvel.render(samples, labels, colors, 0.4, (-100, 300))
        np.testing.assert_array_equal(got, want, err_msg=name)
    # Black is "no colour": label 2 pixels are plain grey.
    grey = reference.render(samples, np.zeros_like(labels), packed, np.arange(256), 0.4, -100, 300)
    np.testing.assert_array_equal(want[labels == 2], grey[labels == 2])


def test_render_defaults(rng):
    samples = rng.integers(-500, 500, (16, 16)).astype(np.int32)  # int32 values that fit int16
    labels = rng.integers(0, 256, samples.shape)
    got = quorvel.render(samples, labels)
    lower, upper = int(samples.min()), int(samples.max())
    want = reference.render(samples, labels, quorvel.PALETTE, np.arange(256), 0.4, lower, upper)  # the tool's opacity
    np.testing.assert_array_equal(got, want)
    unlabelled = quorvel.render(samples, window=(lower, upper))
    grey = reference.render(samples, np.zeros(samples.shape, int), [0], [0] * 256, 0.4, lower, upper)
    np.testing.assert_array_equal(unlabelled, grey)


def test_rgb_is_red_green_blue_and_contiguous(rng):
    samples = rng.integers(0, 100, (4, 5)).astype(np.int16)
    labels = np.ones(samples.shape, np.uint8)
    colours = np.array([[0, 0, 0], [250, 100, 7]])
    bgr = quorvel.render(samples, labels, colours, 0.6, (0, 100))
    rgb = quorvel.render(samples, labels, colours, 0.6, (0, 100), rgb=True)
    np.testing.assert_array_equal(rgb, bgr[..., ::-1])
    assert rgb[0, 0, 0] > rgb[0, 0, 2]  # red leads once reordered
    assert rgb.flags.c_contiguous  # as PIL's Image.fromarray takes it
    assert quorvel.render(np.zeros((0, 5), np.int16)).shape == (0, 5, 3)


# ---- blend ----------------------------------------------------------------------------------

@pytest.mark.parametrize("depth", [3, 4])
@pytest.mark.parametrize("alpha", [0.0, 0.25, 0.3, 0.7, 1.0])
def test_blend_matches_reference(rng, depth, alpha):
    key = (1, 2, 3)
    base = rng.integers(0, 256, (23, 17, depth), dtype=np.uint8)
    overlay = rng.integers(0, 256, base.shape, dtype=np.uint8)
    overlay[::3, ::2, :3] = key[::-1]  # blue, green, red in memory
    want = reference.blend(base, overlay, alpha, key)
    np.testing.assert_array_equal(quorvel.blend(base, overlay, alpha, key), want)
    assert (want[::3, ::2] == base[::3, ::2]).all()  # key pixels keep the base, 4th byte too
    for which in ("base", "overlay"):
        a, b = base.copy(), overlay.copy()
        out = quorvel.blend(a, b, alpha, 0x010203, out=a if which == "base" else b)
        np.testing.assert_array_equal(out, want, err_msg=f"in place over {which}")


# ---- capture --------------------------------------------------------------------------------

@pytest.mark.parametrize("depth", [3, 4])
def test_capture_matches_reference(rng, depth):
    pixels = rng.integers(0, 4, (19, 21, depth), dtype=np.uint8)
    pixels[2:9, 3:7, :3] = (30, 20, 10)  # blue, green, red: the colour (10, 20, 30)
    pixels[5, :, :3] = (10, 20, 30)      # the reversed order is another colour
    if depth == 4:
        pixels[..., 3] = rng.integers(0, 256, pixels.shape[:2])  # ignored
    mask = rng.integers(0, 3, (19, 21), dtype=np.uint8)
    want = reference.capture(pixels, (10, 20, 30), mask, 9)
    quorvel.capture(pixels, (10, 20, 30), mask, 9)
    np.testing.assert_array_equal(mask, want)
    assert (mask[2:5, 3:7] == 9).all() and (mask[5] != 9).any()
    again = np.zeros_like(mask)
    quorvel.capture(pixels, 0x0A141E, again, 9)  # the packed form of the same colour
    np.testing.assert_array_equal(again == 9, want == 9)


# ---- set_label, merge, compose --------------------------------------------------------------

@pytest.mark.parametrize("shape", [(5, 7, 9), (7, 9)])
@pytest.mark.parametrize("value", [0, 7, 255])
def test_set_label(rng, shape, value):
    masks = rng.integers(0, 4, shape, dtype=np.uint8)
    want = reference.set_label(masks, value)
    quorvel.set_label(masks, value)
    np.testing.assert_array_equal(masks, want)


def test_merge_matches_reference(rng):
    shape = (6, 11, 13)
    sources = [rng.integers(0, 2, shape, dtype=np.uint8) * 200,
               rng.random(shape) < 0.1,                                 # bool
               np.where(rng.random(shape) < 0.1, 256, 0).astype(np.int16)]  # low byte 0
    want = reference.merge(sources, 5, shape)
    np.testing.assert_array_equal(quorvel.merge(sources, 5), want)
    reordered = [np.asfortranarray(sources[0]), sources[1][::-1].copy()[::-1], np.asfortranarray(sources[2])]
    np.testing.assert_array_equal(quorvel.merge(reordered, 5), want)
    in_place = sources[0].copy()
    quorvel.merge([sources[2], in_place, sources[1]], 5, out=in_place)
    np.testing.assert_array_equal(in_place, want)  # the target's own marks survive
    cleared = np.full(shape, 3, np.uint8)
    assert quorvel.merge([], 5, out=cleared) is cleared and not cleared.any()


@pytest.mark.parametrize("shape", [(9, 14), (4, 9, 14)])
def test_compose_matches_reference(rng, shape):
    planes = [np.where(rng.random(shape) < 0.3, v, 0).astype(dtype)
              for v, dtype in ((3, np.uint8), (200, np.int32), (9, np.uint8))]
    want = reference.compose(planes, shape)
    np.testing.assert_array_equal(quorvel.compose(planes), want)
    middle = planes[1].astype(np.uint8)
    out = quorvel.compose([planes[0], middle, planes[2]], out=middle)
    assert out is middle
    np.testing.assert_array_equal(middle, want)
    np.testing.assert_array_equal(quorvel.compose(np.stack(planes)), want)
    cleared = np.full(shape, 1, np.uint8)
    assert not quorvel.compose([], out=cleared).any()


# ---- volume ---------------------------------------------------------------------------------

@pytest.mark.parametrize("variant", ["improved", "simple"])
@pytest.mark.parametrize("spacing", [(1, 1, 1), (0.7, 0.3, 2.5), (0.810547, 0.810547, 1.0)])
def test_volume_matches_reference(rng, variant, spacing):
    masks = (rng.random((40, 33, 29)) < 0.2).astype(np.uint8) * rng.integers(1, 256, (40, 33, 29)).astype(np.uint8)
    masks[::3] = 0
    got = quorvel.volume(masks, spacing, variant)
    slices, mm3 = reference.volume(masks, spacing, variant)
    assert (got.nonempty_slices, got.volume_mm3, got.volume_ml) == (slices, mm3, mm3 / 1000.0)
    assert got.voxels == np.count_nonzero(masks) and got.kind == "mask" and got.slices == 40
    # The marks alone matter, whatever the type and memory order.
    wide = masks.astype(np.int16) * 300
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the Fortran-ordered one is said to look like nibabel's
        for same in (masks != 0, wide, np.asfortranarray(wide), wide[::-1].copy()[::-1], masks[:, ::-1].copy()[:, ::-1]):
            assert quorvel.volume(same, spacing, variant) == got


def _measured(row):
    return row.voxels, row.nonempty_slices, row.volume_mm3, row.volume_ml


def test_volume_edges(rng):
    assert _measured(quorvel.volume(np.zeros((3, 4, 5), np.uint8), (1, 1, 1))) == (0, 0, 0.0, 0.0)
    assert _measured(quorvel.volume(np.zeros((0, 4, 5), np.uint8), (1, 1, 1))) == (0, 0, 0.0, 0.0)
    plane = np.ones((4, 5), np.uint8)
    assert _measured(quorvel.volume(plane, (0.5, 2.0, 3.0))) == (20, 1, 60.0, 0.06)
    many = (rng.random((1100, 3, 3)) < 0.5).astype(np.uint8)  # more than 512 non-empty slices
    for variant in ("improved", "simple"):
        slices, mm3 = reference.volume(many, (0.7, 0.9, 1.3), variant)
        assert slices > 1000
        got = quorvel.volume(many, (0.7, 0.9, 1.3), variant)
        assert (got.nonempty_slices, got.volume_mm3) == (slices, mm3)


# ---- images and labels ----------------------------------------------------------------------

def test_from_nifti_layout_and_voxel_size(rng):
    xyz = np.asfortranarray(rng.integers(0, 4, (6, 5, 4), dtype=np.uint8))
    image = nibabel.Nifti1Image(xyz, np.diag([0.5, -0.7, 2.0, 1.0]))
    image.header.set_xyzt_units("mm")
    stack = quorvel.from_nifti(image)
    assert stack.masks.shape == (4, 5, 6) and stack.masks.flags.c_contiguous
    assert np.shares_memory(stack.masks, xyz)  # no copy
    assert stack.masks[3, 2, 1] == xyz[1, 2, 3]
    assert stack.spacing == pytest.approx((0.5, 0.7, 2.0))
    copied = quorvel.from_nifti(nibabel.Nifti1Image(np.ascontiguousarray(xyz), np.eye(4)))
    np.testing.assert_array_equal(copied.masks, stack.masks)
    assert copied.masks.flags.c_contiguous
    image.header.set_xyzt_units("micron")
    assert quorvel.from_nifti(image).spacing == pytest.approx((0.0005, 0.0007, 0.002))


def test_from_nifti_values():
    xyz = np.zeros((3, 3, 2), np.float32)
    xyz[1, 1, 1] = 7.0
    whole = quorvel.from_nifti(nibabel.Nifti1Image(xyz, np.eye(4)))
    assert whole.masks.dtype == np.uint8 and whole.masks[1, 1, 1] == 7
    scaled = nibabel.Nifti1Image(xyz.astype(np.int16), np.eye(4))
    scaled.header.set_slope_inter(2.0, 0.0)
    path_free = nibabel.Nifti1Image.from_bytes(scaled.to_bytes())
    assert quorvel.from_nifti(path_free).masks[1, 1, 1] == 14
    one_volume = quorvel.from_nifti(nibabel.Nifti1Image(xyz[..., None], np.eye(4)))
    assert one_volume.masks.shape == (2, 3, 3)
    with pytest.raises(ValueError, match="take one volume"):
        quorvel.from_nifti(nibabel.Nifti1Image(np.zeros((2, 2, 2, 3), np.uint8), np.eye(4)))


def test_label_volumes_of_wide_labels(rng):
    labels = rng.choice(np.array([0, 1, 2, 300, 4000], np.int16), (7, 8, 9))
    rows = quorvel.label_volumes(labels, (0.5, 0.5, 2.0))
    values, counts = np.unique(labels[labels != 0], return_counts=True)
    assert [(r.label, r.voxels) for r in rows] == list(zip(values.tolist(), counts.tolist()))
    for row in rows:
        assert (row.nonempty_slices, row.volume_mm3) == reference.volume(labels == row.label, (0.5, 0.5, 2.0),
                                                                         "improved")
