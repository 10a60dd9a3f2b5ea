"""Argument checks: everything the C API leaves to its caller.

The C functions validate nothing, so a wrong dtype, a short buffer or inconsistent sizes
would read or write outside the caller's memory. Every value that reaches the module
passes through here first. Type errors (a wrong dtype, not an integer) raise TypeError,
everything else (dimensions, shapes, ranges, memory layout, overlap) raises ValueError,
and every message starts with the argument's name.

Arrays that are only read are converted freely (a C-contiguous copy, a narrower integer
type once the values are known to fit); arrays that are written are never copied, since
the caller expects the writes in the array they passed, so they must already be exactly
what the C API needs.
"""

import collections.abc
import math
import numbers
import operator

import numpy as np

INT32_MAX = 2**31 - 1


def integer(name, value, lo, hi):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not a bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not lo <= number <= hi:
        raise ValueError(f"{name} must be in {lo}..{hi}, not {number}")
    return number


def byte(name, value):
    return integer(name, value, 0, 255)


def whole(name, value, lo, hi):
    """An integer, or a real number with an integral value (a window bound computed as
    centre - width / 2, say)."""
    if isinstance(value, numbers.Real) and not isinstance(value, (numbers.Integral, np.bool_)):
        number = float(value)
        if not math.isfinite(number) or not number.is_integer():
            raise ValueError(f"{name} must be a whole number, not {number!r}")
        value = int(number)
    return integer(name, value, lo, hi)


def real(name, value, lo=None, hi=None, positive=False):
    """A finite real that also stays finite as the C API's single-precision float."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    number = float(value)
    with np.errstate(over="ignore"):
        as_single = float(np.float32(number))
    if not math.isfinite(number) or not math.isfinite(as_single):
        raise ValueError(f"{name} must be finite as a 32-bit float, not {number!r}")
    if positive and not as_single > 0.0:
        raise ValueError(f"{name} must be positive, not {number!r}")
    if lo is not None and not lo <= number <= hi:
        raise ValueError(f"{name} must be in [{lo}, {hi}], not {number!r}")
    return number


def ordered(name, value, what):
    """A sequence whose order means something (a colour's red, green and blue; a voxel
    size's x, y and z): a tuple, list, array or other Sequence. A set or a mapping has
    a length but no order, so it is refused rather than read in its iteration order."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"{name} must be {what}, not {type(value).__name__}")
    if not isinstance(value, (collections.abc.Sequence, np.ndarray)):
        raise TypeError(f"{name} must be an ordered sequence, {what}, not {type(value).__name__}")
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array; give {what} as plain values")
    return value


def colour(name, value):
    """(red, green, blue) bytes, or a packed 0xRRGGBB integer, as a packed integer."""
    if isinstance(value, (numbers.Integral, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return integer(name, value, 0, 0xFFFFFF)
    ordered(name, value, "(red, green, blue) or 0xRRGGBB")
    if len(value) != 3:
        raise ValueError(f"{name} must be (red, green, blue), not {len(value)} values")
    red, green, blue = (byte(f"{name}[{i}]", v) for i, v in enumerate(value))
    return red << 16 | green << 8 | blue


def not_masked(name, value):
    """Masked arrays are refused: the range checks (min, max) skip masked values while
    the library would read every value, so a masked 300 would be drawn as label 44. The
    caller says what a masked value stands for with value.filled(...)."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array; the library reads every value, masked or not: "
                        f"pass {name}.filled(value) with the value masked elements stand for")


def array(name, value):
    not_masked(name, value)
    if isinstance(value, np.ndarray):
        result = value
    else:
        if value is None:
            raise TypeError(f"{name} must be an array, not None")
        try:
            result = np.asarray(value)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{name} must be an array: {error}") from None
    if result.dtype.hasobject or result.dtype.fields is not None:
        raise TypeError(f"{name} must be a numeric array, not {result.dtype}")
    return result


def dimensions(name, a, allowed, what):
    if a.ndim not in allowed:
        raise ValueError(f"{name} must be {what}, not an array of shape {a.shape}")
    for extent in a.shape:
        if extent > INT32_MAX:
            raise ValueError(f"{name} has {extent} along an axis; the C API counts in int32")


def same_shape(name, a, shape, other):
    if a.shape != tuple(shape):
        raise ValueError(f"{name} has shape {a.shape} but {other} has shape {tuple(shape)}")


def read_bytes(name, a):
    """A uint8 array that is only read (pixels): exactly uint8, made C-contiguous."""
    if a.dtype != np.uint8:
        raise TypeError(f"{name} must be a uint8 array, not {a.dtype}")
    return np.ascontiguousarray(a)


def read_values(name, a, dtype, lo, hi):
    """An integer (or bool) array that is only read, as C-contiguous `dtype` once every
    value is known to lie in lo..hi."""
    kind = a.dtype.kind
    if kind not in "biu":
        raise TypeError(f"{name} must hold integers, not {a.dtype}")
    if a.dtype == dtype:
        return np.ascontiguousarray(a)
    if kind != "b" and a.size:
        smallest, largest = int(a.min()), int(a.max())
        if smallest < lo or largest > hi:
            bad = smallest if smallest < lo else largest
            raise ValueError(f"{name} holds {bad}, outside {lo}..{hi}")
    return np.ascontiguousarray(a, dtype=dtype)


def read_marks(name, a):
    """A mask that is only read and of which only the zero / non-zero test matters, as
    C-contiguous bytes: a view where the stored bytes already are that test."""
    kind = a.dtype.kind
    if kind not in "biu":
        raise TypeError(f"{name} must be a mask of integers or bools, not {a.dtype}")
    if a.dtype.itemsize == 1:
        return np.ascontiguousarray(a).view(np.uint8)
    # order="C": a ufunc's result otherwise follows the input's memory order, and a
    # Fortran-ordered or reversed input would give a result that is not C-contiguous.
    return np.not_equal(a, 0, order="C").view(np.uint8)


def written_bytes(name, a, allowed, what):
    """A uint8 array the C API writes into: never copied, so it must be exactly right."""
    not_masked(name, a)
    if not isinstance(a, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, since it is written in place, "
                        f"not {type(a).__name__}")
    if a.dtype != np.uint8:
        raise TypeError(f"{name} must be a uint8 array, since it is written in place, not {a.dtype}")
    dimensions(name, a, allowed, what)
    if not a.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous, since it is written in place")
    if not a.flags.writeable:
        raise ValueError(f"{name} is read-only, and it is written in place")
    return a


def address(a):
    return a.__array_interface__["data"][0]


def is_same_buffer(a, b):
    """Whether two C-contiguous arrays occupy exactly the same bytes."""
    return address(a) == address(b) and a.nbytes == b.nbytes


def refuse_overlap(out_name, out, name, a, may_be_same):
    """out may be exactly `a` where the operation allows it; any other overlap would
    let a write change a byte that is still to be read. Both arrays are C-contiguous,
    so their extents overlapping means their bytes do."""
    if out.nbytes == 0 or a.nbytes == 0:
        return
    if may_be_same and is_same_buffer(out, a):
        return
    if np.may_share_memory(out, a):
        allowed = " (it may be exactly that array)" if may_be_same else ""
        raise ValueError(f"{out_name} overlaps {name}{allowed}")


def slice_pointers(stack):
    """The addresses of the slices of a C-contiguous (slices, rows, columns) array, as
    the array of pointers the C API takes for a mask volume."""
    slices = stack.shape[0]
    plane = stack.shape[1] * stack.shape[2]
    return np.uintp(address(stack)) + np.arange(slices, dtype=np.uintp) * np.uintp(plane)
