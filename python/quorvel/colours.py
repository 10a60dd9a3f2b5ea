"""Colour tables as the quorvel tool reads them: MRIcron's binary 768-byte ``.lut`` (with
the names of the ``.txt`` beside it), ITK-SNAP label descriptions, Slicer colour tables,
and names-only tables; label 0 is never coloured, and a label a table does not list takes
the built-in palette's colour."""

import math
import os
from typing import Dict, Mapping, Optional, Union

_MRICRON_LUT_BYTES = 768
_MAX_TABLE_BYTES = 64 << 20


def palette_colour(label: int) -> int:
    """The built-in palette's colour of a label, 0xRRGGBB: hues a golden angle apart, as
    the quorvel tool colours labels without a table.

    Parameters
    ----------
    label : int

    Returns
    -------
    int
    """
    h = math.fmod(float(int(math.fmod(label, 100000))) * 137.50776, 360.0) / 60.0
    s, v = 0.75, 0.95
    c = v * s
    x = c * (1 - abs(math.fmod(h, 2.0) - 1))
    m = v - c
    sector = int(h)
    r, g, b = {0: (c, x, 0), 1: (x, c, 0), 2: (0, c, x), 3: (0, x, c), 4: (x, 0, c)}.get(sector, (c, 0, x))
    return int((r + m) * 255) << 16 | int((g + m) * 255) << 8 | int((b + m) * 255)


class ColourTable:
    """Label colours and names.

    Parameters
    ----------
    colours : mapping of int to int, optional
        0xRRGGBB per label.
    names : mapping of int to str, optional
        A name per label.

    Notes
    -----
    :meth:`colour` follows the quorvel tool: label 0 is never coloured (a table's entry 0,
    white in some atlases' tables, colours no background); a label the table does not
    list, or any label of a table without colours, takes the palette's colour; an entry of
    0 (black) leaves the grey as it is.
    """

    def __init__(self, colours: Optional[Mapping[int, int]] = None,
                 names: Optional[Mapping[int, str]] = None) -> None:
        self.colours: Dict[int, int] = {int(k): int(v) & 0xFFFFFF for k, v in (colours or {}).items()}
        self.names: Dict[int, str] = {int(k): str(v) for k, v in (names or {}).items()}

    def colour(self, label: int) -> int:
        """The 0xRRGGBB colour the tool draws `label` in (0: not coloured).

        Parameters
        ----------
        label : int

        Returns
        -------
        int
        """
        if label == 0:
            return 0
        if not self.colours:
            return palette_colour(label)
        found = self.colours.get(int(label))
        return palette_colour(label) if found is None else found

    def name(self, label: int) -> Optional[str]:
        """The table's name of `label`, None if it has none.

        Parameters
        ----------
        label : int

        Returns
        -------
        str or None
        """
        return self.names.get(int(label))

    def __repr__(self) -> str:
        return f"ColourTable({len(self.colours)} colours, {len(self.names)} names)"


def _number(token: str) -> Optional[float]:
    try:
        value = float(token)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _clamp(value: float) -> int:
    return int(min(255.0, max(0.0, value)))


def _parse_text(data: bytes) -> ColourTable:
    table = ColourTable()
    for raw in data.decode("utf-8", errors="replace").split("\n"):
        line = raw[:-1] if raw.endswith("\r") else raw
        if not line or line.startswith("#"):
            continue
        tokens = line.split()
        index = _number(tokens[0]) if tokens else None
        if len(tokens) < 2 or index is None or index != math.floor(index) or not 0 <= index <= 9e15:
            continue
        label = int(index)
        red = _number(tokens[1])
        if red is not None:
            green, blue = (_number(tokens[2]), _number(tokens[3])) if len(tokens) >= 4 else (None, None)
            if green is None or blue is None:
                continue
            table.colours[label] = _clamp(red) << 16 | _clamp(green) << 8 | _clamp(blue)
            first, last = line.find('"'), line.rfind('"')
            if first >= 0 and last > first:
                table.names[label] = line[first + 1:last]
        else:
            table.names[label] = tokens[1]
            if len(tokens) >= 5:
                rgb = [_number(t) for t in tokens[2:5]]
                if all(v is not None for v in rgb):
                    table.colours[label] = _clamp(rgb[0]) << 16 | _clamp(rgb[1]) << 8 | _clamp(rgb[2])
    return table


def read_colour_table(path: Union[str, "os.PathLike[str]"]) -> ColourTable:
    """Reads a colour table as the quorvel tool's ``--lut`` does.

    Parameters
    ----------
    path : str or os.PathLike
        MRIcron's binary ``.lut`` of 768 bytes (256 reds, greens, blues; names from the
        ``.txt`` of the same stem where there is one), an ITK-SNAP label description file
        (``IDX R G B A VIS MSH "LABEL"``), a Slicer colour table (``index name R G B A``)
        or a names-only table (``index name``, as MRIcron's ``.txt``).

    Returns
    -------
    ColourTable

    Raises
    ------
    ValueError
        A file that is none of these kinds, or larger than 64 MiB.
    """
    path = os.fspath(path)
    size = os.path.getsize(path)
    if size > _MAX_TABLE_BYTES:
        raise ValueError(f"{path}: {size} bytes is too large for a colour table")
    with open(path, "rb") as file:
        data = file.read()
    binary = len(data) == _MRICRON_LUT_BYTES and path.endswith(".lut")
    table = ColourTable() if binary else _parse_text(data)
    if binary or (not table.colours and not table.names and len(data) == _MRICRON_LUT_BYTES):
        colours = {label: data[label] << 16 | data[256 + label] << 8 | data[512 + label] for label in range(1, 256)}
        names: Dict[int, str] = {}
        beside = path[:-4] + ".txt" if path.endswith(".lut") else None
        if beside and os.path.isfile(beside):
            names = read_colour_table(beside).names
        return ColourTable(colours, names)
    if not table.colours and not table.names:
        raise ValueError(f"{path}: not a colour table (MRIcron .lut, ITK-SNAP or Slicer)")
    return table
