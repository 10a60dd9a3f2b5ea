"""What the C API leaves to its caller: every bad argument is refused with the right
exception naming it, before anything is written; overlaps the header does not allow are
refused; and the module is found, or its absence reported, as documented."""

import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel
from quorvel import _library

S = np.arange(12, dtype=np.int16).reshape(3, 4)
L = np.array([[0, 1, 2, 3]] * 3, np.uint8)
IMG = np.zeros((3, 4, 3), np.uint8)
MASK = np.zeros((3, 4), np.uint8)
STACK = np.zeros((2, 3, 4), np.uint8)


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def _strided(shape):
    return np.zeros(shape[:-1] + (shape[-1] * 2,), np.uint8)[..., ::2]


# (id, call, exception, the start of the message: the argument's name and the fault)
BAD = [
    # render
    ("samples real", lambda: quorvel.render(S.astype(float)), TypeError, "samples must hold integers"),
    ("samples 3-D", lambda: quorvel.render(S[None]), ValueError, "samples must be a 2-D"),
    ("samples beyond int16", lambda: quorvel.render(S.astype(np.int32) * 4000), ValueError, "samples holds 44000"),
    ("samples strings", lambda: quorvel.render([["a", "b"]]), TypeError, "samples must hold integers"),
    ("samples ragged", lambda: quorvel.render([[1, 2], [3]]), TypeError, "samples must be an array"),
    ("samples objects", lambda: quorvel.render(np.array([[1, None]], object)), TypeError, "samples must be a numeric"),
    ("samples wider than int32", lambda: quorvel.render(np.broadcast_to(np.int16(0), (1, 2**31))),
     ValueError, "samples has 2147483648"),
    ("labels shape", lambda: quorvel.render(S, L[:2]), ValueError, "labels has shape (2, 4) but samples"),
    ("labels 256", lambda: quorvel.render(S, L.astype(int) * 128), ValueError, "labels holds 384"),
    ("labels negative", lambda: quorvel.render(S, -L.astype(int)), ValueError, "labels holds -3"),
    ("labels real", lambda: quorvel.render(S, L * 0.5), TypeError, "labels must hold integers"),
    ("window upper", lambda: quorvel.render(S, window=(0, 40000)), ValueError, "window upper must be in -32768..32767"),
    ("window lower", lambda: quorvel.render(S, window=(-40000, 0)), ValueError, "window lower"),
    ("window fraction", lambda: quorvel.render(S, window=(0.5, 10)), ValueError, "window lower must be a whole number"),
    ("window NaN", lambda: quorvel.render(S, window=(0, float("nan"))), ValueError, "window upper must be a whole"),
    ("window text", lambda: quorvel.render(S, window="ab"), TypeError, "window must be a (lower, upper)"),
    ("window triple", lambda: quorvel.render(S, window=(1, 2, 3)), TypeError, "window must be"),
    ("window bool", lambda: quorvel.render(S, window=(True, 9)), TypeError, "window lower must be an integer"),
    ("opacity above 1", lambda: quorvel.render(S, opacity=1.5), ValueError, "opacity must be in [0.0, 1.0]"),
    ("opacity NaN", lambda: quorvel.render(S, opacity=float("nan")), ValueError, "opacity must be finite"),
    ("opacity text", lambda: quorvel.render(S, opacity="0.5"), TypeError, "opacity must be a real"),
    ("colors too short", lambda: quorvel.render(S, L, [(0, 0, 0), (1, 2, 3)]), ValueError,
     "colors has 2 entries but labels holds label 3"),
    ("colors 257", lambda: quorvel.render(S, L, np.zeros((257, 3), int)), ValueError, "colors has 257 entries"),
    ("colors byte", lambda: quorvel.render(S, L, np.full((4, 3), 256)), ValueError, "colors holds 256"),
    ("colors shape", lambda: quorvel.render(S, L, np.zeros((4, 4), int)), ValueError, "colors must be a dict"),
    ("colors packed negative", lambda: quorvel.render(S, L, np.array([-1, 0, 0, 0])), ValueError, "colors holds -1"),
    ("colors key", lambda: quorvel.render(S, L, {256: (1, 2, 3)}), ValueError, "colors key must be in 0..255"),
    ("colors value", lambda: quorvel.render(S, L, {1: (1, 2)}), ValueError, "colors[1] must be (red, green, blue)"),
    ("colors packed value", lambda: quorvel.render(S, L, {1: 0x1000000}), ValueError, "colors[1] must be in"),
    ("colors component", lambda: quorvel.render(S, L, {2: (1, 2, -3)}), ValueError, "colors[2][2] must be in"),
    ("index too short", lambda: quorvel.render(S, L, quorvel.ColorTables([0, 1], [0, 1, 1])), ValueError,
     "colors.label_color_index has 3 entries but labels holds label 3"),
    ("index 257", lambda: quorvel.render(S, L, quorvel.ColorTables([0], np.zeros(257, int))), ValueError,
     "colors.label_color_index must have 1 to 256"),
    ("table too short", lambda: quorvel.render(S, L, quorvel.ColorTables([0, 1], [0, 5, 1, 1])), ValueError,
     "colors.color_table has 2 entries but label 1 uses colour index 5"),
    ("table wider than 32 bits", lambda: quorvel.render(S, L, quorvel.ColorTables([2**32], [0] * 4)), ValueError,
     "colors.color_table holds 4294967296"),
    # masked arrays: their masked values would be converted like any other
    ("samples masked", lambda: quorvel.render(np.ma.masked_greater(S.astype(int) * 4000, 40000)), TypeError,
     "samples is a masked array"),
    ("labels masked", lambda: quorvel.render(S, np.ma.masked_equal(L.astype(int) * 100, 300)), TypeError,
     "labels is a masked array"),
    ("samples all masked", lambda: quorvel.render(np.ma.masked_all((3, 4), np.int32)), TypeError,
     "samples is a masked array"),
    ("planes masked", lambda: quorvel.compose([MASK, np.ma.masked_equal(MASK.astype(np.int16) + 256, 256)]),
     TypeError, "planes[1] is a masked array"),
    ("volume masks masked", lambda: quorvel.volume(np.ma.masked_all((2, 3, 4), np.uint8), (1, 1, 1)), TypeError,
     "masks is a masked array"),
    ("out masked", lambda: quorvel.merge([STACK], 1, out=np.ma.masked_all((2, 3, 4), np.uint8)), TypeError,
     "out is a masked array"),
    ("label_volumes masked", lambda: quorvel.label_volumes(np.ma.masked_equal(STACK, 0), (1, 1, 1)), TypeError,
     "labels is a masked array"),
    # unordered containers: no order says which value is red, or which size is z
    ("colour as a set", lambda: quorvel.render(S, L, {1: {255, 0, 10}}), TypeError, "colors[1] must be an ordered"),
    ("key as a set", lambda: quorvel.blend(IMG, IMG, 0.5, {1, 2, 3}), TypeError, "key must be an ordered"),
    ("key as a dict", lambda: quorvel.blend(IMG, IMG, 0.5, {1: 0, 2: 0, 3: 0}), TypeError, "key must be an ordered"),
    ("spacing as a set", lambda: quorvel.volume(STACK, {0.5, 1.0, 2.0}), TypeError, "spacing must be an ordered"),
    ("window as a set", lambda: quorvel.render(S, window={0, 10}), TypeError, "window must be an ordered"),
    # blend
    ("base 2-D", lambda: quorvel.blend(MASK, MASK, 0.5, 0), ValueError, "base must be a (rows, columns, 3 or 4)"),
    ("base depth", lambda: quorvel.blend(IMG[..., :2], IMG[..., :2], 0.5, 0), ValueError, "base must have 3 or 4 bytes"),
    ("base int16", lambda: quorvel.blend(IMG.astype(np.int16), IMG, 0.5, 0), TypeError, "base must be a uint8"),
    ("overlay shape", lambda: quorvel.blend(IMG, IMG[:2], 0.5, 0), ValueError, "overlay has shape (2, 4, 3) but base"),
    ("overlay real", lambda: quorvel.blend(IMG, IMG * 1.0, 0.5, 0), TypeError, "overlay must be a uint8"),
    ("alpha negative", lambda: quorvel.blend(IMG, IMG, -0.1, 0), ValueError, "alpha must be in"),
    ("alpha infinite", lambda: quorvel.blend(IMG, IMG, float("inf"), 0), ValueError, "alpha must be finite"),
    ("alpha None", lambda: quorvel.blend(IMG, IMG, None, 0), TypeError, "alpha must be a real"),
    ("key component", lambda: quorvel.blend(IMG, IMG, 0.5, (256, 0, 0)), ValueError, "key[0] must be in 0..255"),
    ("key text", lambda: quorvel.blend(IMG, IMG, 0.5, "red"), TypeError, "key must be (red, green, blue)"),
    ("key pair", lambda: quorvel.blend(IMG, IMG, 0.5, (1, 2)), ValueError, "key must be (red, green, blue), not 2"),
    ("out dtype", lambda: quorvel.blend(IMG, IMG, 0.5, 0, out=IMG.astype(np.int16)), TypeError, "out must be a uint8"),
    ("out shape", lambda: quorvel.blend(IMG, IMG, 0.5, 0, out=IMG[:2].copy()), ValueError, "out has shape"),
    ("out strided", lambda: quorvel.blend(IMG, IMG, 0.5, 0, out=_strided((3, 4, 3))), ValueError,
     "out must be C-contiguous"),
    ("out read-only", lambda: quorvel.blend(IMG, IMG, 0.5, 0, out=_read_only(IMG)), ValueError, "out is read-only"),
    ("out list", lambda: quorvel.blend(IMG, IMG, 0.5, 0, out=IMG.tolist()), TypeError, "out must be a numpy array"),
    ("more bytes than int32", lambda: quorvel.blend(*[np.broadcast_to(np.uint8(0), (2**15, 2**14, 4))] * 2, 0.5, 0),
     ValueError, "base holds 2147483648 bytes"),
    # capture
    ("mask read-only", lambda: quorvel.capture(IMG, 0, _read_only(MASK), 1), ValueError, "mask is read-only"),
    ("mask int16", lambda: quorvel.capture(IMG, 0, MASK.astype(np.int16), 1), TypeError, "mask must be a uint8"),
    ("mask shape", lambda: quorvel.capture(IMG, 0, MASK[:, :3].copy(), 1), ValueError, "mask has shape (3, 3) but pixels"),
    ("mask strided", lambda: quorvel.capture(IMG, 0, _strided((3, 4)), 1), ValueError, "mask must be C-contiguous"),
    ("mask 3-D", lambda: quorvel.capture(IMG, 0, STACK.copy(), 1), ValueError, "mask must be a 2-D"),
    ("pixels depth", lambda: quorvel.capture(np.zeros((3, 4, 5), np.uint8), 0, MASK.copy(), 1), ValueError,
     "pixels must have 3 or 4 bytes"),
    ("value 256", lambda: quorvel.capture(IMG, 0, MASK.copy(), 256), ValueError, "value must be in 0..255"),
    ("value real", lambda: quorvel.capture(IMG, 0, MASK.copy(), 1.0), TypeError, "value must be an integer"),
    ("color beyond 24 bits", lambda: quorvel.capture(IMG, 0x1000000, MASK.copy(), 1), ValueError, "color must be in"),
    # set_label
    ("masks list", lambda: quorvel.set_label([[0, 1]], 1), TypeError, "masks must be a numpy array"),
    ("masks bool", lambda: quorvel.set_label(STACK.astype(bool), 1), TypeError, "masks must be a uint8"),
    ("masks 4-D", lambda: quorvel.set_label(STACK[None].copy(), 1), ValueError, "masks must be a (rows, columns)"),
    ("masks Fortran", lambda: quorvel.set_label(np.asfortranarray(STACK), 1), ValueError, "masks must be C-contiguous"),
    ("masks read-only", lambda: quorvel.set_label(_read_only(STACK), 1), ValueError, "masks is read-only"),
    ("masks value", lambda: quorvel.set_label(STACK.copy(), -1), ValueError, "value must be in 0..255"),
    # merge
    ("sources number", lambda: quorvel.merge(5, 1), TypeError, "sources must be a sequence"),
    ("sources text", lambda: quorvel.merge("ab", 1), TypeError, "sources must be a sequence"),
    ("sources shapes", lambda: quorvel.merge([STACK, STACK[:1]], 1), ValueError, "sources[1] has shape (1, 3, 4) but sources[0]"),
    ("sources real", lambda: quorvel.merge([STACK, STACK * 1.0], 1), TypeError, "sources[1] must be a mask of integers"),
    ("sources 1-D", lambda: quorvel.merge([np.zeros(3, np.uint8)], 1), ValueError, "sources[0] must be a (rows, columns)"),
    ("sources none, no out", lambda: quorvel.merge([], 1), ValueError, "sources is empty, so out must be given"),
    ("merge out shape", lambda: quorvel.merge([STACK], 1, out=MASK.copy()), ValueError, "out has shape (3, 4) but sources[0]"),
    ("merge value", lambda: quorvel.merge([STACK], 300), ValueError, "value must be in 0..255"),
    # compose
    ("planes label 256", lambda: quorvel.compose([MASK, MASK.astype(np.int16) + 256]), ValueError, "planes[1] holds 256"),
    ("planes real", lambda: quorvel.compose([MASK * 1.0]), TypeError, "planes[0] must hold integers"),
    ("planes shapes", lambda: quorvel.compose([MASK, MASK.T]), ValueError, "planes[1] has shape (4, 3)"),
    ("planes none, no out", lambda: quorvel.compose([]), ValueError, "planes is empty, so out must be given"),
    ("planes scalar array", lambda: quorvel.compose(np.uint8(3)), TypeError, "planes must be a sequence"),
    # volume
    ("spacing pair", lambda: quorvel.volume(STACK, (1, 1)), ValueError, "spacing must be (x, y, z) voxel sizes, not 2"),
    ("spacing zero", lambda: quorvel.volume(STACK, (1, 1, 0)), ValueError, "spacing[2] must be positive"),
    ("spacing negative", lambda: quorvel.volume(STACK, (-1, 1, 1)), ValueError, "spacing[0] must be positive"),
    ("spacing too small for float32", lambda: quorvel.volume(STACK, (1e-50, 1, 1)), ValueError, "spacing[0] must be positive"),
    ("spacing NaN", lambda: quorvel.volume(STACK, (1, float("nan"), 1)), ValueError, "spacing[1] must be finite"),
    ("spacing beyond float32", lambda: quorvel.volume(STACK, (1e39, 1, 1)), ValueError, "spacing[0] must be finite as a 32-bit"),
    ("spacing text", lambda: quorvel.volume(STACK, "1,1,1"), TypeError, "spacing must be (x, y, z)"),
    ("spacing item text", lambda: quorvel.volume(STACK, (1, "1", 1)), TypeError, "spacing[1] must be a real"),
    ("variant", lambda: quorvel.volume(STACK, (1, 1, 1), "fast"), ValueError, "variant must be 'improved' or 'simple'"),
    ("volume masks real", lambda: quorvel.volume(STACK * 1.0, (1, 1, 1)), TypeError, "masks must be a mask of integers"),
    ("volume masks 1-D", lambda: quorvel.volume(np.zeros(4, np.uint8), (1, 1, 1)), ValueError, "masks must be a (rows"),
    ("volume too many slices", lambda: quorvel.volume(np.broadcast_to(np.uint8(0), (2**31, 1, 1)), (1, 1, 1)),
     ValueError, "masks has 2147483648 along an axis"),
]


