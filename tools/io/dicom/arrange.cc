// arrange.cc -- slices in order, spacing and tilt.
#include "io/dicom/arrange.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/error.h"
#include "io/dicom/common.h"
#include "io/dicom/walk.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// Turns the slices of a series into one volume on a regular grid, or refuses them with an error.
// The slices are gathered and checked against each other, the in-plane directions and normal are
// fixed, and one volume is picked where positions repeat evenly. A lone slice takes its depth from
// the file; several are sorted along the normal, which yields their spacing, and are then tested
// for gaps and tilt. The steps fill one shared Volume and depend on their order: projection needs
// the normal, and tilt needs sorted slices and the spacing.
double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void CheckPixels(const FileFacts& f) {
  // A missing photometric value passes as grey; the sample count must still be 1.
  const bool grey = f.photometric == "MONOCHROME1" || f.photometric == "MONOCHROME2" || f.photometric.empty();
  if (f.samples != 1 || !grey)
    throw ToolError(kUnsupported, f.path + ": a colour image (" + (f.photometric.empty() ? "?" : f.photometric) + ", " +
                                      std::to_string(f.samples) +
                                      " samples per pixel); only greyscale images are read");
  if (f.bitsAllocated != 8 && f.bitsAllocated != 16 && f.bitsAllocated != 32)
    throw ToolError(kUnsupported,
                    f.path + ": " + std::to_string(f.bitsAllocated) +
                        " bits allocated per pixel; 8, 16 and 32 are read (and 1 in a Segmentation)");
  // The stored bits must sit at the bottom of their word: 12 bits in 16 pass with high bit 11 and
  // are refused with high bit 15.
  if (f.bitsStored < 1 || f.bitsStored > f.bitsAllocated || f.highBit != f.bitsStored - 1)
    throw ToolError(kUnsupported, f.path + ": " + std::to_string(f.bitsStored) + " bits stored with high bit " +
                                      std::to_string(f.highBit) + " in " + std::to_string(f.bitsAllocated) +
                                      " is not read");
  if (f.signedness != 0 && f.signedness != 1)
    throw ToolError(kUnsupported, f.path + ": Pixel Representation " + std::to_string(f.signedness));
  // Native data of another length than the header gives would be padded or cut by the
  // decoder; the pixels are then not the file's.
  if (f.pixelLength != kUndefinedLength && !PixelLengthFits(f.pixelLength, ExpectedPixelBytes(f)))
    throw ToolError(kUnreadable, f.path + ": " + PixelLengthText(f.pixelLength, ExpectedPixelBytes(f)));
  // Frames need positions of their own to be put in order, so several frames pass only in an
  // enhanced file.
  if (f.frames > 1 && !f.enhanced)
    throw ToolError(kUnsupported, f.path + ": a multi-frame image of " + std::to_string(f.frames) +
                                      " frames without a position for each frame (no per-frame functional groups); "
                                      "its frames are not a volume this reader understands");
}

}  // namespace

std::string SliceName(const Input& input, const Slice& s) {
  const FileFacts& f = input.files[s.file];
  return f.frames > 1 ? f.name + " frame " + std::to_string(s.frame) : f.name;
}

