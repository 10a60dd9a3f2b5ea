// segmentation_read.cc -- a DICOM Segmentation read as a label map: its frames placed on a
// grid (the image's it goes with, or its own), each segment a label.
#include <algorithm>
#include <cmath>
#include <set>

#include "io/dicom/common.h"
#include "io/dicom/decode.h"
#include "io/dicom/segmentation.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// Turns one parsed Segmentation file into a label map, in two stages: headers first, voxels
// second. ReadSegmentation checks the file, picks a label per segment, and places each frame
// through OnReference (a grid given by the caller) or OwnGrid (a grid built from the frames). Both
// leave one Placement per entry of f.slices, in the same order, and Fill indexes placements,
// slices and decoded pixels by that same frame number. The labels likewise run parallel to
// f.segments. A caller that wants no data gets the geometry, names, facts and header notes, with
// the placement checks already done.
double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Where a frame's pixels fall on the grid: pixel (c, r) is voxel base + c * column + r * row.
struct Placement {
  // The steps are whole voxels and may be negative or along any grid axis. With base (511, 0, 4),
  // column (-1, 0, 0) and row (0, 1, 0), pixel (10, 2) is voxel (501, 2, 4).
  int64_t base[3], column[3], row[3];
};

// Each segment's label: the whole number its Tracking ID holds where every segment's does,
// distinct and from 1 to 65535; otherwise its Segment Number.
std::vector<int64_t> LabelValues(const FileFacts& f) {
  std::vector<int64_t> tracked, numbers;
  std::set<int64_t> seenTracked, seenNumbers;
  // All or nothing: one Tracking ID that does not parse, is out of range or repeats sends every
  // segment back to its Segment Number. IDs "3" and "7" on segments 1 and 2 give labels 3 and 7;
  // "3" and "3" give 1 and 2.
  bool byTracking = !f.segments.empty();
  for (const Segment& s : f.segments) {
    int64_t v = 0;
    byTracking &= ParseIntegerString(s.trackingId, &v) && v >= 1 && v <= 65535 && seenTracked.insert(v).second;
    tracked.push_back(v);
    // Checked even where the Tracking IDs win, because frames name their segment by this number
    // and Fill looks it up. The range also keeps 0 free to mean background.
    if (s.number < 1 || s.number > 65535 || !seenNumbers.insert(s.number).second)
      throw ToolError(kUnreadable, f.path + ": Segment Number " + std::to_string(s.number) +
                                       " is not a distinct number from 1 to 65535");
    numbers.push_back(s.number);
  }
  return byTracking ? tracked : numbers;
}

