"""Shared fixtures: the scratch directory in the build tree and the real atlas data."""

import os
import subprocess
from pathlib import Path

import pytest

# Per wrapper, the hypothesis cases run and how many of them the wrapper accepted (the
# others raised TypeError or ValueError), reported at the end of the run.
FUZZ_CASES = {}


def pytest_terminal_summary(terminalreporter):
    if FUZZ_CASES:
        total = sum(count for count, _ in FUZZ_CASES.values())
        accepted = sum(accepted for _, accepted in FUZZ_CASES.values())
        detail = ", ".join(f"{name} {count}/{accepted}" for name, (count, accepted) in sorted(FUZZ_CASES.items()))
        terminalreporter.write_line(f"hypothesis: {total} cases ran, {accepted} accepted and checked "
                                    f"against the reference (cases/accepted: {detail})")


@pytest.fixture(scope="session")
def work_dir(tmp_path_factory):
    """QUORVEL_TEST_WORK (a directory in the build tree, set by CTest), else pytest's own."""
    named = os.environ.get("QUORVEL_TEST_WORK")
    if not named:
        return tmp_path_factory.mktemp("work")
    path = Path(named)
    path.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture(scope="session")
def templates(work_dir):
    """MRIcron's templates from Debian's mricron-data package, fetched once into the build
    tree with apt-get download and unpacked with dpkg -x (never committed)."""
    data = work_dir / "data"
    found = data / "usr/share/mricron/templates"
    if not (found / "aal.nii.gz").is_file():
        debs = work_dir / "debs"
        debs.mkdir(exist_ok=True)
        download = ["apt-get", "download", "mricron-data"]
        if subprocess.run(download, cwd=debs, capture_output=True).returncode != 0:
            # A machine whose package lists were never fetched knows no packages.
            if os.geteuid() == 0:
                subprocess.run(["apt-get", "update", "-qq"], check=True, capture_output=True)
            result = subprocess.run(download, cwd=debs, capture_output=True, text=True)
            if result.returncode != 0:
                pytest.fail(f"apt-get download mricron-data failed: {result.stderr.strip()}")
        for deb in sorted(debs.glob("mricron-data_*.deb")):
            subprocess.run(["dpkg", "-x", str(deb), str(data)], check=True)
    return found
