#!/usr/bin/env bash
# hostile.sh -- the quorvel tool against crafted files, a full disk, planted links, signals
# and odd options. Each case must end with its documented exit code, one line naming the
# problem, no output and no temporary left behind. Usage: hostile.sh QUORVEL WORK_DIR REFERENCE.nii.gz
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$1
work=$2
reference=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
painted_pixels=$(/usr/bin/python3 "$here/make_inputs.py" "$reference")
cp "$reference" ref.nii.gz
passed=0
failures=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
bad() { echo "FAILED: $1"; failures=$((failures + 1)); }

# expect CODE OUTPUT WHAT command...: exit CODE, one line on stderr, OUTPUT absent, and the
# directory holding exactly what it held before (hidden files included).
expect() {
  local code=$1 output=$2 what=$3; shift 3
  local before after status=0 message
  before=$(ls -A | sort)
  message=$("$@" 2>&1 >/dev/null) || status=$?
  after=$(ls -A | sort)
  if [ "$status" -eq "$code" ] && [ "$(printf '%s\n' "$message" | grep -c '^quorvel: ')" -eq 1 ] &&
     { [ "$output" = - ] || [ ! -e "$output" ]; } && [ "$before" = "$after" ]; then
    ok "$what"
  else
    bad "$what (exit $status: $message)"
    diff <(echo "$before") <(echo "$after") || true
  fi
}

# ---- 1. a full disk never replaces a file with a short one ---------------------------------
gunzip -c ref.nii.gz > M.nii
cp M.nii M.orig
for output in M.nii M.nii.gz; do
  [ -e "$output" ] || cp M.nii "$output"
  cp "$output" before.bin
  expect 6 - "compose over its own input on a full disk ($output): exit 6" prlimit --fsize=60000 "$quorvel" compose M.nii -o "$output"
  cmp -s "$output" before.bin && ok "$output is intact" || bad "$output was changed"
  rm -f before.bin
done
expect 6 merged.nii "merge on a full disk: exit 6" prlimit --fsize=60000 "$quorvel" merge M.nii M.nii -o merged.nii
expect 6 - "stdout on a full device: exit 6" bash -c "'$quorvel' volume M.nii --format json > /dev/full"

