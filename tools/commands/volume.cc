// volume.cc -- `quorvel volume` and `quorvel labels`: marked voxels, non-empty slices and
// volume, of one mask or of every label at once, over several files on a few threads.
//
// The voxels of each slice are counted once, every label at a time (image/measure.h); the
// library's E_CalculateMaskVolume(ImprovedVersion) then turns each label's per-slice counts
// into its non-empty slices and volume, with its own rounding.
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
#include "image/label_table.h"
#include "image/library_calls.h"
#include "image/measure.h"
#include "io/image_io.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

struct VolumeOptions {
  std::vector<std::string> masks;
  ReadOptions read;
  std::optional<int64_t> label;  // default: every marked voxel
  bool allLabels = false;
  std::string lut;  // names for --all-labels
  bool improved = true;
  Format format = Format::kText;
  std::optional<double> threshold;
  std::optional<std::array<double, 3>> voxelSize;
};

struct Result {
  std::string path;
  Failure failure;  // code kOk: measured
  std::vector<std::string> warnings;
  std::map<int64_t, std::string> names;  // the label names the file carries
  std::string units;
  double voxel[3] = {0, 0, 0};
  float spacing[3] = {0, 0, 0};  // as the library takes it
  double mm3PerUnit3 = 1;
  int64_t slices = 0, volume = 0, volumes = 1;
  struct Row {
    std::optional<int64_t> label;  // none: the mask (every marked voxel), or the total
    int64_t voxels;
    LibraryVolume measured;
  };
  std::vector<Row> rows;
  Row total;
};

std::string SizeText(const Result& r) {
  char text[128];
  std::snprintf(text, sizeof text, "%g x %g x %g %s", r.voxel[0], r.voxel[1], r.voxel[2],
                r.units.empty() ? "" : r.units.c_str());
  return text;
}

Result::Row MeasureRow(std::optional<int64_t> label, const std::vector<int64_t>& counts, const Result& r,
                       bool improved) {
  Result::Row row{label, 0, {}};
  for (int64_t c : counts) row.voxels += c;
  row.measured = VolumeFromCounts(counts, r.spacing, improved);
  if (!std::isfinite(row.measured.volume * r.mm3PerUnit3))
    throw ToolError(kUnsupported, r.path + ": the volume of " + std::to_string(row.voxels) + " voxels of " +
                                      SizeText(r) + " is not a finite number");
  return row;
}

Result MeasureFile(const std::string& path, const VolumeOptions& o) {
  Result result;
  result.path = path;
  const Image image = ReadImage(path, o.read);
  result.warnings = NotesFor(image, kMeasuring);
  result.names = image.labelNames;
  const Geometry& g = image.geometry;
  for (int a = 0; a < 3; ++a) result.voxel[a] = o.voxelSize ? (*o.voxelSize)[a] : g.voxel[a];
  result.units = g.units;
  // The library measures in single precision: each size, and a voxel's volume, must be
  // finite there too.
  const float single[3] = {float(result.voxel[0]), float(result.voxel[1]), float(result.voxel[2])};
  const float voxelVolume = single[0] * single[1] * single[2];
  for (double v : result.voxel)
    if (!std::isfinite(v) || v <= 0 || !std::isfinite(voxelVolume) || !(voxelVolume > 0))
      throw ToolError(kUnsupported, path + ": the voxel size " + SizeText(result) +
                                        " is unusable (a voxel's volume is not a finite number); give it with "
                                        "--voxel-size X,Y,Z");
  if (g.PlaneVoxels() > 0x7fffffff || g.dim[2] > 0x7fffffff)
    throw ToolError(kUnsupported, path + ": slices of " + g.DimensionsText() + " voxels are too large to measure");
  for (int a = 0; a < 3; ++a) result.spacing[a] = float(result.voxel[a]);
  result.mm3PerUnit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
  result.slices = g.dim[2];
  result.volume = image.volume;
  result.volumes = image.volumes;

  const Counted counted = CountSlices(image, MarkRule{o.label, o.threshold}, o.allLabels);
  if (counted.nonFinite)
    result.warnings.push_back(path + ": " + std::to_string(counted.nonFinite) + " non-finite voxels are unmarked");
  if (o.allLabels) {
    for (const auto& [label, counts] : counted.labels) result.rows.push_back(MeasureRow(label, counts, result, o.improved));
    result.total = MeasureRow(std::nullopt, counted.marked, result, o.improved);
  } else {
    result.rows.push_back(MeasureRow(std::nullopt, counted.marked, result, o.improved));
  }
  return result;
}