namespace {

// The series' slices, every file checked to be one volume's: the same size, pixel
// format, orientation and pixel spacing.
void Gather(const Input& input, const Series& series, Volume* out) {
  Volume& v = *out;
  // The first file is the reference for size and format, so the series must name at least one
  // file.
  const FileFacts& first = input.files[series.files[0]];
  for (size_t k : series.files) {
    const FileFacts& f = input.files[k];
    CheckPixels(f);
    if (f.rows != first.rows || f.columns != first.columns || f.sliceRows != first.sliceRows ||
        f.sliceColumns != first.sliceColumns)
      throw ToolError(kUnsupported,
                      input.path + ": images of different sizes in one series: " + std::to_string(first.columns) +
                          " x " + std::to_string(first.rows) + " (" + first.name + ") and " +
                          std::to_string(f.columns) + " x " + std::to_string(f.rows) + " (" + f.name + ")");
    if (f.bitsAllocated != first.bitsAllocated || f.signedness != first.signedness)
      throw ToolError(kUnsupported,
                      input.path + ": pixels of different formats in one series (" + first.name + ", " + f.name + ")");
    v.slices.insert(v.slices.end(), f.slices.begin(), f.slices.end());
  }
  // Taken only after the last insert, since a growing vector would move its slices and leave this
  // reference dangling. At least one slice must have been gathered.
  const Slice& a = v.slices[0];
  for (const Slice& s : v.slices) {
    double worst = 0;
    // The largest difference over the six direction components counts. Each slice is compared with
    // the first, not with its neighbour, so a slow rotation cannot creep through in small steps.
    for (int c = 0; c < 6; ++c) worst = std::max(worst, std::fabs(s.orientation[c] - a.orientation[c]));
    if (worst > 1e-4 || s.hasOrientation != a.hasOrientation)
      throw ToolError(kUnsupported, input.path + ": slices of different orientations in one series (" +
                                        SliceName(input, a) + " and " + SliceName(input, s) +
                                        "): a localizer or a rotating acquisition, not a volume");
    // The tolerance is relative: pixels of 0.5 mm may differ by 0.00005 mm. Slices with a stated
    // spacing are also kept from mixing with those without one, or with spacing measured at the
    // detector.
    if (std::fabs(s.spacing[0] - a.spacing[0]) > 1e-4 * a.spacing[0] ||
        std::fabs(s.spacing[1] - a.spacing[1]) > 1e-4 * a.spacing[1] || s.hasSpacing != a.hasSpacing ||
        s.atDetector != a.atDetector)
      throw ToolError(kUnsupported, input.path + ": slices of different pixel spacing in one series (" +
                                        SliceName(input, a) + " and " + SliceName(input, s) + ")");
  }
}

// The row and column directions, unit and at right angles; the normal is their cross
// product, so z runs the way the positions are projected.
void InPlane(const Input& input, Volume* out) {
  Volume& v = *out;
  const Slice& a = v.slices[0];
  double* r = v.row;
  double* c = v.column;
  // The first three values are the direction along a row, the last three the direction down a
  // column.
  for (int k = 0; k < 3; ++k) {
    r[k] = a.orientation[k];
    c[k] = a.orientation[k + 3];
  }
  const double lr = std::sqrt(Dot(r, r)), lc = std::sqrt(Dot(c, c));
  // Written as "not less than" so that a NaN, which fails every comparison, is refused as well.
  if (!(std::fabs(lr - 1) < 1e-3) || !(std::fabs(lc - 1) < 1e-3) || !(std::fabs(Dot(r, c)) < 1e-3))
    throw ToolError(kUnsupported, input.path + ": Image Orientation (Patient) of " + SliceName(input, a) +
                                      " is not two unit vectors at right angles");
  // Lengths up to 0.1% off were let through; dividing them out keeps that error from the normal,
  // the projections and the origin.
  for (int k = 0; k < 3; ++k) {
    r[k] /= lr;
    c[k] /= lc;
  }
  double* n = v.normal;
  // Row (1, 0, 0) and column (0, 1, 0) give (0, 0, 1), towards the head in LPS.
  n[0] = r[1] * c[2] - r[2] * c[1];
  n[1] = r[2] * c[0] - r[0] * c[2];
  n[2] = r[0] * c[1] - r[1] * c[0];
  // Pixel Spacing gives the distance between rows first, then between columns.
  v.dy = a.spacing[0];
  v.dx = a.spacing[1];
  if (!a.hasSpacing) v.notes.push_back("no Pixel Spacing: 1 x 1 mm pixels are assumed");
  if (a.atDetector)
    v.notes.push_back("no Pixel Spacing: Imager Pixel Spacing (" + Number(a.spacing[0]) + " x " +
                      Number(a.spacing[1]) + " mm) is used, which is measured at the detector: sizes in the " +
                      "patient are smaller by the radiograph's magnification");
  if (!a.hasOrientation)
    v.notes.push_back(
        "no Image Orientation (Patient): rows are taken to run to the patient's left, columns to the back");

}

// Several volumes of one grid: every position held by as many slices, the same in all
// three coordinates. Each position's slices are ranked by Acquisition Number, Instance
// Number, file and frame; volume k is the k-th of each. Anything else is left to Order,
// which refuses slices at one position.
void ChooseVolume(const Input& input, int64_t volume, Volume* out) {
  Volume& v = *out;
  std::vector<size_t> order(v.slices.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  bool placed = true;
  // One slice without a position is enough to clear `placed`, and the series then counts as a
  // single volume.
  for (Slice& s : v.slices) {
    s.along = Dot(s.position, v.normal);
    placed &= s.hasPosition;
  }
  // File and frame come last as tie-breakers, so slices with equal acquisition and instance
  // numbers still have a fixed rank.
  const auto key = [&](const Slice& s) {
    const FileFacts& f = input.files[s.file];
    return std::make_tuple(f.acquisition, f.instance, s.file, s.frame);
  };
  // Projections within 0.001 mm count as one position, so rounding in the files does not override
  // the ranking by key.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Slice &x = v.slices[a], &y = v.slices[b];
    return x.along < y.along - 1e-3 || (!(y.along < x.along - 1e-3) && key(x) < key(y));
  });
  // Each entry is where a new position begins in `order`, with the total added as an end mark.
  // Slices at 0, 0, 5, 5, 10 and 10 mm give 0, 2, 4, 6: three positions of two slices, hence two
  // volumes.
  std::vector<size_t> starts = {0};
  bool together = true;
  for (size_t k = 1; k < order.size(); ++k) {
    // Compared with the first slice of the position, not the one before, so small differences
    // cannot add up and stretch a group.
    const Slice &a = v.slices[order[starts.back()]], &b = v.slices[order[k]];
    if (std::fabs(b.along - a.along) <= 1e-3) {
      // Equal projections can still hide a sideways shift; such slices do not repeat a position,
      // and the series is not split.
      for (int c = 0; c < 3; ++c) together &= std::fabs(b.position[c] - a.position[c]) <= 1e-3;
    } else {
      starts.push_back(k);
    }
  }
  starts.push_back(order.size());
  const size_t each = starts[1] - starts[0];
  // An ordinary series has one slice at each position, so `each` is 1 and nothing is split.
  bool even = placed && together && each > 1;
  for (size_t g = 0; g + 1 < starts.size(); ++g) even &= starts[g + 1] - starts[g] == each;
  v.volumes = even ? int64_t(each) : 1;
  // The range is checked before the early return, so asking for volume 1 of an unsplit series is
  // an error; volume 0 exists in each case.
  if (volume < 0 || volume >= v.volumes)
    throw ToolError(kMismatch, input.path + ": --volume " + std::to_string(volume) + " is out of range (the series has " +
                                   std::to_string(v.volumes) + (v.volumes == 1 ? " volume)" : " volumes)"));
  if (!even) return;
  std::vector<Slice> chosen;
  // With the six slices above, volume 1 takes entries 1, 3 and 5 of `order`: the second-ranked
  // slice at each position.
  for (size_t g = 0; g + 1 < starts.size(); ++g) chosen.push_back(v.slices[order[starts[g] + size_t(volume)]]);
  v.slices = chosen;
}

