"""Real atlases from Debian's mricron-data: every label's voxels and non-empty slices from
the library equal np.bincount over the file's own (x, y, z) array, at the file's voxel
size; the label tables that ship beside them give their names."""

import nibabel
import numpy as np
import pytest

import quorvel
import reference


def _independent_counts(data):
    """Voxels and non-empty z slices per label of an (x, y, z) label array."""
    values = data.astype(np.int64).ravel(order="F")
    labels = np.unique(values)
    code = np.searchsorted(labels, values)
    voxels = np.bincount(code, minlength=labels.size)
    plane = data.shape[0] * data.shape[1]
    per_slice = np.bincount(code + labels.size * (np.arange(values.size) // plane),
                            minlength=labels.size * data.shape[2]).reshape(data.shape[2], labels.size)
    slices = (per_slice > 0).sum(axis=0)
    keep = labels != 0
    return labels[keep], voxels[keep], slices[keep]


@pytest.mark.parametrize("name, spacing, labels", [
    ("aal.nii.gz", (1.0, 1.0, 1.0), 116),                      # no spatial unit: mm assumed
    ("JHU-WhiteMatter-labels-2mm.nii.gz", (2.0, 2.0, 2.0), 48),
    ("inia19-NeuroMaps.nii.gz", (0.5, 0.5, 0.5), 724),         # int16, labels beyond a byte
])
def test_label_volumes_equal_an_independent_count(templates, name, spacing, labels):
    image = nibabel.load(templates / name)
    stack = quorvel.from_nifti(image)
    assert stack.spacing == spacing
    values, voxels, slices = _independent_counts(np.asanyarray(image.dataobj))
    assert values.size == labels
    voxel = spacing[0] * spacing[1] * spacing[2]
    for variant in ("improved", "simple"):
        rows = quorvel.label_volumes(stack.masks, stack.spacing, variant)
        assert [r.label for r in rows] == values.tolist()
        assert [r.voxels for r in rows] == voxels.tolist()
        assert [r.nonempty_slices for r in rows] == slices.tolist()
        # Whole voxel counts of power-of-two voxel sizes are exact in every variant.
        assert [r.volume_mm3 for r in rows] == (voxels * voxel).tolist()
        assert [r.volume_ml for r in rows] == (voxels * voxel / 1000.0).tolist()


def test_aal_label_45_as_the_readme_gives_it(templates):
    stack = quorvel.from_nifti(templates / "aal.nii.gz")
    row = quorvel.volume(stack, label=45)
    assert (row.voxels, row.nonempty_slices, row.volume_mm3, row.volume_ml) == (12133, 33, 12133.0, 12.133)


def test_render_of_the_template_with_the_atlas_over_it(templates):
    brain = quorvel.from_nifti(templates / "ch2.nii.gz").masks[90].astype(np.int16)
    atlas = quorvel.from_nifti(templates / "aal.nii.gz").masks[90]
    got = quorvel.render(brain, atlas, None, 0.4, (20, 200))
    want = reference.render(brain, atlas, quorvel.PALETTE, np.arange(256), 0.4, 20, 200)
    np.testing.assert_array_equal(got, want)
    assert len(np.unique(got.reshape(-1, 3), axis=0)) > 100


def test_names_from_the_tables_beside_the_atlases(templates):
    names = quorvel.read_label_names(templates / "aal.nii.txt")
    assert len(names) == 116 and names[1] == "Precentral_L" and names[116] == "Vermis_10"
    assert quorvel.read_label_names(templates / "aal.nii.lut") == names  # binary: the .txt beside it
    jhu = quorvel.read_label_names(templates / "JHU-WhiteMatter-labels-2mm.nii.txt")
    assert jhu[1] == "Middle_cerebellar_peduncle" and jhu[0] == "Unclassified"
