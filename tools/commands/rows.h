// rows.h -- the machine schema's rows of measurements (docs/schema/quorvel.schema.json,
// "volumes"): one row per label, mask or total of one input, with the same columns whether
// one file is measured or many, in every format, as the Python package and the cohort
// table name them.
#ifndef QUORVEL_TOOLS_COMMANDS_ROWS_H
#define QUORVEL_TOOLS_COMMANDS_ROWS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/table.h"

namespace quorvel_tool {

// What a row measures.
enum class RowKind {
  kLabel,  // one label of a map (`label` holds it)
  kMask,   // every marked voxel of a mask: non-zero, or at least `threshold`
  kTotal,  // every labelled voxel of a map: its own row, never a value of `label`
  kError,  // an input that could not be measured (`error` says why)
};

struct MeasureRow {
  std::string file;
  int64_t volumeIndex = 0;  // the 3-D volume of a 4-D input (--volume)
  RowKind kind = RowKind::kMask;
  std::optional<int64_t> label;
  std::optional<std::string> name;  // none without a table that names the label
  std::optional<double> threshold;
  int64_t voxels = 0, nonemptySlices = 0, slices = 0;
  double volumeMm3 = 0;
  std::string variant;        // "improved" or "simple"
  double voxelMm[3] = {0, 0, 0};
  std::string headerUnit;     // "mm", "m" or "um"; empty: none given, millimetres assumed
  std::vector<std::string> warnings;
  std::string error;
  // Columns a command adds (per-label statistics, say), after the schema's own, in the
  // order they first appear; a row without one leaves it empty.
  std::vector<std::pair<std::string, Cell>> extra;
};

// The rows as a table of the schema's columns, then the extra ones.
Table MeasureTable(const std::vector<MeasureRow>& rows);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_ROWS_H