# ---- 2. claims are checked before anything is allocated ----------------------------------
# Each claim below is 2.7 GB; the bounds leave room for a sanitizer build and the shared
# libraries the tool loads, and stay far below what allocating a claim would take.
bounded() {  # bounded WHAT SECONDS KILOBYTES CODE command...
  local what=$1 seconds=$2 kb=$3 code=$4; shift 4
  local status=0 stats
  /usr/bin/time -o time.txt -f '%e %M' timeout 60 "$@" >/dev/null 2>&1 || status=$?
  stats=$(tail -1 time.txt)
  rm -f time.txt
  local took=${stats% *} peak=${stats#* }
  /usr/bin/python3 -c "import sys; sys.exit(0 if $status == $code and $took <= $seconds and $peak <= $kb else 1)" &&
    ok "$what (exit $status, ${took} s, ${peak} KB)" || bad "$what (exit $status, ${took} s, ${peak} KB)"
}
expect 3 - "a body shorter than its header claims: exit 3" "$quorvel" volume short.nii
expect 3 - "a compressed body shorter than claimed: exit 3" "$quorvel" volume short.nii.gz
expect 4 - "a claim beyond memory: exit 4" "$quorvel" volume huge.nii.gz
expect 4 - "a claim beyond --max-memory: exit 4" "$quorvel" volume bomb.nii.gz --max-memory 1G
bounded "a gzip bomb stops at the end of its data" 30 1000000 3 "$quorvel" volume bomb.nii.gz
# --max-memory bounds a mask command as a whole, not each input alone: an input whose
# slices cross the first one's planes (its axes permuted through z) is held whole, 7.1 MB.
/usr/bin/python3 -c "
import nibabel, numpy
ref = nibabel.load('ref.nii.gz')
image = nibabel.Nifti1Image(numpy.ascontiguousarray(numpy.asarray(ref.dataobj).transpose(2, 1, 0)), ref.affine[:, [2, 1, 0, 3]])
nibabel.save(image, 'ref_zyx.nii.gz')"
expect 4 out.nii.gz "two inputs held whole beyond --max-memory together: exit 4" \
  "$quorvel" merge ref.nii.gz ref_zyx.nii.gz ref_zyx.nii.gz --max-memory 10M -o out.nii.gz
"$quorvel" merge ref.nii.gz ref_zyx.nii.gz --max-memory 10M -o out.nii.gz >/dev/null && [ -f out.nii.gz ] &&
  ok "one of them within --max-memory: merged" || bad "one input held whole within --max-memory"
rm -f out.nii.gz ref_zyx.nii.gz
bounded "info reads the header alone" 5 200000 0 "$quorvel" info bomb.nii.gz
bounded "a PNG claiming 30000x30000 is refused before decoding" 5 200000 5 \
  "$quorvel" render ref.nii.gz --overlay claims.png -o out.png

# ---- 3. planted links are never followed -------------------------------------------------
echo "precious" > victim
for pid in $(seq $((BASHPID + 1)) $((BASHPID + 400))); do
  ln -s victim ".out.tmp$pid.png"
  ln -s victim ".out.tmp$pid.nii.gz"
done
"$quorvel" render ref.nii.gz -o out.png >/dev/null
"$quorvel" relabel ref.nii.gz -o out.nii.gz >/dev/null
[ "$(cat victim)" = precious ] && [ -f out.png ] && [ ! -L out.png ] && [ -f out.nii.gz ] && [ ! -L out.nii.gz ] &&
  ok "links planted at the old temporary names are left alone" || bad "a planted link was followed"
find . -maxdepth 1 -name '.out.tmp*' -delete
rm -f out.png out.nii.gz victim

# ---- 4. output names are decided first; signals leave nothing ------------------------------
for name in pair.hdr pair.img out x.nii.gz.bak out.jpg; do
  expect 2 "$name" "output named $name: exit 2" "$quorvel" relabel ref.nii.gz -o "$name"
done
expect 2 out.nii "a PNG name for a mask command: exit 2" "$quorvel" render ref.nii.gz -o out.nii
mkdir adir.nii.gz
expect 6 - "output onto a directory: exit 6" "$quorvel" relabel ref.nii.gz -o adir.nii.gz
"$quorvel" relabel big.nii -o big_out.nii.gz >/dev/null &
writer=$!
for _ in $(seq 200); do ls -A | grep -q '^\.big_out\.nii\.gz\.' && break; sleep 0.05; done
seen=$(ls -A | grep -c '^\.big_out\.nii\.gz\.' || true)
kill -TERM $writer
wait $writer || true
[ "$seen" -eq 1 ] && [ -z "$(ls -A | grep big_out)" ] && ok "SIGTERM mid-write removes the temporary" ||
  bad "SIGTERM mid-write (temporary seen: $seen; left: $(ls -A | grep big_out | tr '\n' ' '))"
rmdir adir.nii.gz

# ---- 5. NIfTI-2 in and out ---------------------------------------------------------------
/usr/bin/python3 -c "
import nibabel, numpy
image = nibabel.load('ref.nii.gz')
nibabel.save(nibabel.Nifti2Image(numpy.asarray(image.dataobj), image.affine), 'two.nii')"
"$quorvel" relabel two.nii --value 3 -o two_out.nii >/dev/null &&
  /usr/bin/python3 -c "
import nibabel, numpy
out, ref = nibabel.load('two_out.nii'), nibabel.load('two.nii')
assert isinstance(out, nibabel.Nifti2Image) and numpy.allclose(out.affine, ref.affine)
assert ((numpy.asarray(out.dataobj) == 3) == (numpy.asarray(ref.dataobj) != 0)).all()" &&
  ok "a NIfTI-2 image is read and written as NIfTI-2" || bad "NIfTI-2"
rm -f two.nii two_out.nii

# ---- 6. PNG samples as stored ------------------------------------------------------------
for picture in painted16.png painted_alpha.png painted_gamma.png painted_palette.png; do
  got=$("$quorvel" capture "$picture" --color 200,10,30 --like ref.nii.gz -o cap.nii.gz 2>&1 >/dev/null | awk '/^captured/ {print $2}')
  [ "$got" = "$painted_pixels" ] && ok "capture from $picture finds every painted pixel" ||
    bad "capture from $picture found $got of $painted_pixels"
  rm -f cap.nii.gz
done

# ---- 7. options are checked --------------------------------------------------------------
options=(
  "--slice -1|render ref.nii.gz --slice -1 -o out.png"
  "--value ''|relabel ref.nii.gz --value '' -o out.nii.gz"
  "--value 256|merge ref.nii.gz --value 256 -o out.nii.gz"
  "--opacity 2|render ref.nii.gz --labels ref.nii.gz --opacity 2 -o out.png"
  "--opacity -1|render ref.nii.gz --labels ref.nii.gz --opacity -1 -o out.png"
  "--opacity nan|render ref.nii.gz --labels ref.nii.gz --opacity nan -o out.png"
  "--alpha 2|render ref.nii.gz --overlay painted_gamma.png --alpha 2 -o out.png"
  "--alpha nan|render ref.nii.gz --overlay painted_gamma.png --alpha nan -o out.png"
  "--lower nan|render ref.nii.gz --lower nan --upper 5 -o out.png"
  "--key 4294967297,0,0|render ref.nii.gz --overlay painted_gamma.png --key 4294967297,0,0 -o out.png"
  "--key without --overlay|render ref.nii.gz --key 1,2,3 -o out.png"
  "--lut without --labels|render ref.nii.gz --lut x.lut -o out.png"
  "--volume -1|volume ref.nii.gz --volume -1"
  "--voxel-size 1,0,1|volume ref.nii.gz --voxel-size 1,0,1"
  "--max-memory 0|volume ref.nii.gz --max-memory 0"
  "an unknown command|nosuch ref.nii.gz"
)
for row in "${options[@]}"; do
  eval "args=(${row#*|})"
  expect 2 out.png "${row%%|*}: exit 2" "$quorvel" "${args[@]}"
done
{ "$quorvel" nosuch 2>&1 || true; } | grep -q "unknown command 'nosuch'" && ok "an unknown command is named" || bad "unknown command"
"$quorvel" --version | grep -q '^quorvel [0-9]' && "$quorvel" --version | grep -q '^library [0-9]' &&
  ok "--version gives the tool's and the library's versions" || bad "--version"

# ---- 8. header values --------------------------------------------------------------------
mm3() { "$quorvel" volume "$@" --format json | /usr/bin/python3 -c "import json, sys; print(json.load(sys.stdin)['rows'][0]['volume_mm3'])"; }
[ "$(mm3 neg_pixdim.nii)" = "$(mm3 pos_pixdim.nii)" ] && ok "a negative pixdim measures as its absolute value" ||
  bad "negative pixdim"
expect 4 - "a NaN voxel size: exit 4" "$quorvel" volume nan_pixdim.nii
expect 4 - "a zero voxel size: exit 4" "$quorvel" volume zero_pixdim.nii
[ "$(mm3 nan_pixdim.nii --voxel-size 2,2,3)" = "$(mm3 pos_pixdim.nii)" ] && ok "--voxel-size stands in for it" ||
  bad "--voxel-size"
expect 3 - "dimension -5: exit 3" "$quorvel" info neg_dim.nii
for window in "" "--lower 0 --upper 900" "--center 400 --width 300"; do
  "$quorvel" render slope_pos.nii $window -o pos.png >/dev/null
  "$quorvel" render slope_neg.nii $window -o neg.png >/dev/null
  cmp -s pos.png neg.png && ok "a negative slope renders as its positive twin (${window:-default window})" ||
    bad "negative slope (${window:-default window})"
  rm -f pos.png neg.png
done

# ---- 9. the readers' crafted files -------------------------------------------------------
# refuses CODE PATTERN WHAT command...: as expect, and the one line matches PATTERN.
refuses() {
  local code=$1 pattern=$2 what=$3; shift 3
  local status=0 message
  message=$("$@" 2>&1 >/dev/null) || status=$?
  if [ "$status" -eq "$code" ] && [ "$(printf '%s\n' "$message" | grep -vc '^warning:')" -eq 1 ] &&
     printf '%s\n' "$message" | grep -v '^warning:' | grep -q -- "$pattern"; then
    ok "$what"
  else
    bad "$what (exit $status: $message)"
  fi
}
# Mode 000 stops no one with root's rights: the tool runs without them where it has them.
unprivileged() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-dac_override,-dac_read_search "$@"
  else
    "$@"
  fi
}
chmod 000 unreadable/slice2.dcm
while IFS='|' read -r code pattern what command; do
  eval "args=($command)"
  refuses "$code" "$pattern" "$what: exit $code" "${args[@]}"
