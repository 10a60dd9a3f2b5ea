// session.cc -- the viewer's state and the eight operations on their natural road: slices
// composed (E_MakeOrderOfHighPriorityMask) and rendered (E_MakePixelData), the stroke in
// progress blended over them (E_AddAlphaBlendingImage), a finished stroke captured from its
// keyed picture (E_PixelDataToMaskData), given its label (E_MergeMaskVolume) and composed
// into the edit mask, erased with E_SetEqualMaskValue, and measured with
// E_CalculateMaskVolume(ImprovedVersion).
#include "view/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "commands/common.h"
#include "image/library_calls.h"
#include "image/slices.h"
#include "image/window.h"
#include "io/image_io.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

constexpr uint32_t kKey = 0xFF00FF;  // transparent in stroke pictures
constexpr size_t kHistory = 500;     // strokes that can be undone

std::string Hex(uint32_t colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", colour & 0xFFFFFF);
  return text;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// `name_mask.nii.gz` beside the image (beside a DICOM directory, not in it).
std::string DefaultMaskPath(const std::string& image) {
  std::string stem = image;
  while (stem.size() > 1 && stem.back() == '/') stem.pop_back();
  for (const std::string_view suffix : {".nii.gz", ".nii", ".hdr", ".hdr.gz"}) {
    if (EndsWith(stem, suffix)) {
      stem.resize(stem.size() - suffix.size());
      break;
    }
  }
  return stem + "_mask.nii.gz";
}

// A brush colour that cannot be mistaken for the key.
uint32_t BrushColour(uint32_t colour) { return (colour & 0xFFFFFF) == kKey ? 0xFE00FF : (colour & 0xFFFFFF) | 0; }

}  // namespace

ViewSession::ViewSession(const ViewConfig& config) {
  maskPath_ = config.mask.empty() ? DefaultMaskPath(config.image) : config.mask;
  maskKind_ = CheckOutputName(maskPath_, LabelMapKinds());
  if (SameFile(maskPath_, config.image) || (!config.labels.empty() && SameFile(maskPath_, config.labels)))
    throw ToolError(kUsage, maskPath_ + ": the edit mask must not be an input image");
  image_ = ReadImage(config.image, config.read);
  WarnNotes(image_, kShowing | kMeasuring);
  const Geometry& g = image_.geometry;
  if (g.dim[0] > 32768 || g.dim[1] > 32768 || g.dim[2] > 32768)
    throw ToolError(kUnsupported, image_.path + ": too large a slice to show");
  if (!config.lut.empty()) table_ = LabelTable::Load(config.lut);
  if (!config.labels.empty()) {
    labels_ = ReadImage(config.labels, config.read.LabelsFor(image_));
    WarnNotes(*labels_, kShowing | kCombining);
    labelLayout_ = Align(image_, *labels_, config.geometry);
  }
  edit_.assign(image_.Voxels(), 0);
  struct stat st;
  if (stat(maskPath_.c_str(), &st) == 0) {
    // An earlier edit: continued where it was left, on the image's grid.
    const Image mask = ReadImage(maskPath_, config.read.LabelsFor(image_));
    WarnNotes(mask, kCombining);
    const Layout layout = Align(image_, mask, config.geometry);
    for (int64_t z = 0; z < g.dim[2]; ++z)
      LabelBytePlane(mask, StoragePlane(g, layout, z), edit_.data() + size_t(z) * g.PlaneVoxels());
  }
  counts_.assign(size_t(g.dim[2]), {});
  for (int64_t z = 0; z < g.dim[2]; ++z) Recount(z);
  // The default window: the one the file suggests (a DICOM series' Window Center/Width),
  // as `render` takes it, else the image's whole range.
  if (image_.defaultWindow) {
    defaultWindow_ = *image_.defaultWindow;
  } else {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int64_t z = 0; z < g.dim[2]; ++z) {
      double a, b;
      ScaledRange(image_, StoragePlane(g, OwnLayout(g), z), &a, &b);
      lo = std::min(lo, a);
      hi = std::max(hi, b);
    }
    defaultWindow_ = {lo, hi > lo ? hi : lo + 1, "the image's range"};
  }
}

