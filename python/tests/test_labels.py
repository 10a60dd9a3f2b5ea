"""label_volumes against the library's own measure of each label's mask, bit for bit, for
every label type; what counting costs in memory; and from_nifti's voxel size and memory
limit."""

import gzip
import tracemalloc
import warnings

import nibabel
import numpy as np
import pytest

import quorvel


def _map(dtype, values, shape=(9, 14, 11), seed=3):
    """A label map holding `values` in blocks and scattered voxels, with empty slices
    between marked ones and a label that appears in one slice only."""
    rng = np.random.default_rng(seed)
    labels = np.zeros(shape, dtype)
    for i, value in enumerate(values):
        z0 = int(rng.integers(0, shape[0] - 2))
        labels[z0:z0 + int(rng.integers(1, 4)), i % 5:, :(i % 7) + 3] = value
        spots = rng.integers(0, labels.size, 12)
        labels.reshape(-1)[spots] = value
    labels[4] = 0  # an empty slice inside several labels' ranges
    labels[2, 3, 4] = values[-1]
    return labels


@pytest.mark.parametrize("dtype, values", [
    (np.uint8, [1, 2, 200, 255]),
    (np.int8, [-128, -1, 1, 127]),
    (np.bool_, [True]),
    (np.uint16, [1, 300, 65535]),
    (np.int16, [-32768, -5, 300, 32767]),
    (np.int32, [-2**31, 7, 70000]),                 # a range too wide for bins
    (np.int32, [1000000, 1000001, 1065535]),        # narrow, far from 0
    (np.uint32, [1, 2**32 - 1]),
    (np.int64, [-2**63, 5, 2**63 - 1]),
    (np.uint64, [3, 2**64 - 1]),
    (np.uint64, [2**64 - 9, 2**64 - 1]),            # narrow, beyond int64
])
@pytest.mark.parametrize("variant", ["improved", "simple"])
def test_label_volumes_equal_the_volume_of_each_label_mask(dtype, values, variant):
    labels = _map(dtype, values)
    spacing = (0.7, 0.9, 2.3)  # sums that round differently if any count differs
    rows = quorvel.label_volumes(labels, spacing, variant)
    present = [v for v in np.unique(labels).tolist() if v != 0]
    assert [row.label for row in rows] == present
    for row in rows:
        mask = labels == row.label
        assert row.voxels == int(mask.sum())
        alone = quorvel.volume(mask, spacing, variant)
        assert (row.nonempty_slices, row.volume_mm3, row.volume_ml) == \
            (alone.nonempty_slices, alone.volume_mm3, alone.volume_ml)
    # A plane is one slice; a stack that is not C-contiguous counts the same.
    assert quorvel.label_volumes(labels[2], spacing, variant) == quorvel.label_volumes(labels[2:3], spacing, variant)
    assert quorvel.label_volumes(labels.transpose(0, 2, 1)[:, ::-1], spacing, variant) == \
        quorvel.label_volumes(np.ascontiguousarray(labels.transpose(0, 2, 1)[:, ::-1]), spacing, variant)


def test_label_volumes_of_maps_without_labels():
    assert quorvel.label_volumes(np.zeros((3, 4, 5), np.int16), (1, 1, 1)) == []
    assert quorvel.label_volumes(np.zeros((0, 4, 5), np.uint8), (1, 1, 1)) == []
    with pytest.raises(TypeError, match="labels must hold integers"):
        quorvel.label_volumes(np.zeros((2, 2, 2)), (1, 1, 1))


@pytest.mark.parametrize("dtype, labels", [(np.uint8, 194), (np.int16, 700), (np.int32, 50)])
def test_counting_needs_no_copy_of_the_map(dtype, labels):
    """Counting works a slice at a time: the memory it allocates stays far below the
    map's own size (a count over the whole map as int64 needs 8 bytes per voxel)."""
    rng = np.random.default_rng(5)
    shape = (128, 256, 256)
    volume = rng.integers(0, labels + 1, shape[1:], dtype=dtype)
    stack = np.broadcast_to(volume, shape).copy()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        rows = quorvel.label_volumes(stack, (1, 1, 1))
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert len(rows) == len(np.unique(volume)) - 1
    assert peak < stack.nbytes // 4, f"counting allocated {peak} bytes for a map of {stack.nbytes}"


# ---- from_nifti: the voxel size and the memory limit -----------------------------------------

