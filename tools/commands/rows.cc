// rows.cc -- measurement rows laid out as the schema's columns.
#include "commands/rows.h"

namespace quorvel_tool {
namespace {

// The switch has no default, so a compiler can point out a new kind that is not handled; kError
// leaves it for the final return.
const char* KindName(RowKind kind) {
  switch (kind) {
    case RowKind::kLabel: return "label";
    case RowKind::kMask: return "mask";
    case RowKind::kTotal: return "total";
    case RowKind::kError: break;
  }
  return "error";
}

// An absent value becomes an empty cell, which stays distinct from a real 0 such as label 0.
template <class T>
Cell Optional(const std::optional<T>& value) {
  return value ? Cell(*value) : Cell();
}

}  // namespace

// Cells are matched to columns by position alone, so this list of names and the row below it must
// change together and in the same order.
Table MeasureTable(const std::vector<MeasureRow>& rows) {
  Table table;
  for (const char* name : {"file", "volume_index", "kind", "label", "name", "threshold", "voxels", "nonempty_slices",
                           "slices", "volume_mm3", "volume_ml", "variant", "voxel_x_mm", "voxel_y_mm", "voxel_z_mm",
                           "header_unit", "z_used_mm", "warnings", "error"})
    table.columns.push_back({name});
  for (const MeasureRow& r : rows) {
    const bool measured = r.kind != RowKind::kError;
    // An error row leaves its figures empty, since a 0 would read as a measured count.
    const auto number = [&](auto value) { return measured ? Cell(value) : Cell(); };
    table.rows.push_back({r.file, r.volumeIndex, std::string(KindName(r.kind)), Optional(r.label), Optional(r.name),
                          Optional(r.threshold), number(r.voxels), number(r.nonemptySlices), number(r.slices),
                          number(r.volumeMm3), number(r.volumeMm3 / 1000),
                          measured ? Cell(r.variant) : Cell(), number(r.voxelMm[0]), number(r.voxelMm[1]),
                          number(r.voxelMm[2]), r.headerUnit.empty() ? Cell() : Cell(r.headerUnit),
                          number(r.voxelMm[2]), r.warnings, r.error.empty() ? Cell() : Cell(r.error)});
    for (const auto& [name, cell] : r.extra) {
      // The lookup comes before the resize because it is the one step here that can widen the
      // table. Just the current row is then stretched, so that `column` is a valid position in it.
      const size_t column = table.ColumnIndex(name);
      table.rows.back().resize(table.columns.size());
      table.rows.back()[column] = cell;
    }
  }
  return table;
}

}  // namespace quorvel_tool