// Files on a small pool of threads; results in input order.
std::vector<Result> MeasureFiles(const VolumeOptions& o) {
  std::vector<Result> results(o.masks.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i; (i = next++) < o.masks.size();) {
      try {
        results[i] = MeasureFile(o.masks[i], o);
      } catch (...) {
        results[i] = Result();
        results[i].path = o.masks[i];
        results[i].failure = FailureOf(std::current_exception(), o.masks[i]);
      }
    }
  };
  const size_t threads = std::min<size_t>({o.masks.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return results;
}

// One mask: the record it has always printed.
int MeasureOneMask(const VolumeOptions& o) {
  const char* variant = o.improved ? "improved" : "simple";
  const bool machine = o.format != Format::kText;
  const Result r = MeasureFile(o.masks[0], o);
  Warn(r.warnings);
  const Result::Row& row = r.rows[0];
  const double mm3 = row.measured.volume * r.mm3PerUnit3;
  const std::string label = o.label ? std::to_string(*o.label) : o.threshold ? ">= " + ShortestText(*o.threshold) : "any non-zero";
  if (!machine) {
    std::printf("%s (label %s, %s variant)\n", r.path.c_str(), label.c_str(), variant);
    if (r.volumes > 1) std::printf("  volume           %lld of %lld (--volume)\n", (long long)r.volume, (long long)r.volumes);
    std::printf("  marked voxels    %lld\n", (long long)row.voxels);
    std::printf("  non-empty slices %d of %lld\n", row.measured.nonEmpty, (long long)r.slices);
    std::printf("  voxel size       %s\n", SizeText(r).c_str());
    std::printf("  z used           %g (the spacing between slice planes, not a slice thickness)\n", r.voxel[2]);
    std::printf("  volume           %.3f mm3 = %.3f mL\n", mm3, mm3 / 1000);
    return kOk;
  }
  Table table;
  table.columns = {{"file"}, {"label"}, {"variant"}, {"marked_voxels"}, {"nonempty_slices"}, {"slices"},
                   {"voxel_x"}, {"voxel_y"}, {"voxel_z"}, {"units"}, {"z_used"}, {"volume_mm3"}, {"volume_ml"},
                   {"warnings"}};
  table.rows.push_back({r.path, label, std::string(variant), row.voxels, int64_t(row.measured.nonEmpty), r.slices,
                        r.voxel[0], r.voxel[1], r.voxel[2], r.units, r.voxel[2], mm3, mm3 / 1000,
                        r.warnings});
  table.Print(o.format, stdout, true);
  return kOk;
}

int MeasureVolume(const VolumeOptions& o) {
  if (o.masks.size() == 1 && !o.allLabels) return MeasureOneMask(o);
  const char* variant = o.improved ? "improved" : "simple";
  const bool machine = o.format != Format::kText;
  const std::vector<Result> results = MeasureFiles(o);
  for (const Result& r : results) Warn(r.warnings);
  if (results.size() == 1 && results[0].failure.code != kOk)
    throw ToolError(results[0].failure.code, results[0].failure.message);
  const LabelTable names = o.lut.empty() ? LabelTable() : LabelTable::Load(o.lut);
  bool anyError = false;
  for (const Result& r : results) anyError |= r.failure.code != kOk;
  Table table;
  const bool several = results.size() > 1;
  if (several || machine) table.columns.push_back({"file"});
  if (o.allLabels) table.columns.insert(table.columns.end(), {{"label"}, {"name"}});
  table.columns.insert(table.columns.end(), {{"marked_voxels"}, {"nonempty_slices"}, {"volume_mm3"}, {"volume_ml"}});
  if (machine) table.columns.insert(table.columns.end(), {{"variant"}, {"warnings"}});
  if (anyError) table.columns.push_back({"error"});
  const auto add = [&](const Result& r, const Result::Row* row, const std::string& label, const std::string& name) {
    std::vector<Cell> cells;
    if (several || machine) cells.push_back(r.path);
    if (o.allLabels) {
      cells.push_back(row && row->label ? Cell(*row->label) : Cell(label));
      cells.push_back(name);
    }
    if (row) {
      const double mm3 = row->measured.volume * r.mm3PerUnit3;
      cells.insert(cells.end(), {row->voxels, int64_t(row->measured.nonEmpty), mm3, mm3 / 1000});
    } else {
      cells.insert(cells.end(), {Cell(), Cell(), Cell(), Cell()});
    }
    if (machine) {
      cells.push_back(std::string(variant));
      cells.push_back(r.warnings);
    }
    if (anyError) cells.push_back(r.failure.message);
    table.rows.push_back(std::move(cells));
  };
  ExitCode code = kOk;
  for (const Result& r : results) {
    if (r.failure.code != kOk) {
      std::fprintf(stderr, "quorvel: %s\n", r.failure.message.c_str());
      if (code == kOk) code = r.failure.code;
      add(r, nullptr, "", "");
      continue;
    }
    const LabelTable own = o.lut.empty() ? LabelTable::Of(r.names, {}) : names;  // a file's own names without --lut
    for (const Result::Row& row : r.rows) add(r, &row, "", o.allLabels && row.label ? own.Name(*row.label) : "");
    if (o.allLabels) add(r, &r.total, "total", "");
  }
  if (!machine) {
    const Result& first = results[0];
    if (!several)
      std::printf("%s: %zu labels, %s variant, voxel %s\n", first.path.c_str(), first.rows.size(), variant,
                  SizeText(first).c_str());
    else
      std::printf("%zu files, %s variant\n", results.size(), variant);
  }
  table.Print(o.format, stdout);
  return code;
}

// What `volume` and `labels` share; `labels` is `volume --all-labels`.
struct VolumeState {
  VolumeOptions options;
  ReadTexts read;
  Text variant, format, voxelSize, lut, threshold, label;
  bool allLabels = false;
};

CLI::App* AddVolumeOptions(CLI::App& app, const char* name, const char* help, VolumeState* s) {
  CLI::App* c = app.add_subcommand(name, help);
  c->add_option("masks", s->options.masks, "Masks or label maps (several: one table, read in parallel)")
      ->required()
      ->type_name("MASK...");
  AddText(c, &s->variant, "--variant", "improved (default: per-slice areas summed in double) or simple", "VARIANT");
  AddText(c, &s->format, "--format", "text, json, csv or tsv", "FORMAT");
  AddText(c, &s->lut, "--lut", "Label names: MRIcron .lut (with its .txt), ITK-SNAP or Slicer table", "FILE");
  AddText(c, &s->voxelSize, "--voxel-size", "In the header's units, where its own are unusable", "X,Y,Z");
  AddText(c, &s->threshold, "--threshold", "Marked where the value is at least T (default: non-zero)", "T");
  AddVolumeOption(c, &s->read);
  AddSeriesOptions(c, &s->read);
  return c;
}

int RunVolume(VolumeState& s, const GlobalOptions& global, bool labels) {
  VolumeOptions& o = s.options;
  o.read = ParseReadOptions(s.read, global);
  if (s.threshold.given()) o.threshold = ParseReal("--threshold", s.threshold.value, -1e300, 1e300);
  o.allLabels = s.allLabels || labels;
  if (s.label.given()) o.label = ParseInteger("--label", s.label.value, INT64_MIN / 2, INT64_MAX / 2);
  if (o.label && o.allLabels) throw ToolError(kUsage, "--label and --all-labels exclude each other");
  if (o.label && o.threshold) throw ToolError(kUsage, "--label and --threshold exclude each other");
  if (s.variant.given()) {
    if (s.variant.value != "simple" && s.variant.value != "improved")
      throw ToolError(kUsage, "--variant: '" + s.variant.value + "' is not simple or improved");
    o.improved = s.variant.value == "improved";
  }
  if (s.format.given()) o.format = ParseFormat(s.format.value);
  if (s.voxelSize.given()) o.voxelSize = ParseVoxelSize("--voxel-size", s.voxelSize.value);
  Requires(s.lut, "--lut", o.allLabels, "--all-labels");
  o.lut = s.lut.value;
  return MeasureVolume(o);
}

}  // namespace

Command RegisterVolume(CLI::App& app, const GlobalOptions& global) {
  auto s = std::make_shared<VolumeState>();
  CLI::App* c = AddVolumeOptions(app, "volume", "Marked voxels, non-empty slices and volume of masks or of every label",
                                 s.get());
  AddText(c, &s->label, "--label", "Count only voxels of this label (default: every non-zero voxel)", "N");
  c->add_flag("--all-labels", s->allLabels, "One row per label present, and a total");
  return {c, [s, &global] { return RunVolume(*s, global, false); }};
}

Command RegisterLabels(CLI::App& app, const GlobalOptions& global) {
  auto s = std::make_shared<VolumeState>();
  CLI::App* c = AddVolumeOptions(app, "labels", "Every label's voxels, slices and volume (volume --all-labels)", s.get());
  return {c, [s, &global] { return RunVolume(*s, global, true); }};
}

}  // namespace quorvel_tool