_TILT = np.radians(20)


def _nifti(path, affine=None, sform=2, qform=0, pixdim=None, unit=None, shape=(4, 5, 6)):
    """A saved NIfTI file whose header holds the affine as its sform and qform with the
    codes given (the qform also sets pixdim, to the affine's column lengths)."""
    import nibabel
    header = nibabel.Nifti1Header()
    header.set_data_shape(shape)
    header.set_data_dtype(np.uint8)
    if affine is not None:
        header.set_qform(affine, code=qform)
        header.set_sform(affine, code=sform)
    if pixdim is not None:
        header["pixdim"][1:4] = pixdim
    if unit is not None:
        header.set_xyzt_units(unit)
    nibabel.save(nibabel.Nifti1Image(np.ones(shape, np.uint8), None, header), path)
    return nibabel.load(path)


def _rotation(degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def _affine(matrix):
    affine = np.eye(4)
    affine[:3, :3] = matrix
    return affine


# (id, header, expected (x, y, z) in mm, warned)
VOXEL_SIZES = [
    # pixdim[3] is the slice step's length 32 / cos(20 degrees); the planes are 32 apart
    ("sheared sform", dict(affine=_affine([[2, 0, 0], [0, 2, 32 * np.tan(_TILT)], [0, 0, 32]]), unit="mm"),
     (2.0, 2.0, 32.0), "sheared by 20 degrees"),
    ("rotated qform only", dict(affine=_affine(_rotation(30) @ np.diag([0.8, 0.8, 3.0])), sform=0, qform=1,
                                unit="mm"), (0.8, 0.8, 3.0), None),
    ("sform preferred to qform", dict(affine=_affine(np.diag([-1.0, 1.0, 1.0])), sform=1, qform=0, unit="mm",
                                      pixdim=(3, 3, 3)), (1.0, 1.0, 1.0), None),
    ("no sform nor qform: |pixdim|", dict(sform=0, qform=0, pixdim=(-1.5, 2.0, 2.5), unit="mm"),
     (1.5, 2.0, 2.5), None),
    ("metres", dict(affine=_affine(np.diag([0.002, 0.002, 0.003])), unit="meter"), (2.0, 2.0, 3.0), None),
    ("microns", dict(affine=_affine(np.diag([500.0, 500.0, 1000.0])), unit="micron"), (0.5, 0.5, 1.0), None),
    ("no unit", dict(affine=_affine(np.diag([1.0, 1.0, 2.0]))), (1.0, 1.0, 2.0), "no spatial unit; millimetres are assumed"),
]


@pytest.mark.parametrize("header, spacing, warned", [c[1:] for c in VOXEL_SIZES], ids=[c[0] for c in VOXEL_SIZES])
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz"])  # read by nibabel, and inflated here
def test_voxel_size_from_the_affine(tmp_path, header, spacing, warned, suffix):
    image = _nifti(tmp_path / f"map{suffix}", **header)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        stack = quorvel.from_nifti(tmp_path / f"map{suffix}")
    assert stack.spacing == pytest.approx(spacing, rel=1e-6)
    messages = [str(w.message) for w in caught]
    assert [warned in m for m in messages] == ([True] if warned else []), messages
    if header.get("affine") is not None and header.get("sform", 2) > 0 and warned and "sheared" in warned:
        assert stack.spacing == spacing  # exactly, so that x * y * z is the voxel's volume
        assert image.header.get_zooms()[2] == pytest.approx(32 / np.cos(_TILT))  # what pixdim says
        assert quorvel.volume(stack.masks, stack.spacing).volume_mm3 == stack.masks.size * 2 * 2 * 32


def test_max_memory_refuses_a_claim_before_reading(tmp_path):
    """A small gzip whose header claims 1 GiB of voxels, with 1 MB of them present: a
    read would fail on the missing data, so the refusal shows it came first."""
    import gzip

    import nibabel
    header = nibabel.Nifti1Header()
    header.set_data_shape((1024, 1024, 1024))
    header.set_data_dtype(np.uint8)
    header.set_xyzt_units("mm")
    path = tmp_path / "huge.nii.gz"
    with gzip.open(path, "wb") as file:
        file.write(header.binaryblock + b"\0" * 4 + bytes(1 << 20))
    with pytest.raises(ValueError, match=r"claims 1024 x 1024 x 1024 uint8 voxels \(1.00 GB\), more than the "
                                         r"memory limit of 512.0 MB"):
        quorvel.from_nifti(path, max_memory="512M")
    with pytest.raises(ValueError, match="claims"):
        quorvel.from_nifti(path, max_memory=(1 << 30) - 1)
    with pytest.raises(Exception) as raised:  # at the limit it is read, and the data is missing
        quorvel.from_nifti(path, max_memory="1G")
    assert "memory limit" not in str(raised.value)


@pytest.mark.parametrize("text, limit", [("7", 7), ("100K", 100 << 10), ("1.5G", 3 << 29), ("2t", 2 << 40),
                                         ("512MB", 512 << 20), (4096, 4096)])
def test_memory_limit_sizes(text, limit):
    from quorvel.images import memory_limit
    assert memory_limit(text) == limit


@pytest.mark.parametrize("text, error", [("0", ValueError), ("-1", ValueError), ("1X", ValueError), ("", ValueError),
                                         ("G", ValueError), (float("nan"), ValueError), (True, TypeError),
                                         ([1], TypeError)])
def test_memory_limit_refuses(text, error):
    from quorvel.images import memory_limit
    with pytest.raises(error, match="max_memory"):
        memory_limit(text)


def _gzip_members(path, data, cut):
    """`data` as two gzip members, split `cut` bytes in."""
    with open(path, "wb") as file:
        file.write(gzip.compress(data[:cut]) + gzip.compress(data[cut:]))


def _image_bytes(image):
    import io
    stream = io.BytesIO()
    file_map = image.make_file_map({"image": stream, "header": stream})
    image.to_file_map(file_map)
    return stream.getvalue()


READERS = [
    # (id, image maker, how its file is written)
    ("uint8", lambda: nibabel.Nifti1Image(np.arange(60, dtype=np.uint8).reshape(3, 4, 5), np.eye(4)), "gzip"),
    ("big-endian int16", lambda: nibabel.Nifti1Image(
        (np.arange(60, dtype=np.int16).reshape(3, 4, 5) * 517 - 9000).astype(">i2"), np.diag([2, 3, 4, 1])), "gzip"),
    ("NIfTI-2", lambda: nibabel.Nifti2Image(np.arange(60, dtype=np.int32).reshape(3, 4, 5), np.eye(4)), "gzip"),
    ("an extension before the voxels", lambda: _with_extension(
        nibabel.Nifti1Image(np.arange(60, dtype=np.uint8).reshape(3, 4, 5), np.eye(4))), "gzip"),
    ("two gzip members", lambda: nibabel.Nifti1Image(np.arange(60, dtype=np.uint8).reshape(3, 4, 5), np.eye(4)),
     "members"),
    ("scaled: read by nibabel", lambda: _scaled(np.arange(60, dtype=np.int16).reshape(3, 4, 5)), "gzip"),
    ("4-D of one volume", lambda: nibabel.Nifti1Image(np.arange(60, dtype=np.uint8).reshape(3, 4, 5, 1),
                                                      np.eye(4)), "gzip"),
]


def _with_extension(image):
    image.header.extensions.append(nibabel.nifti1.Nifti1Extension("comment", b"measured by hand" * 3))
    return image


def _scaled(data):
    image = nibabel.Nifti1Image(data, np.eye(4))
    image.header.set_slope_inter(2.0, 1.0)
    return image


@pytest.mark.parametrize("make, form", [c[1:] for c in READERS], ids=[c[0] for c in READERS])
def test_gzipped_files_read_as_nibabel_reads_them(tmp_path, make, form):
    image = make()
    path = tmp_path / "map.nii.gz"
    data = _image_bytes(image)
    if form == "members":
        _gzip_members(path, data, 352 + 17)  # the second member starts inside the voxels
    else:
        path.write_bytes(gzip.compress(data))
    loaded = nibabel.load(path)
    want = np.asanyarray(loaded.dataobj)
    want = want.reshape(want.shape[:3])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stack = quorvel.from_nifti(path)
    np.testing.assert_array_equal(stack.masks, want.T)
    assert stack.masks.dtype == want.dtype or want.dtype.kind == "f" and stack.masks.dtype.kind in "iu"
    assert stack.masks.flags.writeable and stack.masks.flags.c_contiguous
    assert stack.spacing == pytest.approx(tuple(abs(z) for z in loaded.header.get_zooms()[:3]))
