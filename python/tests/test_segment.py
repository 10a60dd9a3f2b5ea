"""quorvel.grow, interpolate, components and label_volumes(image=) on the mricron-data
atlases and small fixtures, against scikit-image's flood, scipy.ndimage and numpy; and
their argument checks."""

import numpy as np
import pytest
from scipy import ndimage
from skimage.segmentation import flood

import quorvel


@pytest.fixture(scope="module")
def ch2(templates):
    return quorvel.from_nifti(str(templates / "ch2.nii.gz"))


@pytest.fixture(scope="module")
def aal(templates):
    return quorvel.from_nifti(str(templates / "aal.nii.gz"))


@pytest.mark.parametrize("connectivity", [6, 26])
@pytest.mark.parametrize("seeds", [[(90, 130, 90)], [(90, 130, 90), (70, 108, 60), (100, 60, 40)]])
def test_grow_equals_flood_of_the_thresholded_image(ch2, connectivity, seeds):
    image = ch2.masks
    inside = (image >= 70) & (image <= 130)
    want = np.zeros(image.shape, bool)
    for seed in seeds:
        want |= flood(inside, seed, connectivity=1 if connectivity == 6 else 3)
    region = quorvel.grow(image, seeds, 70, 130, connectivity=connectivity, label=7)
    assert np.array_equal(region.mask, want.astype(np.uint8) * 7)
    assert region.voxels == want.sum() and not region.stopped


def test_grow_bounds_keep_the_box_and_whole_layers(ch2):
    image = ch2.masks
    inside = (image >= 70) & (image <= 130)
    box = ((60, 110), (100, 160), (70, 120))
    crop = tuple(slice(a, b + 1) for a, b in box)
    want = np.zeros(image.shape, bool)
    want[crop] = flood(inside[crop], (90 - 60, 130 - 100, 90 - 70), connectivity=1)
    assert np.array_equal(quorvel.grow(image, (90, 130, 90), 70, 130, box=box).mask, want)
    # Whole layers of geodesic dilation from the seed, up to the bound.
    step = ndimage.generate_binary_structure(3, 1)
    region = np.zeros(image.shape, bool)
    region[90, 130, 90] = True
    while True:
        grown = ndimage.binary_dilation(region, step, mask=inside)
        if grown.sum() > 5000:
            break
        region = grown
    bounded = quorvel.grow(image, (90, 130, 90), 70, 130, max_voxels=5000)
    assert bounded.stopped and np.array_equal(bounded.mask != 0, region)


def test_grow_ignores_nan_and_refuses_what_cannot_grow():
    image = np.array([[[1.0, np.nan, 1.0, 1.0]]])
    assert quorvel.grow(image, (0, 0, 0), 0, 2).voxels == 1
    for kwargs, error in [
            (dict(seeds=(0, 0, 4), low=0, high=2), ValueError),        # outside the stack
            (dict(seeds=(0, 0, 1), low=0, high=2), ValueError),        # NaN lies in no range
            (dict(seeds=(0, 0, 0), low=2, high=3), ValueError),        # the seed's value is outside
            (dict(seeds=(0, 0, 0), low=2, high=0), ValueError),        # the ends reversed
            (dict(seeds=[], low=0, high=2), ValueError),
            (dict(seeds=(0, 0, 0), low="0", high=2), TypeError),
            (dict(seeds=(0, 0, 0), low=0, high=2, connectivity=8), ValueError),
            (dict(seeds=(0, 0, 0), low=0, high=2, label=256), ValueError),
            (dict(seeds=(0, 0, 0), low=0, high=2, box=((0, 0), (0, 0), (2, 3))), ValueError)]:
        with pytest.raises(error):
            quorvel.grow(image, **kwargs)
    with pytest.raises(ValueError, match="stack"):
        quorvel.grow(np.zeros((4, 4)), (0, 0, 0), 0, 1)


@pytest.mark.parametrize("label, connectivity", [(45, 6), (45, 26), (101, 6), (None, 26)])
def test_components_equal_scipy_label(aal, label, connectivity):
    marks = aal.masks == label if label else aal.masks != 0
    structure = ndimage.generate_binary_structure(3, 1 if connectivity == 6 else 3)
    labelled, count = ndimage.label(marks, structure)
    sizes = np.bincount(labelled.ravel())[1:]
    centroids = ndimage.center_of_mass(marks, labelled, range(1, count + 1))
    got = quorvel.components(aal.masks, aal.spacing, connectivity=connectivity, label=label)
    assert len(got.components) == count and got.dropped == 0
    assert sorted((c.voxels, tuple(np.round(c.centroid, 9))) for c in got.components) == \
        sorted((int(n), tuple(np.round(c, 9))) for n, c in zip(sizes, centroids))
    assert [c.voxels for c in got.components] == sorted(sizes.tolist(), reverse=True)
    for place, c in enumerate(got.components, 1):
        voxels = got.labels == place
        under = np.unique(labelled[voxels])
        assert len(under) == 1 and (labelled == under[0]).sum() == voxels.sum() == c.voxels
        assert c.mm3 == quorvel.volume(voxels, aal.spacing).volume_mm3
        where = np.argwhere(voxels)
        assert c.lower == tuple(where.min(axis=0)) and c.upper == tuple(where.max(axis=0))


