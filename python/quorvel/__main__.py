"""python -m quorvel --version: the package's and the loaded module's versions."""

import argparse
import sys

from . import LibraryNotFound, __version__
from ._library import library


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m quorvel",
                                     description="Quorvel's Python binding.")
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