// The frames' own grid: one stack along the normal of their shared orientation, spaced by
// Spacing Between Slices (or the smallest gap between frames), spanning the frames.
void OwnGrid(const FileFacts& f, Geometry* g, std::vector<Placement>* placed) {
  // Frame 0 sets the orientation and spacing for the whole grid, so the caller must have ruled out
  // a file without frames.
  const Slice& a = f.slices[0];
  double r[3], c[3], n[3];
  for (int k = 0; k < 3; ++k) {
    r[k] = a.orientation[k];
    c[k] = a.orientation[k + 3];
  }
  // The normal is the row direction crossed with the column direction, so the three grid axes are
  // right-handed and z grows along it.
  n[0] = r[1] * c[2] - r[2] * c[1];
  n[1] = r[2] * c[0] - r[0] * c[2];
  n[2] = r[0] * c[1] - r[1] * c[0];
  std::vector<double> along;
  for (const Slice& s : f.slices) {
    double offset[3];
    for (int k = 0; k < 3; ++k) offset[k] = s.position[k] - a.position[k];
    double worst = 0;
    for (int k = 0; k < 6; ++k) worst = std::max(worst, std::fabs(s.orientation[k] - a.orientation[k]));
    // Frames may differ only along the normal: direction cosines agree within 1e-4, and the shift
    // within the slice plane stays under a thousandth of a pixel. This is what lets every
    // placement below use x = y = 0.
    if (worst > 1e-4 || std::fabs(Dot(offset, r)) > 1e-3 * a.spacing[1] || std::fabs(Dot(offset, c)) > 1e-3 * a.spacing[0])
      throw ToolError(kUnsupported, f.path + ": frames " + std::to_string(s.frame) +
                                        " and 0 are not in one stack of slices (their orientation or their place in "
                                        "the slice plane differ)");
    along.push_back(Dot(s.position, n));
  }
  std::vector<double> distinct = along;
  std::sort(distinct.begin(), distinct.end());
  // Several segments often have a frame at the same place, so positions within 1e-3 of each other
  // count as one; otherwise the smallest gap would come out near zero.
  distinct.erase(std::unique(distinct.begin(), distinct.end(), [](double x, double y) { return y - x <= 1e-3; }),
                 distinct.end());
  double dz = a.between;
  // Without a stated spacing, the smallest gap is the slice step. Frames at 0, 0, 3, 6 and 12 give
  // dz = 3 and slices 0, 0, 1, 2 and 4: five slices, with slice 3 left empty.
  if (!(dz > 0) && distinct.size() > 1) {
    dz = distinct[1] - distinct[0];
    for (size_t k = 1; k + 1 < distinct.size(); ++k) dz = std::min(dz, distinct[k + 1] - distinct[k]);
  }
  // Reached with a single distinct position and no stated spacing: the slice thickness stands in,
  // or 1, so that dz is positive before it divides below.
  if (!(dz > 0)) dz = a.thickness > 0 ? a.thickness : 1;
  int64_t slices = 1;
  // Frames can come in any order, so steps are counted from the lowest one, which keeps every z at
  // 0 or above and makes that frame's position the grid's origin.
  size_t lowest = 0;
  for (size_t k = 0; k < along.size(); ++k)
    if (along[k] < along[lowest]) lowest = k;
  for (size_t k = 0; k < along.size(); ++k) {
    const double steps = (along[k] - along[lowest]) / dz;
    // A frame may be off by a hundredth of a slice at most. The cap of 1e6 steps bounds the z
    // dimension that a stray position or a tiny dz could produce.
    if (std::fabs(steps - std::round(steps)) > 0.01 || steps > 1e6)
      throw ToolError(kUnsupported, f.path + ": frame " + std::to_string(k) + " lies " + Millimetres(along[k] - along[lowest]) +
                                        " from the first, not a whole number of " + Millimetres(dz) + " slices");
    const int64_t z = int64_t(std::llround(steps));
    slices = std::max(slices, z + 1);
    placed->push_back({{0, 0, z}, {1, 0, 0}, {0, 1, 0}});
  }
  g->dim[0] = f.columns;
  g->dim[1] = f.rows;
  g->dim[2] = slices;
  const Slice& low = f.slices[lowest];
  for (int row = 0; row < 3; ++row) {
    const double sign = row < 2 ? -1 : 1;  // LPS to RAS
    // Moving one column follows the row direction by the spacing between columns, spacing[1];
    // moving one row uses spacing[0]. Adding 0.0 turns a negative zero into a plain zero.
    g->affine[row][0] = sign * r[row] * a.spacing[1] + 0.0;
    g->affine[row][1] = sign * c[row] * a.spacing[0] + 0.0;
    g->affine[row][2] = sign * n[row] * dz + 0.0;
    g->affine[row][3] = sign * low.position[row] + 0.0;
  }
  g->voxel[0] = a.spacing[1];
  g->voxel[1] = a.spacing[0];
  g->voxel[2] = dz;
}

