// session_render.cc -- what the viewer shows, on the library's road: the slice with the
// atlas labels (E_MakePixelData), the edit mask laid over it at its own opacity in its own
// colours and the brush stroke in progress over that (E_AddAlphaBlendingImage, key colour
// transparent), a finished stroke captured from its keyed picture (E_PixelDataToMaskData);
// and the facts the page needs to draw it.
#include <algorithm>
#include <cmath>

#include "image/brush.h"
#include "image/library_calls.h"
#include "image/slices.h"
#include "image/window.h"
#include "view/palette.h"
#include "view/session.h"

namespace quorvel_tool {
namespace {

std::string Hex(uint32_t colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", colour & 0xFFFFFF);
  return text;
}

// Windows a person may choose, by what the image is: CT's named windows for CT (or values
// in HU, or an image of unknown kind whose values reach down to air); for every image its
// 1-99 % window and its whole range.
nlohmann::json Windows(const Image& image, const Histogram& h, const Window& initial) {
  nlohmann::json out = nlohmann::json::array();
  const auto add = [&](const std::string& name, double lower, double upper) {
    out.push_back({{"name", name}, {"center", (lower + upper) / 2}, {"width", upper - lower}});
  };
  add(image.defaultWindow ? "file" : "range", initial.lower, initial.upper);
  const double p1 = h.Percentile(0.01), p99 = h.Percentile(0.99);
  add("1-99%", p1, p99 > p1 ? p99 : p1 + 1);
  if (image.defaultWindow) add("range", h.lowest, h.highest > h.lowest ? h.highest : h.lowest + 1);
  const bool ct = image.modality == "CT" || image.valueUnit == "HU" || (image.modality.empty() && h.lowest <= -900);
  if (ct)
    for (const Preset& p : Presets()) add(p.name, p.center - p.width / 2, p.center + p.width / 2);
  return out;
}

}  // namespace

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
    double column, row;
    ViewSpacing(view, g, &column, &row);
    const auto letters = EdgeLetters(view);
    views[std::string(1, PlaneLetter(plane))] = {
        {"name", PlaneName(plane)},
        {"width", view.width},
        {"height", view.height},
        {"count", view.Slices(g)},
        {"middle", view.slice},
        {"columnMm", column * g.mmPerUnit},
        {"rowMm", row * g.mmPerUnit},
        {"letters", {std::string(1, letters[0]), std::string(1, letters[1]), std::string(1, letters[2]),
                     std::string(1, letters[3])}}};
  }
  nlohmann::json labels = nlohmann::json::array();
  for (int l = 1; l < 256; ++l) {
    const std::string name = table_.Name(l);
    labels.push_back({{"label", l}, {"name", name == std::to_string(l) ? "" : name}, {"colour", Hex(MaskColour(l))},
                      {"tableColour", Hex(table_.Colour(l))}});
  }
  // World (RAS, mm) from a point's sagittal, coronal and axial slice numbers, which the
  // page keeps: the same matrix for any storage order of the same data.
  const AxisDirections d = DirectionsOf(g);
  double toWorld[3][4];
  for (int r = 0; r < 3; ++r) {
    toWorld[r][3] = g.affine[r][3];
    for (int w = 0; w < 3; ++w) {
      const int v = d.voxel[size_t(w)];
      toWorld[r][w] = d.positive[size_t(v)] ? g.affine[r][v] : -g.affine[r][v];
      if (!d.positive[size_t(v)]) toWorld[r][3] += g.affine[r][v] * double(g.dim[v] - 1);
    }
  }
  // Storage to slice numbers, for a person who thinks in the file's voxels: voxel axis v
  // is the slice number of view `slice`, counted from the other end when reversed.
  nlohmann::json voxelAxes = nlohmann::json::array();
  for (int v = 0; v < 3; ++v) voxelAxes.push_back({{"slice", d.world[size_t(v)]}, {"reversed", !d.positive[size_t(v)]}});
  nlohmann::json affine = nlohmann::json::array();
  for (int r = 0; r < 3; ++r) {
    nlohmann::json row = nlohmann::json::array();
    for (int c = 0; c < 4; ++c) row.push_back(toWorld[r][c] * g.mmPerUnit);
    affine.push_back(row);
  }
  const auto name = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  return {{"image", name(image_.path)},
          {"labels", labels_ ? name(labels_->path) : ""},
          {"mask", maskPath_},
          {"dims", {g.dim[0], g.dim[1], g.dim[2]}},
          {"voxel", {g.voxel[0], g.voxel[1], g.voxel[2]}},
          {"units", g.units},
          {"sliceToWorld", affine},
          {"voxelAxes", voxelAxes},
          {"frame", g.OrientationKnown() ? "RAS" : "voxel axes taken as RAS"},
          {"modality", image_.modality},
          {"valueUnit", image_.valueUnit},
          {"views", views},
          {"window", {{"lower", defaultWindow_.lower}, {"upper", defaultWindow_.upper}, {"source", defaultWindow_.source}}},
          {"windows", Windows(image_, histogram_, defaultWindow_)},
          {"histogram", {{"lowest", histogram_.lowest}, {"highest", histogram_.highest}, {"counts", histogram_.Coarse(128)}}},
          {"brush", {{"maxPoints", kMaxStrokePoints}, {"maxRadius", 500}}},
          {"labelTable", labels}};
}

