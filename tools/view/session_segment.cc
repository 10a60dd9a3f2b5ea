// session_segment.cc -- the viewer's segmentation tools on the session: a 3-D stroke, a
// region grown and previewed before it is accepted, filling a label between its painted
// slices, the label's connected components and the intensities under each label. A change
// of many voxels is given its label through the library on the voxels' bytes in a row of
// their own (E_MergeMaskVolume, composed over what they held by
// E_MakeOrderOfHighPriorityMask; erased by E_SetEqualMaskValue), journalled before it is
// made and undone as one step, as a stroke is.
#include <algorithm>
#include <cmath>
#include <limits>

#include "image/brush.h"
#include "image/components.h"
#include "image/grow.h"
#include "image/interpolate.h"
#include "image/library_calls.h"
#include "image/statistics.h"
#include "quorvel.h"
#include "view/session.h"

namespace quorvel_tool {
namespace {

// JSON has no NaN or infinity, so a statistic that came out as either is sent as null.
nlohmann::json Finite(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); }

}  // namespace

// Throws for a pixel outside the view, then splits the plane's linear voxel index into x, y and z,
// x running fastest. With dimensions 4, 5 and 3, index 33 gives x = 33 % 4 = 1, y = 8 % 5 = 3 and
// z = 33 / 20 = 1.
std::array<int64_t, 3> ViewSession::VoxelOfPixel(const View& view, int64_t column, int64_t row) const {
  const Geometry& g = image_.geometry;
  if (column < 0 || column >= view.width || row < 0 || row >= view.height) throw BadRequest("pixel out of range");
  const int64_t voxel = PlaneOf(view, g, OwnLayout(g)).Index(column, row);
  return {voxel % g.dim[0], voxel / g.dim[0] % g.dim[1], voxel / (g.dim[0] * g.dim[1])};
}

// A fixed range ignores the voxel; every other kind is worked out from the image at that voxel.
// The stroke callers therefore test for kAny before they come here.
ValueRange ViewSession::RangeOf(const ValueLimit& limit, const std::array<int64_t, 3>& voxel) const {
  if (limit.kind == ValueLimit::kRange) return limit.range;
  return RangeAround(image_, voxel, limit.halfWidth);
}

// Turns the stroke's path into voxel coordinates and collects the voxels within its radius in 3-D,
// so neighbouring slices are reached too. A stroke limited by value needs at least one point,
// because its first point sets the range.
std::vector<size_t> ViewSession::BallStroke(const View& view, const Stroke& stroke) const {
  // A point of the view's pixels in voxel coordinates: pixel c spans [c, c + 1), so its
  // centre c + 0.5 is the voxel's centre, on the slice's own voxel plane.
  const Geometry& g = image_.geometry;
  std::vector<std::array<double, 3>> points;
  for (const auto& p : stroke.path.points) {
    std::array<double, 3> v;
    v[size_t(view.fixedAxis)] = double(view.voxelSlice);
    const double c = p[0] - 0.5, r = p[1] - 0.5;
    // A reversed axis counts from the far end: on 10 voxels, position 2.5 gives c = 2 and so voxel
    // 9 - 2 = 7.
    v[size_t(view.colAxis)] = view.colReversed ? double(g.dim[view.colAxis] - 1) - c : c;
    v[size_t(view.rowAxis)] = view.rowReversed ? double(g.dim[view.rowAxis] - 1) - r : r;
    points.push_back(v);
  }
  std::vector<size_t> voxels = CapsuleVoxels(g, points, stroke.path.radiusMm);
  if (stroke.limit.kind != ValueLimit::kAny) {
    const auto& first = stroke.path.points.front();
    // The range is taken once, at the pixel under the first point, and holds for the whole stroke.
    // A first point outside the view makes VoxelOfPixel throw.
    KeepInRange(image_, RangeOf(stroke.limit, VoxelOfPixel(view, int64_t(std::floor(first[0])), int64_t(std::floor(first[1])))),
                &voxels);
  }
  return voxels;
}