// Each frame on the reference grid: its first pixel on a voxel, its rows and columns along
// the grid's axes, all of it inside (within a thousandth of a voxel).
void OnReference(const FileFacts& f, const GridReference& reference, std::vector<Placement>* placed) {
  const Geometry& g = reference.grid;
  const auto& m = g.affine;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Written as a negated comparison so that a NaN determinant is refused too.
  if (!(std::fabs(det) > 1e-12))
    throw ToolError(kMismatch, f.path + ": the grid of " + reference.path + " is singular; no frame can be placed on it");
  double inverse[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Each entry is a cofactor of the transposed position over the determinant. Taking the
      // indices cyclically builds the alternating signs in, so none appear here.
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      inverse[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
    }
  // A point has the grid's origin subtracted before the inverse is applied; a direction, such as
  // the step between columns, must not.
  const auto toVoxel = [&](const double world[3], bool point, double out[3]) {
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = world[k] - (point ? m[k][3] : 0);
    for (int k = 0; k < 3; ++k) out[k] = inverse[k][0] * d[0] + inverse[k][1] * d[1] + inverse[k][2] * d[2];
  };
  const auto whole = [](const double v[3], int64_t out[3]) {
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      out[k] = int64_t(std::llround(v[k]));
      ok &= std::fabs(v[k] - double(out[k])) <= 1e-3 && std::fabs(v[k]) < 1e9;
    }
    return ok;
  };
  for (const Slice& s : f.slices) {
    double position[3], column[3], row[3];
    for (int k = 0; k < 3; ++k) {
      const double sign = k < 2 ? -1 : 1;  // LPS to RAS
      position[k] = sign * s.position[k];
      column[k] = sign * s.orientation[k] * s.spacing[1];
      row[k] = sign * s.orientation[k + 3] * s.spacing[0];
    }
    double vp[3], vc[3], vr[3];
    toVoxel(position, true, vp);
    toVoxel(column, false, vc);
    toVoxel(row, false, vr);
    Placement p;
    // Absolute whole steps that sum to 1 mean exactly one axis moves, by one voxel, in either
    // direction. Frames at another resolution or at an oblique angle fail here, as nothing is
    // resampled.
    const bool onGrid = whole(vp, p.base) && whole(vc, p.column) && whole(vr, p.row) &&
                        std::abs(p.column[0]) + std::abs(p.column[1]) + std::abs(p.column[2]) == 1 &&
                        std::abs(p.row[0]) + std::abs(p.row[1]) + std::abs(p.row[2]) == 1;
    // Starting from onGrid keeps the loop from reading placement fields that a failed test above
    // left unset.
    bool inside = onGrid;
    // The first and last pixels are tested, as a step may be negative: with 512 columns, base x
    // 511 and step -1, the last column is at 0.
    for (int k = 0; inside && k < 3; ++k)
      for (const int64_t corner : {p.base[k], p.base[k] + (f.columns - 1) * p.column[k] + (f.rows - 1) * p.row[k]})
        inside &= corner >= 0 && corner < g.dim[k];
    if (!inside)
      throw ToolError(kMismatch, f.path + ": frame " + std::to_string(s.frame) + " (segment " +
                                     std::to_string(s.segment) + ") does not lie on the grid of " + reference.path +
                                     (onGrid ? ": it reaches outside it"
                                             : ": its first pixel falls at voxel " + Number(vp[0]) + ", " +
                                                   Number(vp[1]) + ", " + Number(vp[2]) +
                                                   ", or its rows and columns do not run along the grid's axes"));
    placed->push_back(p);
  }
}