std::vector<uint8_t> ViewSession::EditPlane(const Plane& plane) const {
  std::vector<uint8_t> out(plane.Pixels());
  for (int64_t r = 0, i = 0; r < plane.height; ++r)
    for (int64_t c = 0; c < plane.width; ++c, ++i) out[size_t(i)] = edit_[size_t(plane.Index(c, r))];
  return out;
}

// The stroke drawn on the key colour and captured back to mask bytes by the library.
std::vector<uint8_t> ViewSession::StrokeBytes(const View& view, const Stroke& stroke) const {
  double du, dv;
  ViewSpacing(view, image_.geometry, &du, &dv);
  const std::vector<uint8_t> covered =
      BrushMask(view.width, view.height, du * image_.geometry.mmPerUnit, dv * image_.geometry.mmPerUnit, stroke.path);
  const uint32_t colour = 0xFFFFFF;
  std::vector<uint8_t> keyed(covered.size() * 3);
  for (size_t i = 0; i < covered.size(); ++i) {
    const uint32_t c = covered[i] ? colour : kKeyColour;
    keyed[3 * i] = uint8_t(c), keyed[3 * i + 1] = uint8_t(c >> 8), keyed[3 * i + 2] = uint8_t(c >> 16);
  }
  std::vector<uint8_t> mask(covered.size(), 0);
  CapturePixels(keyed.data(), colour, mask.data(), 1, view.width, view.height);
  LimitToRange(view, stroke, mask.data());
  return mask;
}

// A brush limited by value keeps the pixels whose voxels' values lie in its range.
void ViewSession::LimitToRange(const View& view, const Stroke& stroke, uint8_t* covered) const {
  if (stroke.limit.kind == ValueLimit::kAny) return;
  const auto& first = stroke.path.points.front();
  const ValueRange range =
      RangeOf(stroke.limit, VoxelOfPixel(view, int64_t(std::floor(first[0])), int64_t(std::floor(first[1]))));
  KeepInRange(image_, PlaneOf(view, image_.geometry, OwnLayout(image_.geometry)), range, covered);
}

