#!/usr/bin/env bash
# install_test.sh -- installs the package offline into a fresh virtual environment that
# sees the system's packages, as the README says, and runs it from there, the module
# found by name through the loader's path.
# Usage: install_test.sh PYTHON PACKAGE_DIR WORK_DIR MODULE_DIR LIBRARY_VERSION
set -euo pipefail
python=$1 package=$2 work=$3 module_dir=$4 library_version=$5
rm -rf "$work"
mkdir -p "$work/src"
# pip builds a local directory in place; building a copy keeps the source tree clean.
cp -r "$package/pyproject.toml" "$package/quorvel" "$work/src/"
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
assert quorvel.volume(numpy.ones((2, 3, 4), numpy.uint8), (0.5, 1, 2)) == (2, 24.0, 0.024)'
run "$work/venv/bin/quorvel-cohort" --help >/dev/null
echo "ok: installed offline into $work/venv; --version, an operation and the cohort script run from it"
