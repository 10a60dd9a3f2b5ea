"""Eight threads calling every operation at once, each on its own arrays: the results
equal a serial run's. ctypes releases the GIL around each call, so the calls do overlap
in the module; nothing in the wrappers may be shared between them."""

import subprocess
import sys
import threading

import numpy as np

import quorvel

THREADS = 8
ROUNDS = 15


def _jobs(seed):
    """One job per operation over this thread's own inputs; each returns a fresh result."""
    rng = np.random.default_rng(seed)
    samples = rng.integers(-1024, 3000, (256, 256)).astype(np.int16)
    labels = rng.integers(0, 8, samples.shape).astype(np.uint8)
    base = rng.integers(0, 256, (256, 256, 4), dtype=np.uint8)
    overlay = rng.integers(0, 256, base.shape, dtype=np.uint8)
    overlay[::2, ::3, :3] = 0
    stack = (rng.random((24, 128, 128)) < 0.3).astype(np.uint8) * 5
    other = (rng.random(stack.shape) < 0.1).astype(np.uint8)
    painted = rng.integers(0, 2, (256, 256, 3), dtype=np.uint8)

    def capture():
        mask = np.zeros((256, 256), np.uint8)
        quorvel.capture(painted, (1, 1, 1), mask, 7)
        return mask

    def set_label():
        masks = stack.copy()
        quorvel.set_label(masks, 9)
        return masks

    def in_place_blend():
        out = base.copy()
        return quorvel.blend(out, overlay, 0.35, 0, out=out)

    return {
        "render": lambda: quorvel.render(samples, labels, None, 0.3, (-160, 240)),
        "blend": lambda: quorvel.blend(base, overlay, 0.35, 0),
        "blend in place": in_place_blend,
        "capture": capture,
        "set_label": set_label,
        "merge": lambda: quorvel.merge([stack, other], 3),
        "compose": lambda: quorvel.compose([other, stack]),
        "volume": lambda: quorvel.volume(stack, (0.7, 0.7, 2.5)),
        "volume simple": lambda: quorvel.volume(other, (0.7, 0.7, 2.5), "simple"),
    }


def _same(a, b):
    return (np.array_equal(a, b) and a.dtype == b.dtype) if isinstance(a, np.ndarray) else a == b


def test_threads_give_the_serial_results():
    jobs = [_jobs(seed) for seed in range(THREADS)]
    serial = [{name: job() for name, job in thread_jobs.items()} for thread_jobs in jobs]
    start = threading.Barrier(THREADS)
    mismatches = [[] for _ in range(THREADS)]
    errors = []

    def work(index):
        try:
            start.wait()
            for round_ in range(ROUNDS):
                for name, job in jobs[index].items():
                    if not _same(job(), serial[index][name]):
                        mismatches[index].append((round_, name))
        except BaseException as error:  # reported below: a thread's exception is not the test's
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    assert all(not m for m in mismatches), mismatches
    # The threads' inputs differ, so equal results mean no thread saw another's buffers.
    assert not np.array_equal(serial[0]["render"], serial[1]["render"])


# A colour table of two entries ending a readable page, with an unreadable page after it,
# and a label index sending label 2 to colour index 255. While one thread renders a slice
# that holds labels 0 and 1 only, another flips its last label between 1 and 2: a render
# that read the caller's table would read entry 255, in the unreadable page.
_RACE = r"""
import ctypes, mmap, threading
import numpy as np
import quorvel

page = mmap.PAGESIZE
memory = mmap.mmap(-1, 2 * page)
start = ctypes.addressof(ctypes.c_char.from_buffer(memory))
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int)
assert libc.mprotect(start + page, page, 0) == 0, ctypes.get_errno()  # PROT_NONE
table = np.frombuffer(memory, np.uint32, count=2, offset=page - 8)
table[:] = [0, 0xFF0000]
tables = quorvel.ColorTables(table, np.array([0, 1, 255], np.uint8))

samples = np.zeros((512, 512), np.int16)
labels = np.zeros((512, 512), np.uint8)
labels[:, :256] = 1
stop = False

def flip():
    while not stop:
        labels[-1, -1] = 2
        labels[-1, -1] = 1

flipper = threading.Thread(target=flip)
flipper.start()
drawn = refused = 0
try:
    for _ in range(100):
        try:
            image = quorvel.render(samples, labels, tables, 1.0, (0, 1))
        except ValueError:  # label 2 was there when the labels were checked
            refused += 1
            continue
        drawn += 1
        assert (image[:, :256][:-1] == (0, 0, 255)).all()  # label 1 in red, as blue-green-red
        assert image[-1, -1].tolist() in ([0, 0, 0], [0, 0, 255])
finally:
    stop = True
    flipper.join()
print("drawn", drawn, "refused", refused)
"""


def test_a_label_changed_during_a_render_never_reads_past_the_colour_table():
    result = subprocess.run([sys.executable, "-c", _RACE], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"exit {result.returncode}: {result.stderr[-2000:]}"
    drawn = int(result.stdout.split()[1])
    assert drawn > 0, result.stdout  # the race was run, not only refused