// One slice has no neighbour to measure from; its z size is what the file states.
void Single(const FileFacts& first, Volume* out) {
  Volume& v = *out;
  const Slice& a = v.slices[0];
  const double* r = v.row;
  const double* c = v.column;
  const double* n = v.normal;
  // Zero or negative values count as not stated, so the size falls from the spacing to the
  // thickness and then to 1.
  v.dz = a.between > 0 ? a.between : a.thickness > 0 ? a.thickness : 1;
  v.spacingSource = a.between > 0     ? "Spacing Between Slices (a single slice)"
                    : a.thickness > 0 ? "Slice Thickness (a single slice)"
                                      : "none stated (a single slice)";
  for (int k = 0; k < 3; ++k) v.step[k] = n[k] * v.dz;
  // The origin is the centre of the first pixel. Without a position it is set back by half the
  // extent between the outer pixel centres: 512 columns of 0.5 mm give 511 * 0.5 / 2 = 127.75 mm
  // along the row.
  if (a.hasPosition) {
    std::copy(a.position, a.position + 3, v.origin);
  } else {
    // No position: the slice is centred on the origin.
    for (int k = 0; k < 3; ++k)
      v.origin[k] = -(double(first.sliceColumns - 1) * v.dx * r[k] + double(first.sliceRows - 1) * v.dy * c[k]) / 2;
    v.notes.push_back("no Image Position (Patient): the slice is centred on the origin");
  }
}

// The slices in order along the normal, and the usual spacing between them.
std::vector<double> Order(const Input& input, Volume* out) {
  Volume& v = *out;
  const double* n = v.normal;
  for (Slice& s : v.slices) {
    if (!s.hasPosition)
      throw ToolError(kUnsupported, input.path + ": " + SliceName(input, s) +
                                        " has no Image Position (Patient), so the slices cannot be put in order");
    s.along = Dot(s.position, n);
  }
  std::stable_sort(v.slices.begin(), v.slices.end(), [](const Slice& x, const Slice& y) { return x.along < y.along; });

  const size_t count = v.slices.size();
  // At least two slices are needed here, which Arrange ensures by sending a lone one to Single;
  // with none, count - 1 would wrap round.
  std::vector<double> gaps(count - 1);
  for (size_t k = 0; k + 1 < count; ++k) {
    gaps[k] = v.slices[k + 1].along - v.slices[k].along;
    // Tested before the size of the gap, because a NaN would pass the comparison with 0.001.
    if (!std::isfinite(gaps[k]))
      throw ToolError(kUnsupported, input.path + ": the spacing between slices " + std::to_string(k) + " and " +
                                        std::to_string(k + 1) + " (" + SliceName(input, v.slices[k]) + ", " +
                                        SliceName(input, v.slices[k + 1]) + ") is not a finite number");
    // Evenly repeated positions were already reduced to one slice each by ChooseVolume, so a
    // repeat found here has no such pattern.
    if (gaps[k] <= 1e-3)
      throw ToolError(kUnsupported, input.path + ": slices " + std::to_string(k) + " and " + std::to_string(k + 1) +
                                        " (" + SliceName(input, v.slices[k]) + ", " +
                                        SliceName(input, v.slices[k + 1]) +
                                        ") lie at the same position: several volumes, or a copied file, in one series");
  }
  // nth_element reorders what it works on, and `gaps` must stay in slice order for Uneven.
  std::vector<double> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() - 1) / 2, sorted.end());
  // The lower median, which is a gap that really occurs: 5, 5, 10 and 5 mm give 5, so one missing
  // slice does not change the spacing. An average would give 6.25.
  v.dz = sorted[(sorted.size() - 1) / 2];
  v.spacingSource = "slice positions";
  return gaps;
}