@pytest.mark.parametrize("call, error, message", [case[1:] for case in BAD], ids=[case[0] for case in BAD])
def test_bad_argument_is_refused(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(message), str(raised.value)


def _shifted(length, shift, depth):
    """Two (1, length, depth) images in one buffer, the second `shift` pixels on."""
    buffer = np.arange((length + shift) * depth, dtype=np.uint8).reshape(1, length + shift, depth)
    return buffer, buffer[:, :length], buffer[:, shift:]


OVERLAPS = [
    ("blend out one pixel past base",
     lambda b, x, y: quorvel.blend(x, np.zeros((1, 10, 3), np.uint8), 0.5, 0, out=y), (10, 1, 3), "out overlaps base"),
    ("blend out one pixel before overlay",
     lambda b, x, y: quorvel.blend(np.zeros((1, 10, 3), np.uint8), y, 0.5, 0, out=x), (10, 1, 3), "out overlaps overlay"),
    ("capture mask over the pixels",
     lambda b, x, y: quorvel.capture(x, 0, b.reshape(-1)[5:45].reshape(1, 40), 9), (40, 0, 3), "mask overlaps pixels"),
    ("merge out one slice on",
     lambda b, x, y: quorvel.merge([x.reshape(3, 2, 2)], 9, out=y.reshape(3, 2, 2)), (12, 4, 1), "out overlaps sources[0]"),
    ("merge out is one source and overlaps another",
     lambda b, x, y: quorvel.merge([y.reshape(3, 2, 2), x.reshape(3, 2, 2)], 9, out=y.reshape(3, 2, 2)), (12, 4, 1),
     "out overlaps sources[1]"),
    ("compose out half over a plane",
     lambda b, x, y: quorvel.compose([x.reshape(2, 4)], out=y.reshape(2, 4)), (8, 4, 1), "out overlaps planes[0]"),
]


@pytest.mark.parametrize("call, layout, message", [case[1:] for case in OVERLAPS], ids=[case[0] for case in OVERLAPS])
def test_overlap_the_header_does_not_allow_is_refused(call, layout, message):
    buffer, first, second = _shifted(*layout)
    before = buffer.copy()
    with pytest.raises(ValueError) as raised:
        call(buffer, first, second)
    assert str(raised.value).startswith(message), str(raised.value)
    np.testing.assert_array_equal(buffer, before)  # refused before anything was written


def test_refused_in_place_calls_write_nothing():
    masks = np.arange(24, dtype=np.uint8).reshape(2, 3, 4)
    before = masks.copy()
    with pytest.raises(ValueError):
        quorvel.set_label(masks, 256)
    with pytest.raises(ValueError):
        quorvel.capture(IMG, (0, 0, 0), masks[0], 1000)
    np.testing.assert_array_equal(masks, before)


# ---- finding the module ---------------------------------------------------------------------

def _python(code, **environment):
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


def test_a_wrong_quorvel_library_is_an_error_not_a_fallback():
    result = _python("import quorvel, numpy; quorvel.volume(numpy.zeros((1, 1)), (1, 1, 1))",
                     QUORVEL_LIBRARY="/nonexistent/libQuorvel.so.1")
    assert result.returncode != 0
    assert "LibraryNotFound: QUORVEL_LIBRARY names '/nonexistent/libQuorvel.so.1'" in result.stderr
    version = subprocess.run([sys.executable, "-m", "quorvel", "--version"], capture_output=True, text=True,
                             env=dict(os.environ, QUORVEL_LIBRARY="/nonexistent/libQuorvel.so.1"))
    assert version.returncode == 1 and "library: not found" in version.stderr


def test_load_refuses_a_library_that_is_not_quorvel():
    current = _library.library().path
    try:
        with pytest.raises(quorvel.LibraryNotFound, match="not a Quorvel module"):
            quorvel.load("/lib/x86_64-linux-gnu/libm.so.6" if os.path.exists("/lib/x86_64-linux-gnu/libm.so.6")
                         else "/lib64/libm.so.6")
    finally:
        quorvel.load(current)
    assert quorvel.library_version() != "unknown"


@pytest.mark.parametrize("name, link, version", [
    ("libQuorvel.so.1.2.3", "libQuorvel.so.1", "1.2.3"),
    ("libQuorvel.so.1", None, "1"),
    ("libQuorvel.so", None, "unknown"),
    ("Quorvel.dll", None, "unknown"),
])
def test_library_version_comes_from_the_resolved_file_name(tmp_path, name, link, version):
    (tmp_path / name).write_bytes(b"")
    path = tmp_path / name
    if link:
        (tmp_path / link).symlink_to(name)
        path = tmp_path / link
    assert _library._version_from_file_name(str(path)) == version