// The segments' voxels on the grid, the first segment in the file's order keeping a voxel
// that several claim; returns how many were claimed twice.
template <class T>
size_t Fill(const FileFacts& f, const std::vector<Placement>& placed, const std::vector<int64_t>& labels,
            const std::vector<uint8_t>& frames, const Geometry& g, T* out) {
  // Frames are visited by their segment's place in the Segment Sequence, not by file position,
  // which is what makes the first segment win an overlap. The stable sort keeps file order within
  // a segment.
  std::vector<size_t> order(f.slices.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  const auto rank = [&](size_t frame) {
    for (size_t k = 0; k < f.segments.size(); ++k)
      if (f.segments[k].number == f.slices[frame].segment) return k;
    throw ToolError(kUnreadable, f.path + ": frame " + std::to_string(frame) + " shows segment " +
                                     std::to_string(f.slices[frame].segment) + ", which the Segment Sequence lacks");
  };
  std::vector<size_t> ranks(order.size());
  // Every rank is found before a voxel is written, so a frame naming an unknown segment throws
  // with `out` untouched.
  for (size_t k = 0; k < order.size(); ++k) ranks[k] = rank(k);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
  const size_t plane = size_t(f.rows) * size_t(f.columns);
  std::vector<uint8_t> claimed(g.Voxels(), 0);
  size_t twice = 0;
  for (size_t frame : order) {
    const Placement& p = placed[frame];
    const T label = T(labels[ranks[frame]]);
    const uint8_t* pixels = frames.data() + frame * plane;
    for (int64_t r = 0; r < f.rows; ++r)
      for (int64_t c = 0; c < f.columns; ++c) {
        const uint8_t v = pixels[size_t(r) * size_t(f.columns) + size_t(c)];
        // Doubling avoids rounding the half: with a maximum of 255, 127 gives 254 and is skipped,
        // while 128 gives 256 and is kept.
        if (f.fractional ? 2 * int64_t(v) < f.maxFraction : v == 0) continue;
        int64_t at[3];
        for (int k = 0; k < 3; ++k) at[k] = p.base[k] + c * p.column[k] + r * p.row[k];
        const size_t index = size_t(at[0]) + size_t(g.dim[0]) * (size_t(at[1]) + size_t(g.dim[1]) * size_t(at[2]));
        // Zero means unclaimed, so `out` must arrive zeroed and labels must be at least 1. A
        // second frame of the same label is no conflict, and `claimed` counts a voxel once even
        // where three segments meet.
        if (!out[index]) {
          out[index] = label;
        } else if (out[index] != label && !claimed[index]) {
          claimed[index] = 1;
          ++twice;
        }
      }
  }
  return twice;
}

// Run before anything else uses the frames: the later steps rely on these checks and do not repeat
// them.
void CheckFrames(const FileFacts& f) {
  const bool binary = !f.fractional && f.bitsAllocated == 1, fraction = f.fractional && f.bitsAllocated == 8;
  if (f.samples != 1 || !(binary || fraction))
    throw ToolError(kUnsupported, f.path + ": a " + (f.fractional ? "FRACTIONAL" : "BINARY") + " Segmentation of " +
                                      std::to_string(f.bitsAllocated) + " bits allocated and " +
                                      std::to_string(f.samples) + " samples per pixel");
  // A maximum of 0 would make Fill's half test pass for every pixel, even those stored as 0.
  if (f.fractional && !(f.maxFraction >= 1 && f.maxFraction <= 255))
    throw ToolError(kUnsupported, f.path + ": Maximum Fractional Value " + std::to_string(f.maxFraction));
  if (!f.enhanced)
    throw ToolError(kUnreadable, f.path + ": a Segmentation without a functional group for each of its " +
                                     std::to_string(f.frames) + " frames");
  // Slice has default values for all three, so without this check a frame lacking them would be
  // placed at the origin with unit spacing.
  for (const Slice& s : f.slices)
    if (!s.hasPosition || !s.hasOrientation || !s.hasSpacing)
      throw ToolError(kUnreadable, f.path + ": frame " + std::to_string(s.frame) +
                                       " lacks its position, orientation or pixel spacing");
}

// Names at most eight segments with their labels, then counts the rest: ten segments end in "and 2
// more".
void AddFacts(const FileFacts& f, const std::vector<int64_t>& labels, Image* image) {
  std::string segments;
  for (size_t k = 0; k < f.segments.size(); ++k)
    if (k < 8) segments += std::string(k ? ", " : "") + f.segments[k].label + " (" + std::to_string(labels[k]) + ")";
  if (f.segments.size() > 8) segments += " and " + std::to_string(f.segments.size() - 8) + " more";
  image->facts.push_back({"segments", std::to_string(f.segments.size()) + (f.fractional ? " FRACTIONAL" : " BINARY") +
                                          (f.segments.empty() ? "" : ": " + segments)});
  image->facts.push_back({"drawn on", f.referencedSeries.empty() ? "no series named" : "series " + f.referencedSeries});
  image->facts.push_back({"frames", std::to_string(f.frames)});
}

}  // namespace