def test_components_minimum_size_and_refusals():
    dots = np.zeros((3, 8, 8), np.uint8)
    dots[1, ::2, ::2] = 1
    dots[1, 0, 1] = 1  # a run of three among 14 single voxels
    got = quorvel.components(dots, (1, 1, 1), min_voxels=2)
    assert [c.voxels for c in got.components] == [3] and got.dropped == 14
    assert got.labels.dtype == np.uint8 and (got.labels != 0).sum() == 3
    with pytest.raises(ValueError, match="absent"):
        quorvel.components(dots, (1, 1, 1), label=3)
    with pytest.raises(ValueError):
        quorvel.components(dots, (1, 1, 1), connectivity=18)
    with pytest.raises(ValueError):
        quorvel.components(dots, (1, 0, 1))


def _discs(shape, axis, r1, r2, a, b, spacing):
    mask = np.zeros(shape, np.uint8)
    grid = np.indices([n for k, n in enumerate(shape) if k != axis])
    radius = np.hypot((grid[0] - 20) * spacing, (grid[1] - 19) * spacing)
    for s, r in ((a, r1), (b, r2)):
        np.moveaxis(mask, axis, 0)[s][radius <= r] = 3
    return mask, radius


@pytest.mark.parametrize("axis, r1, r2", [(0, 3.0, 9.0), (2, 8.0, 2.5)])
def test_interpolate_discs_grow_linearly_and_nothing_painted_changes(axis, r1, r2):
    spacing = 0.8
    mask, radius = _discs((40, 40, 40), axis, r1, r2, 6, 30, spacing)
    mask[18, 20, 19] = 7  # another label in the gap
    filled = quorvel.interpolate(mask, (spacing,) * 3, label=3, axis=axis)
    moved, before = np.moveaxis(filled, axis, 0), np.moveaxis(mask, axis, 0)
    assert np.array_equal(moved[:7], before[:7]) and np.array_equal(moved[30:], before[30:])
    assert filled[18, 20, 19] == 7 and ((filled != mask) <= (mask == 0)).all()
    for s in range(7, 30):
        want = r1 + (r2 - r1) * (s - 6) / 24
        inside = moved[s] == 3
        assert radius[inside].max() <= want + spacing and radius[~inside & (moved[s] != 7)].min() >= want - spacing


def test_interpolate_equals_the_distance_map_definition(aal):
    """aal's label 45 kept on every sixth slice, filled back, against the definition built
    from SciPy's exact distance transform (voxels within 1e-9 of the boundary left open)."""
    sparse = np.where(aal.masks == 45, 45, 0).astype(np.uint8)
    sparse[np.arange(sparse.shape[0]) % 6 != 0] = 0
    filled = quorvel.interpolate(sparse, aal.spacing, axis=0)
    painted = [s for s in range(sparse.shape[0]) if sparse[s].any()]
    half = min(aal.spacing[:2]) / 2

    def signed(shape):
        padded = np.pad(shape, 1)
        d = np.where(padded, half - ndimage.distance_transform_edt(padded, sampling=aal.spacing[1::-1]),
                     ndimage.distance_transform_edt(~padded, sampling=aal.spacing[1::-1]) - half)
        return d[1:-1, 1:-1]

    for a, b in zip(painted, painted[1:]):
        da, db = signed(sparse[a] == 45), signed(sparse[b] == 45)
        for s in range(a + 1, b):
            t = (s - a) / (b - a)
            value = (1 - t) * da + t * db
            sure = np.abs(value) > 1e-9
            assert np.array_equal((filled[s] == 45)[sure], (value <= 0)[sure]), s


def test_interpolate_refusals():
    with pytest.raises(ValueError, match="absent"):
        quorvel.interpolate(np.zeros((3, 4, 4), np.uint8), (1, 1, 1), label=2)
    with pytest.raises(ValueError):
        quorvel.interpolate(np.full((3, 4, 4), 300, np.int16), (1, 1, 1))
    with pytest.raises(ValueError):
        quorvel.interpolate(np.zeros((3, 4, 4), np.uint8), (1, 1, 1), axis=3)


def test_label_volumes_with_an_image_give_numpy_statistics(aal, ch2):
    rows = quorvel.label_volumes(aal.masks, aal.spacing, image=ch2.masks)
    plain = quorvel.label_volumes(aal.masks, aal.spacing)
    assert [r[:19] for r in rows] == [tuple(r) for r in plain] and len(rows) == 116
    values = ch2.masks.astype(np.float64)
    for r in rows:
        inside = values[aal.masks == r.label]
        assert r.finite_voxels == inside.size
        assert abs(r.mean - inside.mean()) <= 1e-9 * abs(inside.mean())
        assert abs(r.sd - inside.std()) <= 1e-9 * inside.std()
        assert (r.min, r.median, r.max) == (inside.min(), np.median(inside), inside.max())


def test_label_volumes_image_checks_and_nan():
    labels = np.array([[[1, 1, 2]]], np.uint8)
    rows = quorvel.label_volumes(labels, (1, 1, 1), image=np.array([[[np.nan, 2.0, np.nan]]]))
    assert (rows[0].finite_voxels, rows[0].mean) == (1, 2.0) and rows[1].finite_voxels == 0 and np.isnan(rows[1].mean)
    total = quorvel.label_volumes(labels, (1, 1, 1), total=True, image=np.array([[[1.0, 2.0, 6.0]]]))[-1]
    assert (total.kind, total.finite_voxels, total.mean, total.median) == ("total", 3, 3.0, 2.0)
    with pytest.raises(ValueError, match="shape"):
        quorvel.label_volumes(labels, (1, 1, 1), image=np.zeros((1, 1, 2)))
    with pytest.raises(TypeError):
        quorvel.label_volumes(labels, (1, 1, 1), image=np.array([[["a", "b", "c"]]]))