// Works out what labelling or erasing these voxels would change, without writing to the edit mask.
// It reads edit_, so the caller must hold the lock until the change is written, or the bytes kept
// for undo could be stale.
ViewSession::Change ViewSession::ChangeOf(const std::vector<size_t>& voxels, uint8_t label, bool erase) const {
  // The library calls below take the row's length as a 32-bit int.
  if (voxels.size() > size_t(INT32_MAX)) throw TooLarge("too many voxels for one change");
  const int32_t n = int32_t(voxels.size());
  std::vector<uint8_t> before(voxels.size()), after(voxels.size());
  for (size_t k = 0; k < voxels.size(); ++k) before[k] = edit_[voxels[k]];
  if (n > 0 && erase) {
    after = before;
    uint8_t* row = after.data();
    E_SetEqualMaskValue(&row, 0, n, 1, 1);
  } else if (n > 0) {
    // The scattered voxels are handed over as an image n wide and one high. Each is marked 1, the
    // marks are turned into the label, and that row goes ahead of the old bytes so that the label
    // is laid over them.
    std::vector<uint8_t> marked(voxels.size(), 1), labelled(voxels.size());
    uint8_t* source = marked.data();
    uint8_t** sources[1] = {&source};
    uint8_t* target = labelled.data();
    E_MergeMaskVolume(sources, &target, label, 1, n, 1, 1);
    uint8_t* planes[2] = {labelled.data(), before.data()};
    E_MakeOrderOfHighPriorityMask(planes, 2, after.data(), n, 1);
  }
  Change change;
  for (size_t k = 0; k < voxels.size(); ++k) {
    // Voxels that already hold the result are left out. Labelling bytes 0, 3, 5 with 3 keeps the
    // first and last, with before 0, 5 and after 3, 3.
    if (before[k] == after[k]) continue;
    change.voxels.push_back(voxels[k]);
    change.before.push_back(before[k]);
    change.after.push_back(after[k]);
  }
  return change;
}

// Expects mutex_ to be held, as AcceptGrow and Interpolate do. An empty change adds neither a
// journal entry nor an undo step, and the state still comes back with "changed" 0.
nlohmann::json ViewSession::Commit(Change change) {
  const size_t changed = change.voxels.size();
  if (changed) {
    // The order matters: if journalling throws, the edit mask is still untouched. Push comes last
    // because it takes the change over by move.
    Journalled(JournalEntry::kChange, &change);
    Write(change, true);
    Push(std::move(change));
  }
  nlohmann::json state = StateLocked();
  state["changed"] = changed;
  return state;
}

// Grows a region from the seed and keeps it as the numbered preview that Render draws and
// AcceptGrow applies; the edit mask itself is not changed here.
nlohmann::json ViewSession::Grow(const GrowAsk& ask) {
  const Geometry& g = image_.geometry;
  for (int a = 0; a < 3; ++a)
    if (ask.seed[size_t(a)] < 0 || ask.seed[size_t(a)] >= g.dim[a]) throw BadRequest("the seed lies outside the image");
  if (ask.connectivity != 6 && ask.connectivity != 26) throw BadRequest("connectivity must be 6 or 26");
  if (ask.label == 0) throw BadRequest("grow with a label from 1 to 255");
  // The voxel size is a divisor in the reach below.
  if (!g.VoxelSizeUsable()) throw BadRequest("the image's voxel size is unusable");
  GrowOptions options;
  options.seeds = {ask.seed};
  options.range = RangeOf(ask.limit, ask.seed);
  // Written as a negated comparison so that a NaN at either end is refused as well.
  if (!(options.range.lower <= options.range.upper)) throw BadRequest("the range is empty: its lower end comes first");
  options.connectivity = ask.connectivity;
  options.maxVoxels = size_t(ask.maxVoxels);
  VoxelBox box;
  for (int a = 0; a < 3; ++a) {
    // The reach is rounded up to whole voxels and clipped to the image: 10 mm over 3 mm voxels is
    // 4 voxels, so a seed at 2 gives a box from 0 to 6 where the image is long enough.
    const int64_t reach = int64_t(std::ceil(ask.reachMm / (g.voxel[a] * g.mmPerUnit)));
    box.lower[size_t(a)] = std::max<int64_t>(0, ask.seed[size_t(a)] - reach);
    box.upper[size_t(a)] = std::min<int64_t>(g.dim[a] - 1, ask.seed[size_t(a)] + reach);
  }
  options.box = box;
  // The image alone: no lock while the region grows.
  Region region = quorvel_tool::Grow(image_, options);
  GrowPreview preview;
  preview.label = ask.label;
  // One bit per voxel, with the extra word for the remainder: 130 voxels need 130 / 64 + 1 = 3
  // words, and voxel 130 would be bit 2 of word 2.
  preview.bits.assign(image_.Voxels() / 64 + 1, 0);
  std::vector<int64_t> perSlice(size_t(g.dim[2]), 0);
  size_t lowest = SIZE_MAX, highest = 0;
  for (size_t v : region.voxels) {
    preview.bits[v >> 6] |= uint64_t(1) << (v & 63);
    ++perSlice[v / g.PlaneVoxels()];
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  // The voxels in ascending order read back from the bits: cheaper than sorting the
  // region's millions when a click lands on a large one.
  preview.voxels.reserve(region.voxels.size());
  // Without this test an empty region would leave lowest at SIZE_MAX, which is no usable bound.
  // Each turn takes the lowest set bit and clears it, so word 2 holding binary 101 yields voxels
  // 128 and 130.
  if (!region.voxels.empty())
    for (size_t w = lowest >> 6; w <= highest >> 6; ++w)
      for (uint64_t word = preview.bits[w]; word; word &= word - 1)
        preview.voxels.push_back((w << 6) + size_t(__builtin_ctzll(word)));
  const float spacing[3] = {float(g.voxel[0]), float(g.voxel[1]), float(g.voxel[2])};
  // The spacing is in the file's own unit, so the volume is scaled by the cube of mmPerUnit to
  // reach cubic millimetres.
  const double mm3 = VolumeFromCounts(perSlice, spacing, true).volume * g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
  const size_t voxels = preview.voxels.size();
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) throw Conflict("recover or discard the earlier session's changes first");
  // A fresh number for each preview lets Render and AcceptGrow tell when the one they were asked
  // for has been replaced.
  preview.number = ++grows_;
  grow_ = std::move(preview);
  return {{"preview", grow_->number}, {"voxels", voxels}, {"mm3", mm3}, {"ml", mm3 / 1000},
          {"layers", region.layers}, {"stopped", region.stopped}, {"label", ask.label},
          {"range", {{"lower", options.range.lower}, {"upper", options.range.upper}}},
          {"unit", image_.valueUnit}, {"maxVoxels", ask.maxVoxels}};
}

