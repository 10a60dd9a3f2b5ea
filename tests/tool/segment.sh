#!/usr/bin/env bash
# segment.sh -- grow, interpolate, components and labels --image on real scans (the CT
# series and atlases that real_data.sh fetches), each against scikit-image, SciPy or numpy
# on the same files, and their refusals. Usage: segment.sh QUORVEL WORK_DIR DATA_DIR
set -euo pipefail
quorvel=$(readlink -f "$1")
work=$2
data=$(cd "$3" && pwd)
check_py=$(dirname "$(readlink -f "$0")")/segment_check.py
schema_py=$(dirname "$check_py")/schema_check.py
schema=$(dirname "$check_py")/../../docs/schema/quorvel.schema.json
mkdir -p "$work"
cd "$work"
find . -maxdepth 1 -type f -delete
templates=$data/usr/share/mricron/templates
dicom=$data/usr/lib/python3/dist-packages/pydicom/data/test_files
passed=0
failures=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
fails_with() {  # fails_with CODE OUTPUT command...: exit CODE, one "quorvel:" line, OUTPUT not written
  local code=$1 output=$2; shift 2
  local status=0 message errors
  message=$("$@" 2>&1 >/dev/null) || status=$?
  errors=$(printf '%s\n' "$message" | grep -v '^warning: ' || true)
  [ "$status" -eq "$code" ] && [ "$(printf '%s\n' "$errors" | wc -l)" -eq 1 ] && [ "${errors#quorvel: }" != "$errors" ] &&
    [ ! -e "$output" ] && [ -z "$(ls -A . | grep '\.tmp')" ] || { echo "  exit $status: $message"; return 1; }
}
reference() { /usr/bin/python3 "$check_py" "$@"; }

# Real CT: the five-slice series (read as DICOM and as dcm2niix's NIfTI) and the single
# slice; ch2, a real MR head, for a larger 3-D region.
rm -rf dcm && mkdir -p dcm/ct
cp "$dicom/CT_small.dcm" dcm/ct/
dcm2niix -z y -o . -f ct_small dcm/ct >/dev/null
dcm2niix -z y -o . -f ct5n "$dicom/dicomdirtests/98892001/CT5N" >/dev/null
ct5n=$dicom/dicomdirtests/98892001/CT5N

# ---- grow ---------------------------------------------------------------------------------
grows() {  # grows IMAGE LO HI CONNECTIVITY SEED... [-- TOOL-OPTIONS... [-- REFERENCE-OPTIONS...]]
  local image=$1 lo=$2 hi=$3 connectivity=$4; shift 4
  local seeds=() options=() extra=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do seeds+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  extra=("$@")
  local args=()
  for s in "${seeds[@]}"; do args+=(--seed "$s"); done
  "$quorvel" grow "$image" "${args[@]}" --range "$lo:$hi" --connectivity "$connectivity" ${options[@]+"${options[@]}"} \
    -o grown.nii.gz >/dev/null 2>&1 &&
    reference grow "$image" grown.nii.gz "$lo" "$hi" "$connectivity" "${label:-1}" "${seeds[@]}" ${extra[@]+"${extra[@]}"}
}
for connectivity in 6 26; do
  check "CT5N: a grow from one seed equals flood ($connectivity-connected)" grows ct5n.nii.gz -100 200 $connectivity 8,8,2
  check "CT5N: from three seeds, the union of their floods ($connectivity)" grows ct5n.nii.gz 0 80 $connectivity 3,3,2 9,8,2 1,4,2
  check "CT_small: soft tissue from two seeds equals flood ($connectivity)" grows ct_small.nii.gz -150 250 $connectivity 40,40,0 16,24,0
  check "ch2: grey and white matter from two seeds equal flood ($connectivity)" grows $templates/ch2.nii.gz 70 130 $connectivity 90,130,90 60,108,70
done
check "ch2: a box bounds the grow as a flood of the cropped image" \
  grows $templates/ch2.nii.gz 70 130 26 90,130,90 -- --box 60:120,100:160,70:110 -- --box 60:120,100:160,70:110
