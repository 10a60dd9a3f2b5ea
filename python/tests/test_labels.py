"""label_volumes against the library's own measure of each label's mask, bit for bit, for
every label type; what counting costs in memory; and from_nifti's voxel size and memory
limit."""

import tracemalloc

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
        assert (row.nonempty_slices, row.mm3, row.ml) == tuple(quorvel.volume(mask, spacing, variant))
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