size_t ViewSession::MaxBody() const {
  const Geometry& g = image_.geometry;
  const size_t largest = size_t(std::max({g.dim[0] * g.dim[1], g.dim[0] * g.dim[2], g.dim[1] * g.dim[2]}));
  return 3 * largest + 65536;
}

View ViewSession::ViewOf(char axis, int64_t index) const {
  const std::optional<PlaneKind> plane = ParsePlane(std::string(1, axis));
  if (!plane) throw BadRequest("axis must be x, y or z");
  const Geometry& g = image_.geometry;
  if (index < 0 || index >= MakeView(g, *plane, 0, image_.path).Slices(g)) throw BadRequest("slice index out of range");
  return MakeView(g, *plane, index, image_.path);
}

nlohmann::json ViewSession::Info() const {
  const Geometry& g = image_.geometry;
  nlohmann::json views = nlohmann::json::object();
  for (const PlaneKind plane : {PlaneKind::kAxial, PlaneKind::kCoronal, PlaneKind::kSagittal}) {
    const View view = MakeView(g, plane, std::nullopt, image_.path);
    const char axis = PlaneLetter(plane);
    double column, row;
    ViewSpacing(view, g, &column, &row);
    const auto letters = EdgeLetters(view);
    views[std::string(1, axis)] = {
        {"width", view.width},   {"height", view.height},
        {"count", view.Slices(g)}, {"middle", view.slice},
        {"columnMm", column * g.mmPerUnit}, {"rowMm", row * g.mmPerUnit},
        {"letters", {std::string(1, letters[0]), std::string(1, letters[1]), std::string(1, letters[2]),
                     std::string(1, letters[3])}}};
  }
  nlohmann::json brush = nlohmann::json::array();
  for (int l = 1; l < 256; ++l) brush.push_back({{"label", l}, {"name", table_.Name(l)}, {"colour", Hex(table_.Colour(l))}});
  nlohmann::json presets = nlohmann::json::array();
  for (const Preset& p : Presets()) presets.push_back({{"name", p.name}, {"center", p.center}, {"width", p.width}});
  const auto name = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  return {{"image", name(image_.path)},
          {"labels", labels_ ? name(labels_->path) : ""},
          {"mask", maskPath_},
          {"dims", {g.dim[0], g.dim[1], g.dim[2]}},
          {"voxel", {g.voxel[0], g.voxel[1], g.voxel[2]}},
          {"units", g.units},
          {"views", views},
          {"window", {{"lower", defaultWindow_.lower}, {"upper", defaultWindow_.upper}, {"source", defaultWindow_.source}}},
          {"presets", presets},
          {"brush", brush}};
}