void ViewSession::RenderBase(const View& view, const Plane& plane, const Look& look,
                             const std::vector<uint8_t>& shown, Picture* picture) const {
  const Geometry& g = image_.geometry;
  const size_t n = plane.Pixels();
  const Samples samples = WindowedSamples(image_, plane, look.lower, look.upper);
  std::vector<uint8_t> atlas(n, 0);
  uint32_t colours[256] = {0};
  uint8_t index[256];
  for (int i = 0; i < 256; ++i) index[i] = uint8_t(i);
  if (labels_ && look.atlas) {
    std::vector<int64_t> values(n);
    LabelPlane(*labels_, PlaneOf(view, g, labelLayout_), values.data());
    SliceColours slice = CompactLabels(values, table_, labels_->path);
    std::copy(slice.colours, slice.colours + 256, colours);
    atlas = look.atlasOutline ? Boundaries(slice.bytes, plane.width, plane.height) : std::move(slice.bytes);
    if (!look.maskOutline)
      for (size_t i = 0; i < n; ++i)
        if (shown[i]) atlas[i] = 0;  // the edit mask's colour is seen on grey, not mixed
  }
  picture->width = plane.width;
  picture->height = plane.height;
  picture->bgr.resize(3 * n);
  RenderPixels(samples.values.data(), plane.width, plane.height, atlas.data(), colours, index, look.atlasOpacity,
               samples.upper, samples.lower, picture->bgr.data());
}

Picture ViewSession::Render(const Look& look, const Stroke* preview) {
  const View view = ViewOf(look.axis, look.index);
  const Geometry& g = image_.geometry;
  const Plane plane = PlaneOf(view, g, OwnLayout(g));
  const size_t n = plane.Pixels();
  std::vector<uint8_t> shown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shown = EditPlane(plane);
  }
  for (uint8_t& v : shown)
    if (look.hidden[v]) v = 0;
  if (look.maskOutline) shown = Boundaries(shown, plane.width, plane.height);
  Picture picture;
  RenderBase(view, plane, look, shown, &picture);

  // The edit mask as a keyed picture over the slice, at its own opacity.
  const auto colourOf = [&](int label) { return Drawable(look.tableColours ? table_.Colour(label) : MaskColour(label)); };
  std::vector<uint8_t> keyed;
  const auto lay = [&](const uint8_t* codes, const uint32_t* colours, float alpha) {
    keyed.resize(3 * n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t c = colours[codes[i]];
      keyed[3 * i] = uint8_t(c), keyed[3 * i + 1] = uint8_t(c >> 8), keyed[3 * i + 2] = uint8_t(c >> 16);
    }
    BlendPixels(alpha, n, picture.bgr.data(), keyed.data(), kKeyColour, picture.bgr.data());
  };
  if (std::any_of(shown.begin(), shown.end(), [](uint8_t v) { return v != 0; })) {
    uint32_t colours[256];
    colours[0] = kKeyColour;
    for (int l = 1; l < 256; ++l) colours[l] = colourOf(l);
    lay(shown.data(), colours, 1 - look.maskOpacity);
  }
  if (preview) {
    // The stroke in progress as the brush covers it (a finished stroke goes through the
    // library's capture as well, in Apply).
    double du, dv;
    ViewSpacing(view, g, &du, &dv);
    std::vector<uint8_t> covered = BrushMask(view.width, view.height, du * g.mmPerUnit, dv * g.mmPerUnit, preview->path);
    LimitToRange(view, *preview, covered.data());
    const uint32_t colours[2] = {kKeyColour, preview->erase ? 0xFFFFFF : colourOf(preview->label)};
    lay(covered.data(), colours, 0.45f);
  }
  if (look.grow) {
    // The grow preview's voxels on this plane, in its label's colour as a stroke's preview is.
    std::vector<uint8_t> region(n, 0);
    uint8_t label = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (grow_ && grow_->number == look.grow) {
        label = grow_->label;
        const uint64_t* bits = grow_->bits.data();
        for (int64_t r = 0, i = 0; r < plane.height; ++r)
          for (int64_t c = 0; c < plane.width; ++c, ++i) {
            const uint64_t v = uint64_t(plane.Index(c, r));
            region[size_t(i)] = (bits[v >> 6] >> (v & 63)) & 1;
          }
      }
    }
    if (label) {
      const uint32_t colours[2] = {kKeyColour, colourOf(label)};
      lay(region.data(), colours, 0.45f);
    }
  }
  return picture;
}

}  // namespace quorvel_tool
