#!/usr/bin/env bash
# real_data.sh -- the quorvel tool on real scans from Debian packages (fetched into the
# build tree with apt-get download, never committed), with volumes checked against an
# independent count, and the bad-input cases. Usage: real_data.sh QUORVEL WORK_DIR
set -euo pipefail
quorvel=$1
work=$2
mkdir -p "$work"
cd "$work"
passed=0
failures=0
check() {  # check "what" command...: the command must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# ---- the data -----------------------------------------------------------------------------
if [ ! -d data/usr ]; then
  rm -rf data debs && mkdir -p data debs
  # A machine whose package lists were never fetched knows no packages: fetch them once.
  (cd debs && { apt-get download mricron-data python3-pydicom >/dev/null 2>&1 ||
                { [ "$(id -u)" -eq 0 ] && apt-get update -qq && apt-get download mricron-data python3-pydicom >/dev/null; }; })
  for deb in debs/*.deb; do dpkg -x "$deb" data; done
fi
templates=data/usr/share/mricron/templates
dicom=data/usr/lib/python3/dist-packages/pydicom/data/test_files
rm -rf dcm converted && mkdir -p dcm/ct dcm/liver converted
cp "$dicom/CT_small.dcm" dcm/ct/ && cp "$dicom/liver_1frame.dcm" dcm/liver/
dcm2niix -z y -o converted -f ct dcm/ct >/dev/null
dcm2niix -z y -o converted -f liver dcm/liver >/dev/null

# An independent volume: voxels of the label times the product of the header's voxel size.
expected() {  # expected FILE [LABEL] -> "voxels mm3"
  /usr/bin/python3 - "$@" <<'PY'
import sys
import nibabel, numpy
image = nibabel.load(sys.argv[1])
data = numpy.asarray(image.dataobj)
marked = (data == int(sys.argv[2])) if len(sys.argv) > 2 else (data != 0)
zooms = image.header.get_zooms()[:3]
print(int(marked.sum()), float(marked.sum()) * float(zooms[0]) * float(zooms[1]) * float(zooms[2]))
PY
}
agrees() {  # agrees FILE LABEL-OR-EMPTY VARIANT
  local file=$1 label=$2 variant=$3 json want
  json=$("$quorvel" volume "$file" ${label:+--label "$label"} --variant "$variant" --format json)
  want=$(expected "$file" $label)
  /usr/bin/python3 - "$json" "$want" <<'PY'
import json, sys
got = json.loads(sys.argv[1])
voxels, mm3 = sys.argv[2].split()
assert got["marked_voxels"] == int(voxels), (got["marked_voxels"], voxels)
assert abs(got["volume_mm3"] - float(mm3)) <= 1e-6 * max(1.0, float(mm3)), (got["volume_mm3"], mm3)
PY
}

# ---- real scans ---------------------------------------------------------------------------
check "info on the ch2 template warns of unknown units and 1 mm voxels" \
  bash -c "'$quorvel' info $templates/ch2.nii.gz | grep -q 'no spatial unit' && '$quorvel' info $templates/ch2.nii.gz | grep -q '1 x 1 x 1'"
check "render ch2 with the aal atlas in colour" \
  "$quorvel" render $templates/ch2.nii.gz --labels $templates/aal.nii.gz --lut $templates/aal.nii.lut --opacity 0.5 -o atlas.png
check "the atlas render is a 181x217 PNG" /usr/bin/python3 -c "
import struct
header = open('atlas.png', 'rb').read(24)
assert header[:8] == b'\\x89PNG\\r\\n\\x1a\\n' and struct.unpack('>II', header[16:24]) == (181, 217)"
for label in 1 2 45 116; do
  check "aal label $label: voxels and mm3 agree with an independent count" agrees $templates/aal.nii.gz $label simple
done
check "aal, every label, improved variant" agrees $templates/aal.nii.gz "" improved
check "render the real CT through a soft-tissue window" "$quorvel" render converted/ct.nii.gz --preset soft-tissue -o ct.png
check "the window bounds are applied in scaled units" \
  bash -c "'$quorvel' render converted/ct.nii.gz --center 40 --width 400 -o ct2.png | grep -q 'stored 864 .. 1264'"
check "liver mask: voxels and mm3 agree" agrees converted/liver.nii.gz "" simple
check "liver mask, improved variant" agrees converted/liver.nii.gz 1 improved

# The mask operations on real masks: relabel, merge, compose, and capture of a render.
check "relabel the liver mask" "$quorvel" relabel converted/liver.nii.gz --value 7 -o liver7.nii.gz
check "relabelled voxels keep their count" bash -c "[ \"\$('$quorvel' volume liver7.nii.gz --label 7 --format csv | tail -1 | cut -d, -f4)\" = 36233 ]"
check "merge and compose masks on one grid" bash -c "'$quorvel' merge converted/liver.nii.gz liver7.nii.gz --value 3 -o merged.nii.gz && '$quorvel' compose liver7.nii.gz converted/liver.nii.gz -o composed.nii.gz"
check "the merge carries one label" agrees merged.nii.gz 3 simple
check "render the liver in red and capture the red back" bash -c "
  printf '0 0 0 0 0 0 0 \"none\"\n7 255 0 0 1 1 1 \"liver\"\n' > red.txt &&
  '$quorvel' render converted/liver.nii.gz --labels liver7.nii.gz --lut red.txt --opacity 1 -o painted.png &&
  '$quorvel' capture painted.png --color 255,0,0 --value 1 --like converted/liver.nii.gz -o captured.nii.gz &&
  [ \"\$('$quorvel' volume captured.nii.gz --format csv | tail -1 | cut -d, -f4)\" = 36233 ]"

# ---- bad input: one line naming the file, a documented exit code, no output -------------
fails_with() {  # fails_with CODE OUTPUT command...: exit CODE, a one-line message, no OUTPUT left
  local code=$1 output=$2; shift 2
  local status=0 message
  message=$("$@" 2>&1 >/dev/null) || status=$?
  [ "$status" -eq "$code" ] && [ "$(printf '%s\n' "$message" | wc -l)" -eq 1 ] && [ ! -e "$output" ] &&
    [ -z "$(ls -A . | grep '\.tmp')" ] || { echo "  exit $status: $message"; return 1; }
}
printf 'not an image\n' > text.nii
/usr/bin/python3 -c "
import nibabel, numpy
nibabel.save(nibabel.Nifti1Image(numpy.zeros((4, 4, 4), numpy.float32), numpy.eye(4)), 'float.nii.gz')"
check "missing file: exit 3" fails_with 3 out.png "$quorvel" render nothing.nii.gz -o out.png
check "not NIfTI: exit 3" fails_with 3 out.png "$quorvel" render text.nii -o out.png
check "unsupported datatype: exit 4" fails_with 4 out.nii.gz "$quorvel" relabel float.nii.gz -o out.nii.gz
check "dimensions that differ: exit 5" fails_with 5 out.nii.gz "$quorvel" merge converted/liver.nii.gz $templates/aal.nii.gz -o out.nii.gz
check "slice out of range: exit 5" fails_with 5 out.png "$quorvel" render converted/ct.nii.gz --slice 3 -o out.png
check "bad colour: exit 5" fails_with 5 out.nii.gz "$quorvel" capture ct.png --color 300,0,0 --like converted/ct.nii.gz -o out.nii.gz
check "labels that do not fit a byte: exit 4" fails_with 4 out.png "$quorvel" render converted/ct.nii.gz --labels converted/ct.nii.gz -o out.png
check "bad command line: exit 2" fails_with 2 out.png "$quorvel" render converted/ct.nii.gz --axis w -o out.png
check "unwritable output: exit 6" fails_with 6 no/such/dir/out.png "$quorvel" render converted/ct.nii.gz -o no/such/dir/out.png

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