// Spacing that varies: a missing slice, or a scan of variable pitch. The voxels are
// placed at the usual spacing, which keeps their size right but not every slice's place.
void Uneven(const Input& input, const std::vector<double>& gaps, Volume* out) {
  Volume& v = *out;
  const size_t count = v.slices.size();
  std::string uneven;
  int unevenCount = 0;
  // The counter rises only for uneven gaps and goes on past three, so the message spells out three
  // and gives the number of the rest. At 5 mm spacing a gap of 5.04 mm passes and 5.06 mm is
  // reported.
  for (size_t k = 0; k + 1 < count; ++k)
    if (std::fabs(gaps[k] - v.dz) > 0.01 * v.dz && ++unevenCount <= 3)
      uneven += std::string(uneven.empty() ? "" : ", ") + Millimetres(gaps[k]) + " between slices " +
                std::to_string(k) + " and " + std::to_string(k + 1) + " (" + SliceName(input, v.slices[k]) + ", " +
                SliceName(input, v.slices[k + 1]) + ")";
  if (unevenCount)
    v.issues.push_back("the spacing between slices varies by more than 1%: " + uneven +
                       (unevenCount > 3 ? " and " + std::to_string(unevenCount - 3) + " more" : "") + ", against " +
                       Millimetres(v.dz) + " elsewhere (a missing slice, or a variable pitch); the slices are placed " +
                       Millimetres(v.dz) + " apart");
}

// Gantry tilt: the positions drift across the slice plane. The affine follows them (a
// sheared grid), so every voxel stays where it was scanned; z is the spacing along the
// normal, so the voxel's volume is right too.
void Tilt(const Input& input, Volume* out) {
  Volume& v = *out;
  const double* n = v.normal;
  const size_t count = v.slices.size();
  const Slice& low = v.slices.front();
  const Slice& high = v.slices.back();
  double run[3], drift[3];
  // Only the first and last slices are used: the drift is taken as even between them.
  for (int k = 0; k < 3; ++k) run[k] = high.position[k] - low.position[k];
  const double along = Dot(run, n);
  // Removing the part along the normal leaves the movement within the slice plane.
  for (int k = 0; k < 3; ++k) drift[k] = run[k] - along * n[k];
  const double sideways = std::sqrt(Dot(drift, drift));
  // For example, 26.8 mm sideways over 100 mm along the normal is a tilt of about 15 degrees.
  const double tilt = std::atan2(sideways, along) * 180 / M_PI;
  // Both limits must be passed, so position rounding is not reported as tilt.
  const bool tilted = sideways > 1e-3 && tilt > 0.01;
  // The drift is shared among the count - 1 steps: 26.8 mm over 21 slices adds 1.34 mm sideways to
  // each. Without tilt the step follows the normal exactly.
  for (int k = 0; k < 3; ++k) v.step[k] = n[k] * v.dz + (tilted ? drift[k] / double(count - 1) : 0);
  if (tilted)
    v.issues.push_back("the slices are tilted by " + Number(tilt) +
                       " degrees from their normal (gantry tilt), from slice 0 (" + SliceName(input, low) +
                       ") to slice " + std::to_string(count - 1) + " (" + SliceName(input, high) +
                       "); the grid is sheared to keep each slice where it was scanned");
  // Slice 0 is the lowest along the normal after sorting, and `step` leads upwards from it.
  std::copy(low.position, low.position + 3, v.origin);
}

}  // namespace

Volume Arrange(const Input& input, const Series& series, int64_t volume) {
  Volume v;
  Gather(input, series, &v);
  InPlane(input, &v);
  ChooseVolume(input, volume, &v);
  // Tested after ChooseVolume, which can leave a single slice: three slices at one position are
  // three volumes of one slice each.
  if (v.slices.size() == 1) {
    Single(input.files[series.files[0]], &v);
    return v;
  }
  const std::vector<double> gaps = Order(input, &v);
  Uneven(input, gaps, &v);
  Tilt(input, &v);
  return v;
}

}  // namespace dicom
}  // namespace quorvel_tool
