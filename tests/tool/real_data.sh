#!/usr/bin/env bash
# real_data.sh -- the quorvel tool on real scans from Debian packages (fetched into the
# build tree with apt-get download, never committed), with volumes checked against an
# independent count, and the bad-input cases. Usage: real_data.sh QUORVEL WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$1
work=$2
mkdir -p "$work"
cd "$work"
find . -maxdepth 1 -type f -delete  # what an earlier run made; the fetched data stays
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
got = json.loads(sys.argv[1])["rows"][0]
voxels, mm3 = sys.argv[2].split()
assert got["voxels"] == int(voxels), (got["voxels"], voxels)
assert abs(got["volume_mm3"] - float(mm3)) <= 1e-6 * max(1.0, float(mm3)), (got["volume_mm3"], mm3)
PY
}

# The voxels of a volume run's one row.
voxels_of() {  # voxels_of FILE [option...]
  "$quorvel" volume "$@" --format json -q | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["rows"][0]["voxels"])'
}

# ---- real scans ---------------------------------------------------------------------------
check "info on the ch2 template warns of unknown units (on stderr), not of its 1 mm voxels" bash -c "
  '$quorvel' info $templates/ch2.nii.gz 2>ch2.err >ch2.txt && grep -q '^warning: .*no spatial unit' ch2.err &&
  ! grep -q placeholder ch2.err && ! grep -q warning ch2.txt"
