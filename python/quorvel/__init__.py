"""Quorvel from Python: the library's pixel and mask operations on numpy arrays, every
argument checked before it reaches the native module.

    >>> import quorvel
    >>> atlas = quorvel.from_nifti("aal.nii.gz")
    >>> quorvel.volume(atlas.masks == 45, atlas.spacing)
    Volume(nonempty_slices=33, mm3=12133.0, ml=12.133)

The operations (see quorvel.operations for the layouts):
    render, blend, capture, set_label, merge, compose, volume
Images and labels: from_nifti, label_volumes (with image=, the statistics of an image
under each label), read_label_names.
Segmentation (see quorvel.segment): grow, interpolate, components.
The module is found as quorvel._library describes (QUORVEL_LIBRARY names it
explicitly) or loaded with load(path). The cohort runner is quorvel.cohort.
"""

from ._library import LibraryNotFound, load
from .images import MaskStack, from_nifti
from .labels import LabelVolume, read_label_names
from .operations import (PALETTE, ColorTables, Volume, blend, capture, compose, merge, render,
                         set_label, volume)
from .segment import (Component, Components, LabelStatistics, Region, components, grow, interpolate,
                      label_volumes)

__version__ = "1.0.0"


def library_version():
    """The loaded module's version, from the name of the file it resolves to
    (libQuorvel.so.1 -> libQuorvel.so.1.0.0 gives "1.0.0"), or "unknown"."""
    from ._library import library
    return library().version


__all__ = ["ColorTables", "Component", "Components", "LabelStatistics", "LabelVolume",
           "LibraryNotFound", "MaskStack", "PALETTE", "Region", "Volume", "blend", "capture",
           "components", "compose", "from_nifti", "grow", "interpolate", "label_volumes",
           "library_version", "load", "merge", "read_label_names", "render", "set_label",
           "volume"]