// The stroke drawn in the brush colour on the key colour, as a picture of the view, and
// captured back to mask bytes by the library.
std::vector<uint8_t> ViewSession::StrokeMask(const View& view, const Stroke& stroke, std::vector<uint8_t>* keyed,
                                             uint32_t* colour) const {
  if (!(stroke.radiusMm > 0 && stroke.radiusMm <= 500)) throw BadRequest("radius must be from 0 to 500 mm");
  if (stroke.points.empty() || stroke.points.size() > 20000) throw BadRequest("a stroke needs 1 to 20000 points");
  double du, dv;
  ViewSpacing(view, image_.geometry, &du, &dv);
  du *= image_.geometry.mmPerUnit;
  dv *= image_.geometry.mmPerUnit;
  if (!(du > 0 && dv > 0 && std::isfinite(du) && std::isfinite(dv))) throw BadRequest("the voxel size is unusable");
  const int64_t width = view.width, height = view.height;
  *colour = stroke.erase ? 0xFFFFFF : BrushColour(table_.Colour(stroke.label));
  keyed->assign(size_t(width * height) * 3, 0);
  for (size_t i = 0; i < keyed->size(); i += 3) {
    (*keyed)[i] = uint8_t(kKey);
    (*keyed)[i + 1] = uint8_t(kKey >> 8);
    (*keyed)[i + 2] = uint8_t(kKey >> 16);
  }
  const double r = stroke.radiusMm;
  const auto disc = [&](double cx, double cy) {
    const int64_t c0 = std::max<int64_t>(0, int64_t(std::floor(cx - r / du - 1)));
    const int64_t c1 = std::min<int64_t>(width - 1, int64_t(std::ceil(cx + r / du + 1)));
    const int64_t r0 = std::max<int64_t>(0, int64_t(std::floor(cy - r / dv - 1)));
    const int64_t r1 = std::min<int64_t>(height - 1, int64_t(std::ceil(cy + r / dv + 1)));
    for (int64_t y = r0; y <= r1; ++y)
      for (int64_t x = c0; x <= c1; ++x) {
        const double ex = (x + 0.5 - cx) * du, ey = (y + 0.5 - cy) * dv;
        if (ex * ex + ey * ey <= r * r) {
          uint8_t* p = keyed->data() + 3 * size_t(y * width + x);
          p[0] = uint8_t(*colour);
          p[1] = uint8_t(*colour >> 8);
          p[2] = uint8_t(*colour >> 16);
        }
      }
  };
  std::array<double, 2> last = stroke.points[0];
  for (const auto& point : stroke.points) {
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || std::fabs(point[0]) > 1e6 || std::fabs(point[1]) > 1e6)
      throw BadRequest("stroke points must be finite");
    // Discs at most half a pixel apart, so that a fast drag leaves no gaps.
    const double dx = point[0] - last[0], dy = point[1] - last[1];
    const int steps = int(std::min(4096.0, std::ceil(2 * std::max(std::fabs(dx), std::fabs(dy)))));
    for (int s = 1; s <= steps; ++s) disc(last[0] + dx * s / steps, last[1] + dy * s / steps);
    disc(point[0], point[1]);
    last = point;
  }
  std::vector<uint8_t> mask(size_t(width * height), 0);
  CapturePixels(keyed->data(), *colour, mask.data(), 1, width, height);
  return mask;
}

Picture ViewSession::Render(const Look& look, const Stroke* preview) {
  std::lock_guard<std::mutex> lock(mutex_);
  const View view = ViewOf(look.axis, look.index);
  const Geometry& g = image_.geometry;
  const Plane plane = PlaneOf(view, g, OwnLayout(g));
  const size_t n = plane.Pixels();
  const Samples samples = WindowedSamples(image_, plane, look.lower, look.upper);

  // Edit labels keep their own byte values where the slice's atlas labels leave room;
  // both are given codes 1..255 that index one colour table for the slice.
  std::vector<uint8_t> edit = EditPlane(plane), atlas(n, 0), combined(n);
  uint32_t colours[256] = {0};
  uint8_t index[256];
  for (int i = 0; i < 256; ++i) index[i] = uint8_t(i);
  uint8_t editCode[256] = {0};
  int next = 1;
  bool present[256] = {false};
  for (uint8_t v : edit) present[v] = true;
  for (int v = 1; v < 256; ++v)
    if (present[v]) {
      editCode[v] = uint8_t(next);
      colours[next++] = table_.Colour(v);
    }
  for (uint8_t& v : edit) v = editCode[v];
  if (labels_ && look.atlas) {
    std::vector<int64_t> values(n);
    LabelPlane(*labels_, PlaneOf(view, g, labelLayout_), values.data());
    const SliceColours slice = CompactLabels(values, table_, labels_->path);
    if (int(slice.labels.size()) + next - 1 > 255) throw BadRequest("more than 255 labels in this slice");
    for (size_t b = 0; b < slice.labels.size(); ++b) colours[next + int(b)] = slice.colours[b + 1];
    for (size_t i = 0; i < n; ++i) atlas[i] = slice.bytes[i] ? uint8_t(slice.bytes[i] + next - 1) : 0;
  }
  uint8_t* planes[2] = {edit.data(), atlas.data()};
  E_MakeOrderOfHighPriorityMask(planes, 2, combined.data(), int32_t(plane.width), int32_t(plane.height));

  Picture picture;
  picture.width = plane.width;
  picture.height = plane.height;
  picture.bgr.resize(3 * n);
  RenderPixels(samples.values.data(), plane.width, plane.height, combined.data(), colours, index, look.opacity,
               samples.upper, samples.lower, picture.bgr.data());
  if (preview) {
    std::vector<uint8_t> keyed;
    uint32_t colour;
    StrokeMask(view, *preview, &keyed, &colour);
    BlendPixels(0.45f, n, picture.bgr.data(), keyed.data(), kKey, picture.bgr.data());
  }
  return picture;
}

