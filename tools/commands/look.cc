// look.cc -- the options of `render` and `mosaic`, and a figure's label map.
#include "commands/look.h"

#include "commands/options.h"
#include "image/measure.h"
#include "io/image_io.h"

namespace quorvel_tool {

// Declares the options that describe how an image is shown, turns their text into a LookOptions,
// and loads the label map that goes with them. AddLookOptions binds plain strings straight into
// the options and keeps numbers as text in LookTexts. Once the command line has been parsed,
// ParseLookOptions checks that text, the ranges and the combinations, and fills in the rest.
// LoadFigureLabels comes last, as it needs both the finished options and the image that was read.
void AddLookOptions(CLI::App* c, LookOptions* r, LookTexts* t, bool mosaic) {
  c->add_option("image", r->image, "NIfTI image, or DICOM directory, DICOMDIR or file")->required()->type_name("IMAGE");
  if (!mosaic) AddText(c, &t->slice, "--slice", "Slice index in its plane (default: the middle one)", "K");
  AddText(c, &t->axis, "--axis",
          "Plane: axial, coronal or sagittal (z, y, x; default: the plane the image's slices were stored in)",
          "PLANE");
  AddText(c, &t->lower, "--lower", "Window lower bound (scaled units)", "L");
  AddText(c, &t->upper, "--upper", "Window upper bound (scaled units)", "U");
  AddText(c, &t->center, "--center", "Window centre (scaled units)", "C");
  AddText(c, &t->width, "--width", "Window width (scaled units)", "W");
  std::vector<std::string> presets;
  // The same preset names feed the check, so a name the table does not hold is refused while the
  // command line is parsed.
  for (const Preset& p : Presets()) presets.push_back(p.name);
  auto* preset = c->add_option("--preset", r->window.preset, PresetNames() + " (width/centre)")
                     ->check(CLI::IsMember(presets))
                     ->type_name("NAME");
  // A window is given in one of three ways: lower with upper, centre with width, or a preset. The
  // bounds of a pair need each other, so excluding one member of a pair is enough to shut out the
  // whole pair.
  t->lower.option->needs(t->upper.option);
  t->upper.option->needs(t->lower.option);
  t->center.option->needs(t->width.option);
  t->width.option->needs(t->center.option);
  t->lower.option->excludes(t->center.option)->excludes(preset);
  t->center.option->excludes(preset);
  c->add_option("--labels", r->labels, "Label map on the image's grid")->type_name("MAP");
  AddText(c, &t->lut, "--lut", "Colour table: MRIcron .lut, ITK-SNAP or Slicer (default: a built-in palette)", "FILE");
  AddText(c, &t->opacity, "--opacity", "Weight of the label colours, 0 to 1 (default 0.4)", "A");
  if (!mosaic) {
    c->add_option("--overlay", r->overlay, "PNG overlay of the slice's size")->type_name("PNG");
    AddText(c, &t->key, "--key", "Overlay key colour that shows nothing (default 255,0,255)", "R,G,B");
    AddText(c, &t->alpha, "--alpha", "Weight of the rendered image under the overlay, 0 to 1 (default 0.5)", "A");
  }
  AddText(c, &t->scale, "--scale", "Display pixels per mm, at true proportions (default: fit 2048 pixels)", "S");
  c->add_flag("--outline", t->outline, "Draw each label's boundary instead of its area");
  AddText(c, &t->outlineWidth, "--outline-width", "Outline width in display pixels (default 1)", "PX");
  c->add_flag("--fill", t->fill, "With --outline: fill the areas too");
  c->add_flag("--legend", t->legend, "A strip naming each label shown, with its colour");
  c->add_flag("--volumes", t->volumes, "With --legend: each label's volume in mL");
  c->add_flag("--smooth", t->smooth, "Resample the grey linearly (labels stay nearest)");
  c->add_flag("--colorbar", t->colorbar, "A bar of the window's greys with its bounds");
  c->add_option("-o,--output", r->output, "Output PNG")->required()->type_name("PNG");
  AddVolumeOption(c, &t->read);
  AddSeriesOptions(c, &t->read);
  AddGeometryOptions(c, &t->geometry);
}

// Expects the command line to have been parsed already, since the checks below look at strings
// such as `labels` and `overlay` that the parser stored directly. Options that were not given
// leave the defaults of LookOptions in place.
void ParseLookOptions(const LookTexts& t, const GlobalOptions& global, LookOptions* r) {
  r->read = ParseReadOptions(t.read, global);
  r->geometry = ParseGeometryOptions(t.geometry);
  // Only the sign can be checked here, because the image and its number of slices are not known
  // yet.
  if (t.slice.given()) r->slice = ParseInteger("--slice", t.slice.value, 0, INT64_MAX);
  if (t.axis.given()) r->plane = ParsePlaneOption("--axis", t.axis.value);
  if (t.lower.given()) r->window.lower = ParseReal("--lower", t.lower.value, -1e300, 1e300);
  if (t.upper.given()) r->window.upper = ParseReal("--upper", t.upper.value, -1e300, 1e300);
  if (t.center.given()) r->window.center = ParseReal("--center", t.center.value, -1e300, 1e300);
  if (t.width.given()) r->window.width = ParseReal("--width", t.width.value, 0, 1e300);
  // These options change nothing without the one they refer to, so giving them alone is a usage
  // error instead of being ignored.
  Requires(t.lut, "--lut", !r->labels.empty(), "--labels");
  Requires(t.opacity, "--opacity", !r->labels.empty(), "--labels");
  Requires(t.key, "--key", !r->overlay.empty(), "--overlay");
  Requires(t.alpha, "--alpha", !r->overlay.empty(), "--overlay");
  Requires(t.outlineWidth, "--outline-width", t.outline, "--outline");
  if (t.outline && r->labels.empty()) throw ToolError(kUsage, "--outline needs --labels");
  if (t.fill && !t.outline) throw ToolError(kUsage, "--fill needs --outline");
  if (t.volumes && !t.legend) throw ToolError(kUsage, "--volumes needs --legend");
  // Copied without a test: an empty path is how LoadFigureLabels knows that no colour table was
  // asked for.
  r->lut = t.lut.value;
  if (t.opacity.given()) r->opacity = float(ParseReal("--opacity", t.opacity.value, 0, 1));
  if (t.key.given()) r->key = ParseColour("--key", t.key.value);
  if (t.alpha.given()) r->alpha = float(ParseReal("--alpha", t.alpha.value, 0, 1));
  if (t.scale.given()) r->look.scale = ParseReal("--scale", t.scale.value, 0.01, 100);
  if (t.outlineWidth.given()) r->look.outlineWidth = int(ParseInteger("--outline-width", t.outlineWidth.value, 1, 50));
  r->look.outline = t.outline;
  r->look.fill = t.fill;
  r->look.legend = t.legend;
  r->look.volumes = t.volumes;
  r->look.smooth = t.smooth;
  r->look.colorbar = t.colorbar;
  // Any of these turns a plain render into a figure. --fill and --volumes need no mention, as they
  // were refused above without --outline and --legend. Labels or opacity alone do not make a
  // figure.
  r->figure = t.scale.given() || t.outline || t.legend || t.smooth || t.colorbar;
  if (r->figure && !r->overlay.empty()) throw ToolError(kUsage, "--overlay draws on plain renders only, not on figures");
}

// The set is built on the heap because `labels` points at its sibling members `table` and `map`.
// Handing over the unique_ptr leaves those addresses unchanged, whereas a copied or moved
// FigureSet would still point into the old one.
std::unique_ptr<FigureSet> LoadFigureLabels(const LookOptions& o, const Image& image) {
  auto set = std::make_unique<FigureSet>();
  if (!o.lut.empty()) set->table = LabelTable::Load(o.lut);
  // The pointer is to the member itself, so it stays right when the table's contents are replaced
  // below.
  set->labels.table = &set->table;
  // Without --labels the map, its layout and the volumes stay unset, and callers test `map` to
  // tell.
  if (!o.labels.empty()) {
    set->map = ReadImage(o.labels, o.read.LabelsFor(image));
    // A table given with --lut takes the place of the names and colours carried by the map; the
    // two are not mixed.
    if (o.lut.empty()) set->table = LabelTable::Of(set->map->labelNames, set->map->labelColours);
    WarnNotes(*set->map, kShowing | kCombining | (o.look.volumes ? kMeasuring : 0u));
    set->labels.layout = Align(image, *set->map, o.geometry);
    set->labels.map = &*set->map;
    // Volumes are computed only on request, and stay empty otherwise so that no legend shows them.
    if (o.look.volumes) set->volumes = LabelVolumesMl(*set->map);
  }
  return set;
}

}  // namespace quorvel_tool
