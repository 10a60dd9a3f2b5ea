#!/usr/bin/env bash
# dicom_decoders.sh -- a compressed series (JPEG 2000, JPEG-LS and RLE slices, made from
# python3-pydicom's test files, which the real-data test fetches) read by several decoding
# children and, confined to one core, by one: both voxel for voxel the same as its values
# stored uncompressed; and a series with two damaged files: the same one-line error, naming
# the first, either way.
# Usage: dicom_decoders.sh QUORVEL WORK_DIR PYDICOM_TEST_FILES
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$2
files=$(cd "$3" && pwd)
rm -rf "$work" && mkdir -p "$work" && cd "$work"
passed=0
failures=0
check() {  # check "what" command...: the command must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
/usr/bin/python3 "$here/dicom_decoders.py" "$files" series
# The tool on one core: one decoding child.
printf '#!/bin/sh\nexec taskset -c 0 %s "$@"\n' "$quorvel" > one_core && chmod +x one_core
cores=$(nproc)
echo "decoding children: up to $cores, against one"

check "several decoders: the compressed series equals its uncompressed values" \
  /usr/bin/python3 "$here/dicom_check.py" "$quorvel" same series/compressed series/native
check "one decoder: the same" \
  /usr/bin/python3 "$here/dicom_check.py" ./one_core same series/compressed series/native

# damaged: exit 3 and one line naming the first damaged file (05.dcm; 12.dcm is damaged too)
failure() {  # failure TOOL: its exit code and its stderr on reading the damaged series whole
  local status=0
  "$1" labels series/damaged --format csv >/dev/null 2>stderr.txt || status=$?
  echo "exit $status: $(grep -v '^warning:' stderr.txt)"
}
many=$(failure "$quorvel")
one=$(failure ./one_core)
check "damaged: exit 3, one line naming the first damaged file ($many)" \
  bash -c '[[ $1 == "exit 3: quorvel: "*"/05.dcm: a damaged compressed frame: 3 RLE segments" ]]' _ "$many"
check "damaged: one decoder says the same ($one)" test "$many" = "$one"
check "damaged: a slice of an undamaged file still renders" \
  "$quorvel" -q render series/damaged --slice 3 -o slice3.png

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
