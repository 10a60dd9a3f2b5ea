// volume.cc -- `quorvel volume` and `quorvel labels`: marked voxels, non-empty slices and
// volume, of one mask or of every label at once, over several files on a few threads; with
// --image, the statistics of an image's values under each (image/statistics.h).
//
// The voxels of each slice are counted once, every label at a time (image/measure.h); the
// library's E_CalculateMaskVolume(ImprovedVersion) then turns each label's per-slice counts
// into its non-empty slices and volume, with its own rounding. Every figure leaves as a row
// of the machine schema (rows.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "commands/command.h"
#include "commands/common.h"
#include "commands/options.h"
#include "commands/rows.h"
#include "image/label_table.h"
#include "image/library_calls.h"
#include "image/measure.h"
#include "image/statistics.h"
#include "io/image_io.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

// More distinct values than an atlas holds: an intensity image given as a label map.
constexpr size_t kManyLabels = 2000;

// One filled-in set serves a whole run: the worker threads read it through a const reference, so
// nothing in it may change while files are measured. RunVolume ensures that `label` is never
// combined with `allLabels` or `threshold`.
struct VolumeOptions {
  std::vector<std::string> masks;
  ReadOptions read;
  std::optional<int64_t> label;  // default: every marked voxel
  bool allLabels = false;
  std::string lut;  // label names
  bool improved = true;
  Format format = Format::kText;
  std::string output = kStandardOutput;
  std::optional<double> threshold;
  std::optional<std::array<double, 3>> voxelSize;
  // Borrowed, not owned: it points at a local of RunVolume, which outlives the measuring. Null
  // means no statistics.
  const Image* image = nullptr;  // --image: read once, for every mask
  GeometryOptions geometry;
};

// One input's rows, or its failure.
struct Result {
  std::string path;
  Failure failure;  // code kOk: measured
  std::vector<MeasureRow> rows;
  // Parallel to `rows` when --image is given, and empty otherwise, so test for emptiness before
  // indexing.
  std::vector<std::optional<ValueStatistics>> values;  // with --image: each row's
  int64_t volumes = 1;
};

std::string SizeText(const double voxel[3]) {
  char text[128];
  std::snprintf(text, sizeof text, "%g x %g x %g mm", voxel[0], voxel[1], voxel[2]);
  return text;
}

// The warnings of a label map that looks like something else.
void CheckLooksLikeLabels(const Image& image, size_t labels, std::vector<std::string>* warnings) {
  // These are warnings and not errors: a floating-point map is still counted, and its rows carry
  // the doubt along.
  if (!image.IsInteger())
    warnings->push_back(image.path + ": its voxels are " + image.typeName() +
                        ", as an intensity image's are; a label map holds integers");
  if (labels > kManyLabels)
    warnings->push_back(image.path + ": " + std::to_string(labels) +
                        " distinct values, more than an atlas holds: is it an intensity image rather than a label map?");
}

// The statistics' columns, after the schema's own; empty where there is no finite value.
void AddValueColumns(const ValueStatistics& v, const std::string& unit, std::vector<std::pair<std::string, Cell>>* extra) {
  extra->push_back({"finite_voxels", Cell(v.finite)});
  const std::pair<const char*, double> figures[] = {
      {"mean", v.mean}, {"sd", v.sd}, {"min", v.min}, {"median", v.median}, {"max", v.max}};
  // A NaN figure becomes an empty cell. The columns are added either way, so every row of a file
  // has the same extra columns in the same order, which TextTables relies on.
  for (const auto& [name, figure] : figures) extra->push_back({name, std::isnan(figure) ? Cell() : Cell(figure)});
  extra->push_back({"value_unit", unit.empty() ? Cell() : Cell(unit)});
}

