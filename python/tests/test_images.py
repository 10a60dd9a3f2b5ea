"""The package as nibabel users meet it, against the quorvel tool itself: images taken
wherever an image goes, the tool's rows and pictures (byte for byte), stacks that keep
their grid and write NIfTI, axis-order mistakes refused, colour tables by the tool's
rules, the warnings the tool gives, and the rows valid against the machine schema."""

import json
import os
import subprocess
import sys
import warnings
from pathlib import Path

import jsonschema
import nibabel
import numpy as np
import pytest
from PIL import Image

import quorvel

TOOL = os.environ.get("QUORVEL_TOOL")
SCHEMA = json.loads((Path(__file__).resolve().parents[2] / "docs/schema/quorvel.schema.json").read_text())
needs_tool = pytest.mark.skipif(not TOOL, reason="QUORVEL_TOOL names no quorvel tool (CTest sets it)")


def _tool(*args):
    result = subprocess.run([TOOL, *map(str, args), "-q"], capture_output=True, check=True)
    return result.stdout


def _quietly(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


@needs_tool
def test_rows_of_a_nibabel_image_equal_the_tools(templates):
    """label_volumes of a nibabel image and volume of a path give the tool's rows, field
    for field (file, names, warnings and the total's row included)."""
    aal, lut = templates / "aal.nii.gz", templates / "aal.nii.lut"
    tool = json.loads(_tool("labels", aal, "--lut", lut, "--format", "json"))
    rows = _quietly(quorvel.label_volumes, nibabel.load(aal), names=quorvel.read_colour_table(lut), total=True)
    assert [row.as_dict() for row in rows] == tool["rows"]
    assert quorvel.volumes_document(rows) == tool
    jsonschema.validate(tool, SCHEMA)
    one = json.loads(_tool("volume", aal, "--label", 45, "--lut", lut, "--format", "json"))["rows"]
    assert [_quietly(quorvel.volume, str(aal), label=45, names=lut).as_dict()] == one
    mask = json.loads(_tool("volume", aal, "--format", "json"))["rows"]
    assert [_quietly(quorvel.volume, str(aal)).as_dict()] == mask


@needs_tool
@pytest.mark.parametrize("plane, slice_", [(None, None), ("axial", 30), ("coronal", 100), ("sagittal", 60)])
def test_render_equals_the_tools_png(templates, tmp_path, plane, slice_):
    """ch2 with the aal atlas and its table: the picture the tool writes, byte for byte,
    from a nibabel image, a path and a stack stored in another axis order."""
    ch2, aal, lut = templates / "ch2.nii.gz", templates / "aal.nii.gz", templates / "aal.nii.lut"
    where = ([] if plane is None else ["--axis", plane]) + ([] if slice_ is None else ["--slice", slice_])
    _tool("render", ch2, "--labels", aal, "--lut", lut, *where, "-o", tmp_path / "tool.png")
    tool = np.asarray(Image.open(tmp_path / "tool.png").convert("RGB"))
    table = quorvel.read_colour_table(lut)
    reoriented = nibabel.load(ch2).as_reoriented(np.array([[1, -1], [0, 1], [2, 1]]))  # y flipped, x
    for image in (nibabel.load(ch2), str(ch2), reoriented):
        picture = _quietly(quorvel.render, image, aal, table, rgb=True, axis=plane, slice=slice_)
        np.testing.assert_array_equal(picture, tool)
    bgr = _quietly(quorvel.render, str(ch2), str(aal), table, axis=plane, slice=slice_)
    np.testing.assert_array_equal(bgr[..., ::-1], tool)


def test_a_stack_keeps_its_grid_and_writes_nifti(templates, tmp_path):
    aal = nibabel.load(templates / "aal.nii.gz")
    stack = _quietly(quorvel.from_nifti, aal)
    assert stack.file == str(templates / "aal.nii.gz") and stack.header_unit is None
    np.testing.assert_array_equal(stack.affine, aal.affine)
    cuneus = stack.like((stack.masks == 45).astype(np.uint8))
    cuneus.save(tmp_path / "cuneus.nii.gz")
    assert os.listdir(tmp_path) == ["cuneus.nii.gz"]  # no temporary left
    saved = nibabel.load(tmp_path / "cuneus.nii.gz")
    np.testing.assert_array_equal(saved.affine, aal.affine)
    np.testing.assert_array_equal(np.asanyarray(saved.dataobj), np.asanyarray(aal.dataobj) == 45)
    row = quorvel.volume(tmp_path / "cuneus.nii.gz")
    assert (row.voxels, row.nonempty_slices, row.header_unit) == (12133, 33, "mm")
    with pytest.raises(ValueError, match="saved as .nii or .nii.gz"):
        cuneus.save(tmp_path / "cuneus.png")
    assert os.listdir(tmp_path) == ["cuneus.nii.gz"]
    union = quorvel.merge([stack, tmp_path / "cuneus.nii.gz"], 1)
    assert isinstance(union, quorvel.MaskStack) and np.array_equal(union.affine, stack.affine)
    masks, spacing = stack  # a stack still unpacks as before
    assert spacing == (1.0, 1.0, 1.0) and masks is stack.masks


def test_axis_order_mistakes_are_refused(tmp_path):
    """nibabel's (x, y, z) array with nibabel's zooms would count slices along x."""
    data = np.zeros((10, 12, 4), np.uint8)
    data[2:4, 3:9, 1:3] = 1
    nibabel.save(nibabel.Nifti1Image(data, np.diag([1.0, 1.0, 2.5, 1.0])), tmp_path / "mask.nii")
    image = nibabel.load(tmp_path / "mask.nii")  # its arrays in the file's Fortran order
    with pytest.raises(ValueError, match="nibabel's zooms"):
        quorvel.volume(np.asanyarray(image.dataobj), image.header.get_zooms())
    with pytest.raises(ValueError, match="nibabel's zooms"):
        quorvel.label_volumes(image.get_fdata().astype(np.int16, order="F"), image.header.get_zooms())
    with pytest.warns(UserWarning, match="Fortran-ordered"):
        quorvel.volume(np.asfortranarray(data), (1, 1, 2.5))
    with pytest.raises(TypeError, match="without its voxel size"):
        quorvel.volume(data.T.copy())
    with pytest.raises(TypeError, match="spacing is given by the masks itself"):
        quorvel.volume(image, (1, 1, 1))
    row = quorvel.volume(image)  # the image itself: slices along z
    assert (row.nonempty_slices, row.slices, row.voxels, row.volume_mm3) == (2, 4, 24, 60.0)


def test_a_cifti_file_is_refused_by_name(tmp_path):
    from nibabel import cifti2
    axis = cifti2.BrainModelAxis.from_mask(np.ones((2, 2, 2), bool), affine=np.eye(4))
    image = cifti2.Cifti2Image(np.zeros((1, len(axis)), np.float32), header=(cifti2.ScalarAxis(["a"]), axis))
    with pytest.raises(ValueError, match="CIFTI-2"):
        quorvel.from_nifti(image)
    nibabel.save(image, tmp_path / "map.dscalar.nii")
    with pytest.raises(ValueError, match="CIFTI-2"):
        quorvel.label_volumes(tmp_path / "map.dscalar.nii")


@pytest.mark.parametrize("text, colours, names", [
    (b'0 255 255 255 0 0 0 "Clear"\n3 10 20 30 1 1 1 "bone"\n', {0: 0, 3: 0x0A141E, 4: "palette"}, {3: "bone"}),
    (b"0 background 255 255 255 255\n2 liver 200 100 50 255\n", {0: 0, 2: 0xC86432, 9: "palette"}, {2: "liver"}),
    (b"1 Precentral_L\n2 Precentral_R\n", {1: "palette", 2: "palette"}, {1: "Precentral_L"}),
])
def test_colour_tables_by_the_tools_rules(tmp_path, text, colours, names):
    """Label 0 is never coloured (white in these tables); a label a table does not list,
    or any label of a table of names, takes the palette's colour."""
    (tmp_path / "table.txt").write_bytes(text)
    table = quorvel.read_colour_table(tmp_path / "table.txt")
    for label, colour in colours.items():
        assert table.colour(label) == (quorvel.colours.palette_colour(label) if colour == "palette" else colour)
    assert all(table.name(label) == name for label, name in names.items())


def test_mricron_lut_colours_no_background(templates):
    lut = (templates / "aal.nii.lut").read_bytes()
    assert (lut[0], lut[256], lut[512]) == (255, 255, 255)  # entry 0 is white
    table = quorvel.read_colour_table(templates / "aal.nii.lut")
    assert table.colour(0) == 0 and table.colour(1) == lut[1] << 16 | lut[257] << 8 | lut[513]
    assert table.name(1) == "Precentral_L"  # from the .txt beside it


def test_warnings_where_the_tool_warns(templates, tmp_path):
    with pytest.warns(UserWarning, match="no spatial unit"):
        quorvel.volume(templates / "aal.nii.gz", label=45)
    with pytest.warns(UserWarning, match="label 999 is not in the map"):
        row = quorvel.volume(_quietly(quorvel.from_nifti, templates / "aal.nii.gz"), label=999)
    assert row.voxels == 0 and any("999" in w for w in row.warnings)
    intensities = nibabel.Nifti1Image(np.arange(1, 3001, dtype=np.int16).reshape(20, 15, 10), np.eye(4))
    with pytest.warns(UserWarning, match="3000 distinct values"):
        quorvel.label_volumes(intensities)
    real = nibabel.Nifti1Image(np.ones((4, 4, 4), np.float32), np.eye(4))
    with pytest.warns(UserWarning, match="its voxels are float32"):
        quorvel.label_volumes(real)


def test_rows_are_valid_against_the_schema(templates):
    stack = _quietly(quorvel.from_nifti, templates / "aal.nii.gz")
    rows = quorvel.label_volumes(stack, total=True) + [quorvel.volume(stack.masks, stack.spacing)]
    rows.append(quorvel.rows.error_row("missing.nii.gz", "missing.nii.gz: no such file"))
    jsonschema.validate(quorvel.volumes_document(rows), SCHEMA)
    assert quorvel.COLUMNS == tuple(SCHEMA["$defs"]["volume_row"]["required"])
    assert rows[-3].kind == "total" and rows[-3].voxels == sum(r.voxels for r in rows[:-3])


def test_python_m_quorvel_says_what_it_does():
    result = subprocess.run([sys.executable, "-m", "quorvel", "--help"], capture_output=True, text=True, check=True)
    for name in ("label_volumes", "render", "from_nifti", "read_colour_table", "quorvel.cohort", "libquorvel1"):
        assert name in result.stdout, name


def test_library_not_found_names_the_package_and_the_variable(tmp_path):
    code = "import quorvel._library as l; l._candidates = lambda: iter(['libQuorvelNone.so']); l.library()"
    environment = {k: v for k, v in os.environ.items() if k != "QUORVEL_LIBRARY"}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment)
    assert result.returncode != 0 and "LibraryNotFound" in result.stderr
    assert "libquorvel1" in result.stderr and "QUORVEL_LIBRARY" in result.stderr
