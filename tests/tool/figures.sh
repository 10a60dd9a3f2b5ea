#!/usr/bin/env bash
# figures.sh -- mosaics and figure renders on real atlases: sizes from the layout, tiles
# equal to renders of their slices, outlines exactly on the boundary voxels, the legend's
# labels, true proportions of anisotropic voxels, and the bad inputs.
# Usage: figures.sh QUORVEL WORK_DIR TEMPLATES_DIR
set -euo pipefail
quorvel=$1
work=$2
templates=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
passed=0
failures=0
check() {  # check "what" command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
ch2=$templates/ch2.nii.gz
aal=$templates/aal.nii.gz
lut=$templates/aal.nii.lut
margin=20  # around each tile's image

# Figures are compared as arrays; ch2's axial view shows voxel (180 - column, 216 - row).
cat > compare.py <<'PY'
import sys
import nibabel, numpy
from PIL import Image

def picture(path):
    return numpy.asarray(Image.open(path).convert('RGB')).astype(int)

def axial(path, k):
    """A slice of a volume as ch2's axial view shows it (rows, columns)."""
    data = numpy.asarray(nibabel.load(path).dataobj)
    return data[::-1, ::-1, k].T

def boundary(labels):
    """Labelled pixels with a 4-neighbour (inside the plane) of another value."""
    out = numpy.zeros(labels.shape, bool)
    for axis in (0, 1):
        for shift in (1, -1):
            moved = numpy.roll(labels, shift, axis=axis)
            differs = moved != labels
            edge = [slice(None)] * 2
            edge[axis] = 0 if shift == 1 else -1
            differs[tuple(edge)] = False
            out |= differs
    return out & (labels != 0)
PY

check "the mosaic's size follows from columns, tiles and scale" bash -c "
  '$quorvel' mosaic $ch2 --labels $aal --count 6 --columns 4 --scale 1.5 -o size.png >/dev/null &&
  /usr/bin/python3 -c \"
from PIL import Image
w, h = Image.open('size.png').size
tile_w, tile_h = round(181 * 1.5) + 2 * $margin, round(217 * 1.5) + 2 * $margin
assert (w, h) == (4 * tile_w, 2 * tile_h), (w, h)\""

check "each tile equals a render of its slice (one pixel per voxel at 1 px/mm)" bash -c "
  '$quorvel' mosaic $ch2 --labels $aal --lut $lut --slices 60:100:20 --columns 3 --scale 1 --lower 0 --upper 200 -o tiles.png >/dev/null &&
  for s in 60 80 100; do '$quorvel' render $ch2 --labels $aal --lut $lut --slice \$s --lower 0 --upper 200 -o plain\$s.png >/dev/null || exit 1; done &&
  /usr/bin/python3 -c \"
import sys; sys.path.insert(0, '.')
from compare import picture
mosaic = picture('tiles.png')
for t, s in enumerate((60, 80, 100)):
    tile = mosaic[$margin:$margin + 217, t * 221 + $margin:t * 221 + $margin + 181]
    assert (tile == picture(f'plain{s}.png')).all(), s\""

check "a tile equals render --scale of its slice, resampled the same way" bash -c "
  '$quorvel' mosaic $ch2 --labels $aal --slices 70:90:20 --columns 2 --scale 2.5 --lower 0 --upper 200 --smooth -o scaled.png >/dev/null &&
  '$quorvel' render $ch2 --labels $aal --slice 90 --scale 2.5 --lower 0 --upper 200 --smooth -o one.png >/dev/null &&
  /usr/bin/python3 -c \"
import sys; sys.path.insert(0, '.')
from compare import picture
mosaic, one = picture('scaled.png'), picture('one.png')
w, h = one.shape[1], one.shape[0]
assert (mosaic[:h, w:2 * w] == one).all()\""

check "outline pixels are exactly the boundary voxels, in their label's colour" bash -c "
  '$quorvel' mosaic $ch2 --labels $aal --lut $lut --outline --slices 80:80 --scale 1 --lower 0 --upper 200 -o outline.png >/dev/null &&
  '$quorvel' render $ch2 --slice 80 --lower 0 --upper 200 -o grey.png >/dev/null &&
  /usr/bin/python3 -c \"
import sys; sys.path.insert(0, '.')
import numpy
from compare import picture, axial, boundary
labels = axial('$aal', 80)
edge = boundary(labels)
table = numpy.frombuffer(open('$lut', 'rb').read(), numpy.uint8).reshape(3, 256).T
expected = picture('grey.png')
edge &= table[labels].any(axis=-1)  # a black entry means no colour: such labels show grey
expected[edge] = table[labels[edge]]
tile = picture('outline.png')[$margin:$margin + 217, $margin:$margin + 181]
assert edge.sum() > 1000 and (tile == expected).all(), (edge.sum(), (tile != expected).any(axis=2).sum())\""

check "the legend lists exactly the labels shown in the tiles" bash -c "
  '$quorvel' mosaic $ch2 --labels $aal --lut $lut --slices 30:150:40 --scale 1 --legend -o legend.png 2> legend.txt &&
  /usr/bin/python3 -c \"
import sys; sys.path.insert(0, '.')
import numpy
from compare import axial
shown = sorted(set().union(*[set(numpy.unique(axial('$aal', k)).tolist()) for k in (30, 70, 110, 150)]) - {0})
listed = [int(line.split()[1]) for line in open('legend.txt') if line.startswith('legend:')]
assert listed == shown, (listed, shown)
assert any('Precentral_L' in line for line in open('legend.txt'))\""

check "a legend without a colour table names labels by number" bash -c "
  '$quorvel' mosaic $ch2 --labels $aal --slices 80:80 --scale 1 --legend --volumes -o numbers.png 2>&1 | grep '^legend:' > numbers.txt &&
  [ -s numbers.txt ] && ! grep -qv '^legend: [0-9]*  [0-9.]* mL$' numbers.txt"

/usr/bin/python3 -c "
import nibabel, numpy
image = nibabel.load('$ch2')
nibabel.save(nibabel.Nifti1Image(numpy.asarray(image.dataobj), numpy.diag([0.5, 0.5, 2.0, 1.0])), 'aniso.nii.gz')"
check "a coronal view of 0.5 x 0.5 x 2.0 mm voxels keeps the extent's proportions" bash -c "
  '$quorvel' mosaic aniso.nii.gz --axis y --slices 100:100 --scale 2 -o coronal.png >/dev/null &&
  /usr/bin/python3 -c \"
from PIL import Image
w, h = Image.open('coronal.png').size
image_w, image_h = w - 2 * $margin, h - 2 * $margin
assert (image_w, image_h) == (181, 724), (image_w, image_h)  # 181 x 0.5 mm and 181 x 2.0 mm at 2 px/mm\""

check "inia19: a float image with more than 255 labels in all, outlined and filled, with a legend" bash -c "
  '$quorvel' mosaic $templates/inia19-t1-brain.nii.gz --labels $templates/inia19-NeuroMaps.nii.gz --outline --fill --legend --colorbar -o inia.png 2> inia.txt &&
  [ \$(grep -c '^legend:' inia.txt) -gt 255 ]"

fails_with() {  # fails_with CODE command...
  local code=$1; shift
  local status=0
  "$@" >/dev/null 2>&1 || status=$?
  [ "$status" -eq "$code" ] && [ ! -e bad.png ]
}
check "more columns than tiles: exit 2" fails_with 2 "$quorvel" mosaic $ch2 --count 3 --columns 4 -o bad.png
check "a slice range outside the image: exit 5" fails_with 5 "$quorvel" mosaic $ch2 --slices 100:200 -o bad.png
check "--outline without labels: exit 2" fails_with 2 "$quorvel" mosaic $ch2 --outline -o bad.png
check "--scale out of range: exit 2" fails_with 2 "$quorvel" render $ch2 --scale 0 -o bad.png

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
