"""The cohort runner: label tables in each format, the table computed on a two-worker
Dask cluster equal to a serial run row for row (bad files included), and the command
line writing it atomically."""

import csv
import os
import re
import subprocess
import sys
from pathlib import Path

import nibabel
import numpy as np
import pytest

from quorvel import cohort, read_label_names
from sockets import listening_addresses

# distributed's event loop set-up, in the Debian release these tests run on.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

ITK_SNAP = '''################################################
# ITK-SNAP Label Description File
# IDX   -R-  -G-  -B-  -A--  VIS MSH  LABEL
################################################
    0     0    0    0        0  0  0    "Clear Label"
    1   255    0    0        1  1  1    "Left hippocampus"
    2     0  255    0        1  1  1    "Label with "quotes" inside"
'''
SLICER = '''# Color table file GenericColors.txt
# 3 values
0 background 0 0 0 0
1 tissue 128 174 128 255
12 bone 241 214 145 255
'''
NAMES = "1 Precentral_L 2001\r\n2 Precentral_R 2002\r\n\r\n0\tUnclassified\n"


@pytest.mark.parametrize("text, names", [
    (ITK_SNAP, {0: "Clear Label", 1: "Left hippocampus", 2: 'Label with "quotes" inside'}),
    (SLICER, {0: "background", 1: "tissue", 12: "bone"}),
    (NAMES, {1: "Precentral_L", 2: "Precentral_R", 0: "Unclassified"}),
    ("index name\n3 Third\n", {3: "Third"}),  # a column header is not an entry
])
def test_label_table_formats(tmp_path, text, names):
    path = tmp_path / "table.txt"
    path.write_bytes(text.encode())
    assert read_label_names(path) == names


def test_label_tables_that_hold_no_names(tmp_path):
    (tmp_path / "colours.lut").write_bytes(bytes(768))
    assert read_label_names(tmp_path / "colours.lut") == {}  # colours only, no .txt beside it
    (tmp_path / "empty.txt").write_text("# nothing\n\n")
    with pytest.raises(ValueError, match="not a colour table"):
        read_label_names(tmp_path / "empty.txt")


@pytest.fixture(scope="module")
def scans(work_dir):
    """20 generated label maps of varied grids, types and voxel sizes, with a broken file
    and a missing one among them, and their label table."""
    directory = work_dir / "cohort"
    directory.mkdir(exist_ok=True)
    rng = np.random.default_rng(7)
    paths = []
    for i in range(20):
        shape = tuple(int(n) for n in rng.integers(12, 40, 3))
        dtype = np.int16 if i % 4 == 3 else np.uint8
        labels = np.zeros(shape, dtype)
        for label in rng.choice([1, 2, 3, 4, 5, 300 if dtype == np.int16 else 6], 4, replace=False):
            corner = [int(rng.integers(0, n - 4)) for n in shape]
            size = [int(rng.integers(2, n - c)) for n, c in zip(shape, corner)]
            labels[tuple(slice(c, c + s) for c, s in zip(corner, size))] = label
        zooms = rng.uniform(0.4, 2.5, 3).round(3)
        path = directory / f"scan{i:02d}.nii{'.gz' if i % 2 else ''}"
        nibabel.save(nibabel.Nifti1Image(labels, np.diag(list(zooms) + [1.0])), path)
        paths.append(str(path))
    broken = directory / "broken.nii.gz"
    broken.write_bytes(b"\x1f\x8b not really gzip")
    paths.insert(7, str(broken))
    paths.insert(13, str(directory / "missing.nii"))
    lut = directory / "labels.txt"
    lut.write_text("# index name R G B A\n1 liver 1 2 3 255\n2 spleen 4 5 6 255\n300 tumour 7 8 9 255\n")
    return paths, str(lut)


@pytest.fixture(scope="module")
def cluster():
    """Two workers in threads of this process, reached over TCP on the loopback as the
    command line reaches a cluster with --scheduler."""
    from distributed import Client
    local = cohort.local_cluster(2, processes=False)
    client = Client(local)
    yield client
    client.close()
    local.close()


def test_the_local_cluster_listens_on_the_loopback_only(cluster):
    addresses = listening_addresses(os.getpid())
    assert len(addresses) >= 3  # the scheduler and two workers, and their HTTP endpoints
    assert set(addresses) == {"0100007F"}, addresses  # 127.0.0.1 as /proc writes it


KIND, LABEL, NAME, VOXELS, MM3, ERROR = (cohort.COLUMNS.index(name)
                                         for name in ("kind", "label", "name", "voxels", "volume_mm3", "error"))