check "ch2: --max-voxels keeps the whole layers that fit, as geodesic dilation does" \
  grows $templates/ch2.nii.gz 70 130 6 90,130,90 -- --max-voxels 3000 -- --max 3000
check "ch2: --label and --mask paint the region over an existing mask" bash -c "
  '$quorvel' grow $templates/ch2.nii.gz --seed 90,130,90 --range 70:130 --label 9 --mask $templates/aal.nii.gz -o grown.nii.gz >/dev/null 2>&1 &&
  /usr/bin/python3 '$check_py' grow $templates/ch2.nii.gz grown.nii.gz 70 130 6 9 90,130,90 --under $templates/aal.nii.gz"
check "a seed in world mm grows the same region from the DICOM series and from its NIfTI conversion" bash -c "
  a=\$('$quorvel' grow $ct5n --seed-mm 68.3,139.1,3.76 --range -100:200 -o a.nii.gz 2>&1 >/dev/null | grep ^grew) &&
  b=\$('$quorvel' grow ct5n.nii.gz --seed-mm 68.3,139.1,3.76 --range -100:200 -o b.nii.gz 2>&1 >/dev/null | grep ^grew) &&
  echo \"  \$a\" && [ \"\${a%% from*}\" = \"\${b%% from*}\" ] && [ \"\${a#grew }\" != \"\$a\" ]"