void ReadSegmentation(const Input& input, const Series& series, const ReadOptions& options, Image* image) {
  if (series.files.size() != 1)
    throw ToolError(kUnsupported, input.path + ": a Segmentation series of " + std::to_string(series.files.size()) +
                                      " files; one file is read");
  const FileFacts& f = input.files[series.files[0]];
  CheckFrames(f);
  if (options.volume != 0)
    throw ToolError(kMismatch, f.path + ": --volume " + std::to_string(options.volume) +
                                   " is out of range (a Segmentation is one label map)");
  const GridReference* reference = options.reference.get();
  // Only a contradiction is refused. Where either side names no series, the geometric test in
  // OnReference decides alone.
  if (reference && !reference->uid.empty() && !f.referencedSeries.empty() && reference->uid != f.referencedSeries)
    throw ToolError(kMismatch, f.path + ": a Segmentation drawn on series " + f.referencedSeries + ", not on " +
                                   reference->path + " (series " + reference->uid + ")");
  const std::vector<int64_t> labels = LabelValues(f);
  image->format = "DICOM Segmentation";
  image->modality = "SEG";
  image->uid = series.uid;
  image->drawnOn = f.referencedSeries;
  Geometry& g = image->geometry;
  std::vector<Placement> placed;
  if (reference) {
    g = reference->grid;
    OnReference(f, *reference, &placed);
  } else {
    // Needed only on this branch, as OwnGrid reads the first slice while OnReference just loops
    // over them.
    if (f.slices.empty()) throw ToolError(kUnreadable, f.path + ": a Segmentation without frames");
    OwnGrid(f, &g, &placed);
    g.affineSource = "DICOM";
    g.space = "scanner";
    g.units = "mm";
    g.mmPerUnit = 1;
    if (!g.AffineFinite()) throw ToolError(kUnsupported, f.path + ": its frames give a grid that is not finite");
    // One slice leaves no gap to measure, so its z size is a header value or the fallback of 1.
    if (g.dim[2] == 1)
      image->AddNote("a single slice: its z size (" + Number(g.voxel[2]) + ") is a thickness, not a spacing between slices",
                     kMeasuring);
  }
  // The largest label picks the voxel type, so Fill's cast to T loses nothing: labels 3 and 300
  // need 16 bits.
  const int64_t highest = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end());
  image->type = highest <= 255 ? VoxelType::kUint8 : VoxelType::kUint16;
  for (size_t k = 0; k < f.segments.size(); ++k) {
    const Segment& s = f.segments[k];
    image->labelNames[labels[k]] = s.label.empty() ? "segment " + std::to_string(s.number) : s.label;
    if (s.lab.size() == 3) image->labelColours[labels[k]] = RgbOfDicomLab(s.lab.data());
  }
  // The count in the note rounds up to agree with Fill's test: 128 of 255, or 50 of 100.
  if (f.fractional)
    image->AddNote("a FRACTIONAL Segmentation: a voxel belongs to a segment where its fraction is at least one half (" +
                       std::to_string((f.maxFraction + 1) / 2) + " of " + std::to_string(f.maxFraction) + ")",
                   kEveryUse);
  AddFacts(f, labels, image);
  if (!options.data) return;
  const std::vector<uint8_t> frames = SegmentationFrames(f, options.maxBytes);
  const uint64_t bytes = uint64_t(g.Voxels()) * TypeSize(image->type);
  // The size is compared with the limit before allocating, as the grid can be far larger than the
  // frames that fall on it.
  if (bytes > options.maxBytes)
    throw ToolError(kUnsupported, f.path + ": a label map of " + g.DimensionsText() + " voxels (" + ByteSize(bytes) +
                                      "), more than the memory limit of " + ByteSize(options.maxBytes) +
                                      " (--max-memory)");
  // The trailing parentheses zero the buffer, which Fill depends on. An empty grid still gets one
  // byte, and the nothrow form lets a failed allocation be reported as a ToolError.
  image->data_.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]());
  if (!image->data_) throw ToolError(kUnsupported, f.path + ": cannot allocate " + ByteSize(bytes) + " for its voxels");
  const size_t twice = image->type == VoxelType::kUint8
                           ? Fill(f, placed, labels, frames, g, image->data_.get())
                           : Fill(f, placed, labels, frames, g, reinterpret_cast<uint16_t*>(image->data_.get()));
  if (twice)
    image->AddNote(std::to_string(twice) + (twice == 1 ? " voxel belongs" : " voxels belong") +
                       " to more than one segment: each is given to the first of them in the file's order",
                   kEveryUse);
}

}  // namespace dicom
}  // namespace quorvel_tool
