#!/usr/bin/env bash
# dicom.sh -- the quorvel tool on real DICOM series (python3-pydicom's test files, which the
# real-data test fetches, and heudiconv's and nibabel's, fetched here): grid and every voxel
# against dcm2niix's conversion of the same files, slice order, spacing and pixels against
# what pydicom reads, then missing slices, shuffled files, several series, a tilt, an
# enhanced multi-frame file, and broken or foreign files; mosaics, dose grids, radiographs,
# files without a preamble, a stale DICOMDIR, ANALYZE pairs; Segmentations read, and written
# back on a real CT and on the aal atlas over ch2 made a DICOM series here.
# Usage: dicom.sh QUORVEL WORK_DIR PYDICOM_TEST_FILES TEMPLATES
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$2
files=$(cd "$3" && pwd)
templates=$(cd "$4" && pwd)
# heudiconv's and nibabel's test files, fetched once beside the work directory (never committed).
data=$(dirname "$work")/dicom-data
packages=$data/usr/lib/python3/dist-packages
if [ ! -d "$packages/heudiconv/tests/data" ] || [ ! -d "$packages/nibabel/nicom/tests/data" ]; then
  rm -rf "$data" && mkdir -p "$data/debs"
  (cd "$data/debs" && { apt-get download heudiconv python3-nibabel >/dev/null 2>&1 ||
                        { [ "$(id -u)" -eq 0 ] && apt-get update -qq && apt-get download heudiconv python3-nibabel >/dev/null; }; })
  for deb in "$data"/debs/*.deb; do dpkg -x "$deb" "$data"; done
fi
rm -rf "$work" && mkdir -p "$work" && cd "$work"
check_py() { /usr/bin/python3 "$here/dicom_check.py" "$quorvel" "$@"; }
passed=0
failures=0
check() {  # check "what" command...: the command must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# fails_with CODE PATTERN command...: exit CODE and one line (besides warnings) that matches PATTERN
fails_with() {
  local code=$1 pattern=$2; shift 2
  local status=0 message
  message=$("$@" 2>&1 >/dev/null) || status=$?
  local errors
  errors=$(printf '%s\n' "$message" | grep -v '^warning:' || true)
  [ "$status" -eq "$code" ] && [ "$(printf '%s\n' "$errors" | wc -l)" -eq 1 ] && printf '%s\n' "$errors" | grep -q -- "$pattern" ||
    { echo "  exit $status: $message"; return 1; }
}
# warns PATTERN command...: success, and a warning on stderr that matches PATTERN
warns() {
  local pattern=$1; shift
  local message
  message=$("$@" 2>&1 >/dev/null) && printf '%s\n' "$message" | grep -q "^warning: .*$pattern" || { echo "  $message"; return 1; }
}

# ---- the series and their conversions ------------------------------------------------------
tree=$files/dicomdirtests
mkdir -p series conv
cp -r "$tree/98892001/CT5N" series/ct5n     # 5 axial CT slices, positions descending with instance number
cp -r "$tree/77654033/CT2" series/ct2       # 4 CT slices, 202.5 mm between the first two, 1.25 after
for f in "$tree"/98892003/MR1/*; do         # 3 sagittal MR localizers, each a series of its own
  mkdir -p "series/mr1_$(basename "$f")" && cp "$f" "series/mr1_$(basename "$f")/"
done
for name in CT_small MR_small MR_small_RLE MR_small_jp2klossless JPEG2000 693_J2KI; do
  mkdir -p "series/$name" && cp "$files/$name.dcm" "series/$name/"
done
check_py fixture nonsquare series/ct5n series/nonsquare
check_py fixture tilt series/ct5n series/tilt
check_py fixture enhanced series/ct5n series/enhanced
check_py fixture sizes series/ct5n series/sizes
check_py fixture monochrome1 series/ct5n series/monochrome1
for dir in series/*; do
  case $(basename "$dir") in sizes | enhanced | tilt | monochrome1) ;; *) dcm2niix -z n -o conv -f "$(basename "$dir")" "$dir" >/dev/null ;; esac
done

# ---- every voxel and the grid, against dcm2niix in world space --------------------------
# Lossless variants of MR_small (JPEG-LS, which this dcm2niix cannot decode, big endian and
# implicit VR) are compared with the conversion of the uncompressed file.
while read -r input reference; do
  check "$(basename "$input"): grid and voxels equal dcm2niix's ($(basename "$reference"))" \
    check_py world "$input" "conv/$reference.nii"
done <<EOF
series/ct5n ct5n
series/nonsquare nonsquare
$files/CT_small.dcm CT_small
$files/MR_small.dcm MR_small
$files/MR_small_RLE.dcm MR_small_RLE
$files/MR_small_jp2klossless.dcm MR_small_jp2klossless
$files/MR_small_jpeg_ls_lossless.dcm MR_small
$files/MR_small_bigendian.dcm MR_small
$files/MR_small_implicit.dcm MR_small
$files/JPEG2000.dcm JPEG2000
$files/693_J2KI.dcm 693_J2KI
EOF
for dir in series/mr1_*; do
  check "$(basename "$dir") (sagittal): grid and voxels equal dcm2niix's" check_py world "$dir" "conv/$(basename "$dir").nii"
done

# ---- slice order, spacing and pixels, against pydicom --------------------------------------
check "CT5N: slices in position order (not instance order), 2.5 mm apart, each at its position" \
  check_py pixels series/ct5n series/ct5n/*
check "CT2: slices in position order with the median spacing, pixels as stored" \
  check_py pixels series/ct2 series/ct2/*
check "tilted copy: each slice at its own position (a sheared grid)" check_py pixels series/tilt series/tilt/*
check "CT_small: pixels as pydicom reads them" check_py pixels "$files/CT_small.dcm" "$files/CT_small.dcm"

# ---- several series, DICOMDIR, shuffled files, an enhanced multi-frame file ------------------
mkdir two && cp series/ct5n/* series/CT_small/* two/
uid_ct5n=$(/usr/bin/python3 -c "import pydicom; print(pydicom.dcmread('series/ct5n/2062').SeriesInstanceUID)")
check "two series in one directory: info lists both, by series number" bash -c "
  '$quorvel' info two > two.txt && grep -q '2 series' two.txt &&
  grep -Eq '^ +1 +1 +CT +1 +128 x 128 x 1 ' two.txt && grep -Eq '^ +2 +5 +CT +5 +16 x 16 x 5 .* $uid_ct5n\$' two.txt ||
  { cat two.txt; exit 1; }"
check "info --format json of two series: the schema's info document, the list and no image; --series gives the image" bash -c "
  '$quorvel' info two --format json > two.json && '$quorvel' info two --series 2 --format json > ct5n.json &&
  /usr/bin/python3 '$here/schema_check.py' '$here/../../docs/schema/quorvel.schema.json' json two.json ct5n.json >/dev/null &&
  /usr/bin/python3 -c \"
import json
two, one = json.load(open('two.json')), json.load(open('ct5n.json'))
assert [s['number'] for s in two['series']] == [1, 5] and two['image'] is None, two
assert one['image']['format'] == 'DICOM' and one['image']['dimensions'] == [16, 16, 5], one['image']
assert one['image']['window']['center'] == 40 and one['image']['window']['width'] == 400, one['image']['window']
assert one['image']['affine_source'] == 'DICOM' and 'slices' in one['image']['facts'], one['image']\""
check "two series and no --series: exit 2, naming the choices" fails_with 2 "holds 2 series.*1 = CT.*2 = CT" \
  "$quorvel" volume two
check "--series 1 reads the first alone" check_py same two series/CT_small --series 1
check "--series UID reads the other alone" check_py same two series/ct5n --series "$uid_ct5n"
check "--series out of range: exit 2, naming the choices" fails_with 2 "holds 2 series, 1 to 2" "$quorvel" render two --series 3 -o out.png
check "--series that is no number or UID: exit 2" fails_with 2 "neither a number" "$quorvel" info two --series 0
check "--series with an unknown UID: exit 2" fails_with 2 "no series of two has that UID" "$quorvel" info two --series 1.2.3
"$quorvel" info "$tree" > tree.txt
check "the dicomdirtests tree: 13 series listed (CR, CT and MR)" bash -c "
  [ \$(grep -Ec '^ +[0-9]+ +[0-9-]+ +(CR|CT|MR) ' tree.txt) -eq 13 ] || { cat tree.txt; exit 1; }"
for dicomdir in DICOMDIR DICOMDIR-implicit DICOMDIR-bigEnd DICOMDIR-reordered; do
  check "$dicomdir lists the series of the tree it indexes" bash -c "
    diff <('$quorvel' info '$tree/$dicomdir' | tail -n +2) <(tail -n +2 tree.txt)"
done
check "DICOMDIR --series 12 is CT5N" check_py same "$tree/DICOMDIR" series/ct5n --series 12
check "a DICOMDIR of files without images: exit 3" fails_with 3 "no DICOM images (50 DICOM files without pixel data)" \
  "$quorvel" info "$tree/TINY_ALPHA/DICOMDIR"
mkdir shuffled
/usr/bin/python3 - series/ct5n shuffled <<'PY'
import os, random, shutil, sys
names = sorted(os.listdir(sys.argv[1]))
random.Random(7).shuffle(names)
for k, name in enumerate(names):  # new names whose order is neither position nor instance order
    shutil.copy(os.path.join(sys.argv[1], name), os.path.join(sys.argv[2], f'IM{(k * 3) % 5:04d}'))
PY
check "shuffled and renamed files: the same volume" check_py same shuffled series/ct5n
check "an enhanced multi-frame copy with frames out of order: the same volume" check_py same series/enhanced series/ct5n

# ---- spacing, tilt, and what --strict refuses --------------------------------------------
mkdir missing && cp series/ct5n/* missing/ && rm missing/2693  # the middle slice by position
check "a missing slice: a warning naming its neighbours, exit 0" warns "varies.*5 mm between slices 1 and 2 (3023, 2392)" \
  "$quorvel" info missing
check "a missing slice: 4 slices placed 2.5 mm apart" bash -c "
  '$quorvel' info missing 2>/dev/null | grep -q 'dimensions   16 x 16 x 4' && '$quorvel' info missing 2>/dev/null | grep -q 'voxel size   0.488281 x 0.488281 x 2.5 mm'"
check "a missing slice with --strict: exit 4, naming the slices" fails_with 4 "(3023, 2392).*--strict" \
  "$quorvel" volume missing --strict
check "a MONOCHROME1 series: render warns that it is shown as stored" warns "MONOCHROME1" \
  "$quorvel" render series/monochrome1 -o mono.png
check "a MONOCHROME1 series: volume, which does not show it, does not" bash -c "
  ! '$quorvel' volume series/monochrome1 --threshold 0 2>&1 >/dev/null | grep -q MONOCHROME1"
check "CT2's real gap: a warning" warns "202.5 mm between slices 0 and 1" "$quorvel" info series/ct2
check "CT2 with --strict: exit 4" fails_with 4 "202.5 mm" "$quorvel" render series/ct2 --strict -o out.png
check "a tilt: a warning naming the angle and the end slices" warns "tilted by 15 degrees.*slice0.dcm.*slice4.dcm" \
  "$quorvel" info series/tilt
check "a tilt with --strict: exit 4" fails_with 4 "tilted by 15 degrees" "$quorvel" volume series/tilt --strict
check "a tilt: z is the spacing along the normal (2.5 mm, not the 2.59 mm step), so volumes stay true" bash -c "
  '$quorvel' volume series/tilt --format json 2>/dev/null |
  /usr/bin/python3 -c 'import json, sys; z = json.load(sys.stdin)[\"rows\"][0][\"voxel_z_mm\"]; assert abs(z - 2.5) < 1e-4, z'"

# ---- foreign and broken files ----------------------------------------------------------
mkdir foreign && cp series/ct5n/* foreign/ && printf 'notes\n' > foreign/README.txt && printf '\x89PNG\r\n\x1a\n' > foreign/view.png
mkfifo foreign/pipe
check "files that are not DICOM (and a FIFO) among the slices: named in a warning" warns \
  "3 files left aside: README.txt (not DICOM), pipe (not a regular file), view.png (not DICOM)" timeout 20 "$quorvel" info foreign
check "... and the volume is the series' own" check_py same foreign series/ct5n
rm foreign/pipe
mkdir cut_pixels cut_header dup
cp series/ct5n/* cut_pixels/ && truncate -s -200 cut_pixels/3023  # 200 of its 512 pixel bytes gone
cp series/ct5n/* cut_header/ && truncate -s 700 cut_header/3023    # within its header
cp series/ct5n/* dup/ && cp series/ct5n/3023 dup/copy-of-3023
mkdir text_only && printf 'not DICOM\n' > text_only/a.dcm
# Compressed frames with one thing wrong inside: a JPEG 2000 stream wider than the header
# (which GDCM's decoder writes past its buffer), an RLE header with a wrong segment count,
# a JPEG table whose marker is gone (on which GDCM stops on an assertion).
/usr/bin/python3 - "$files" <<'PY'
import sys
files = sys.argv[1]
def edit(source, target, change):
    data = bytearray(open(f'{files}/{source}', 'rb').read())
    change(data)
    open(target, 'wb').write(data)
def wider(d):
    at = d.find(b'\xff\x4f\xff\x51') + 4  # Lsiz; Xsiz follows Rsiz
    d[at + 4:at + 8] = (248).to_bytes(4, 'big')
def segments(d):
    table = d.rfind(b'\xe0\x7f\x10\x00') + 12
    fragment = table + 8 + int.from_bytes(d[table + 4:table + 8], 'little') + 8
    d[fragment:fragment + 4] = (3).to_bytes(4, 'little')
def marker(d):
    d[d.find(b'\xff\xc4')] = 0x84
edit('MR_small_jp2klossless.dcm', 'j2k_wider.dcm', wider)
edit('MR_small_RLE.dcm', 'rle_segments.dcm', segments)
edit('JPGExtended.dcm', 'jpeg_marker.dcm', marker)
PY
while IFS='|' read -r code pattern what input; do
  check "$what: exit $code" fails_with "$code" "$pattern" "$quorvel" render $input -o out.png
done <<EOF
3|cut_pixels/3023: a truncated or damaged DICOM file|a slice cut short in its pixel data|cut_pixels
3|cut_header/3023: a truncated or damaged DICOM file|a slice cut short in its header|cut_header
3|MR_truncated.dcm: a truncated|pydicom's truncated MR|$files/MR_truncated.dcm
3|no DICOM images (1 file that is not DICOM)|a directory with nothing DICOM|text_only
4|colour image (RGB|a colour image|$files/SC_rgb_rle.dcm
4|images of different sizes in one series: 16 x 16 (slice0.dcm) and 8 x 8 (slice2.dcm)|slices of two sizes|series/sizes
4|different orientations in one series|a two-view scout (real)|$tree/98892001/CT2N
4|lie at the same position|a slice copied under another name|dup
3|j2k_wider.dcm: a damaged compressed frame: its stream holds 248 x 64 pixels|a JPEG 2000 stream wider than its header|j2k_wider.dcm
3|rle_segments.dcm: a damaged compressed frame: 3 RLE segments|an RLE header with 3 segments for 16 bits|rle_segments.dcm
EOF
check "a decoder that stops on a damaged JPEG ends in a one-line error, not a crash" bash -c "
  status=0; message=\$('$quorvel' volume jpeg_marker.dcm 2>&1 >/dev/null) || status=\$?
  echo \"  \$message\"; { [ \$status -eq 3 ] || [ \$status -eq 4 ]; } && [ \$(printf '%s\\n' \"\$message\" | wc -l) -eq 1 ] &&
  printf '%s\\n' \"\$message\" | grep -q '^quorvel: jpeg_marker.dcm: '"

# ---- the series on the tool's other roads: window, masks, grids that meet ----------------
mkdir latin1 && /usr/bin/python3 - series/ct5n latin1 <<'PY'
import os, sys, pydicom
for name in os.listdir(sys.argv[1]):
    ds = pydicom.dcmread(os.path.join(sys.argv[1], name))
    ds.SpecificCharacterSet = 'ISO_IR 100'
    ds.SeriesDescription = 'T\u00eate et cou'  # stored in Latin-1 as T, 0xEA, te...
    ds.save_as(os.path.join(sys.argv[2], name))
PY
check "a Latin-1 Series Description is shown in UTF-8" bash -c "
  '$quorvel' info latin1 > latin1.txt && grep -q \"modality     CT, T\$(printf '\\303\\252')te et cou\" latin1.txt"
check "render's default window is the series' Window Center/Width (40/400)" bash -c "
  '$quorvel' render series/ct5n -o window.png 2>&1 | grep -q '^window -160 .. 240 ' &&
  '$quorvel' info series/ct5n | grep -q 'window       centre 40, width 400'"
check "a mask captured over the series measures with the spacing of its positions" bash -c "
  /usr/bin/python3 -c \"
import numpy; from PIL import Image
p = numpy.zeros((16, 16, 3), numpy.uint8); p[4:8, 3:8] = (255, 0, 0); Image.fromarray(p).save('painted.png')\" &&
  '$quorvel' capture painted.png --color 255,0,0 --like series/ct5n --slice 2 -o captured.nii.gz >/dev/null &&
  '$quorvel' volume captured.nii.gz --format json > captured.json &&
  /usr/bin/python3 -c \"
import json, pydicom
got = json.load(open('captured.json'))['rows'][0]; d = pydicom.dcmread('series/ct5n/2062')
want = 20 * float(d.PixelSpacing[0]) * float(d.PixelSpacing[1]) * 2.5
assert got['voxels'] == 20 and abs(got['volume_mm3'] - want) < 1e-3 * want, (got, want)\""
check "a mask of dcm2niix's conversion meets the series voxel for voxel" bash -c "
  '$quorvel' relabel conv/ct5n.nii --threshold -500 -o theirs.nii.gz >/dev/null &&
  '$quorvel' relabel series/ct5n --threshold -500 -o ours.nii.gz >/dev/null &&
  '$quorvel' render series/ct5n --labels theirs.nii.gz --opacity 1 -o with_theirs.png >/dev/null &&
  '$quorvel' render series/ct5n --labels ours.nii.gz --opacity 1 -o with_ours.png >/dev/null &&
  cmp with_theirs.png with_ours.png &&
  '$quorvel' merge theirs.nii.gz ours.nii.gz -o union.nii.gz > merge.txt 2>&1 && ! grep -q warning merge.txt &&
  [ \"\$('$quorvel' volume union.nii.gz --format csv | tail -1 | cut -d, -f7)\" = \"\$('$quorvel' volume ours.nii.gz --format csv | tail -1 | cut -d, -f7)\" ]"

# ---- the series people have: mosaics, dose grids, radiographs, files without a preamble ----
heudiconv=$packages/heudiconv/tests/data
nicom=$packages/nibabel/nicom/tests/data
mkdir -p mosaic conv_mosaic
for source in "$heudiconv/axasc35.dcm" "$heudiconv/b0dwiForFmap/b0dwi_for_fmap+00001.dcm" \
              "$nicom/siemens_dwi_0.dcm.gz" "$nicom/siemens_dwi_1000.dcm.gz"; do
  name=$(basename "${source%.gz}" .dcm)
  mkdir -p "mosaic/$name"
  case $source in *.gz) gunzip -c "$source" > "mosaic/$name/$name.dcm" ;; *) cp "$source" "mosaic/$name/" ;; esac
  dcm2niix -z n -o conv_mosaic -f "$name" "mosaic/$name" >/dev/null
  check "mosaic $name: the volume it holds, voxel for voxel as dcm2niix's in world space" \
    check_py world "mosaic/$name" "conv_mosaic/$name.nii"
done
mkdir -p mosaic/run && cp "$heudiconv"/b0dwiForFmap/*.dcm mosaic/run/
check "three mosaics of one series: three volumes, the third the third file's" bash -c "
  '$quorvel' info mosaic/run 2>/dev/null | grep -q 'dimensions   150 x 152 x 81 x 3 volumes' &&
  for t in 100 400 1000; do
    a=\$('$quorvel' volume mosaic/run --volume 2 --threshold \$t --format csv | tail -1 | cut -d, -f7)
    mkdir -p third && cp '$heudiconv/b0dwiForFmap/b0dwi_for_fmap+00003.dcm' third/
    b=\$('$quorvel' volume third --threshold \$t --format csv | tail -1 | cut -d, -f7)
    [ \"\$a\" = \"\$b\" ] && [ \"\$a\" -gt 0 ] || { echo \"threshold \$t: \$a against \$b\"; exit 1; }
  done"
check "a mosaic resized after the scan (nibabel's 256 x 256 of 48 slices) is refused, not read flat" \
  fails_with 4 "not 7 x 7 whole tiles" "$quorvel" info "$nicom/0.dcm"
for name in rtdose rtdose_expb rtdose_rle rtdose_1frame rtdose_expb_1frame rtdose_rle_1frame; do
  check "dose grid $name: placed by its Grid Frame Offset Vector, scaled, equal to pydicom's" \
    check_py dose "$files/$name.dcm" "$files/$name.dcm"
done
check "a radiograph is measured by Imager Pixel Spacing (0.1 mm), with the warning that it is at the detector" bash -c "
  '$quorvel' volume $tree/77654033/CR1 --threshold 0 --format json 2>cr.err > cr.json &&
  grep -q 'Imager Pixel Spacing (0.1 x 0.1 mm) is used, which is measured at the detector' cr.err &&
  /usr/bin/python3 -c \"
import json
r = json.load(open('cr.json'))['rows'][0]
assert (r['voxel_x_mm'], r['voxel_y_mm'], r['voxels']) == (0.1, 0.1, 256) and abs(r['volume_mm3'] - 256 * 0.01) < 1e-6, r\""
mkdir -p preamble
/usr/bin/python3 - "$files" preamble <<'PY'
import sys
import pydicom
import pydicom.filewriter
from pydicom.filebase import DicomBytesIO
files, out = sys.argv[1:]
open(f'{out}/meta_first.dcm', 'wb').write(open(f'{files}/CT_small.dcm', 'rb').read()[132:])  # no preamble, no DICM
for name, source, implicit, little in [('data_set_le', 'CT_small', False, True), ('data_set_implicit', 'CT_small', True, True),
                                       ('data_set_be', 'MR_small_bigendian', False, False)]:
    b = DicomBytesIO()
    b.is_implicit_VR, b.is_little_endian = implicit, little
    pydicom.filewriter.write_dataset(b, pydicom.dcmread(f'{files}/{source}.dcm'))  # the data set alone
    open(f'{out}/{name}.dcm', 'wb').write(b.getvalue())
PY
while read -r copy original; do
  check "$copy: read as $original is" check_py same "preamble/$copy.dcm" "$files/$original.dcm"
done <<EOF
meta_first CT_small
data_set_le CT_small
data_set_implicit CT_small
data_set_be MR_small_bigendian
EOF
check "a file that is neither NIfTI nor DICOM says what was tried" fails_with 3 \
  "no NIfTI-1, NIfTI-2 or ANALYZE 7.5 header.*and no DICOM" "$quorvel" info "$tree/README.txt"
check "a DICOMDIR that cannot be followed (pydicom's DICOMDIR-nooffset): its directory's files, with a warning" bash -c "
  '$quorvel' info '$tree/DICOMDIR-nooffset' --series 12 2>&1 >/dev/null | grep -q 'a DICOMDIR that cannot be followed' &&
  /usr/bin/python3 '$here/dicom_check.py' '$quorvel' same '$tree/DICOMDIR-nooffset' series/ct5n --series 12"
/usr/bin/python3 - "$packages/nibabel/tests/data/analyze.hdr" "$templates/aal.nii.gz" <<'PY'
import shutil, sys
import nibabel, numpy
header, aal = sys.argv[1:]
shutil.copy(header, 'spm.hdr')  # nibabel's own ANALYZE header (SPM's, 91 x 109 x 91 bytes), its data made here
numpy.random.default_rng(7).integers(0, 256, 91 * 109 * 91, dtype=numpy.uint8).tofile('spm.img')
unscaled = bytearray(open('spm.hdr', 'rb').read())
unscaled[112:116] = bytes(4)  # SPM's scale factor 0: the values as stored
open('unscaled.hdr', 'wb').write(unscaled)
shutil.copy('spm.img', 'unscaled.img')
data = numpy.asarray(nibabel.load(aal).dataobj).astype(numpy.int16)[::2, ::3, ::2]
nibabel.AnalyzeImage(data, numpy.diag([2.0, 3.0, 2.0, 1.0])).to_filename('written.hdr')
PY
for pair in unscaled written; do
  check "ANALYZE 7.5 pair $pair.hdr: nibabel's array voxel for voxel, and the warning that it stores no orientation" bash -c "
    '$quorvel' info $pair.hdr 2>&1 >/dev/null | grep -q 'an ANALYZE 7.5 image stores no orientation' &&
    /usr/bin/python3 '$here/dicom_check.py' '$quorvel' voxels $pair.hdr $pair.hdr"
done

check "spm.hdr: SPM's scale factor (1715.04) scales its values as nibabel scales them" bash -c "
  '$quorvel' info spm.hdr 2>/dev/null | grep -q 'value = 1715.04 \\* stored + 0' &&
  for t in 100000 250000; do
    got=\$('$quorvel' volume spm.hdr --threshold \$t --format csv 2>/dev/null | tail -1 | cut -d, -f7)
    want=\$(/usr/bin/python3 -c \"import nibabel, numpy; print(int((numpy.asarray(nibabel.load('spm.hdr').dataobj) >= \$t).sum()))\")
    [ \"\$got\" = \"\$want\" ] || { echo \"\$t: \$got against \$want\"; exit 1; }
  done"

# ---- DICOM Segmentations read ------------------------------------------------------------
mkdir -p conv_seg && cp "$files/liver_1frame.dcm" conv_seg/ && dcm2niix -z n -o conv_seg -f liver conv_seg >/dev/null
for seg in liver_1frame liver_expb_1frame; do
  check "$seg.dcm (pydicom's BINARY Segmentation): segment Liver, its voxels as pydicom reads them" bash -c "
    '$quorvel' labels '$files/$seg.dcm' --format csv 2>/dev/null | grep -q ',label,1,Liver,,36233,1,' &&
    /usr/bin/python3 -c \"
import pydicom; assert int(pydicom.dcmread('$files/$seg.dcm').pixel_array.sum()) == 36233\""
  check "$seg.dcm: grid and voxels equal dcm2niix's conversion" check_py world "$files/$seg.dcm" conv_seg/liver.nii
done

# ---- Segmentations written: a real CT, and aal on ch2 made a DICOM series ----------------------
check "a mask of CT5N written as a Segmentation: dciodvfy finds no error and no warning" bash -c "
  '$quorvel' relabel series/ct5n --threshold -500 --value 7 -o ct5n_seg.dcm >/dev/null &&
  dciodvfy ct5n_seg.dcm 2>dciodvfy.txt; cat dciodvfy.txt >&2; ! grep -Eq '^(Error|Warning)' dciodvfy.txt"
check "... as pydicom reads it: 5 frames, 1 segment, the series and its slices referenced" \
  check_py segmentation ct5n_seg.dcm series/ct5n 5 1
check "... read back on the series: the same voxels, label 7 kept" bash -c "
  '$quorvel' relabel series/ct5n --threshold -500 --value 7 -o ct5n_mask.nii.gz >/dev/null &&
  '$quorvel' compose ct5n_seg.dcm --like series/ct5n -o ct5n_back.nii.gz >/dev/null &&
  /usr/bin/python3 -c \"
import nibabel, numpy
a, b = (nibabel.load(f) for f in ('ct5n_mask.nii.gz', 'ct5n_back.nii.gz'))
assert numpy.array_equal(a.affine, b.affine) and numpy.array_equal(numpy.asarray(a.dataobj), numpy.asarray(b.dataobj))
assert set(numpy.unique(numpy.asarray(b.dataobj))) == {0, 7}\""
check "a directory as the output: a Segmentation inside it, named by the series" bash -c "
  mkdir -p out_dir && '$quorvel' merge series/ct5n --threshold 0 -o out_dir 2>&1 >/dev/null | grep -q 'into out_dir/segmentation-$uid_ct5n.dcm' &&
  '$quorvel' labels out_dir/segmentation-$uid_ct5n.dcm --format csv >/dev/null"
check "the viewer saves its mask as a Segmentation (--mask SEG.dcm)" check_py viewer-save series/ct5n viewer_seg.dcm
/usr/bin/python3 "$here/dicom_check.py" "$quorvel" fixture series "$templates/ch2.nii.gz" ch2_dicom
check "aal over ch2's grid (made a DICOM series) as a Segmentation and back: every voxel, every name" bash -c "
  '$quorvel' compose '$templates/aal.nii.gz' --like ch2_dicom --lut '$templates/aal.nii.lut' -o aal_seg.dcm >/dev/null &&
  '$quorvel' compose aal_seg.dcm --like ch2_dicom -o aal_back.nii.gz >/dev/null &&
  '$quorvel' labels aal_seg.dcm --format csv 2>/dev/null | cut -d, -f4,5,7,8 > seg_labels.csv &&
  '$quorvel' labels '$templates/aal.nii.gz' --lut '$templates/aal.nii.lut' --format csv 2>/dev/null | cut -d, -f4,5,7,8 > nii_labels.csv &&
  diff seg_labels.csv nii_labels.csv && /usr/bin/python3 -c \"
import nibabel, numpy
a, b = (nibabel.load(f) for f in ('$templates/aal.nii.gz', 'aal_back.nii.gz'))
assert numpy.abs(a.affine - b.affine).max() < 1e-4 and numpy.array_equal(numpy.asarray(a.dataobj), numpy.asarray(b.dataobj))\""
frames=$(/usr/bin/python3 -c "
import nibabel, numpy
d = numpy.asarray(nibabel.load('$templates/aal.nii.gz').dataobj)
print(sum(len(numpy.unique(d[:, :, z])) - (0 in d[:, :, z]) for z in range(d.shape[2])))")
check "... as pydicom reads it: a frame for each label's slice, 116 segments, ch2's slices referenced" \
  check_py segmentation aal_seg.dcm ch2_dicom "$frames" 116
check "a painted slice of ch2 (frames of 217 x 181 bits, not whole bytes): dciodvfy finds no error" bash -c "
  /usr/bin/python3 -c \"
import numpy; from PIL import Image
p = numpy.zeros((181, 181, 3), numpy.uint8); p[40:90, 50:120] = (255, 0, 0); Image.fromarray(p).save('ch2_paint.png')\" &&
  '$quorvel' capture ch2_paint.png --color 255,0,0 --like ch2_dicom --axis coronal --slice 100 -o ch2_seg.dcm >/dev/null &&
  dciodvfy ch2_seg.dcm 2>dciodvfy2.txt; cat dciodvfy2.txt >&2; ! grep -Eq '^(Error|Warning)' dciodvfy2.txt &&
  '$quorvel' labels ch2_seg.dcm --format csv | grep -q ',label,1,label 1,,3500,'"

# ---- Segmentations that must be refused or warned of ---------------------------------------
/usr/bin/python3 - ct5n_seg.dcm <<'PY'
import copy, sys
import numpy, pydicom
d = pydicom.dcmread(sys.argv[1])
other = copy.deepcopy(d)
other.ReferencedSeriesSequence[0].SeriesInstanceUID = '1.2.3.4.5'
other.save_as('seg_other_series.dcm')
# A second segment over the first one's frames: every voxel claimed twice.
two = copy.deepcopy(d)
segment = copy.deepcopy(two.SegmentSequence[0])
segment.SegmentNumber, segment.SegmentLabel, segment.TrackingID = 2, 'copy', '9'
two.SegmentSequence.append(segment)
frames = list(two.PerFrameFunctionalGroupsSequence)
for group in frames:
    again = copy.deepcopy(group)
    again.SegmentIdentificationSequence[0].ReferencedSegmentNumber = 2
    two.PerFrameFunctionalGroupsSequence.append(again)
bits = numpy.unpackbits(numpy.frombuffer(d.PixelData, numpy.uint8), bitorder='little')[:d.Rows * d.Columns * len(frames)]
two.NumberOfFrames = 2 * len(frames)
two.PixelData = numpy.packbits(numpy.concatenate([bits, bits]), bitorder='little').tobytes()
two.save_as('seg_overlap.dcm')
# FRACTIONAL: the same voxels at 200 of 255, and others at 100 (under one half).
fractional = copy.deepcopy(d)
fractional.SegmentationType, fractional.SegmentationFractionalType, fractional.MaximumFractionalValue = 'FRACTIONAL', 'PROBABILITY', 255
fractional.BitsAllocated = fractional.BitsStored = 8
fractional.HighBit = 7
fractional.PixelData = numpy.where(bits == 1, 200, 100).astype(numpy.uint8).tobytes()
fractional.save_as('seg_fractional.dcm')
data = open(sys.argv[1], 'rb').read()
open('seg_truncated.dcm', 'wb').write(data[:len(data) - 100])
PY
check "a Segmentation drawn on another series is refused on this one, naming both" fails_with 5 \
  "seg_other_series.dcm: a Segmentation drawn on series 1.2.3.4.5, not on series/ct5n (series $uid_ct5n)" \
  "$quorvel" -q render series/ct5n --labels seg_other_series.dcm -o out.png
check "overlapping segments: the first in the file keeps each voxel, with a warning counting them" bash -c "
  '$quorvel' labels seg_overlap.dcm --format csv 2>overlap.err > overlap.csv &&
  grep -q '1121 voxels belong to more than one segment: each is given to the first' overlap.err &&
  grep -q ',label,7,label 7,,1121,' overlap.csv && ! grep -q ',label,9,copy,' overlap.csv"
check "a FRACTIONAL Segmentation: marked at one half and above, with a warning" bash -c "
  '$quorvel' labels seg_fractional.dcm --format csv 2>fraction.err | grep -q ',label,7,label 7,,1121,' &&
  grep -q 'FRACTIONAL Segmentation: a voxel belongs to a segment where its fraction is at least one half' fraction.err"
check "a truncated Segmentation: exit 3" fails_with 3 "seg_truncated.dcm: a truncated or damaged DICOM file" \
  "$quorvel" labels seg_truncated.dcm

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