check "the grow's volume is the library's, as volume measures its mask" bash -c "
  line=\$('$quorvel' grow $templates/ch2.nii.gz --seed 90,130,90 --range 70:130 -o grown.nii.gz 2>&1 >/dev/null | grep ^grew) &&
  [ \"\$(echo \"\$line\" | sed 's/.*(\\([0-9.]*\\) mm3.*/\\1/')\" = \"\$('$quorvel' volume grown.nii.gz 2>/dev/null | sed -n 's/ *volume *\\([0-9.]*\\) mm3.*/\\1/p')\" ]"
check "each --seed takes one voxel, before the image or after it" bash -c "
  '$quorvel' grow --seed 8,8,2 ct5n.nii.gz --seed 3,3,2 --range -100:200 -o seeds.nii.gz 2>&1 >/dev/null | grep -q 'from 2 seeds'"
check "grow: a seed outside the image, exit 5" fails_with 5 out.nii.gz "$quorvel" grow ct5n.nii.gz --seed 16,0,0 --range 0:1 -o out.nii.gz
check "grow: a seed in mm outside the image, exit 5" fails_with 5 out.nii.gz "$quorvel" grow ct5n.nii.gz --seed-mm 0,0,500 --range 0:1 -o out.nii.gz
check "grow: a seed whose value lies outside the range, exit 5" fails_with 5 out.nii.gz "$quorvel" grow ct5n.nii.gz --seed 8,8,2 --range 3000:4000 -o out.nii.gz
check "grow: an empty range, exit 2" fails_with 2 out.nii.gz "$quorvel" grow ct5n.nii.gz --seed 8,8,2 --range 100: -o out.nii.gz
check "grow: a range with its ends reversed, exit 2" fails_with 2 out.nii.gz "$quorvel" grow ct5n.nii.gz --seed 8,8,2 --range 200:-100 -o out.nii.gz
check "grow: a mask on another grid, exit 5" fails_with 5 out.nii.gz "$quorvel" grow ct5n.nii.gz --seed 8,8,2 --range -100:200 --mask $templates/aal.nii.gz -o out.nii.gz
check "grow: no seed, exit 2" fails_with 2 out.nii.gz "$quorvel" grow ct5n.nii.gz --range -100:200 -o out.nii.gz
check "grow: connectivity 8, exit 2" fails_with 2 out.nii.gz "$quorvel" grow ct5n.nii.gz --seed 8,8,2 --range -100:200 --connectivity 8 -o out.nii.gz
check "the refusal names the seed and its value" bash -c "
  '$quorvel' grow ct5n.nii.gz --seed 8,8,2 --range 3000:4000 -o out.nii.gz 2>&1 | grep -q 'seed 8,8,2 has the value .*outside the range 3000..4000'"

# ---- components ---------------------------------------------------------------------------
components() {  # components MASK LABEL|any CONNECTIVITY MIN [numbered]
  local mask=$1 label=$2 connectivity=$3 minimum=$4 numbered=${5:-}
  "$quorvel" components "$mask" $([ "$label" = any ] || echo --label "$label") --connectivity "$connectivity" \
    --min-voxels "$minimum" --format csv ${numbered:+-o numbered.nii.gz} > components.csv 2>/dev/null &&
    reference components "$mask" "$label" "$connectivity" "$minimum" components.csv ${numbered:+numbered.nii.gz}
}
for connectivity in 6 26; do
  for label in 45 any; do
    check "aal label $label: components equal scipy.ndimage.label ($connectivity-connected)" components $templates/aal.nii.gz $label $connectivity 1 numbered
  done
done
check "inia19, every labelled voxel: components equal scipy's, small ones left out" components $templates/inia19-NeuroMaps.nii.gz any 6 3
check "JHU white matter label 5: components equal scipy's, numbered largest first" components $templates/JHU-WhiteMatter-labels-1mm.nii.gz 5 26 1 numbered
check "components: a label absent from the mask, exit 5" fails_with 5 out.nii.gz "$quorvel" components $templates/aal.nii.gz --label 117 -o out.nii.gz
/usr/bin/python3 -c "
import nibabel, numpy
dots = numpy.zeros((40, 40, 3), numpy.uint8)
dots[::2, ::2, 1] = 1  # 400 voxels, none touching another
nibabel.save(nibabel.Nifti1Image(dots, numpy.eye(4)), 'dots.nii.gz')"
check "components: 400 components cannot be numbered in bytes, exit 4" fails_with 4 out.nii.gz \
  "$quorvel" components dots.nii.gz -o out.nii.gz
check "components: but they are counted, and --min-voxels leaves them out" bash -c "
  '$quorvel' components dots.nii.gz | head -1 | grep -q ': 400 components of the marked voxels (26-connected)$' &&
  '$quorvel' components dots.nii.gz --min-voxels 2 -o none.nii.gz | head -1 | grep -q ': 0 components .*400 under 2 voxels left out'"
check "components --format json gives one object per component, a document of the machine schema" bash -c "
  '$quorvel' components $templates/aal.nii.gz --label 45 --format json 2>/dev/null > components.json &&
  /usr/bin/python3 '$schema_py' '$schema' json components.json && /usr/bin/python3 -c '
import json, sys
document = json.load(open(\"components.json\"))
assert document[\"document\"] == \"components\"
rows = document[\"rows\"]
assert [r[\"component\"] for r in rows] == list(range(1, len(rows) + 1)) and rows[0][\"voxels\"] >= rows[-1][\"voxels\"]
assert all(isinstance(r[\"warnings\"], list) for r in rows)'"

# ---- intensity statistics per label -----------------------------------------------------
check "labels aal --image ch2: each label's count, mean, sd, min, median and max equal numpy's" bash -c "
  '$quorvel' labels $templates/aal.nii.gz --image $templates/ch2.nii.gz --format json > stats.json 2>/dev/null &&
  /usr/bin/python3 '$check_py' statistics $templates/aal.nii.gz $templates/ch2.nii.gz stats.json"
check "labels inia19 --image its float T1: the same, over 724 labels" bash -c "
  '$quorvel' labels $templates/inia19-NeuroMaps.nii.gz --image $templates/inia19-t1-brain.nii.gz --format json > stats.json 2>/dev/null &&
  /usr/bin/python3 '$check_py' statistics $templates/inia19-NeuroMaps.nii.gz $templates/inia19-t1-brain.nii.gz stats.json"
check "volume --label --image gives the one label's statistics, with HU for CT" bash -c "
  '$quorvel' grow ct_small.nii.gz --seed 40,40,0 --range -150:250 -o region.nii.gz >/dev/null 2>&1 &&
  '$quorvel' volume region.nii.gz --label 1 --image ct_small.nii.gz --format json 2>/dev/null > one.json &&
  /usr/bin/python3 -c \"
import json, nibabel, numpy
got = json.load(open('one.json'))['rows'][0]
values = nibabel.load('ct_small.nii.gz').get_fdata()[numpy.asarray(nibabel.load('region.nii.gz').dataobj) == 1]
assert got['finite_voxels'] == values.size and got['min'] >= -150 and got['max'] <= 250, got
assert abs(got['mean'] - values.mean()) < 1e-9 * abs(values.mean()) and got['median'] == numpy.median(values), got\""
check "labels --image: an image on another grid, exit 5" fails_with 5 out.nii.gz "$quorvel" labels $templates/aal.nii.gz --image ct5n.nii.gz

# ---- filling between slices ---------------------------------------------------------------
# aal's label 45 kept on every sixth axial slice (and label 70 on every fourth coronal
# one), then filled back.
/usr/bin/python3 - $templates/aal.nii.gz <<'PY'
import sys
import nibabel, numpy
aal = nibabel.load(sys.argv[1])
data = numpy.asarray(aal.dataobj).astype(numpy.uint8)
sparse = numpy.where(numpy.isin(data, [45, 70]), data, 0)
z = numpy.arange(data.shape[2]) % 6 != 0
sparse[:, :, z] = numpy.where(sparse[:, :, z] == 45, 0, sparse[:, :, z])
y = numpy.arange(data.shape[1]) % 4 != 0
sparse[:, y, :] = numpy.where(sparse[:, y, :] == 70, 0, sparse[:, y, :])
nibabel.save(nibabel.Nifti1Image(sparse, aal.affine), 'sparse.nii.gz')
PY
check "interpolate label 45 across axial slices equals the distance-map reference" bash -c "
  '$quorvel' interpolate sparse.nii.gz --label 45 --axis axial -o filled.nii.gz >/dev/null 2>&1 &&
  /usr/bin/python3 '$check_py' interpolate sparse.nii.gz 45 2 filled.nii.gz"
check "interpolate label 70 across coronal slices equals the reference" bash -c "
  '$quorvel' interpolate sparse.nii.gz --label 70 --axis coronal -o filled.nii.gz >/dev/null 2>&1 &&
  /usr/bin/python3 '$check_py' interpolate sparse.nii.gz 70 1 filled.nii.gz"
check "interpolate fills back most of what was taken out, and nothing of other labels" bash -c "
  '$quorvel' interpolate sparse.nii.gz --label 45 -o filled.nii.gz >/dev/null 2>&1 &&
  /usr/bin/python3 -c \"
import nibabel, numpy
full = numpy.asarray(nibabel.load('$templates/aal.nii.gz').dataobj) == 45
got = numpy.asarray(nibabel.load('filled.nii.gz').dataobj)
sparse = numpy.asarray(nibabel.load('sparse.nii.gz').dataobj)
dice = 2 * (full & (got == 45)).sum() / (full.sum() + (got == 45).sum())
assert dice > 0.8, dice  # every sixth slice kept: a sanity bound, not a reference
assert numpy.array_equal(got[got != 45], sparse[got != 45]) and numpy.array_equal(got == 70, sparse == 70)\""
check "interpolate: a label absent from the mask, exit 5" fails_with 5 out.nii.gz "$quorvel" interpolate sparse.nii.gz --label 3 -o out.nii.gz
check "interpolate: labels beyond a byte, exit 4" fails_with 4 out.nii.gz "$quorvel" interpolate $templates/inia19-NeuroMaps.nii.gz -o out.nii.gz
check "interpolate: a plane that is none, exit 2" fails_with 2 out.nii.gz "$quorvel" interpolate sparse.nii.gz --axis w -o out.nii.gz

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