def test_serial_rows_count_what_the_files_hold(scans):
    paths, lut = scans
    rows = cohort.run(paths, read_label_names(lut))
    for path in paths:
        mine = [row for row in rows if row[0] == path]
        if "broken" in path or "missing" in path:
            assert len(mine) == 1 and mine[0][ERROR] and mine[0][KIND] == "error" and mine[0][VOXELS] == ""
            continue
        data = np.asanyarray(nibabel.load(path).dataobj)
        values, counts = np.unique(data[data != 0], return_counts=True)
        labelled = [row for row in mine if row[KIND] == "label"]
        assert [(row[LABEL], row[VOXELS]) for row in labelled] == list(zip(values.tolist(), counts.tolist()))
        assert mine[-1][KIND] == "total" and mine[-1][LABEL] == "" and mine[-1][VOXELS] == counts.sum()
        assert all(row[ERROR] == "" for row in mine)
        assert {row[LABEL]: row[NAME] for row in labelled}.get(300, "tumour") == "tumour"
    assert [row[0] for row in rows if row[ERROR]] == [paths[7], paths[13]]


def _without_worker(table):
    """The table with the worker's address taken out of its error messages."""
    return [[re.sub(r" \(worker tcp://[^)]*\)", "", str(field)) for field in row] for row in table]


def test_cluster_table_equals_the_serial_table(scans, cluster):
    paths, lut = scans
    names = read_label_names(lut)
    assert len(cluster.scheduler_info()["workers"]) == 2
    assert _without_worker(cohort.run(paths, names, cluster)) == _without_worker(cohort.run(paths, names))


def test_every_scan_gives_a_row(tmp_path):
    """A map without any label is measured, and its total row says so: 0 voxels."""
    for name, value in (("small", 3), ("empty", 0), ("other", 5)):
        labels = np.zeros((6, 7, 8), np.uint8)
        labels[1:3, 2:5, 3:7] = value
        image = nibabel.Nifti1Image(labels, np.diag([0.5, 0.5, 2.0, 1.0]))
        image.header.set_xyzt_units("mm")
        nibabel.save(image, tmp_path / f"{name}.nii")
    out = tmp_path / "volumes.csv"
    scans = [str(tmp_path / f"{name}.nii") for name in ("small", "empty", "other")]
    result = _cli(*scans, "-o", str(out), "--serial")
    assert result.returncode == 0, result.stderr
    assert "3 files, 2 label rows, 1 without labels, 0 failed" in result.stderr
    table = _read_csv(out)
    assert [(row[0], row[KIND], row[LABEL], row[VOXELS], row[MM3], row[ERROR]) for row in table[1:]] == [
        (scans[0], "label", "3", "24", "12.0", ""), (scans[0], "total", "", "24", "12.0", ""),
        (scans[1], "total", "", "0", "0.0", ""),
        (scans[2], "label", "5", "24", "12.0", ""), (scans[2], "total", "", "24", "12.0", "")]


def test_a_cohort_of_intensity_images_is_warned_about(tmp_path):
    """Scans that look like intensity images rather than label maps: each row says so, and
    stderr sums it up; the table stays valid against the machine schema."""
    nibabel.save(nibabel.Nifti1Image(np.arange(1, 2501, dtype=np.int16).reshape(25, 20, 5), np.eye(4)),
                 tmp_path / "ct.nii")
    nibabel.save(nibabel.Nifti1Image(np.full((4, 4, 4), 2.0, np.float32), np.eye(4)), tmp_path / "real.nii")
    out = tmp_path / "volumes.csv"
    result = _cli(str(tmp_path / "ct.nii"), str(tmp_path / "real.nii"), "-o", str(out), "--serial")
    assert result.returncode == 0, result.stderr
    assert "1 scan: 2500 distinct values" in result.stderr and "1 scan: its voxels are float32" in result.stderr
    table = _read_csv(out)
    warned = {row[0]: row[cohort.COLUMNS.index("warnings")] for row in table[1:]}
    assert "2500 distinct values" in warned[str(tmp_path / "ct.nii")]
    assert "its voxels are float32" in warned[str(tmp_path / "real.nii")]
    schema = Path(__file__).resolve().parents[2] / "docs/schema/quorvel.schema.json"
    checker = Path(__file__).resolve().parents[2] / "tests/tool/schema_check.py"
    subprocess.run([sys.executable, str(checker), str(schema), "csv", str(out)], check=True, capture_output=True)