check "no mricron template, 1 mm atlases among them, is taken for a placeholder voxel size" bash -c "
  for t in $templates/*.nii.gz; do ! '$quorvel' info \$t 2>&1 >/dev/null | grep -q placeholder || { echo \$t; exit 1; }; done"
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
  bash -c "'$quorvel' render converted/ct.nii.gz --center 40 --width 400 -o ct2.png 2>&1 >/dev/null | grep -q 'stored 864 .. 1264'"
check "liver mask: voxels and mm3 agree" agrees converted/liver.nii.gz "" simple
check "liver mask, improved variant" agrees converted/liver.nii.gz 1 improved

# The mask operations on real masks: relabel, merge, compose, and capture of a render.
check "relabel the liver mask" "$quorvel" relabel converted/liver.nii.gz --value 7 -o liver7.nii.gz
check "relabelled voxels keep their count" [ "$(voxels_of liver7.nii.gz --label 7)" = 36233 ]
check "merge and compose masks on one grid" bash -c "'$quorvel' merge converted/liver.nii.gz liver7.nii.gz --value 3 -o merged.nii.gz && '$quorvel' compose liver7.nii.gz converted/liver.nii.gz -o composed.nii.gz"
check "the merge carries one label" agrees merged.nii.gz 3 simple
check "render the liver in red and capture the red back" bash -c "
  printf '0 0 0 0 0 0 0 \"none\"\n7 255 0 0 1 1 1 \"liver\"\n' > red.txt &&
  '$quorvel' render converted/liver.nii.gz --labels liver7.nii.gz --lut red.txt --opacity 1 -o painted.png &&
  '$quorvel' capture painted.png --color 255,0,0 --value 1 --like converted/liver.nii.gz -o captured.nii.gz &&
  [ \"\$('$quorvel' volume captured.nii.gz --format csv | tail -1 | cut -d, -f7)\" = 36233 ]"

# ---- bad input: one line naming the file, a documented exit code, no output -------------
fails_with() {  # fails_with CODE OUTPUT command...: exit CODE, one "quorvel:" line besides warnings, no OUTPUT left
  local code=$1 output=$2; shift 2
  local status=0 message errors
  message=$("$@" 2>&1 >/dev/null) || status=$?
  errors=$(printf '%s\n' "$message" | grep '^quorvel: ' || true)
  [ "$status" -eq "$code" ] && [ "$(printf '%s\n' "$errors" | wc -l)" -eq 1 ] && [ -n "$errors" ] &&
    [ ! -e "$output" ] &&
    [ -z "$(ls -A . | grep '\.tmp')" ] || { echo "  exit $status: $message"; return 1; }
}
rm -f out.* && printf 'not an image\n' > text.nii
/usr/bin/python3 -c "
import nibabel, numpy
nibabel.save(nibabel.Nifti1Image(numpy.zeros((4, 4, 4), numpy.complex64), numpy.eye(4)), 'complex.nii.gz')"
check "missing file: exit 3" fails_with 3 out.png "$quorvel" render nothing.nii.gz -o out.png
check "not NIfTI: exit 3" fails_with 3 out.png "$quorvel" render text.nii -o out.png
check "unsupported datatype: exit 4" fails_with 4 out.nii.gz "$quorvel" relabel complex.nii.gz -o out.nii.gz
/usr/bin/python3 -c "
import nibabel, numpy
header = bytearray(nibabel.Nifti1Image(numpy.zeros((2, 2, 2), numpy.uint8), numpy.eye(4)).to_bytes())
header[70:72] = (99).to_bytes(2, 'little')  # a datatype that is none
open('datatype99.nii', 'wb').write(header)"
check "a datatype that is none: exit 4, one line (nothing from niftilib)" fails_with 4 out.nii.gz "$quorvel" relabel datatype99.nii -o out.nii.gz
check "dimensions that differ: exit 5" fails_with 5 out.nii.gz "$quorvel" merge converted/liver.nii.gz $templates/aal.nii.gz -o out.nii.gz
check "slice out of range: exit 5" fails_with 5 out.png "$quorvel" render converted/ct.nii.gz --slice 3 -o out.png
check "bad colour: exit 2" fails_with 2 out.nii.gz "$quorvel" capture ct.png --color 300,0,0 --like converted/ct.nii.gz -o out.nii.gz
check "labels that do not fit a byte: exit 4" fails_with 4 out.png "$quorvel" render converted/ct.nii.gz --labels converted/ct.nii.gz -o out.png
check "bad command line: exit 2" fails_with 2 out.png "$quorvel" render converted/ct.nii.gz --axis w -o out.png
# The command line's own refusals have the form of every other message: one "quorvel:" line.
check "a missing argument: exit 2, one quorvel: line" fails_with 2 out.png "$quorvel" render -o out.png
check "an unknown option: exit 2, one quorvel: line" fails_with 2 out.png "$quorvel" render converted/ct.nii.gz --frob -o out.png
check "a preset that is none: exit 2, one quorvel: line" fails_with 2 out.png "$quorvel" render converted/ct.nii.gz --preset nope -o out.png
check "options that exclude each other: exit 2, one quorvel: line" fails_with 2 out.png \
  "$quorvel" render converted/ct.nii.gz --lower 0 --upper 1 --preset lung -o out.png
check "unwritable output: exit 6" fails_with 6 no/such/dir/out.png "$quorvel" render converted/ct.nii.gz -o no/such/dir/out.png


# ---- the image model on real atlases ----------------------------------------------------
# Every label of aal in one pass, against an independent count: voxels per label, and mm3
# as voxels times the voxel volume.
check "aal: the all-label table equals numpy's bincount" bash -c "
  '$quorvel' labels $templates/aal.nii.gz --lut $templates/aal.nii.lut --format json > aal.json &&
  /usr/bin/python3 - $templates/aal.nii.gz aal.json <<'PY'
import json, sys
import nibabel, numpy
image = nibabel.load(sys.argv[1])
counts = numpy.bincount(numpy.asarray(image.dataobj).ravel())
voxel = float(numpy.prod(image.header.get_zooms()[:3]))
rows = json.load(open(sys.argv[2]))['rows']
labels = [r for r in rows if r['kind'] == 'label']
assert [r['label'] for r in labels] == [int(l) for l in numpy.nonzero(counts)[0] if l != 0]
for r in labels:
    assert r['voxels'] == counts[r['label']], r
    assert abs(r['volume_mm3'] - counts[r['label']] * voxel) <= 1e-9 * r['volume_mm3'], r
assert labels[0]['name'] == 'Precentral_L' and labels[-1]['name'] == 'Vermis_10', (labels[0], labels[-1])
total = [r for r in rows if r['kind'] == 'total'][0]
assert total['voxels'] == counts[1:].sum() and total['label'] is None and rows[-1] is total
PY"
for variant in simple improved; do
  check "aal: a label's row equals its own volume --label run, bit for bit ($variant)" bash -c "
    '$quorvel' labels $templates/aal.nii.gz --variant $variant --format csv > all.csv &&
    for label in 1 17 45 90 116; do
      mine=\$(grep \"^[^,]*,0,label,\$label,\" all.csv | cut -d, -f10)
      alone=\$('$quorvel' volume $templates/aal.nii.gz --label \$label --variant $variant --format csv | tail -1 | cut -d, -f10)
      [ \"\$mine\" = \"\$alone\" ] || { echo \"label \$label: \$mine vs \$alone\"; exit 1; }
    done"
done

# Copies of aal rewritten in the test: stored left-right flipped and with its axes
# permuted (the same anatomy in other storage orders), and with its origin moved by 5 mm.
/usr/bin/python3 - $templates <<'PY'
import sys
import nibabel, numpy
templates = sys.argv[1]
aal = nibabel.load(templates + '/aal.nii.gz')
data, affine = numpy.asarray(aal.dataobj), aal.affine
def save(name, data, affine):
    image = nibabel.Nifti1Image(numpy.ascontiguousarray(data), affine)
    image.set_sform(affine, 4)
    nibabel.save(image, name)
flipped = affine.copy()
flipped[:3, 0] = -affine[:3, 0]
flipped[:3, 3] = affine[:3, 3] + affine[:3, 0] * (data.shape[0] - 1)
save('aal_las.nii.gz', data[::-1], flipped)
save('aal_yxz.nii.gz', data.transpose(1, 0, 2), affine[:, [1, 0, 2, 3]])
moved = affine.copy()
moved[0, 3] += 5
save('aal_moved.nii.gz', data, moved)
ch2 = nibabel.load(templates + '/ch2.nii.gz')
grey = numpy.asarray(ch2.dataobj)
save('ch2_float.nii.gz', grey.astype(numpy.float32), ch2.affine)
save('ch2_4d.nii.gz', numpy.stack([grey, 255 - grey], axis=3).astype(numpy.uint8), ch2.affine)
nan = grey.astype(numpy.float32)
nan[90, 100:110, 90] = numpy.nan
save('ch2_nan.nii.gz', nan, ch2.affine)
crowded = numpy.zeros((20, 20, 3), numpy.int16)
crowded[:, :, 1] = numpy.arange(1, 401).reshape(20, 20)
save('crowded.nii.gz', crowded, numpy.eye(4))
PY
for copy in aal_las aal_yxz; do
  for axis in z y x; do
    check "$copy over ch2 renders exactly as aal does ($axis)" bash -c "
      '$quorvel' render $templates/ch2.nii.gz --axis $axis --labels $templates/aal.nii.gz -o ref_$axis.png >/dev/null &&
      '$quorvel' render $templates/ch2.nii.gz --axis $axis --labels $copy.nii.gz -o $copy-$axis.png >/dev/null &&
      cmp ref_$axis.png $copy-$axis.png"
  done
done
# Views follow the anatomy: ch2 stored in other axis orders (data and affine together)
# renders every plane, and tiles every mosaic, byte for byte as ch2 does. ch2_yzx holds
# ch2's y, z and x voxel axes in that order, and so on; some are flipped too.
/usr/bin/python3 -c "
import nibabel, numpy
ch2 = nibabel.load('$templates/ch2.nii.gz')
for name, ornt in {'yxz': [[1, -1], [0, 1], [2, 1]], 'yzx': [[2, 1], [0, 1], [1, 1]], 'xzy': [[0, -1], [2, 1], [1, -1]]}.items():
    nibabel.save(ch2.as_reoriented(numpy.array(ornt)), 'ch2_' + name + '.nii.gz')"
for copy in ch2_yxz ch2_yzx ch2_xzy; do
  for plane in axial coronal sagittal; do
    check "$copy renders the $plane plane as ch2 does, and tiles its mosaic alike" bash -c "
      for tool in 'render --slice 70' 'mosaic --count 5 --legend --colorbar --labels $templates/aal.nii.gz'; do
        '$quorvel' \$tool $templates/ch2.nii.gz --axis $plane -o ref.png >/dev/null 2>&1 &&
        '$quorvel' \$tool $copy.nii.gz --axis $plane -o copy.png >/dev/null 2>&1 && cmp ref.png copy.png || exit 1
      done"
  done
done
check "the default plane is the one the slices were stored in: sagittal for ch2_yzx, coronal for ch2_xzy" bash -c "
  '$quorvel' render ch2_yzx.nii.gz -o default.png >/dev/null 2>&1 &&
  '$quorvel' render $templates/ch2.nii.gz --axis sagittal -o sagittal.png >/dev/null 2>&1 && cmp default.png sagittal.png &&
  '$quorvel' render ch2_xzy.nii.gz -o default.png >/dev/null 2>&1 &&
  '$quorvel' render $templates/ch2.nii.gz --axis coronal -o coronal.png >/dev/null 2>&1 && cmp default.png coronal.png"
check "merge over a flipped copy pairs the same voxels" bash -c "
  '$quorvel' merge $templates/aal.nii.gz aal_las.nii.gz -o union.nii.gz >/dev/null &&
  [ \"\$('$quorvel' volume union.nii.gz --format csv | tail -1 | cut -d, -f7)\" = \"\$('$quorvel' volume $templates/aal.nii.gz --format csv | tail -1 | cut -d, -f7)\" ]"
check "aal with its origin moved 5 mm is refused, naming the shift" bash -c "
  status=0; message=\$('$quorvel' render $templates/ch2.nii.gz --labels aal_moved.nii.gz -o moved.png 2>&1 >/dev/null) || status=\$?
  echo \"  \$message\"; [ \$status -eq 5 ] && [ ! -e moved.png ] && echo \"\$message\" | grep -q 'origin is shifted by 5.000 mm'"
check "--ignore-geometry pairs by index with a warning" bash -c "
  '$quorvel' render $templates/ch2.nii.gz --labels aal_moved.nii.gz --ignore-geometry -o moved.png 2>&1 | grep -q '^warning:.*shifted' &&
  '$quorvel' render $templates/ch2.nii.gz --labels $templates/aal.nii.gz -o plain.png >/dev/null && cmp moved.png plain.png"
check "a float32 copy of ch2 renders as the stored one" bash -c "
  '$quorvel' render $templates/ch2.nii.gz -o int.png >/dev/null && '$quorvel' render ch2_float.nii.gz -o float.png >/dev/null && cmp int.png float.png &&
  '$quorvel' render $templates/ch2.nii.gz --center 90 --width 101 -o int.png >/dev/null && '$quorvel' render ch2_float.nii.gz --center 90 --width 101 -o float.png >/dev/null && cmp int.png float.png"
check "a 4-D file gives each volume on request" bash -c "
  [ \"\$('$quorvel' info ch2_4d.nii.gz | grep dimensions)\" = '  dimensions   181 x 217 x 181 x 2 volumes' ] &&
  for v in 0 1; do
    got=\$('$quorvel' volume ch2_4d.nii.gz --volume \$v --format csv | tail -1 | cut -d, -f7)
    want=\$(/usr/bin/python3 -c \"import nibabel, numpy; print(int((numpy.asarray(nibabel.load('ch2_4d.nii.gz').dataobj)[..., \$v] != 0).sum()))\")
    [ \"\$got\" = \"\$want\" ] || exit 1
  done &&
  '$quorvel' render ch2_4d.nii.gz --volume 1 -o v1.png 2>&1 | grep -q 'volume 1 of 2'"
check "inia19 (725 labels up to 1605): every label measured" bash -c "
  '$quorvel' labels $templates/inia19-NeuroMaps.nii.gz --format csv > inia.csv &&
  /usr/bin/python3 - $templates/inia19-NeuroMaps.nii.gz inia.csv <<'PY'
import csv, sys
import nibabel, numpy
data = numpy.asarray(nibabel.load(sys.argv[1]).dataobj)
labels, counts = numpy.unique(data[data != 0], return_counts=True)
rows = [r for r in csv.DictReader(open(sys.argv[2])) if r['kind'] == 'label']
assert len(rows) == len(labels) > 255, len(rows)
assert [(int(r['label']), int(r['voxels'])) for r in rows] == list(zip(labels.tolist(), counts.tolist()))
assert all(abs(float(r['volume_mm3']) - int(r['voxels']) * 0.125) < 1e-9 for r in rows)
PY"
check "inia19 renders with its labels over its float image" bash -c "
  '$quorvel' render $templates/inia19-t1-brain.nii.gz --labels $templates/inia19-NeuroMaps.nii.gz --opacity 1 -o inia.png >/dev/null &&
  '$quorvel' render $templates/inia19-t1-brain.nii.gz -o inia_grey.png >/dev/null && ! cmp -s inia.png inia_grey.png"
check "JSON and CSV stay valid with quotes and commas in a file name" bash -c "
  cp $templates/aal.nii.gz 'odd \"name\", here.nii.gz' &&
  '$quorvel' volume 'odd \"name\", here.nii.gz' --format json | /usr/bin/python3 -c 'import json, sys; assert json.load(sys.stdin)[\"rows\"][0][\"file\"] == \"odd \\\"name\\\", here.nii.gz\"' &&
  '$quorvel' labels 'odd \"name\", here.nii.gz' --format csv | /usr/bin/python3 -c 'import csv, sys; rows = list(csv.DictReader(sys.stdin)); assert rows[0][\"file\"] == \"odd \\\"name\\\", here.nii.gz\" and len(rows) == 117'"
check "several files: one table in input order, and a missing one fails alone" bash -c "
  status=0; '$quorvel' volume $templates/aal.nii.gz missing.nii.gz converted/liver.nii.gz --format csv > several.csv 2>several.err || status=\$?
  [ \$status -eq 3 ] && grep -q 'missing.nii.gz: no such file' several.err &&
  /usr/bin/python3 - several.csv <<'PY'
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
assert [r['file'].split('/')[-1] for r in rows] == ['aal.nii.gz', 'missing.nii.gz', 'liver.nii.gz'], rows
assert rows[0]['voxels'] and rows[2]['voxels'] == '36233' and rows[1]['error'] and not rows[1]['voxels']
assert [r['kind'] for r in rows] == ['mask', 'error', 'mask'], rows
PY"
check "a float mask with NaNs: they are unmarked, with a warning" bash -c "
  '$quorvel' volume ch2_nan.nii.gz --format csv 2>nan.err | tail -1 | cut -d, -f7 > nan.count && grep -q '10 non-finite' nan.err &&
  [ \"\$(cat nan.count)\" = \"\$(/usr/bin/python3 -c \"import nibabel, numpy; d = numpy.asarray(nibabel.load('ch2_nan.nii.gz').dataobj); print(int(((d != 0) & numpy.isfinite(d)).sum()))\")\" ]"
/usr/bin/python3 -c "
import nibabel, numpy
image = nibabel.Nifti1Image(numpy.zeros((8, 8, 8), numpy.uint8), numpy.eye(4))
image.set_qform(numpy.eye(4), 1)
image.set_sform(numpy.diag([2.0, 2.0, 2.0, 1.0]), 2)
nibabel.save(image, 'disagree.nii.gz')"
check "info warns of a qform and sform that disagree, and of pixdim against the affine" bash -c "
  '$quorvel' info disagree.nii.gz > disagree.txt 2>&1 && grep -q 'qform and the sform disagree' disagree.txt &&
  grep -q 'pixdim 1 x 1 x 1 differs from the sform' disagree.txt && grep -q 'voxel size   2 x 2 x 2' disagree.txt"
check "volume warns on stderr, and in its JSON, that pixdim and the sform disagree" bash -c "
  '$quorvel' volume disagree.nii.gz --format json 2>disagree.err >disagree.json &&
  grep -q '^warning: disagree.nii.gz: pixdim 1 x 1 x 1 differs from the sform' disagree.err &&
  /usr/bin/python3 -c \"
import json
got = json.load(open('disagree.json'))['rows'][0]
assert got['voxel_x_mm'] == 2 and any('differs from the sform' in w for w in got['warnings']), got\""
check "labels carries each file's warnings in every JSON row" bash -c "
  '$quorvel' labels disagree.nii.gz $templates/aal.nii.gz --format json 2>/dev/null | /usr/bin/python3 -c \"
import json, sys
rows = json.load(sys.stdin)['rows']
assert all(isinstance(r['warnings'], list) for r in rows)
assert any('no spatial unit' in w for r in rows if r['file'].endswith('aal.nii.gz') for w in r['warnings']), rows[-1]\""
/usr/bin/python3 -c "
import nibabel, numpy
image = nibabel.Nifti1Image(numpy.ones((8, 8, 8), numpy.uint8), None)  # no affine: no qform or sform
assert image.header['qform_code'] == image.header['sform_code'] == 0
nibabel.save(image, 'unoriented.nii.gz')"
check "an image with neither qform nor sform: every command that shows or combines it says so" bash -c "
  for command in 'render unoriented.nii.gz -o u.png' 'merge unoriented.nii.gz unoriented.nii.gz -o u.nii.gz' \
                 'info unoriented.nii.gz'; do
    '$quorvel' \$command 2>&1 >/dev/null | grep -q 'orientation is unknown.*taken as RAS' || exit 1
  done
  '$quorvel' volume unoriented.nii.gz 2>&1 >/dev/null | grep -q 'placeholder'"
/usr/bin/python3 -c "
import math, nibabel, numpy
d = numpy.zeros((20, 20, 20), numpy.uint8); d[5:15, 5:15, 5:15] = 1
a = numpy.diag([0.8, 0.8, 2.5, 1.0]); a[1, 2] = 2.5 * math.tan(math.radians(20))  # slices tilted by 20 degrees
image = nibabel.Nifti1Image(d, a); image.header['pixdim'][1:4] = [0.8, 0.8, 2.5]; image.header.set_xyzt_units('mm')
nibabel.save(image, 'sheared.nii.gz')"
check "a sheared grid measures voxels by the spacing between slice planes (count x |det|), and says so" bash -c "
  '$quorvel' volume sheared.nii.gz --format csv 2>sheared.err | tail -1 | cut -d, -f10 > sheared.mm3 &&
  /usr/bin/python3 -c \"
import nibabel, numpy, sys
image = nibabel.load('sheared.nii.gz')
want = float(numpy.asarray(image.dataobj).astype(bool).sum()) * abs(numpy.linalg.det(image.affine[:3, :3]))
sys.exit(0 if abs(float(open('sheared.mm3').read()) - want) < 1e-3 else 1)\" &&
  '$quorvel' info sheared.nii.gz > sheared.txt 2>&1 && grep -q 'sheared by 20 degrees' sheared.txt"
check "info warns that a single slice's z size is probably a thickness" bash -c "
  '$quorvel' info converted/liver.nii.gz 2>&1 | grep -q 'single slice'"
check "negative labels get their own rows, named by their value" bash -c "
  /usr/bin/python3 -c \"
import nibabel, numpy
d = numpy.zeros((4, 4, 3), numpy.int16); d[0, 0, 0] = d[2, 2, 2] = -5; d[1, 1, 1] = 7
nibabel.save(nibabel.Nifti1Image(d, numpy.eye(4)), 'negative.nii.gz')\" &&
  [ \"\$('$quorvel' labels negative.nii.gz --format csv | cut -d, -f3,4,7 | tr -s '\\r\\n' ' ')\" = 'kind,label,voxels label,-5,2 label,7,1 total,,3 ' ]"
check "--volume out of range: exit 5" fails_with 5 out.png "$quorvel" render ch2_4d.nii.gz --volume 2 -o out.png
check "a slice with more than 255 labels cannot be rendered: exit 4" fails_with 4 out.png "$quorvel" render crowded.nii.gz --labels crowded.nii.gz -o out.png
check "the refusal names the count" bash -c "'$quorvel' render crowded.nii.gz --labels crowded.nii.gz -o out.png 2>&1 | grep -q '400 distinct labels'"

# ---- the machine schema: one row type, the same columns everywhere ------------------------
schema=$here/../../docs/schema/quorvel.schema.json
rm -f schema_* && mkdir -p schema && rm -f schema/*
/usr/bin/python3 -c "
import nibabel, numpy
values = numpy.arange(1, 3001, dtype=numpy.int16)
nibabel.save(nibabel.Nifti1Image(numpy.resize(values, (20, 15, 10)), numpy.eye(4)), 'many_values.nii.gz')"
for format in json csv tsv; do
  "$quorvel" volume $templates/aal.nii.gz -q --format $format > schema/volume_one.$format
  "$quorvel" volume $templates/aal.nii.gz --label 45 --lut $templates/aal.nii.lut -q --format $format > schema/label.$format
  "$quorvel" volume $templates/aal.nii.gz converted/liver.nii.gz --threshold 1 -q --format $format > schema/volume_several.$format
  "$quorvel" labels $templates/aal.nii.gz -q --format $format > schema/labels_one.$format
  # exit 3 for the missing file, whose row is an error row
  "$quorvel" labels $templates/aal.nii.gz missing.nii.gz converted/liver.nii.gz --lut $templates/aal.nii.lut -q \
    --format $format > schema/labels_several.$format || [ $? -eq 3 ]
  "$quorvel" volume ch2_4d.nii.gz --volume 1 -q --format $format > schema/volume_4d.$format
done
"$quorvel" info $templates/ch2.nii.gz --format json > schema/info.json 2>/dev/null
"$quorvel" info ch2_4d.nii.gz --format json > schema/info_4d.json 2>/dev/null
"$quorvel" info converted/ct.nii.gz --format json > schema/info_scaled.json 2>/dev/null
for format in json csv tsv; do
  check "every $format output is valid against the schema (one file and several; pandas reads label as a number)" \
    /usr/bin/python3 "$here/schema_check.py" "$schema" $format schema/*.$format
done
check "one file and several: the same columns, a numeric label, the total in a row of its own, names only from a table" \
  /usr/bin/python3 - schema <<'PY'
import csv, json, sys
def rows(name):
    return json.load(open(f'{sys.argv[1]}/{name}.json'))['rows']
one, several = rows('labels_one'), rows('labels_several')
assert len({tuple(r) for r in one + several + rows('volume_one') + rows('volume_several')}) == 1
assert [r['kind'] for r in one].count('total') == 1 and one[-1]['kind'] == 'total' and one[-1]['label'] is None
assert all(isinstance(r['label'], int) for r in one[:-1]) and all(r['name'] is None for r in one)
aal = [r for r in several if r['file'].endswith('aal.nii.gz')]
assert [r['voxels'] for r in aal] == [r['voxels'] for r in one] and aal[0]['name'] == 'Precentral_L'
assert [r['kind'] for r in several if 'missing' in r['file']] == ['error']
assert [r['volume_index'] for r in rows('volume_4d')] == [1] and one[0]['volume_index'] == 0
assert all(isinstance(r['volume_mm3'], float) for r in one), 'the total too'
assert rows('label')[0]['name'] == 'Cuneus_L' and rows('label')[0]['kind'] == 'label'
header = lambda name: next(csv.reader(open(f'{sys.argv[1]}/{name}.csv')))
assert header('labels_one') == header('labels_several') == header('volume_one') == header('volume_several')
PY
check "-o FILE writes the table, its format from the name; -o - is the standard output" bash -c "
  '$quorvel' labels $templates/aal.nii.gz -q -o schema_table.csv && cmp schema_table.csv schema/labels_one.csv &&
  '$quorvel' labels $templates/aal.nii.gz -q --format json -o - | cmp - schema/labels_one.json"
check "-o - gives the PNG that -o FILE writes; stdout holds nothing else; -q leaves stderr empty" bash -c "
  '$quorvel' render $templates/ch2.nii.gz --labels $templates/aal.nii.gz -o - > schema_stdout.png 2>/dev/null &&
  '$quorvel' render $templates/ch2.nii.gz --labels $templates/aal.nii.gz -o schema_file.png > schema_render.out 2> schema_render.err &&
  cmp schema_stdout.png schema_file.png && [ ! -s schema_render.out ] && grep -q '^wrote schema_file.png' schema_render.err &&
  grep -q '^window ' schema_render.err &&
  '$quorvel' -q render $templates/ch2.nii.gz -o schema_file.png 2> schema_quiet.err && [ ! -s schema_quiet.err ] &&
  '$quorvel' mosaic $templates/ch2.nii.gz --count 2 -o - -q | head -c 4 | grep -q PNG"
check "- reads a .nii.gz stream and a .nii stream, once" bash -c "
  '$quorvel' labels - -q --format csv < $templates/aal.nii.gz | cut -d, -f2-17 > schema_stdin.csv &&
  cut -d, -f2-17 schema/labels_one.csv | cmp - schema_stdin.csv &&
  [ \"\$(gunzip -c $templates/aal.nii.gz | '$quorvel' volume - --label 45 -q --format csv | tail -1 | cut -d, -f7)\" = 12133 ] &&
  ! '$quorvel' volume - - < $templates/aal.nii.gz 2>/dev/null"
check "an absent --label is 0 voxels with a warning, exit 0" bash -c "
  '$quorvel' volume $templates/aal.nii.gz --label 999 --format json 2> schema_absent.err > schema_absent.json &&
  grep -q 'label 999 is not in the map' schema_absent.err &&
  /usr/bin/python3 -c \"import json; r = json.load(open('schema_absent.json'))['rows'][0]; assert r['voxels'] == 0 and any('999' in w for w in r['warnings'])\""
check "labels warns of a map that looks like intensities: floats, or thousands of values" bash -c "
  '$quorvel' labels ch2_float.nii.gz 2>&1 >/dev/null | grep -q 'its voxels are float32' &&
  '$quorvel' labels many_values.nii.gz 2>&1 >/dev/null | grep -q '3000 distinct values' &&
  ! '$quorvel' labels $templates/aal.nii.gz 2>&1 >/dev/null | grep -q 'distinct values\\|float'"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
