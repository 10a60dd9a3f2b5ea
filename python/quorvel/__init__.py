"""Quorvel from Python: the library's pixel and mask operations on numpy arrays and on
images (a path, a nibabel image or a MaskStack), every argument checked before it reaches
the native module, every figure a row of the schema the quorvel tool prints.

>>> import quorvel
>>> atlas = quorvel.from_nifti("aal.nii.gz")
>>> quorvel.volume(atlas, label=45).volume_ml
12.133

Operations (see :mod:`quorvel.operations` for the layouts): render, blend, capture,
set_label, merge, compose, volume. Images and labels: from_nifti, MaskStack,
label_volumes (with image=, the statistics of an image under each label), read_colour_table,
read_label_names. Segmentation (see :mod:`quorvel.segment`): grow, interpolate, components.
Rows: VolumeRow, volumes_document.
The module is found as :mod:`quorvel._library` describes (``QUORVEL_LIBRARY`` names it
explicitly) or loaded with :func:`load`. The cohort runner is :mod:`quorvel.cohort`.
"""

from ._library import LibraryNotFound, load
from .colours import ColourTable, read_colour_table
from .images import MaskStack, from_nifti
from .labels import LabelVolume, read_label_names
from .operations import (PALETTE, ColorTables, blend, capture, compose, merge, render, set_label,
                         volume)
from .rows import COLUMNS, SCHEMA_VERSION, VolumeRow, volumes_document
from .segment import (Component, Components, LabelStatistics, Region, components, grow, interpolate,
                      label_volumes)

__version__ = "1.1.0"


def library_version() -> str:
    """The loaded module's version.

    Returns
    -------
    str
        On Linux from the name of the file the module resolves to (libQuorvel.so.1 ->
        libQuorvel.so.1.0.0 gives "1.0.0"), on Windows from the DLL's version resource;
        "unknown" where neither tells.
    """
    from ._library import library
    return library().version


__all__ = ["COLUMNS", "ColorTables", "ColourTable", "Component", "Components", "LabelStatistics", "LabelVolume",
           "LibraryNotFound", "MaskStack", "PALETTE", "Region", "SCHEMA_VERSION", "VolumeRow", "blend", "capture",
           "components", "compose", "from_nifti", "grow", "interpolate", "label_volumes", "library_version", "load",
           "merge", "read_colour_table", "read_label_names", "render", "set_label", "volume", "volumes_document"]
