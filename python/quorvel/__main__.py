"""python -m quorvel: what the package does, and --version: the package's and the loaded
module's versions."""

import argparse
import sys
from typing import List, Optional

from . import LibraryNotFound, __version__
from ._library import library

_WHAT = """\
Quorvel's Python package: the library's pixel and mask operations on numpy arrays and on
images (a path, a nibabel image or a quorvel.MaskStack), with the quorvel tool's figures.

  import quorvel
  atlas = quorvel.from_nifti("aal.nii.gz")                 # MaskStack: (z, y, x) voxels, affine, mm
  rows = quorvel.label_volumes(atlas, names="aal.nii.lut")  # the tool's rows (quorvel.COLUMNS)
  picture = quorvel.render("ch2.nii.gz", atlas, quorvel.read_colour_table("aal.nii.lut"), rgb=True)
  atlas.like(atlas.masks == 45).save("cuneus.nii.gz")

functions:
  volume          voxels, non-empty slices and volume of a mask (a label, a threshold)
  label_volumes   every label's row, and the total's; the tool's `labels`
  render          a plane, or an image's slice exactly as `quorvel render` draws it
  blend, capture, set_label, merge, compose
                  the library's other operations on arrays
  from_nifti      a NIfTI file or nibabel image as a MaskStack (to_nifti, save)
  read_colour_table, read_label_names
                  MRIcron .lut/.txt, ITK-SNAP and Slicer tables, by the tool's rules
  load, library_version
                  the native module (QUORVEL_LIBRARY names it; Debian: libquorvel1)

python -m quorvel.cohort measures many label maps on a Dask cluster (--help there)."""


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quorvel", description=_WHAT,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="store_true",
                        help="print the package's and the native module's versions")
    args = parser.parse_args(argv)
    if not args.version:
        parser.print_help()
        return 0
    try:
        loaded = library()
    except LibraryNotFound as error:
        print(f"quorvel {__version__}\nlibrary: not found: {error}", file=sys.stderr)
        return 1
    print(f"quorvel {__version__}\nlibrary {loaded.version} ({loaded.path})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