// The old bytes are read from the edit mask now, not when the region was grown, so edits made
// since the preview are what undo brings back.
nlohmann::json ViewSession::AcceptGrow(uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) throw Conflict("recover or discard the earlier session's changes first");
  if (!grow_ || grow_->number != number) throw Conflict("that grow preview is gone: grow again");
  Change change = ChangeOf(grow_->voxels, grow_->label, false);
  // Dropped once the change is built, so the same preview cannot be accepted twice.
  grow_.reset();
  return Commit(std::move(change));
}

// Takes no number: whichever preview is current goes, and having none is not an error.
nlohmann::json ViewSession::CancelGrow() {
  std::lock_guard<std::mutex> lock(mutex_);
  grow_.reset();
  return StateLocked();
}

nlohmann::json ViewSession::Interpolate(char axis, uint8_t label) {
  if (label == 0) throw BadRequest("fill a label from 1 to 255");
  // Slice 0 serves only to check the axis and find which voxel axis the view fixes.
  const View view = ViewOf(axis, 0);
  const Geometry& g = image_.geometry;
  // Held to the end, so that the painted slices, the fill and the bytes kept for undo all come
  // from one state of the mask.
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_) throw Conflict("recover or discard the earlier session's changes first");
  const PaintedSlices painted = FindPaintedSlices(edit_.data(), g, view.fixedAxis, label);
  size_t slices = 0;
  for (const PaintedSlices::Box& b : painted.slices) slices += !b.Empty();
  if (slices < 2)
    throw BadRequest("label " + std::to_string(label) + " is painted on " + std::to_string(slices) +
                     " slices of this plane: paint it on two or more to fill between them");
  std::vector<size_t> fill = InterpolationFill(edit_.data(), g, painted);
  // ChangeOf keeps the order it is given, so the change lists its voxels ascending, as an accepted
  // grow does.
  std::sort(fill.begin(), fill.end());
  nlohmann::json state = Commit(ChangeOf(fill, label, false));
  state["paintedSlices"] = slices;
  return state;
}