done <<'CASES'
3|unreadable/slice2.dcm: cannot read: Permission denied|an unreadable slice is an error, not a file left aside|unprivileged "$quorvel" volume unreadable
3|unreadable/slice2.dcm: cannot read: Permission denied|... with --strict too|unprivileged "$quorvel" info unreadable --strict
3|pixels_short/slice2.dcm: its pixel data holds 256 bytes.* give 512|a slice with half its pixel data|"$quorvel" volume pixels_short
3|rows_more.dcm: its pixel data holds 512 bytes.* give 1024|Rows 32 on 16 rows of pixel data|"$quorvel" render rows_more.dcm -o out.png
3|rows_fewer.dcm: its pixel data holds 512 bytes.* give 256|Rows 8 on 16 rows of pixel data|"$quorvel" info rows_fewer.dcm
3|offset_pair.hdr: vox_offset 1e+30 is out of range|a .hdr/.img pair with vox_offset 1e30|"$quorvel" volume offset_pair.hdr
3|offset_single.nii: vox_offset 1.84467e+19 is out of range|a .nii with vox_offset 2^64|"$quorvel" volume offset_single.nii
4|pixdim_huge.nii: the voxel size 3e+38 x 3e+38 x 3e+38 .*not a finite number|pixdim 3e38, a voxel volume beyond any float|"$quorvel" volume pixdim_huge.nii --format json
4|spacing_huge.dcm: the voxel size 1e+308 x 1e+308 x 1 mm .*not a finite number|Pixel Spacing 1e308|"$quorvel" volume spacing_huge.dcm
4|z_huge: the spacing between slices 0 and 1 (slice0.dcm, slice1.dcm) is not a finite number|slices at z = -1e308 and 1e308|"$quorvel" info z_huge
3|spacing_hex.dcm: Pixel Spacing is not a number: '0x10.0x10'|a hexadecimal Pixel Spacing|"$quorvel" info spacing_hex.dcm
CASES
chmod 644 unreadable/slice2.dcm
# A chunk that claims 2^31 - 1 bytes in a 91-byte file is read past, never allocated.
for chunk in tEXt zTXt iTXt sPLT; do
  bounded "a 91-byte PNG whose $chunk chunk claims 2 GB" 5 200000 3 \
    "$quorvel" render ref.nii.gz --overlay claims_$chunk.png --max-memory 64M -o out.png
