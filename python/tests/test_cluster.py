"""The cohort command on a cluster started apart from it, as a lab runs one: a
dask-scheduler and two dask-worker processes (each with its nanny) on the loopback,
working in another directory than the command. Relative paths, manifests, a worker
killed during a run, a scan that kills its workers, a run killed and resumed, a worker
that lacks the module, the per-scan time limit, the client's memory over 2,000 scans,
and the progress bar on a terminal only."""

import csv
import gzip
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import nibabel
import numpy as np
import pytest

from quorvel import cohort
from sockets import listening_addresses

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

PYTHON = sys.executable
LOOPBACK = ["--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
ERROR = cohort.COLUMNS.index("error")
WORKER = re.compile(r" \(worker tcp://127\.0\.0\.1:\d+\)")


def _start(arguments, log, **options):
    """A process in its own session, so that it and the children it starts (a nanny's
    worker) are stopped together."""
    return subprocess.Popen(arguments, stdout=log, stderr=subprocess.STDOUT, start_new_session=True, **options)


def _stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(15)
    else:
        try:  # the session may outlive its leader
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Cluster:
    def __init__(self, directory):
        self.directory = directory
        self.log = open(directory / "cluster.log", "ab")
        self.processes = []
        self.workers = []
        scheduler_file = directory / "scheduler.json"
        # One failure allowed per task, so that a scan killing its workers is given up soon.
        environment = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")
        self.processes.append(_start([PYTHON, "-m", "distributed.cli.dask_scheduler", *LOOPBACK, "--port", "0",
                                      "--scheduler-file", str(scheduler_file)], self.log, env=environment,
                                     cwd=directory))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() or not scheduler_file.read_text().strip().endswith("}"):
            assert time.monotonic() < deadline and self.processes[0].poll() is None, "the scheduler did not start"
            time.sleep(0.1)
        self.address = json.loads(scheduler_file.read_text())["address"]
        assert self.address.startswith("tcp://127.0.0.1:")
        from distributed import Client
        self.client = Client(self.address, timeout="30s")
        for _ in range(2):
            self.add_worker()
        self.wait_for_workers(2)

    def add_worker(self, environment=None):
        process = _start([PYTHON, "-m", "distributed.cli.dask_worker", self.address, *LOOPBACK, "--nthreads", "1",
                          "--nworkers", "1", "--death-timeout", "60"], self.log,
                         env=environment or dict(os.environ), cwd=self.directory)
        self.processes.append(process)
        self.workers.append(process)
        return process

    def wait_for_workers(self, count):
        deadline = time.monotonic() + 60
        while len(self.client.scheduler_info()["workers"]) != count:
            assert time.monotonic() < deadline, f"the cluster has not {count} workers"
            time.sleep(0.1)

    def worker_pids(self):
        """{address: pid} of the worker processes (the nannies' children)."""
        return self.client.run(os.getpid)

    def close(self):
        self.client.close()
        for process in reversed(self.processes):
            _stop(process)
        self.log.close()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    started = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        yield started
    finally:
        started.close()


def _save(path, labels, zooms=(0.7, 0.7, 2.5)):
    image = nibabel.Nifti1Image(labels, np.diag(list(zooms) + [1.0]))
    image.header.set_xyzt_units("mm")
    nibabel.save(image, path)
    return str(path)


def _maps(directory, count, shape=(32, 32, 16), labels=12, seed=1, suffix=".nii.gz"):
    """Label maps of blocks of random labels; every seventh one without any label."""
    directory.mkdir(exist_ok=True)
    rng = np.random.default_rng(seed)
    block = (shape[0] // 4, shape[1] // 4, shape[2] // 2)
    paths = []
    for i in range(count):
        coarse = rng.integers(0, labels + 1, (4, 4, 2)).astype(np.uint8)
        data = coarse.repeat(block[0], 0).repeat(block[1], 1).repeat(block[2], 2)
        if i % 7 == 3:
            data[:] = 0
        paths.append(_save(directory / f"map{i:04d}{suffix}", data))
    return paths


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return _maps(tmp_path_factory.mktemp("small"), 12)


@pytest.fixture(scope="module")
def heavy(tmp_path_factory):
    """Enough work (about 3 s on two workers) to act while it runs, and its serial table."""
    directory = tmp_path_factory.mktemp("heavy")
    paths = _maps(directory, 120, shape=(128, 128, 100), labels=30, seed=2)
    out = directory / "serial.csv"
    result = _cli(*paths, "-o", str(out), "--serial")
    assert result.returncode == 0, result.stderr
    return paths, _read(out)


def _cli(*arguments, cwd=None, input=None, timeout=240):
    return subprocess.run([PYTHON, "-m", "quorvel.cohort", *arguments], capture_output=True, text=True,
                          cwd=cwd, input=input, timeout=timeout)


def _popen(*arguments, **options):
    return subprocess.Popen([PYTHON, "-m", "quorvel.cohort", *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **options)


def _read(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def _plain(table):
    """The table without the workers' addresses in its error messages."""
    return [[WORKER.sub("", field) for field in row] for row in table]


def _journal_scans(output):
    """The scans whose rows are in the journal of a run writing `output`."""
    try:
        lines = Path(str(output) + ".partial").read_text().splitlines()[1:]
    except FileNotFoundError:
        return 0
    return len({line.split(",", 1)[0] for line in lines})


def _wait_for(condition, process, what, limit=120):
    deadline = time.monotonic() + limit
    while not condition():
        assert process.poll() is None, f"the run ended before {what}: {process.communicate()}"
        assert time.monotonic() < deadline, f"no {what} in {limit} s"
        time.sleep(0.01)


def test_the_cluster_listens_on_the_loopback_only(cluster):
    processes = [p.pid for p in cluster.processes]
    processes += [child for p in cluster.workers for child in _descendants(p.pid)]
    addresses = [address for pid in processes for address in listening_addresses(pid)]
    assert len(addresses) >= 7  # the scheduler and its HTTP endpoint, two nannies, two workers and theirs
    assert set(addresses) == {"0100007F"}, addresses  # 127.0.0.1 as /proc writes it


def test_relative_paths_from_another_directory(cluster, small, tmp_path):
    """The workers run in another directory: the scans are named relative to the
    command's, made absolute before they are sent. A scan missing on the worker gets its
    error row, naming the worker."""
    directory = os.path.dirname(small[0])
    names = [os.path.basename(p) for p in small] + ["missing.nii.gz"]
    assert os.path.realpath(cluster.directory) != os.path.realpath(directory)
    result = _cli(*names, "-o", "volumes.csv", "--scheduler", cluster.address, cwd=directory)
    assert result.returncode == 1, result.stderr
    table = _read(os.path.join(directory, "volumes.csv"))
    serial = _cli(*names, "-o", str(tmp_path / "serial.csv"), "--serial", cwd=directory)
    assert _plain(table) == _read(tmp_path / "serial.csv"), serial.stderr
    assert [row[0] for row in table[1:] if row[ERROR]] == [os.path.join(directory, "missing.nii.gz")]
    missing = table[-1][ERROR]
    assert missing.startswith("FileNotFoundError:") and WORKER.search(missing), missing
    assert sum(row[ERROR] == "" and row[cohort.COLUMNS.index("voxels")] == "0" for row in table) == 2  # empty maps
    assert "13 files" in result.stderr and "1 failed" in result.stderr


@pytest.mark.parametrize("form", ["csv file", "lines on stdin"])
def test_manifest_with_its_columns_carried(cluster, small, tmp_path, form):
    listed = [small[5], small[1], small[9]]  # the manifest's order, not the names'
    if form == "csv file":
        manifest = tmp_path / "manifest.csv"
        manifest.write_text("subject,path,session\n" + "".join(
            f"sub-{i},{p},ses-{i % 2}\n" for i, p in enumerate(listed)))
        source, stdin, extras = [str(manifest)], None, ["subject", "session"]
    else:
        source, stdin, extras = ["-"], "".join(p + "\n" for p in listed) + "\n", []
    out = tmp_path / "volumes.csv"
    result = _cli(small[0], "--manifest", *source, "-o", str(out), "--scheduler", cluster.address, input=stdin)
    assert result.returncode == 0, result.stderr
    table = _read(out)
    assert table[0] == ["file", *extras, *cohort.COLUMNS[1:]]
    files = [row[0] for row in table[1:]]
    assert sorted(set(files), key=files.index) == [small[0]] + listed
    if extras:
        carried = {row[0]: tuple(row[1:3]) for row in table[1:]}
        assert carried == {small[0]: ("", ""), listed[0]: ("sub-0", "ses-0"), listed[1]: ("sub-1", "ses-1"),
                           listed[2]: ("sub-2", "ses-0")}
    serial = tmp_path / "serial.csv"
    assert _cli(small[0], *listed, "-o", str(serial), "--serial").returncode == 0
    assert [[row[0], *row[1 + len(extras):]] for row in table] == _read(serial)


def test_a_worker_killed_during_the_run(cluster, heavy, tmp_path):
    """Its batch goes to the other worker (or to its nanny's new one): every row is
    there, equal to a serial run's."""
    paths, serial = heavy
    out = tmp_path / "volumes.csv"
    run = _popen(*paths, "-o", str(out), "--scheduler", cluster.address)
    try:
        _wait_for(lambda: _journal_scans(out) >= 5, run, "rows in the journal")
        victim = sorted(cluster.worker_pids().items())[0][1]
        assert run.poll() is None
        os.kill(victim, signal.SIGKILL)
        _, stderr = run.communicate(timeout=240)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == 0, stderr
    assert _read(out) == serial
    assert victim not in cluster.worker_pids().values()
    cluster.wait_for_workers(2)  # the nanny's new worker


def _descendants(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in map(int, children):
            found += [child] + _descendants(child)
    return found


def _killer(leaders, target, stop, kills):
    """Kills every process under `leaders` that has `target` open, until stopped."""
    while not stop.is_set():
        for leader in leaders:
            for pid in _descendants(leader):
                try:
                    opened = [os.readlink(link) for link in Path(f"/proc/{pid}/fd").iterdir()]
                except OSError:
                    continue
                if target in opened:
                    os.kill(pid, signal.SIGKILL)
                    kills.append(pid)
        time.sleep(0.005)


def _zero_map(path, shape):
    """A gzipped map of zeros: small on disk, long to inflate."""
    header = nibabel.Nifti1Header()
    header.set_data_shape(shape)
    header.set_data_dtype(np.uint8)
    header.set_xyzt_units("mm")
    with gzip.open(path, "wb", compresslevel=1) as file:
        file.write(header.binaryblock + bytes(4))
        plane = bytes(shape[0] * shape[1])
        for _ in range(shape[2]):
            file.write(plane)
    return str(path)


def test_a_scan_that_kills_its_workers(cluster, small, tmp_path):
    """A scan whose worker dies every time it is read: its batch fails, its scans are
    tried alone, and it gets an error row while every other scan is measured."""
    poison = _zero_map(tmp_path / "poison.nii.gz", (512, 512, 1024))
    scans = small[:4] + [poison] + small[4:8]
    stop, kills = threading.Event(), []
    killer = threading.Thread(target=_killer, args=([w.pid for w in cluster.workers], poison, stop, kills))
    killer.start()
    try:
        out = tmp_path / "volumes.csv"
        result = _cli(*scans, "-o", str(out), "--scheduler", cluster.address, "--batch", "9")
    finally:
        stop.set()
        killer.join()
    assert result.returncode == 1, result.stderr
    table = _read(out)
    failed = [row for row in table[1:] if row[ERROR]]
    assert [row[0] for row in failed] == [poison] and "KilledWorker" in failed[0][ERROR], failed
    assert len(kills) >= 4  # twice as a batch, twice alone: one failure allowed each time
    serial = tmp_path / "serial.csv"
    assert _cli(*(small[:8]), "-o", str(serial), "--serial").returncode == 0
    assert [row for row in table if row[0] != poison] == _read(serial)
    cluster.wait_for_workers(2)


@pytest.mark.parametrize("how", [signal.SIGKILL, signal.SIGINT], ids=["killed", "interrupted"])
def test_a_run_stopped_then_resumed(cluster, heavy, tmp_path, how):
    """Killed (the journal is left) or interrupted (the table of the scans measured is
    written), then run again with --resume: the table equals an uninterrupted run's,
    and the scans measured before are not measured again."""
    paths, serial = heavy
    out = tmp_path / "volumes.csv"
    run = _popen(*paths, "-o", str(out), "--scheduler", cluster.address, "--batch", "4")
    try:
        _wait_for(lambda: _journal_scans(out) >= 20, run, "rows in the journal")
        run.send_signal(how)
        _, stderr = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    if how == signal.SIGKILL:
        assert run.returncode == -signal.SIGKILL and not out.exists()
    else:
        assert run.returncode == 130, stderr
        assert "run again with --resume" in stderr
        partial = _read(out)
        assert partial[0] == serial[0] and 20 <= len({row[0] for row in partial[1:]}) < len(paths)
        assert partial[1:] == [row for row in serial[1:] if row[0] in {r[0] for r in partial[1:]}]
        assert not Path(str(out) + ".partial").exists()
    resumed = _cli(*paths, "-o", str(out), "--scheduler", cluster.address, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    done = int(re.search(r"resuming: (\d+) of 120 scans already measured", resumed.stderr).group(1))
    assert done >= 19  # all that were measured, but for a last group the kill may have torn
    assert _read(out) == serial
    assert sorted(os.listdir(tmp_path)) == ["volumes.csv"]


def test_a_worker_without_the_module(cluster, small, tmp_path):
    """A worker started without the module is named before anything is submitted; the
    scans go to the others. Sent a batch anyway, it fails each scan saying where it
    looked."""
    package = tmp_path / "site"
    shutil.copytree(Path(cohort.__file__).parent, package / "quorvel")  # away from the checkout's build trees
    environment = {k: v for k, v in os.environ.items() if k not in ("QUORVEL_LIBRARY", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = str(package)
    lacking = cluster.add_worker(environment)
    try:
        cluster.wait_for_workers(3)
        out = tmp_path / "volumes.csv"
        result = _cli(*small, "-o", str(out), "--scheduler", cluster.address, "--progress", "--batch", "1")
        assert result.returncode == 0, result.stderr
        named = re.search(r"worker (tcp://127\.0\.0\.1:\d+) cannot load the Quorvel module: cannot find the "
                          r"Quorvel module libQuorvel\.so\.1, which the Debian package libquorvel1 \(apt install "
                          r"libquorvel1\) provides; looked for: ", result.stderr)
        assert named and result.stderr.index(named.group(0)) < result.stderr.index("scans:"), result.stderr
        serial = tmp_path / "serial.csv"
        assert _cli(*small, "-o", str(serial), "--serial").returncode == 0
        assert _read(out) == _read(serial)
        from quorvel import _scans
        sent = cluster.client.submit(_scans.measure_batch, [(0, small[0]), (1, small[1])], _scans.Options(),
                                     workers=[named.group(1)], pure=False).result()
        assert sent[0].error == sent[1].error and sent[0].error.startswith(
            f"worker {named.group(1)} cannot load the Quorvel module: cannot find the Quorvel module"), sent
        assert "looked for: libQuorvel.so.1" in sent[0].error
    finally:
        _stop(lacking)
        cluster.processes.remove(lacking)
        cluster.workers.remove(lacking)
        cluster.wait_for_workers(2)


def test_a_scan_over_its_time_limit(cluster, small, tmp_path):
    slow = _zero_map(tmp_path / "slow.nii.gz", (512, 512, 1024))
    out = tmp_path / "volumes.csv"
    result = _cli(small[0], slow, small[1], "-o", str(out), "--scheduler", cluster.address, "--timeout", "0.25")
    assert result.returncode == 1, result.stderr
    table = _read(out)
    assert [row[0] for row in table[1:] if row[ERROR]] == [slow]
    message = next(row[ERROR] for row in table if row[0] == slow)
    assert re.fullmatch(r"timed out after 0\.25 s \(worker tcp://127\.0\.0\.1:\d+\)", message), message
    assert {row[0] for row in table[1:] if not row[ERROR]} == {small[0], small[1]}


def _peak_kilobytes(*arguments):
    result = subprocess.run(["/usr/bin/time", "-f", "peak %M", PYTHON, "-m", "quorvel.cohort", *arguments],
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    return int(re.search(r"peak (\d+)", result.stderr).group(1))


def test_client_memory_stays_bounded_over_2000_scans(cluster, tmp_path):
    """2,000 maps of about 200 labels each, 400,000 rows: the client streams them to the
    journal and from it to the table, so its peak memory hardly differs from a run over
    200 maps (holding the rows would take some 150 MB more)."""
    rng = np.random.default_rng(4)
    directory = tmp_path / "maps"
    directory.mkdir()
    paths = []
    for i in range(2000):
        paths.append(_save(directory / f"m{i:04d}.nii", rng.integers(0, 201, (16, 16, 8)).astype(np.uint8)))
    manifest = tmp_path / "manifest.txt"
    manifest.write_text("\n".join(paths) + "\n")
    few = tmp_path / "few.txt"
    few.write_text("\n".join(paths[:200]) + "\n")
    many = _peak_kilobytes("--manifest", str(manifest), "-o", str(tmp_path / "many.csv"), "--scheduler", cluster.address)
    some = _peak_kilobytes("--manifest", str(few), "-o", str(tmp_path / "few.csv"), "--scheduler", cluster.address)
    with open(tmp_path / "many.csv", newline="") as file:
        rows = sum(1 for _ in file) - 1
    assert rows > 380000
    print(f"peak memory: 2000 scans {many} KB, 200 scans {some} KB")
    assert many - some < 40 * 1024, f"2000 scans: {many} KB, 200 scans: {some} KB"


def test_progress_on_a_terminal_and_not_on_a_pipe(cluster, small, tmp_path):
    arguments = [PYTHON, "-m", "quorvel.cohort", *small, "--scheduler", cluster.address]
    leader, follower = pty.openpty()
    try:
        run = subprocess.Popen(arguments + ["-o", str(tmp_path / "tty.csv")], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal closed: the run ended
                break
            if not chunk:
                break
            shown += chunk
        run.wait(120)
    finally:
        os.close(leader)
    shown = shown.decode("utf-8", "replace")
    assert run.returncode == 0, shown
    assert re.search(r"scans: +100%.*12/12 .*0 failed, 0 left", shown), shown
    piped = _cli(*small, "-o", str(tmp_path / "pipe.csv"), "--scheduler", cluster.address)
    assert piped.returncode == 0 and "%|" not in piped.stderr and "\r" not in piped.stderr, piped.stderr