void ViewSession::Recount(int64_t z) {
  auto& counts = counts_[size_t(z)];
  counts.fill(0);
  const size_t plane = image_.geometry.PlaneVoxels();
  const uint8_t* bytes = edit_.data() + size_t(z) * plane;
  for (size_t i = 0; i < plane; ++i) ++counts[bytes[i]];
}

std::vector<uint8_t> ViewSession::EditPlane(const Plane& plane) const {
  std::vector<uint8_t> out(plane.Pixels());
  for (int64_t r = 0, i = 0; r < plane.height; ++r)
    for (int64_t c = 0; c < plane.width; ++c, ++i) out[size_t(i)] = edit_[size_t(plane.Index(c, r))];
  return out;
}

void ViewSession::Write(const Change& change, bool forward) {
  const size_t plane = image_.geometry.PlaneVoxels();
  std::vector<int64_t> touched;
  for (size_t k = 0; k < change.voxels.size(); ++k) {
    edit_[change.voxels[k]] = forward ? change.after[k] : change.before[k];
    touched.push_back(int64_t(change.voxels[k] / plane));
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (int64_t z : touched) Recount(z);
  ++version_;
}

void ViewSession::Commit(Change change) {
  if (change.voxels.empty()) return;
  Write(change, true);
  undo_.push_back(std::move(change));
  if (undo_.size() > kHistory) undo_.erase(undo_.begin());
}

nlohmann::json ViewSession::Apply(const Stroke& stroke) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stroke.label == 0 && !stroke.erase) throw BadRequest("paint with a label from 1 to 255");
  const View view = ViewOf(stroke.axis, stroke.index);
  const Geometry& g = image_.geometry;
  const Plane plane = PlaneOf(view, g, OwnLayout(g));
  const int32_t w = int32_t(plane.width), h = int32_t(plane.height);
  std::vector<uint8_t> keyed;
  uint32_t colour;
  std::vector<uint8_t> marked = StrokeMask(view, stroke, &keyed, &colour);

  std::vector<uint8_t> before = EditPlane(plane);
  std::vector<uint8_t> after(plane.Pixels());
  if (stroke.erase) {
    // The bytes under the brush, in a row of their own, erased as marked bytes.
    std::vector<size_t> under;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < marked.size(); ++i)
      if (marked[i]) {
        under.push_back(i);
        bytes.push_back(before[i]);
      }
    after = before;
    if (!bytes.empty()) {
      uint8_t* row = bytes.data();
      E_SetEqualMaskValue(&row, 0, int32_t(bytes.size()), 1, 1);
    }
    for (size_t k = 0; k < under.size(); ++k) after[under[k]] = bytes[k];
  } else {
    // The stroke's mask given the label, then composed over the edit mask: the stroke wins.
    std::vector<uint8_t> labelled(marked.size());
    uint8_t* source = marked.data();
    uint8_t** sources[1] = {&source};
    uint8_t* target = labelled.data();
    E_MergeMaskVolume(sources, &target, stroke.label, 1, w, h, 1);
    uint8_t* planes[2] = {labelled.data(), before.data()};
    E_MakeOrderOfHighPriorityMask(planes, 2, after.data(), w, h);
  }
  Change change;
  for (int64_t r = 0, i = 0; r < plane.height; ++r)
    for (int64_t c = 0; c < plane.width; ++c, ++i)
      if (before[size_t(i)] != after[size_t(i)]) {
        change.voxels.push_back(size_t(plane.Index(c, r)));
        change.before.push_back(before[size_t(i)]);
        change.after.push_back(after[size_t(i)]);
      }
  const size_t changed = change.voxels.size();
  if (changed) redo_.clear();
  Commit(std::move(change));
  nlohmann::json state = StateLocked();
  state["changed"] = changed;
  return state;
}

void ViewSession::Swap(std::vector<Change>* from, std::vector<Change>* to, bool forward) {
  if (from->empty()) return;
  Change change = std::move(from->back());
  from->pop_back();
  Write(change, forward);
  to->push_back(std::move(change));
}

