"""The machine schema's volume rows, as the quorvel tool prints them.

One row type serves the tool's ``volume`` and ``labels`` (JSON, CSV, TSV), this package's
:func:`quorvel.volume` and :func:`quorvel.label_volumes`, and the cohort table: the same
columns, in the same order, under the same names. The schema itself is
``docs/schema/quorvel.schema.json`` in the source tree (``/usr/share/quorvel/`` where
``quorvel-tools`` is installed).
"""

from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Tuple

#: The version of the machine schema; a JSON document's ``schema_version``.
SCHEMA_VERSION = 1


class VolumeRow(NamedTuple):
    """One measurement: one label, mask or total of one image.

    Attributes
    ----------
    file : str or None
        The image's file, as named; None for an array measured without one.
    volume_index : int
        The 3-D volume of a 4-D image; 0 otherwise.
    kind : str
        ``"label"`` (one label of a map), ``"mask"`` (every marked voxel: non-zero, or at
        least `threshold`), ``"total"`` (every labelled voxel of a map, in its own row) or
        ``"error"`` (not measured; `error` says why).
    label : int or None
        The label of a label row; None otherwise.
    name : str or None
        The label's name from the table given; None without one.
    threshold : float or None
        A mask row's threshold; None where non-zero voxels are marked.
    voxels, nonempty_slices, slices : int or None
        Marked voxels, the slices (along the third voxel axis) that hold any, and all
        slices.
    volume_mm3, volume_ml : float or None
        The library's volume, with its rounding, and that in mL.
    variant : str or None
        ``"improved"`` or ``"simple"``: the library's operation.
    voxel_x_mm, voxel_y_mm, voxel_z_mm : float or None
        The voxel size in mm; z is the spacing between slice planes.
    header_unit : str or None
        The spatial unit the header gives (``"mm"``, ``"m"``, ``"um"``); None where it gives
        none and millimetres are assumed (a warning says so).
    z_used_mm : float or None
        The z factor of the volume.
    warnings : tuple of str
        What the reader noticed that concerns measuring, each as ``"FILE: ..."``.
    error : str or None
        Why an error row was not measured.
    """

    file: Optional[str]
    volume_index: int
    kind: str
    label: Optional[int]
    name: Optional[str]
    threshold: Optional[float]
    voxels: Optional[int]
    nonempty_slices: Optional[int]
    slices: Optional[int]
    volume_mm3: Optional[float]
    volume_ml: Optional[float]
    variant: Optional[str]
    voxel_x_mm: Optional[float]
    voxel_y_mm: Optional[float]
    voxel_z_mm: Optional[float]
    header_unit: Optional[str]
    z_used_mm: Optional[float]
    warnings: Tuple[str, ...]
    error: Optional[str]

    def as_dict(self) -> Dict[str, Any]:
        """The row as the schema's JSON object (warnings as a list)."""
        row = self._asdict()
        row["warnings"] = list(self.warnings)
        return dict(row)


#: The schema's columns, in order.
COLUMNS: Tuple[str, ...] = VolumeRow._fields


def volumes_document(rows: Iterable[VolumeRow]) -> Dict[str, Any]:
    """The rows as the schema's ``volumes`` document, as ``quorvel labels --format json``
    prints it.

    Parameters
    ----------
    rows : iterable of VolumeRow

    Returns
    -------
    dict
        ``{"schema_version": 1, "document": "volumes", "rows": [...]}``, ready for
        ``json.dump``.
    """
    listed: List[Dict[str, Any]] = [row.as_dict() for row in rows]
    return {"schema_version": SCHEMA_VERSION, "document": "volumes", "rows": listed}


def error_row(file: Optional[str], message: str) -> VolumeRow:
    """The row of an image that could not be measured."""
    return VolumeRow(file, 0, "error", None, None, None, None, None, None, None, None, None, None, None,
                     None, None, None, (), message)
