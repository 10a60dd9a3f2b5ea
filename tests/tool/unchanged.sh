#!/usr/bin/env bash
# unchanged.sh -- the commands that read by slice, inflate through ISA-L, count slice by
# slice and convert masks by typed loops give, on real scans from Debian packages, what the
# tool gave when it read every volume whole and converted every voxel through double: the
# digests in unchanged.txt were made by that tool with --record (the tables' again when
# they took the machine schema's columns, by that tool at commit 9f0305e). Pictures count
# by their decoded pixels and .nii.gz by their inflated bytes (the compression levels
# changed, not the content). Usage: unchanged.sh QUORVEL WORK_DIR [--record]
set -euo pipefail
quorvel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$2
record=${3:-}
expected="$(cd "$(dirname "$0")" && pwd)/unchanged.txt"
mkdir -p "$work"
cd "$work"
find . -maxdepth 1 -type f -delete

if [ ! -d data/usr ]; then
  rm -rf data debs && mkdir -p data debs
  (cd debs && { apt-get download mricron-data >/dev/null 2>&1 ||
                { [ "$(id -u)" -eq 0 ] && apt-get update -qq && apt-get download mricron-data >/dev/null; }; })
  dpkg -x debs/*.deb data
fi
t=data/usr/share/mricron/templates

# Copies that take the other paths: plain, big-endian, scaled (a positive and a negative
# slope), wider integers, axes permuted (planes across slices), and a stream of two
# gzip members (the second one inflated by zlib).
/usr/bin/python3 - $t <<'PY'
import gzip, sys
import nibabel, numpy
t = sys.argv[1]
ch2, aal = nibabel.load(t + '/ch2.nii.gz'), nibabel.load(t + '/aal.nii.gz')
grey, labels = numpy.asarray(ch2.dataobj), numpy.asarray(aal.dataobj)
def save(name, data, affine, slope=None, inter=0, dtype=None):
    image = nibabel.Nifti1Image(numpy.ascontiguousarray(data), affine, dtype=dtype)
    image.set_sform(affine, 4)
    if slope is not None:
        image.header.set_slope_inter(slope, inter)
    nibabel.save(image, name)
nibabel.save(nibabel.Nifti1Image(grey, ch2.affine), 'ch2.nii')
big = nibabel.Nifti1Image(grey.astype('>i2') * 7 - 300, ch2.affine)
nibabel.save(big, 'ch2_be.nii')
save('aal_s.nii.gz', labels.astype(numpy.int16) * 2, aal.affine, 0.5, 0, numpy.int16)
save('aal_neg.nii.gz', -labels.astype(numpy.int16), aal.affine, -1.0, 0.25, numpy.int16)
save('aal_i32.nii', labels.astype(numpy.int32), aal.affine, dtype=numpy.int32)
save('aal_yxz.nii.gz', labels.transpose(1, 0, 2), aal.affine[:, [1, 0, 2, 3]])
raw = open('ch2.nii', 'rb').read()
cut = len(raw) // 3
open('ch2_two.nii.gz', 'wb').write(gzip.compress(raw[:cut], 1, mtime=0) + gzip.compress(raw[cut:], 6, mtime=0))
PY

# digest NAME FILE-OR-STDOUT: the content of a picture, a NIfTI file or a text.
digest() {
  /usr/bin/python3 - "$1" <<'PY'
import gzip, hashlib, sys
from PIL import Image
path = sys.argv[1]
if path.endswith('.png'):
    image = Image.open(path)
    data = f'{image.mode} {image.size}'.encode() + image.tobytes()
elif path.endswith('.gz'):
    data = gzip.open(path).read()
else:
    data = open(path, 'rb').read()
print(hashlib.sha256(data).hexdigest())
PY
}
passed=0
failures=0
got=()
case_() {  # case_ NAME OUTPUT command...: OUTPUT '-' is the command's stdout
  local name=$1 output=$2 status=0; shift 2
  if [ "$output" = - ]; then "$@" > "$name.out" 2>/dev/null || status=$?; output=$name.out
  else "$@" >/dev/null 2>&1 || status=$?; fi
  if [ "$status" -ne 0 ]; then got+=("$name exit-$status"); else got+=("$name $(digest "$output")"); fi
}
q=$quorvel
case_ render_gz out1.png "$q" render $t/ch2.nii.gz -o out1.png
case_ render_plain_coronal out2.png "$q" render ch2.nii --axis y --slice 10 -o out2.png
case_ render_big_endian_sagittal out3.png "$q" render ch2_be.nii --axis x -o out3.png
case_ render_labels out4.png "$q" render $t/ch2.nii.gz --labels $t/aal.nii.gz --lut $t/aal.nii.lut --slice 60 -o out4.png
case_ render_float_int16_labels out5.png "$q" render $t/inia19-t1-brain.nii.gz --labels $t/inia19-NeuroMaps.nii.gz -o out5.png
case_ render_two_members out6.png "$q" render ch2_two.nii.gz --slice 150 -o out6.png
case_ mosaic_outlines out7.png "$q" mosaic $t/ch2.nii.gz --labels $t/aal.nii.gz --outline --legend --volumes --count 9 -o out7.png
case_ mosaic_coronal_scaled out8.png "$q" mosaic ch2_be.nii --labels aal_s.nii.gz --axis y --count 5 -o out8.png
case_ labels_aal - "$q" labels $t/aal.nii.gz --format csv
case_ labels_int16 - "$q" labels $t/inia19-NeuroMaps.nii.gz --format csv
case_ labels_float - "$q" volume $t/inia19-t1-brain.nii.gz --threshold 40 --format csv
case_ volume_scaled - "$q" volume aal_s.nii.gz --threshold 45 --format csv
case_ volume_negative_slope - "$q" volume aal_neg.nii.gz --threshold -45 --format csv
case_ volume_big_endian - "$q" volume ch2_be.nii --threshold 900 --format csv
case_ merge_threshold merge1.nii.gz "$q" merge $t/aal.nii.gz aal_s.nii.gz aal_neg.nii.gz --threshold 40 --value 3 -o merge1.nii.gz
case_ merge_permuted merge2.nii "$q" merge $t/aal.nii.gz $t/brodmann.nii.gz aal_yxz.nii.gz aal_i32.nii -o merge2.nii
case_ merge_nonzero_scaled merge3.nii "$q" merge aal_neg.nii.gz ch2_be.nii -o merge3.nii
case_ compose_wide compose1.nii.gz "$q" compose aal_i32.nii $t/brodmann.nii.gz aal_yxz.nii.gz -o compose1.nii.gz
case_ compose_scaled compose2.nii "$q" compose aal_s.nii.gz $t/aal.nii.gz -o compose2.nii
case_ relabel_threshold relabel1.nii.gz "$q" relabel aal_s.nii.gz --threshold 50 --value 9 -o relabel1.nii.gz
case_ relabel_big_endian relabel2.nii "$q" relabel ch2_be.nii --threshold 1000 -o relabel2.nii
case_ capture capture1.nii.gz bash -c "'$q' render $t/aal.nii.gz --labels $t/aal.nii.gz --opacity 1 -o painted.png &&
  '$q' capture painted.png --color 255,0,0 --like $t/ch2.nii.gz -o capture1.nii.gz"

if [ "$record" = --record ]; then
  printf '%s\n' "${got[@]}"
  exit 0
fi
for line in "${got[@]}"; do
  name=${line%% *}
  want=$(grep "^$name " "$expected" | cut -d' ' -f2 || true)
  if [ -n "$want" ] && [ "${line#* }" = "$want" ]; then echo "ok: $name"; passed=$((passed + 1));
  else echo "FAILED: $name (${line#* }, recorded ${want:-nothing})"; failures=$((failures + 1)); fi
done
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
