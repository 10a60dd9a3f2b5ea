#!/usr/bin/env bash
# install_test.sh -- installs the package offline into a fresh virtual environment that
# sees the system's packages, as the README says, and runs it from there: the module found
# by name through the loader's path, then the module installed into the environment as the
# README's recipe does (the library alone: no quorvel there that could not find it); the
# package's metadata, its type marker and its help.
# Usage: install_test.sh PYTHON PACKAGE_DIR WORK_DIR MODULE_DIR LIBRARY_VERSION BUILD_DIR
set -euo pipefail
python=$1 package=$2 work=$3 module_dir=$4 library_version=$5 build=$6
rm -rf "$work"
mkdir -p "$work/src"
# pip builds a local directory in place; building a copy keeps the source tree clean.
cp -r "$package/pyproject.toml" "$package/README.md" "$package/quorvel" "$work/src/"
"$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv_python" -m pip install -q --no-build-isolation --no-index "$work/src"
cd "$work"  # away from the source tree: only the installed package can be imported
run() { env -u PYTHONPATH -u QUORVEL_LIBRARY LD_LIBRARY_PATH="$module_dir" "$@"; }

installed=$(run "$venv_python" -c 'import quorvel; print(quorvel.__file__)')
case $installed in
  "$work/venv/"*) ;;
  *) echo "FAILED: quorvel imported from $installed, not from the virtual environment"; exit 1 ;;
esac
package_version=$(run "$venv_python" -c 'import importlib.metadata as m; print(m.version("quorvel"))')
version=$(run "$venv_python" -m quorvel --version)
echo "$version"
expected="quorvel $package_version
library $library_version ($module_dir/libQuorvel.so.1)"
if [ "$version" != "$expected" ]; then
  echo "FAILED: expected:"; echo "$expected"; exit 1
fi
run "$venv_python" -c '
import numpy, quorvel
row = quorvel.volume(numpy.ones((2, 3, 4), numpy.uint8), (0.5, 1, 2))
assert (row.voxels, row.nonempty_slices, row.volume_mm3, row.volume_ml) == (24, 2, 24.0, 0.024)'
run "$work/venv/bin/quorvel-cohort" --help >/dev/null
run "$venv_python" -m quorvel --help | grep -q 'label_volumes' || { echo "FAILED: python -m quorvel --help"; exit 1; }
run "$venv_python" - <<'PY' || { echo "FAILED: the package's metadata"; exit 1; }
import importlib.metadata as m, pathlib, quorvel
meta = m.metadata("quorvel")
assert meta["License"] == "Apache-2.0", meta["License"]
assert "Homepage, https://" in " ".join(meta.get_all("Project-URL")), meta.get_all("Project-URL")
assert meta["Summary"].startswith("Quorvel's pixel and mask operations") and "VolumeRow" in meta.get_payload()
assert (pathlib.Path(quorvel.__file__).parent / "py.typed").is_file()
PY
# The README's recipe: the library alone into the environment, found there without a path.
cmake --install "$build" --prefix "$work/venv" --component runtime >/dev/null
[ ! -e "$work/venv/bin/quorvel" ] || { echo "FAILED: a quorvel tool in the environment"; exit 1; }
found=$(env -u PYTHONPATH -u QUORVEL_LIBRARY -u LD_LIBRARY_PATH "$venv_python" -m quorvel --version | tail -1)
case $found in
  "library $library_version ($work/venv/lib/libQuorvel.so.1)") ;;
  *) echo "FAILED: the module installed into the environment: $found"; exit 1 ;;
esac
echo "ok: installed offline into $work/venv; --version, --help, an operation, the cohort script and the metadata; the module installed beside it is found"
