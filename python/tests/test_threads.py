"""Eight threads calling every operation at once, each on its own arrays: the results
equal a serial run's. ctypes releases the GIL around each call, so the calls do overlap
in the module; nothing in the wrappers may be shared between them."""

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