nlohmann::json ViewSession::Undo() {
  std::lock_guard<std::mutex> lock(mutex_);
  Swap(&undo_, &redo_, false);
  return StateLocked();
}

nlohmann::json ViewSession::Redo() {
  std::lock_guard<std::mutex> lock(mutex_);
  Swap(&redo_, &undo_, true);
  return StateLocked();
}

nlohmann::json ViewSession::Measure(bool improved) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Geometry& g = image_.geometry;
  if (!g.VoxelSizeUsable()) throw BadRequest("the image's voxel size is unusable");
  const float spacing[3] = {float(g.voxel[0]), float(g.voxel[1]), float(g.voxel[2])};
  const double unit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
  nlohmann::json rows = nlohmann::json::array();
  std::vector<int64_t> perSlice(counts_.size()), any(counts_.size(), 0);
  for (int label = 1; label < 256; ++label) {
    int64_t voxels = 0;
    for (size_t z = 0; z < counts_.size(); ++z) {
      perSlice[z] = counts_[z][size_t(label)];
      any[z] += perSlice[z];
      voxels += perSlice[z];
    }
    if (voxels == 0) continue;
    const LibraryVolume v = VolumeFromCounts(perSlice, spacing, improved);
    rows.push_back({{"label", label}, {"name", table_.Name(label)}, {"colour", Hex(table_.Colour(label))},
                    {"voxels", voxels}, {"slices", v.nonEmpty}, {"mm3", v.volume * unit3},
                    {"ml", v.volume * unit3 / 1000}});
  }
  const LibraryVolume total = VolumeFromCounts(any, spacing, improved);
  int64_t voxels = 0;
  for (int64_t c : any) voxels += c;
  return {{"variant", improved ? "improved" : "simple"},
          {"rows", rows},
          {"total", {{"voxels", voxels}, {"slices", total.nonEmpty}, {"mm3", total.volume * unit3},
                     {"ml", total.volume * unit3 / 1000}}},
          {"version", version_}};
}

nlohmann::json ViewSession::Probe(char axis, int64_t index, int64_t column, int64_t row) {
  std::lock_guard<std::mutex> lock(mutex_);
  const View view = ViewOf(axis, index);
  const Geometry& g = image_.geometry;
  if (column < 0 || column >= view.width || row < 0 || row >= view.height) throw BadRequest("pixel out of range");
  const int64_t voxel = PlaneOf(view, g, OwnLayout(g)).Index(column, row);
  const int64_t ijk[3] = {voxel % g.dim[0], voxel / g.dim[0] % g.dim[1], voxel / (g.dim[0] * g.dim[1])};
  double world[3];
  for (int r = 0; r < 3; ++r)
    world[r] = (g.affine[r][0] * double(ijk[0]) + g.affine[r][1] * double(ijk[1]) + g.affine[r][2] * double(ijk[2]) +
                g.affine[r][3]) * g.mmPerUnit;
  const double value = image_.Visit([&](const auto* v) { return image_.Scaled(double(v[voxel])); });
  nlohmann::json out = {{"voxel", {ijk[0], ijk[1], ijk[2]}},
                        {"world", {world[0], world[1], world[2]}},
                        {"value", std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr)},
                        {"mask", edit_[size_t(voxel)]}};
  if (labels_) {
    const int64_t at = labelLayout_.base + ijk[0] * labelLayout_.stride[0] + ijk[1] * labelLayout_.stride[1] +
                       ijk[2] * labelLayout_.stride[2];
    Plane one;
    one.width = one.height = 1;
    one.base = at;
    int64_t label = 0;
    LabelPlane(*labels_, one, &label);
    out["label"] = label;
    out["labelName"] = label ? table_.Name(label) : "";
  }
  return out;
}

nlohmann::json ViewSession::StateLocked() const {
  return {{"version", version_},  {"dirty", version_ != savedVersion_}, {"undo", undo_.size()},
          {"redo", redo_.size()}, {"mask", maskPath_}};
}

nlohmann::json ViewSession::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StateLocked();
}

nlohmann::json ViewSession::Save() {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLabelMap(maskPath_, maskKind_, image_, edit_.data());
  savedVersion_ = version_;
  return StateLocked();
}

}  // namespace quorvel_tool