// The statistics of --image under each row's voxels: a label's, or the mask's and the total's.
void AddStatistics(const Image& labels, const VolumeOptions& o, Result* result) {
  std::vector<std::string> warnings;
  // Alignment warnings are collected and not printed, because this runs on a worker thread; they
  // travel in the rows until MeasureVolume prints them.
  const Layout layout = Align(labels, *o.image, o.geometry, &warnings);
  // No rule asks for statistics label by label; a rule asks for one group of voxels, those it
  // marks.
  const std::optional<MarkRule> rule =
      o.allLabels ? std::nullopt : std::optional<MarkRule>(MarkRule{o.label, o.threshold});
  std::map<int64_t, ValueStatistics> values = IntensityStatistics(labels, rule, *o.image, layout);
  for (MeasureRow& row : result->rows) {
    row.warnings.insert(row.warnings.end(), warnings.begin(), warnings.end());
    // The label is the key only with --all-labels; other rows read key 0. With --label 5 the row
    // is of kind kLabel, yet its single group is found under 0. Indexing a map inserts a default
    // entry where the key is absent, so a missing group does not throw.
    const ValueStatistics& v = values[row.kind == RowKind::kLabel && o.allLabels ? *row.label : 0];
    AddValueColumns(v, o.image->valueUnit, &row.extra);
    result->values.push_back(v);
  }
}

// Measures one file on whichever thread claimed it, and throws when it cannot; MeasureFiles turns
// that into an error row. The facts common to the file go into `base`, which every row copies, so
// warnings must be complete before the first row is built.
Result MeasureFile(const std::string& path, const VolumeOptions& o, const LabelTable& names) {
  const Image image = ReadImage(path, o.read);
  MeasureRow base;
  base.file = path;
  base.volumeIndex = image.volume;
  base.variant = o.improved ? "improved" : "simple";
  base.warnings = NotesFor(image, kMeasuring);
  const Geometry& g = image.geometry;
  double voxel[3];
  // A size given by the user replaces all three of the header's, and is likewise in the header's
  // units, so the mmPerUnit scaling below applies to both.
  for (int a = 0; a < 3; ++a) voxel[a] = o.voxelSize ? (*o.voxelSize)[a] : g.voxel[a];
  // The library measures in single precision: each size, and a voxel's volume, must be
  // finite there too.
  const float single[3] = {float(voxel[0]), float(voxel[1]), float(voxel[2])};
  // The product is tested as well as the sides, because valid sides can still fail in single
  // precision: three of 1e-20 multiply to 0, and three of 1e13 to infinity.
  const float voxelVolume = single[0] * single[1] * single[2];
  for (double v : voxel)
    if (!std::isfinite(v) || v <= 0 || !std::isfinite(voxelVolume) || !(voxelVolume > 0))
      throw ToolError(kUnsupported, path + ": the voxel size " + SizeText(voxel) +
                                        " is unusable (a voxel's volume is not a finite number); give it with "
                                        "--voxel-size X,Y,Z");
  // 0x7fffffff is the largest signed 32-bit value. A slice's count cannot exceed the voxels of its
  // plane, so this bounds every per-slice count as well as the number of slices.
  if (g.PlaneVoxels() > 0x7fffffff || g.dim[2] > 0x7fffffff)
    throw ToolError(kUnsupported, path + ": slices of " + g.DimensionsText() + " voxels are too large to measure");
  const float spacing[3] = {float(voxel[0]), float(voxel[1]), float(voxel[2])};
  // Rows report millimetres, while `spacing` stays in header units for the library. Passing the
  // scaled sizes to it would apply the unit twice, since its volume is multiplied by mm3PerUnit3.
  for (int a = 0; a < 3; ++a) base.voxelMm[a] = voxel[a] * g.mmPerUnit;
  // An unknown unit leaves headerUnit empty, which the text output shows as "mm assumed".
  if (g.units != "unknown") base.headerUnit = g.units;
  base.slices = g.dim[2];
  // A volume scales by the cube of the unit: 1000 mm per unit gives 1e9, and 0.001 gives 1e-9.
  const double mm3PerUnit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;

  const Counted counted = CountSlices(image, MarkRule{o.label, o.threshold}, o.allLabels);
  if (counted.nonFinite)
    base.warnings.push_back(path + ": " + std::to_string(counted.nonFinite) + " non-finite voxels are unmarked");
  if (o.allLabels) CheckLooksLikeLabels(image, counted.labels.size(), &base.warnings);
  // An absent label is a result of 0 voxels with a warning, not a failure, so the exit code is
  // unaffected.
  if (o.label && std::all_of(counted.marked.begin(), counted.marked.end(), [](int64_t c) { return c == 0; }))
    base.warnings.push_back(path + ": label " + std::to_string(*o.label) + " is not in the map (0 voxels)");
  const LabelTable fileNames = LabelTable::Of(image.labelNames, {});
  const LabelTable& own = o.lut.empty() ? fileNames : names;  // a file's own names without --lut
  // Builds one row from per-slice counts, whichever voxels they stand for. The voxel total is
  // summed here as integers; the non-empty slices and the volume come from the library call.
  const auto row = [&](RowKind kind, std::optional<int64_t> label, const std::vector<int64_t>& counts) {
    MeasureRow r = base;
    r.kind = kind;
    r.label = label;
    if (label && kind == RowKind::kLabel) r.name = own.FindName(*label);
    if (kind == RowKind::kMask) r.threshold = o.threshold;
    for (int64_t c : counts) r.voxels += c;
    const LibraryVolume measured = VolumeFromCounts(counts, spacing, o.improved);
    r.nonemptySlices = measured.nonEmpty;
    r.volumeMm3 = measured.volume * mm3PerUnit3;
    // The earlier test covered a single voxel in header units; many voxels, or the scaling to mm3,
    // can still overflow.
    if (!std::isfinite(r.volumeMm3))
      throw ToolError(kUnsupported, path + ": the volume of " + std::to_string(r.voxels) + " voxels of " +
                                        SizeText(voxel) + " is not a finite number");
    return r;
  };
  Result result;
  result.path = path;
  result.volumes = image.volumes;
  if (o.allLabels) {
    for (const auto& [label, counts] : counted.labels) result.rows.push_back(row(RowKind::kLabel, label, counts));
    // The total comes last, after the labels, and is present even when there are none; TextTables
    // takes one off the row count to get the number of labels.
    result.rows.push_back(row(RowKind::kTotal, std::nullopt, counted.marked));
  } else {
    result.rows.push_back(row(o.label ? RowKind::kLabel : RowKind::kMask, o.label, counted.marked));
  }
  // This has to follow the rows, because it adds its columns and warnings to those already there.
  if (o.image) AddStatistics(image, o, &result);
  return result;
}