// "count" covers all components found, while the list stops at `listed`. The version tells which
// state of the mask the answer describes, since edits may go on while it is computed.
nlohmann::json ViewSession::Components(uint8_t label, int connectivity, size_t listed) {
  if (label == 0) throw BadRequest("components of a label from 1 to 255");
  if (connectivity != 6 && connectivity != 26) throw BadRequest("connectivity must be 6 or 26");
  const Geometry& g = image_.geometry;
  const size_t plane = g.PlaneVoxels();
  // The slices that hold the label, as marks, copied under the lock and numbered outside it.
  std::vector<uint8_t> marks;
  // last < first means no slice found yet. A label on slices 4 and 7 ends with first 4 and last 7,
  // and the two slices between are copied as well.
  int64_t first = 0, last = -1;
  uint64_t version;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    version = version_;
    for (int64_t z = 0; z < g.dim[2]; ++z)
      if (counts_[size_t(z)][label]) {
        if (last < first) first = z;
        last = z;
      }
    if (last >= first) {
      marks.resize(size_t(last - first + 1) * plane);
      const uint8_t* from = edit_.data() + size_t(first) * plane;
      for (size_t i = 0; i < marks.size(); ++i) marks[i] = from[i] == label;
    }
  }
  nlohmann::json list = nlohmann::json::array();
  size_t count = 0;
  if (!marks.empty()) {
    const int64_t dim[3] = {g.dim[0], g.dim[1], last - first + 1};
    const ComponentsResult found = FindComponents(marks.data(), dim, connectivity, 1);
    count = found.components.size();
    const float spacing[3] = {float(g.voxel[0]), float(g.voxel[1]), float(g.voxel[2])};
    const double unit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
    for (size_t k = 0; k < std::min(listed, count); ++k) {
      const Component& c = found.components[k];
      const double mm3 = VolumeFromCounts(c.sliceCounts, spacing, true).volume * unit3;
      // The components were found in the cut-out stack, so z is moved back by `first`, here and in
      // the bounds below: 1.5 with first 4 becomes 5.5, and its rounded voxel is 6.
      const std::array<double, 3> centroid{c.centroid[0], c.centroid[1], c.centroid[2] + double(first)};
      list.push_back({{"voxels", c.voxels}, {"mm3", mm3}, {"ml", mm3 / 1000},
                      {"centroid", {centroid[0], centroid[1], centroid[2]}},
                      {"voxel", {std::llround(centroid[0]), std::llround(centroid[1]), std::llround(centroid[2])}},
                      {"lower", {c.lower[0], c.lower[1], c.lower[2] + first}},
                      {"upper", {c.upper[0], c.upper[1], c.upper[2] + first}}});
    }
  }
  return {{"label", label}, {"connectivity", connectivity}, {"count", count}, {"components", list},
          {"version", version}};
}

// Measures the image's values under each label on a copy of the mask, so editing is not held up by
// the calculation. A mask with no labels gives empty rows.
nlohmann::json ViewSession::Statistics() {
  const Geometry& g = image_.geometry;
  const size_t plane = g.PlaneVoxels();
  // The slices that hold any label, copied under the lock as a label map of their own
  // placed on the image by its first slice.
  Image labels;
  labels.path = maskPath_;
  labels.type = VoxelType::kUint8;
  labels.geometry = g;
  int64_t first = 0, last = -1;
  uint64_t version;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    version = version_;
    // Entry 0 counts a slice's unlabelled voxels, so a slice where it equals the whole plane holds
    // no label.
    for (int64_t z = 0; z < g.dim[2]; ++z)
      if (counts_[size_t(z)][0] != int64_t(plane)) {
        if (last < first) first = z;
        last = z;
      }
    if (last >= first) {
      const size_t bytes = size_t(last - first + 1) * plane;
      labels.data_.reset(new uint8_t[bytes]);
      std::copy(edit_.data() + size_t(first) * plane, edit_.data() + size_t(first) * plane + bytes, labels.data_.get());
    }
  }
  nlohmann::json rows = nlohmann::json::array();
  if (last >= first) {
    labels.geometry.dim[2] = last - first + 1;
    Layout layout = OwnLayout(g);
    // Makes slice 0 of the copied labels read the image's slice `first`: with 20 voxels to a slice
    // and first 3, the base is 60. Without it the labels would be measured against the wrong
    // slices.
    layout.base = first * layout.stride[2];
    for (const auto& [label, s] : IntensityStatistics(labels, std::nullopt, image_, layout))
      rows.push_back({{"label", label}, {"finite", s.finite}, {"mean", Finite(s.mean)}, {"sd", Finite(s.sd)},
                      {"min", Finite(s.min)}, {"median", Finite(s.median)}, {"max", Finite(s.max)}});
  }
  return {{"rows", rows}, {"unit", image_.valueUnit}, {"version", version}};
}

}  // namespace quorvel_tool