done
long=$(printf 'n%.0s' $(seq 245)).nii.gz  # 252 bytes: its temporary's name is shortened to fit
"$quorvel" relabel ref.nii.gz -o "$long" >/dev/null 2>&1 && [ -f "$long" ] && [ "$(ls -A | grep -c '^\.n')" -eq 0 ] &&
  ok "an output name of 252 bytes is written" || bad "an output name of 252 bytes"
rm -f "$long"

# ---- 10. the rest --------------------------------------------------------------------------
mkfifo fifo.nii
expect 3 - "a FIFO input is refused at once: exit 3" timeout 10 "$quorvel" info fifo.nii
rm fifo.nii
/usr/bin/python3 -c "
import random
random.seed(7)
open('printable.lut', 'wb').write(bytes(random.randrange(33, 127) for _ in range(768)))"
"$quorvel" render ref.nii.gz --labels ref.nii.gz --lut printable.lut -o out.png >/dev/null &&
  ok "a binary .lut of printable bytes is read as one" || bad "printable binary .lut"
cp ref.nii.gz kept.nii.gz && chmod 640 kept.nii.gz
"$quorvel" relabel ref.nii.gz -o kept.nii.gz >/dev/null
[ "$(stat -c %a kept.nii.gz)" = 640 ] && ok "a replaced output keeps its mode" || bad "mode $(stat -c %a kept.nii.gz)"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