// Files on a small pool of threads; results in input order.
std::vector<Result> MeasureFiles(const VolumeOptions& o, const LabelTable& names) {
  // All slots exist before a thread starts, and each index is handed out once, so the threads
  // write to different elements and need no lock.
  std::vector<Result> results(o.masks.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic increment claims a file: two threads can never get the same index, and a thread
    // stops at the first index past the end. A slow file holds up its own thread only.
    for (size_t i; (i = next++) < o.masks.size();) {
      try {
        results[i] = MeasureFile(o.masks[i], o, names);
      } catch (...) {
        // An exception that left a thread's function would end the whole program, so everything is
        // caught here. The slot is rebuilt from scratch, and its one error row keeps the input
        // visible in the table.
        results[i] = Result();
        results[i].path = o.masks[i];
        results[i].failure = FailureOf(std::current_exception(), o.masks[i]);
        MeasureRow failed;
        failed.file = o.masks[i];
        failed.kind = RowKind::kError;
        failed.error = results[i].failure.message;
        results[i].rows.push_back(failed);
      }
    }
  };
  // hardware_concurrency may return 0 when unknown, hence the minimum of 1. Ten files on eight
  // cores use 4 threads, and two files use 2.
  const size_t threads = std::min<size_t>({o.masks.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread does a share itself; with one file no thread
  // is created.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // The joins must come before the return: the threads use `results`, `next` and `work` by
  // reference.
  for (auto& t : pool) t.join();
  return results;
}

// One mask of one file as a record, as people read it.
std::string MaskRecord(const VolumeOptions& o, const Result& r) {
  // Relies on the caller: one measured file without --all-labels, so there is exactly one row.
  const MeasureRow& row = r.rows[0];
  const std::string label = o.label ? std::to_string(*o.label) + (row.name ? " " + *row.name : "")
                            : o.threshold ? ">= " + ShortestText(*o.threshold)
                                          : "any non-zero";
  char line[512];
  std::string text = r.path + " (label " + label + ", " + row.variant + " variant)\n";
  if (r.volumes > 1) {
    std::snprintf(line, sizeof line, "  volume           %lld of %lld (--volume)\n", (long long)row.volumeIndex,
                  (long long)r.volumes);
    text += line;
  }
  std::snprintf(line, sizeof line,
                "  voxels           %lld\n  non-empty slices %lld of %lld\n  voxel size       %s%s\n"
                "  z used           %g mm (the spacing between slice planes, not a slice thickness)\n"
                "  volume           %.3f mm3 = %.3f mL\n",
                (long long)row.voxels, (long long)row.nonemptySlices, (long long)row.slices,
                SizeText(row.voxelMm).c_str(), row.headerUnit.empty() ? " (no spatial unit: mm assumed)" : "",
                row.voxelMm[2], row.volumeMm3, row.volumeMm3 / 1000);
  text += line;
  // The values are checked for emptiness first, as they are filled only with --image; that also
  // makes it valid to dereference o.image inside.
  if (!r.values.empty() && r.values[0]) {
    const ValueStatistics& v = *r.values[0];
    const std::string unit = o.image->valueUnit.empty() ? "" : " " + o.image->valueUnit;
    std::snprintf(line, sizeof line,
                  "  values of        %s (%lld finite voxels)\n  mean, sd         %.6g, %.6g%s\n"
                  "  min, median, max %.6g, %.6g, %.6g%s\n",
                  o.image->path.c_str(), (long long)v.finite, v.mean, v.sd, unit.c_str(), v.min, v.median, v.max,
                  unit.c_str());
    text += line;
  }
  return text;
}

// Each file's heading and its rows, as people read them.
std::string TextTables(const VolumeOptions& o, const std::vector<Result>& results) {
  std::string text;
  for (const Result& r : results) {
    if (!text.empty()) text += "\n";
    // A failed file has a row too, but an error row with no figures, so it gets one line in place
    // of a table.
    if (r.failure.code != kOk) {
      text += r.path + ": not measured: " + r.failure.message + "\n";
      continue;
    }
    const MeasureRow& first = r.rows[0];
    char heading[256];
    // The temporary strings behind these c_str() calls live until the end of the full statement,
    // so the pointers are valid while snprintf reads them.
    std::snprintf(heading, sizeof heading, "%s: %s, %s variant, voxel %s%s\n", r.path.c_str(),
                  o.allLabels ? (std::to_string(r.rows.size() - 1) + " labels").c_str()
                              : o.label ? ("label " + std::to_string(*o.label)).c_str() : "marked voxels",
                  first.variant.c_str(), SizeText(first.voxelMm).c_str(),
                  first.headerUnit.empty() ? " (no spatial unit: mm assumed)" : "");
    Table table;
    // This condition must match the one that fills the cells below, or the figures would shift by
    // two columns.
    if (o.allLabels || o.label) table.columns = {{"label"}, {"name"}};
    table.columns.insert(table.columns.end(), {{"voxels"}, {"nonempty_slices"}, {"volume_mm3"}, {"volume_ml"}});
    // The first row's extra names stand for the whole file, since AddValueColumns gives all its
    // rows the same ones.
    for (const auto& [name, cell] : first.extra) table.columns.push_back({name});
    for (const MeasureRow& row : r.rows) {
      std::vector<Cell> cells;
      if (o.allLabels || o.label)
        cells = {row.label ? Cell(*row.label) : Cell(std::string("total")), row.name ? Cell(*row.name) : Cell()};
      cells.insert(cells.end(), {row.voxels, row.nonemptySlices, row.volumeMm3, row.volumeMm3 / 1000});
      for (const auto& [name, cell] : row.extra) cells.push_back(cell);
      table.rows.push_back(std::move(cells));
    }
    text += heading + table.Render(Format::kText, "");
  }
  return text;
}

// The output name and the label table are checked before any file is measured, so a mistake there
// costs no measuring. Threads gather results; printing happens here afterwards, so messages come
// out in input order.
int MeasureVolume(const VolumeOptions& o) {
  CheckOutputName(o.output, {OutputKind::kText});
  const LabelTable names = o.lut.empty() ? LabelTable() : LabelTable::Load(o.lut);
  const std::vector<Result> results = MeasureFiles(o, names);
  ExitCode code = kOk;
  std::vector<MeasureRow> rows;
  for (const Result& r : results) {
    // The rows of one file share the same warnings, so the first row's are enough; printing each
    // row's would repeat them for every label.
    if (r.failure.code == kOk) Warn(r.rows[0].warnings);
    rows.insert(rows.end(), r.rows.begin(), r.rows.end());
  }
  // A single failed input ends the command with no table written. With several, the table is still
  // written, with error rows for those that failed.
  if (results.size() == 1 && results[0].failure.code != kOk)
    throw ToolError(results[0].failure.code, results[0].failure.message);
  for (const Result& r : results) {
    if (r.failure.code == kOk) continue;
    std::fprintf(stderr, "quorvel: %s\n", r.failure.message.c_str());
    // The first failure in input order sets the exit code, whichever thread finished first; later
    // ones are just printed.
    if (code == kOk) code = r.failure.code;
  }
  std::string text;
  // The formats other than text get all files in one table. A lone mask in text becomes a record,
  // and its measurement has succeeded by now because a failure was thrown above.
  if (o.format != Format::kText) text = MeasureTable(rows).Render(o.format, "volumes");
  else if (results.size() == 1 && !o.allLabels) text = MaskRecord(o, results[0]);
  else text = TextTables(o, results);
  WriteWholeFile(o.output, text.data(), text.size());
  if (o.output != kStandardOutput) Tell("wrote " + o.output + " (" + std::to_string(rows.size()) + " rows)");
  return code;
}

// What `volume` and `labels` share; `labels` is `volume --all-labels`.
struct VolumeState {
  // The parser writes the mask names straight into `options`; most other values wait as text until
  // RunVolume checks them and can name the offending option.
  VolumeOptions options;
  ReadTexts read;
  Text variant, format, voxelSize, lut, threshold, label, output, image;
  GeometryTexts geometry;
  bool allLabels = false;
};

CLI::App* AddVolumeOptions(CLI::App& app, const char* name, const char* help, VolumeState* s) {
  CLI::App* c = app.add_subcommand(name, help);
  c->add_option("masks", s->options.masks, "Masks or label maps (several: one table, read in parallel; - reads "
                                           "standard input)")
      ->required()
      ->type_name("MASK...");
  AddText(c, &s->variant, "--variant", "improved (default: per-slice areas summed in double) or simple", "VARIANT");
  AddText(c, &s->format, "--format", "text, json, csv or tsv (default: from the output's name, else text)", "FORMAT");
  AddText(c, &s->output, "-o,--output", "Write the table to FILE (default -: the standard output)", "FILE");
  AddText(c, &s->lut, "--lut", "Label names: MRIcron .lut (with its .txt), ITK-SNAP or Slicer table", "FILE");
  AddText(c, &s->voxelSize, "--voxel-size", "In the header's units, where its own are unusable", "X,Y,Z");
  AddText(c, &s->threshold, "--threshold", "Marked where the value is at least T (default: non-zero)", "T");
  AddText(c, &s->image, "--image",
          "Also the count of finite values, mean, sd, min, median and max of this image under each label (its first "
          "volume)",
          "IMAGE");
  AddGeometryOptions(c, &s->geometry);
  AddVolumeOption(c, &s->read);
  AddSeriesOptions(c, &s->read);
  return c;
}

// Turns the texts into options, then measures. The order matters: allLabels is settled before the
// exclusion checks and the --lut check, and the output name before the format that may be derived
// from it.
int RunVolume(VolumeState& s, const GlobalOptions& global, bool labels) {
  VolumeOptions& o = s.options;
  o.read = ParseReadOptions(s.read, global);
  if (s.threshold.given()) o.threshold = ParseReal("--threshold", s.threshold.value, -1e300, 1e300);
  o.allLabels = s.allLabels || labels;
  // Half of the 64-bit range at either end, so adding to or subtracting a small amount from a
  // label cannot overflow.
  if (s.label.given()) o.label = ParseInteger("--label", s.label.value, INT64_MIN / 2, INT64_MAX / 2);
  if (o.label && o.allLabels) throw ToolError(kUsage, "--label and --all-labels exclude each other");
  if (o.label && o.threshold) throw ToolError(kUsage, "--label and --threshold exclude each other");
  if (s.variant.given()) {
    if (s.variant.value != "simple" && s.variant.value != "improved")
      throw ToolError(kUsage, "--variant: '" + s.variant.value + "' is not simple or improved");
    o.improved = s.variant.value == "improved";
  }
  if (s.output.given()) {
    if (s.output.value.empty()) throw ToolError(kUsage, "--output: '' names no file (- is the standard output)");
    o.output = s.output.value;
  }
  o.format = s.format.given() ? ParseFormat(s.format.value) : FormatOfName(o.output);
  if (s.voxelSize.given()) o.voxelSize = ParseVoxelSize("--voxel-size", s.voxelSize.value);
  Requires(s.lut, "--lut", o.allLabels || o.label, "--all-labels or --label");
  o.lut = s.lut.value;
  // Standard input is consumed by reading it, so a second "-" would have nothing left. The same
  // holds for --image against the masks, tested further down.
  if (std::count(o.masks.begin(), o.masks.end(), std::string(kStandardInput)) > 1)
    throw ToolError(kUsage, "- (the standard input) can be read once");
  o.geometry = ParseGeometryOptions(s.geometry);
  if (!s.image.given()) return MeasureVolume(o);
  if (s.image.value == kStandardInput && std::count(o.masks.begin(), o.masks.end(), std::string(kStandardInput)))
    throw ToolError(kUsage, "- (the standard input) can be read once");
  // Volume(0) overrides any --volume choice for this image, while the masks keep theirs in o.read.
  const Image image = ReadImage(s.image.value, o.read.Volume(0));
  image.ReadWhole();  // the files' threads share it
  WarnNotes(image, kMeasuring | kCombining);
  // Pointing at a local is valid because MeasureVolume joins its threads before it returns, while
  // `image` is still in scope.
  o.image = &image;
  return MeasureVolume(o);
}

}  // namespace

Command RegisterVolume(CLI::App& app, const GlobalOptions& global) {
  // Shared ownership keeps the state alive after this function returns: the parser fills its
  // fields later, and the returned lambda reads them after that.
  auto s = std::make_shared<VolumeState>();
  CLI::App* c = AddVolumeOptions(app, "volume", "Marked voxels, non-empty slices and volume of masks or of every label",
                                 s.get());
  AddText(c, &s->label, "--label", "Count only voxels of this label (default: every non-zero voxel)", "N");
  c->add_flag("--all-labels", s->allLabels, "One row per label present, and a total row");
  // False leaves the choice to the --all-labels flag, which RunVolume combines with this argument.
  return {c, [s, &global] { return RunVolume(*s, global, false); }};
}

// Offers neither --label nor --all-labels: the true passed to RunVolume forces every label, so
// their exclusion check cannot trigger here.
Command RegisterLabels(CLI::App& app, const GlobalOptions& global) {
  auto s = std::make_shared<VolumeState>();
  CLI::App* c = AddVolumeOptions(app, "labels", "Every label's voxels, slices and volume (volume --all-labels)", s.get());
  return {c, [s, &global] { return RunVolume(*s, global, true); }};
}

}  // namespace quorvel_tool