def test_max_memory_refuses_large_claims_before_reading(tmp_path):
    """--max-memory is checked on each scan's claimed size: the larger map gets an error
    row, the smaller is measured."""
    for name, shape in (("large", (20, 20, 10)), ("small", (10, 10, 10))):
        nibabel.save(nibabel.Nifti1Image(np.ones(shape, np.uint8), np.eye(4)), tmp_path / f"{name}.nii")
    out = tmp_path / "volumes.csv"
    result = _cli(str(tmp_path / "large.nii"), str(tmp_path / "small.nii"), "-o", str(out), "--serial",
                  "--max-memory", "2K")
    assert result.returncode == 1, result.stderr
    large, small, small_total = _read_csv(out)[1:]
    assert small_total[KIND] == "total"
    assert "claims 20 x 20 x 10 uint8 voxels (4000 bytes), more than the memory limit of 2048 bytes" in large[ERROR]
    assert small[VOXELS] == "1000" and small[ERROR] == ""


def _read_csv(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def _cli(*args):
    return subprocess.run([sys.executable, "-m", "quorvel.cohort", *args], capture_output=True, text=True,
                          timeout=120)


def _as_csv(rows):
    return [list(cohort.COLUMNS)] + [[str(value) for value in row] for row in rows]


def test_command_line_on_an_existing_cluster(scans, cluster, tmp_path):
    paths, lut = scans
    out = tmp_path / "volumes.csv"
    result = _cli(*paths, "--labels-from", lut, "-o", str(out), "--scheduler", cluster.scheduler.address)
    assert result.returncode == 1, result.stderr  # two files failed; the rest is written
    assert "broken.nii.gz" in result.stderr and "missing.nii" in result.stderr
    assert _without_worker(_read_csv(out)) == _without_worker(_as_csv(cohort.run(paths, read_label_names(lut))))
    assert os.listdir(tmp_path) == ["volumes.csv"]  # no temporary nor journal left behind


def test_command_line_on_its_own_local_cluster(scans, tmp_path):
    paths, lut = scans
    good = [p for p in paths if "broken" not in p and "missing" not in p][:4]
    out = tmp_path / "volumes.csv"
    out.write_text("an older table\n")
    out.chmod(0o640)
    result = _cli(*good, "--labels-from", lut, "-o", str(out), "--workers", "2", "--variant", "simple")
    assert result.returncode == 0, result.stderr
    assert _read_csv(out) == _as_csv(cohort.run(good, read_label_names(lut), variant="simple"))
    assert out.stat().st_mode & 0o777 == 0o640  # the mode of the table it replaced


@pytest.mark.parametrize("arguments, code, message", [
    (["--serial", "-o", "{dir}"], cohort.EXIT_NOT_WRITTEN, "not written"),  # a directory is in the way
    (["--serial", "-o", "{dir}/no/such/dir/out.csv"], cohort.EXIT_NOT_WRITTEN, "no directory"),
    (["--serial", "-o", "{dir}/out.csv", "--labels-from", "{dir}/none.txt"], cohort.EXIT_UNREADABLE, "none.txt"),
    (["-o", "{dir}/out.csv", "--workers", "0"], cohort.EXIT_USAGE, "--workers must be at least 1"),
    (["--serial", "-o", "{dir}/out.csv", "--variant", "fast"], cohort.EXIT_USAGE, "invalid choice"),
    (["--serial", "--workers", "2", "-o", "{dir}/out.csv"], cohort.EXIT_USAGE, "not allowed with"),
    (["--serial", "-o", "{dir}/out.csv", "--manifest", "{dir}/none.txt"], cohort.EXIT_UNREADABLE, "none.txt"),
    (["--serial", "-o", "{dir}/out.csv", "--batch", "0"], cohort.EXIT_USAGE, "--batch must be at least 1"),
    (["--serial", "-o", "{dir}/out.csv", "--timeout", "0"], cohort.EXIT_USAGE, "--timeout must be positive"),
    (["--serial", "-o", "{dir}/out.csv", "--max-memory", "1X"], cohort.EXIT_USAGE, "--max-memory must be a size"),
])
def test_command_line_errors(scans, tmp_path, arguments, code, message):
    occupied = tmp_path / "occupied"
    occupied.mkdir()
    result = _cli(scans[0][0], *[a.format(dir=occupied) for a in arguments])
    assert result.returncode == code and message in result.stderr, result.stderr
    assert os.listdir(occupied) == []
