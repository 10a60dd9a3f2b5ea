// window.cc -- the window presets and the choice of a window.
#include "image/window.h"

#include <cstdio>

#include "image/slices.h"

namespace quorvel_tool {

// Settles the grey window an image is shown with, as a lower and an upper bound. Explicit bounds
// come first, then centre with width, a named preset, the image's own window and last the range of
// the plane. One preset table serves the lookup and the error text.
const std::vector<Preset>& Presets() {
  static const std::vector<Preset> kPresets = {
      {"soft-tissue", 400, 40}, {"lung", 1500, -600}, {"bone", 1800, 400}, {"brain", 80, 40}};
  return kPresets;
}

std::string PresetNames() {
  std::string text;
  for (const Preset& p : Presets()) {
    char one[96];
    std::snprintf(one, sizeof one, "%s%s (%g/%g)", text.empty() ? "" : ", ", p.name, p.width, p.center);
    text += one;
  }
  return text;
}

Window ChooseWindow(const WindowRequest& o, const Image& image, const Plane& plane) {
  if (o.lower && o.upper) return {*o.lower, *o.upper, "given"};
  // Half the width lies on each side: centre 40 and width 400 give -160 to 240.
  if (o.center && o.width) return {*o.center - *o.width / 2, *o.center + *o.width / 2, "given"};
  if (!o.preset.empty()) {
    for (const Preset& p : Presets())
      if (o.preset == p.name) return {p.center - p.width / 2, p.center + p.width / 2, std::string("preset ") + p.name};
    throw ToolError(kUsage, "--preset: unknown preset '" + o.preset + "' (" + PresetNames() + ")");
  }
  if (image.defaultWindow) return *image.defaultWindow;
  Window range;
  ScaledRange(image, plane, &range.lower, &range.upper);
  range.source = "the slice's range";
  return range;
}

}  // namespace quorvel_tool
