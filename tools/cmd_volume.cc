// cmd_volume.cc -- `quorvel volume` and `quorvel labels`: marked voxels, non-empty slices
// and volume, of one mask or of every label at once, over several files on a few threads.
//
// The voxels of each slice are counted once, every label at a time, in a histogram of the
// stored values; the library's E_CalculateMaskVolume(ImprovedVersion) then turns each
// label's per-slice counts into its non-empty slices and volume, with its own rounding.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <unordered_map>

#include "commands.h"
#include "label_table.h"
#include "library_calls.h"
#include "slices.h"

namespace quorvel_tool {
namespace {

// Per-slice counts of each value that occurs, keyed by the scaled label.
using SliceCounts = std::map<int64_t, std::vector<int64_t>>;

struct Counted {
  // Filled only when all labels are asked for. Each vector has one entry for every slice,
  // including those where the label is absent.
  SliceCounts labels;            // --all-labels: each integer label (0 excluded)
  // One entry for each slice, filled whether or not labels are tabulated.
  std::vector<int64_t> marked;   // every marked voxel (the chosen rule)
  size_t nonFinite = 0;
};

// What makes a voxel count, for a single mask.
struct Rule {
  // The label is tested before the threshold, so a rule with both ignores the threshold. A rule
  // with neither marks any value but 0.
  std::optional<int64_t> label;
  std::optional<double> threshold;
  bool Marks(double scaled) const {
    // Needed because NaN compares unequal to 0 and infinity passes any finite threshold, so both
    // would otherwise count as marked.
    if (!std::isfinite(scaled)) return false;
    // An exact comparison in scaled units: label 3 does not match 3.4.
    if (label) return scaled == double(*label);
    if (threshold) return scaled >= *threshold;
    return scaled != 0;
  }
};

// Adds one slice's histogram (stored value -> count) to the per-slice tables.
template <class T>
void AddSlice(const Image& image, const Rule& rule, bool allLabels, size_t z, size_t slices, T value, uint64_t count,
              Counted* out) {
  // The rule and the labels work on scaled values. Scaling is done once for each distinct value in
  // a slice and not once for each voxel.
  double scaled = image.Scaled(double(value));
  if (!std::isfinite(scaled)) {
    out->nonFinite += count;
    return;
  }
  // Several stored values can satisfy the rule in one slice, so their counts are added up.
  if (rule.Marks(scaled)) out->marked[z] += int64_t(count);
  if (allLabels && scaled != 0) {
    const int64_t label = LabelValue(image, scaled);
    auto& perSlice = out->labels[label];
    // A label first met in slice 5 gets its full table at that point, with zeros standing for
    // slices 0 to 4. An empty vector can only mean a new label, since a slice being counted
    // implies at least one entry.
    if (perSlice.empty()) perSlice.resize(slices);
    perSlice[z] += int64_t(count);
  }
}

// Builds one histogram per slice and hands each distinct value with its count to AddSlice.
// Integers of up to 16 bits index a plain table; wider integers and floating-point types go
// through a hash map, as a table over all their values would be far too large.
template <class T>
void CountSlices(const Image& image, const T* voxels, const Rule& rule, bool allLabels, Counted* out) {
  const size_t plane = image.geometry.PlaneVoxels(), slices = size_t(image.geometry.dim[2]);
  // Gives slices without a marked voxel their zero, so the vector's length is the slice count.
  out->marked.assign(slices, 0);
  if constexpr (sizeof(T) <= 2 && std::is_integral<T>::value) {
    // Every value has its bin; four interleaved tables keep repeated values from
    // waiting on each other's increments.
    constexpr size_t kBins = size_t(1) << (8 * sizeof(T));
    // For 16-bit voxels this is four tables of 65536 counters, 1 MiB in all. A counter covers one
    // slice only, so 32 bits suffice for the plane sizes that MeasureFile accepts.
    std::vector<uint32_t> bins(4 * kBins, 0);
    for (size_t z = 0; z < slices; ++z) {
      const T* v = voxels + z * plane;
      size_t i = 0;
      using Key = std::make_unsigned_t<T>;
      for (; i + 4 <= plane; i += 4) {
        // The unsigned key turns a negative value into a valid index: an 8-bit -1 lands in bin
        // 255, and T(Key(b)) below turns 255 back into -1.
        ++bins[Key(v[i])];
        ++bins[kBins + Key(v[i + 1])];
        ++bins[2 * kBins + Key(v[i + 2])];
        ++bins[3 * kBins + Key(v[i + 3])];
      }
      // Takes the last one to three voxels when the plane is not a multiple of four: with 10
      // voxels, numbers 8 and 9 are counted here.
      for (; i < plane; ++i) ++bins[Key(v[i])];
      for (size_t b = 0; b < kBins; ++b) {
        // Widened to 64 bits before adding, so the sum of the four tables cannot wrap.
        const uint64_t count = uint64_t(bins[b]) + bins[kBins + b] + bins[2 * kBins + b] + bins[3 * kBins + b];
        if (count == 0) continue;
        // Only bins that were used are reset, which leaves all four tables at zero for the next
        // slice without clearing them whole.
        bins[b] = bins[kBins + b] = bins[2 * kBins + b] = bins[3 * kBins + b] = 0;
        AddSlice(image, rule, allLabels, z, slices, T(Key(b)), count, out);
      }
    }
  } else {
    std::unordered_map<T, uint64_t> bins;
    for (size_t z = 0; z < slices; ++z) {
      // The map must start empty for each slice, or earlier slices would be counted again.
      bins.clear();
      const T* v = voxels + z * plane;
      for (size_t i = 0; i < plane; ++i) {
        if constexpr (std::is_floating_point<T>::value) {
          // NaN never equals itself, so it cannot be a key: count it apart. -0 and 0 are one key.
          if (v[i] != v[i]) {
            // Infinities do equal themselves, so they get a bin of their own and are added to this
            // count in AddSlice.
            ++out->nonFinite;
            continue;
          }
        }
        ++bins[v[i]];
      }
      for (const auto& [value, count] : bins) AddSlice(image, rule, allLabels, z, slices, value, count, out);
    }
  }
}

struct Result {
  std::string path;
  std::string error;
  // Anything but kOk means that rows is empty and error holds the message.
  ExitCode code = kOk;
  std::string units;
  // Kept in double for printing and checking; the library is given the float copy in spacing.
  double voxel[3] = {0, 0, 0};
  float spacing[3] = {0, 0, 0};  // as the library takes it
  // Turns a volume in the header's cubic units into mm3: with micrometres, 0.001 mm each, it is
  // 1e-9.
  double mm3PerUnit3 = 1;
  int64_t slices = 0, volume = 0, volumes = 1;
  struct Row {
    std::optional<int64_t> label;  // none: the mask (every marked voxel), or the total
    // Counted by this program, next to the non-empty slices and the volume that the library works
    // out.
    int64_t voxels;
    LibraryVolume measured;
  };
  std::vector<Row> rows;
  // Filled only when all labels are measured.
  Row total;
};

std::string SizeText(const Result& r) {
  char text[128];
  std::snprintf(text, sizeof text, "%g x %g x %g %s", r.voxel[0], r.voxel[1], r.voxel[2],
                r.units.empty() ? "" : r.units.c_str());
  return text;
}

// counts has one entry for each slice. The library receives them all, zeros included, because it
// works out the non-empty slices from them.
Result::Row MeasureRow(std::optional<int64_t> label, const std::vector<int64_t>& counts, const Result& r,
                       bool improved) {
  Result::Row row{label, 0, {}};
  for (int64_t c : counts) row.voxels += c;
  row.measured = VolumeFromCounts(counts, r.spacing, improved);
  return row;
}

// Reports failure by throwing. MeasureFiles turns that into an entry of its results, while the
// single-mask path of MeasureVolume lets it through to the caller.
Result MeasureFile(const std::string& path, const VolumeOptions& o) {
  Result result;
  result.path = path;
  const Image image = ReadImage(path, {true, o.volume});
  const Geometry& g = image.geometry;
  // A given --voxel-size replaces all three header sizes, so it also serves files whose own sizes
  // fail the check below.
  for (int a = 0; a < 3; ++a) result.voxel[a] = o.voxelSize ? (*o.voxelSize)[a] : g.voxel[a];
  // Zero, negative, NaN and infinite sizes all stop here, before any voxel is counted.
  for (double v : result.voxel)
    if (!std::isfinite(v) || v <= 0)
      throw ToolError(kUnsupported, path + ": the voxel size " + SizeText(result) +
                                        " is unusable; give it with --voxel-size X,Y,Z");
  // Keeps each slice's count and the number of slices within a signed 32-bit integer.
  if (g.PlaneVoxels() > 0x7fffffff || g.dim[2] > 0x7fffffff)
    throw ToolError(kUnsupported, path + ": slices of " + g.DimensionsText() + " voxels are too large to measure");
  for (int a = 0; a < 3; ++a) result.spacing[a] = float(result.voxel[a]);
  result.units = g.units;
  result.mm3PerUnit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
  result.slices = g.dim[2];
  result.volume = image.volume;
  result.volumes = image.volumes;

  Counted counted;
  const Rule rule{o.label, o.threshold};
  // Visit passes a pointer of the stored voxel type, so the generic lambda picks the matching
  // CountSlices.
  image.Visit([&](const auto* voxels) { CountSlices(image, voxels, rule, o.allLabels, &counted); });
  if (counted.nonFinite)
    std::fprintf(stderr, "warning: %s: %zu non-finite voxels are unmarked\n", path.c_str(), counted.nonFinite);
  if (o.allLabels) {
    // The map is ordered by key, so the rows come out in ascending label order.
    for (const auto& [label, counts] : counted.labels) result.rows.push_back(MeasureRow(label, counts, result, o.improved));
    // The total is measured from the marked voxels and is not a sum of the rows, because labels
    // can share slices. Label 1 in slices 4 to 6 and label 2 in 6 to 8 have three non-empty slices
    // each, but the total has five.
    result.total = MeasureRow(std::nullopt, counted.marked, result, o.improved);
  } else {
    result.rows.push_back(MeasureRow(std::nullopt, counted.marked, result, o.improved));
  }
  return result;
}

// Files on a small pool of threads; results in input order.
std::vector<Result> MeasureFiles(const VolumeOptions& o) {
  // Sized in advance so that each thread writes only its own element. No lock is needed, and the
  // input order is kept whatever the order of finishing.
  std::vector<Result> results(o.masks.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic increment hands each index to exactly one thread. A thread stops once the index
    // it draws is past the last file.
    for (size_t i; (i = next++) < o.masks.size();) {
      try {
        results[i] = MeasureFile(o.masks[i], o);
      } catch (const ToolError& e) {
        // The assignment above did not happen, so this entry still has its defaults, and only the
        // path, message and code are filled in. Nothing thrown as a std::exception may leave this
        // function, since an exception escaping a thread ends the whole program.
        results[i].path = o.masks[i];
        results[i].error = e.what();
        results[i].code = e.code();
      } catch (const std::exception& e) {
        results[i].path = o.masks[i];
        results[i].error = o.masks[i] + ": " + e.what();
        results[i].code = kUnreadable;
      }
    }
  };
  // hardware_concurrency may return 0 when the number is unknown, hence the 1. Ten files on two
  // hardware threads use two; a single file uses one.
  const size_t threads = std::min<size_t>({o.masks.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread takes its share through work() below.
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  // Every thread must be joined before results is returned, as they write into it.
  for (auto& t : pool) t.join();
  return results;
}

}  // namespace

std::map<int64_t, double> LabelVolumesMl(const Image& labels) {
  const Geometry& g = labels.geometry;
  if (!g.VoxelSizeUsable()) throw ToolError(kUnsupported, labels.path + ": the voxel size is unusable for volumes");
  Counted counted;
  // An empty rule with the label tables switched on; the marked counts gathered on the side are
  // not used.
  labels.Visit([&](const auto* voxels) { CountSlices(labels, voxels, Rule{}, true, &counted); });
  const float spacing[3] = {float(g.voxel[0]), float(g.voxel[1]), float(g.voxel[2])};
  const double unit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
  std::map<int64_t, double> out;
  // Uses the library's improved variant. Dividing by 1000 turns mm3 into mL, so 2500 mm3 is stored
  // as 2.5.
  for (const auto& [label, counts] : counted.labels) out[label] = VolumeFromCounts(counts, spacing, true).volume * unit3 / 1000;
  return out;
}

int MeasureVolume(const VolumeOptions& o) {
  const char* variant = o.improved ? "improved" : "simple";
  if (o.masks.size() == 1 && !o.allLabels) {
    // One mask: the record it has always printed.
    const Result r = MeasureFile(o.masks[0], o);
    // Without all labels MeasureFile pushes exactly one row, so the first is always there.
    const Result::Row& row = r.rows[0];
    const double mm3 = row.measured.volume * r.mm3PerUnit3;
    // Follows the order in Rule::Marks, label before threshold, so the text names the test that
    // was really applied.
    const std::string label = o.label ? std::to_string(*o.label) : o.threshold ? ">= " + ShortestText(*o.threshold) : "any non-zero";
    if (o.format == Format::kText) {
      std::printf("%s (label %s, %s variant)\n", r.path.c_str(), label.c_str(), variant);
      if (r.volumes > 1) std::printf("  volume           %lld of %lld (--volume)\n", (long long)r.volume, (long long)r.volumes);
      std::printf("  marked voxels    %lld\n", (long long)row.voxels);
      std::printf("  non-empty slices %d of %lld\n", row.measured.nonEmpty, (long long)r.slices);
      std::printf("  voxel size       %s\n", SizeText(r).c_str());
      std::printf("  z used           %g (the slice spacing of the header, not a slice thickness)\n", r.voxel[2]);
      std::printf("  volume           %.3f mm3 = %.3f mL\n", mm3, mm3 / 1000);
      if (r.units == "unknown") std::printf("warning: the header gives no spatial unit; millimetres are assumed\n");
      return kOk;
    }
    Table table;
    table.columns = {{"file"}, {"label"}, {"variant"}, {"marked_voxels"}, {"nonempty_slices"}, {"slices"},
                     {"voxel_x"}, {"voxel_y"}, {"voxel_z"}, {"units"}, {"z_used"}, {"volume_mm3"}, {"volume_ml"}};
    // The cells must stay in the order of the thirteen columns above.
    table.rows.push_back({r.path, label, std::string(variant), row.voxels, int64_t(row.measured.nonEmpty), r.slices,
                          r.voxel[0], r.voxel[1], r.voxel[2], r.units, r.voxel[2], mm3, mm3 / 1000});
    table.Print(o.format, stdout, true);
    return kOk;
  }

  const std::vector<Result> results = MeasureFiles(o);
  // A lone file that failed ends the command with its own code. With several files a failure
  // becomes a table row and the rest are still reported.
  if (results.size() == 1 && results[0].code != kOk) throw ToolError(results[0].code, results[0].error);
  LabelTable names = o.lut.empty() ? LabelTable() : LabelTable::Load(o.lut);
  bool anyError = false;
  // This has to be known before the columns are set up, since the error column appears only if
  // some file failed.
  for (const Result& r : results) anyError |= r.code != kOk;
  Table table;
  const bool several = results.size() > 1;
  // In text form a single file is named in the headline, so its column is left out.
  if (several || o.format != Format::kText) table.columns.push_back({"file"});
  if (o.allLabels) table.columns.insert(table.columns.end(), {{"label"}, {"name"}});
  table.columns.insert(table.columns.end(), {{"marked_voxels"}, {"nonempty_slices"}, {"volume_mm3"}, {"volume_ml"}});
  if (o.format != Format::kText) table.columns.push_back({"variant"});
  if (anyError) table.columns.push_back({"error"});
  // Builds one table row. Its conditions must mirror, in the same order, those that chose the
  // columns above, or cells would land under the wrong heading. A null row stands for a file that
  // failed.
  const auto add = [&](const Result& r, const Result::Row* row, const std::string& label, const std::string& name) {
    std::vector<Cell> cells;
    if (several || o.format != Format::kText) cells.push_back(r.path);
    if (o.allLabels) {
      // A measured label is stored as a number; the total and failed files have none and use the
      // text passed in.
      cells.push_back(row && row->label ? Cell(*row->label) : Cell(label));
      cells.push_back(name);
    }
    if (row) {
      const double mm3 = row->measured.volume * r.mm3PerUnit3;
      cells.insert(cells.end(), {row->voxels, int64_t(row->measured.nonEmpty), mm3, mm3 / 1000});
    } else {
      // Four empty cells stand in for the measurements, so the cells after them keep their
      // columns.
      cells.insert(cells.end(), {Cell(), Cell(), Cell(), Cell()});
    }
    if (o.format != Format::kText) cells.push_back(std::string(variant));
    if (anyError) cells.push_back(r.error);
    table.rows.push_back(std::move(cells));
  };
  ExitCode code = kOk;
  for (const Result& r : results) {
    if (r.code != kOk) {
      std::fprintf(stderr, "quorvel: %s\n", r.error.c_str());
      // The first failure in input order decides the exit code, whichever thread finished first.
      if (code == kOk) code = r.code;
      add(r, nullptr, "", "");
      continue;
    }
    // The name is looked up only for rows that carry a label.
    for (const Result::Row& row : r.rows) add(r, &row, "", o.allLabels && row.label ? names.Name(*row.label) : "");
    if (o.allLabels) add(r, &r.total, "total", "");
  }
  if (o.format == Format::kText) {
    const Result& first = results[0];
    if (!several)
      std::printf("%s: %zu labels, %s variant, voxel %s%s\n", first.path.c_str(), first.rows.size(), variant,
                  SizeText(first).c_str(), first.units == "unknown" ? " (no spatial unit: mm assumed)" : "");
    else
      std::printf("%zu files, %s variant\n", results.size(), variant);
  }
  // The table is printed even when some files failed; the code returned after it tells the caller
  // about them.
  table.Print(o.format, stdout);
  return code;
}

}  // namespace quorvel_tool
