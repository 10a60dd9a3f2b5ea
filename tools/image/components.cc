// components.cc -- connected components by runs: the marked runs of each row, united with
// the runs they touch in the rows before (union-find with path halving), then summed per
// root. The work follows the runs, not the voxels, once the rows are scanned.
#include "image/components.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <string>

#include "base/error.h"

namespace quorvel_tool {
namespace {

struct Run {
  int64_t begin, end;  // x, end excluded
};

// The marked runs of one row, appended; whole zero words are skipped eight bytes at a time.
void RowRuns(const uint8_t* row, int64_t width, std::vector<Run>* runs) {
  int64_t x = 0;
  while (x < width) {
    while (x + 8 <= width) {
      uint64_t word;
      std::memcpy(&word, row + x, 8);
      if (word) break;
      x += 8;
    }
    while (x < width && !row[x]) ++x;
    if (x >= width) break;
    const int64_t begin = x;
    while (x < width && row[x]) ++x;
    runs->push_back({begin, x});
  }
}

class Roots {
 public:
  explicit Roots(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), uint32_t(0)); }
  uint32_t Find(uint32_t a) {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  // The smaller index stays the root, so that a root is the component's first run.
  void Unite(uint32_t a, uint32_t b) {
    a = Find(a);
    b = Find(b);
    if (a < b) parent_[b] = a;
    else if (b < a) parent_[a] = b;
  }

 private:
  std::vector<uint32_t> parent_;
};

// Unites each run of `row` with the runs of `other` (an earlier row) that it touches:
// overlapping in x, or with `diagonal`, within one voxel of it.
void UniteRows(const std::vector<Run>& runs, size_t row0, size_t row1, size_t other0, size_t other1, bool diagonal,
               Roots* roots) {
  const int64_t reach = diagonal ? 1 : 0;
  size_t j = other0;
  for (size_t i = row0; i < row1; ++i) {
    const int64_t begin = runs[i].begin - reach, end = runs[i].end + reach;
    while (j < other1 && runs[j].end <= begin) ++j;
    for (size_t k = j; k < other1 && runs[k].begin < end; ++k) roots->Unite(uint32_t(i), uint32_t(k));
  }
}

// The marked runs of every row, and where each row's begin.
struct Rows {
  std::vector<Run> runs;
  std::vector<size_t> start;  // rows + 1 entries
};

// Unites every run with the runs it touches in the rows before it: the row above in its
// slice, and the same row (with 26-connectivity also the rows beside it) in the slice before.
void UniteTouching(const Rows& rows, int64_t ny, int64_t nz, bool diagonal, Roots* roots) {
  const auto unite = [&](size_t row, int64_t y, int64_t z) {
    if (y < 0 || y >= ny || z < 0) return;
    const size_t other = size_t(z) * size_t(ny) + size_t(y);
    UniteRows(rows.runs, rows.start[row], rows.start[row + 1], rows.start[other], rows.start[other + 1], diagonal, roots);
  };
  for (int64_t z = 0; z < nz; ++z)
    for (int64_t y = 0; y < ny; ++y) {
      const size_t row = size_t(z) * size_t(ny) + size_t(y);
      if (rows.start[row] == rows.start[row + 1]) continue;
      unite(row, y - 1, z);
      unite(row, y, z - 1);
      if (diagonal) {
        unite(row, y - 1, z - 1);
        unite(row, y + 1, z - 1);
      }
    }
}

// Each root's sums, in scan order: a component's runs come in increasing z, so its
// per-slice counts grow at the end. slot[i] becomes the component of run i.
std::vector<Component> SumComponents(const Rows& rows, int64_t nx, int64_t ny, int64_t nz, Roots* roots,
                                     std::vector<uint32_t>* slot) {
  const std::vector<Run>& runs = rows.runs;
  slot->assign(runs.size(), 0xffffffffu);
  std::vector<Component> found;
  std::vector<std::array<double, 3>> sums;
  for (int64_t z = 0; z < nz; ++z)
    for (int64_t y = 0; y < ny; ++y) {
      const size_t row = size_t(z) * size_t(ny) + size_t(y);
      for (size_t i = rows.start[row]; i < rows.start[row + 1]; ++i) {
        const uint32_t root = roots->Find(uint32_t(i));
        if ((*slot)[root] == 0xffffffffu) {
          (*slot)[root] = uint32_t(found.size());
          Component c;
          c.first = row * size_t(nx) + size_t(runs[i].begin);
          c.lower = {runs[i].begin, y, z};
          c.upper = {runs[i].end - 1, y, z};
          found.push_back(std::move(c));
          sums.push_back({0, 0, 0});
        }
        const uint32_t k = (*slot)[i] = (*slot)[root];
        Component& c = found[k];
        const int64_t length = runs[i].end - runs[i].begin;
        c.voxels += length;
        // x summed exactly as (begin + end - 1) * length / 2, kept in double.
        sums[k][0] += double(runs[i].begin + runs[i].end - 1) * double(length) / 2;
        sums[k][1] += double(y) * double(length);
        sums[k][2] += double(z) * double(length);
        c.lower[0] = std::min(c.lower[0], runs[i].begin);
        c.upper[0] = std::max(c.upper[0], runs[i].end - 1);
        c.lower[1] = std::min(c.lower[1], y);
        c.upper[1] = std::max(c.upper[1], y);
        c.upper[2] = z;
        c.sliceCounts.resize(size_t(z - c.lower[2] + 1), 0);
        c.sliceCounts.back() += length;
      }
    }
  for (size_t k = 0; k < found.size(); ++k)
    for (int a = 0; a < 3; ++a) found[k].centroid[a] = sums[k][a] / double(found[k].voxels);
  return found;
}

}  // namespace

ComponentsResult FindComponents(const uint8_t* marks, const int64_t dim[3], int connectivity, int64_t minVoxels) {
  if (connectivity != 6 && connectivity != 26)
    throw ToolError(kUsage, "connectivity must be 6 or 26, not " + std::to_string(connectivity));
  const int64_t nx = dim[0], ny = dim[1], nz = dim[2];
  const size_t rowCount = size_t(ny) * size_t(nz);
  Rows rows;
  rows.start.resize(rowCount + 1);
  for (size_t r = 0; r < rowCount; ++r) {
    rows.start[r] = rows.runs.size();
    RowRuns(marks + r * size_t(nx), nx, &rows.runs);
  }
  rows.start[rowCount] = rows.runs.size();
  if (rows.runs.size() >= 0xffffffffu) throw ToolError(kUnsupported, "too many runs of marked voxels to number");
  Roots roots(rows.runs.size());
  UniteTouching(rows, ny, nz, connectivity == 26, &roots);
  std::vector<uint32_t> slot;
  std::vector<Component> found = SumComponents(rows, nx, ny, nz, &roots, &slot);

  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < found.size(); ++k)
    if (found[k].voxels >= minVoxels) order.push_back(k);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return found[a].voxels != found[b].voxels ? found[a].voxels > found[b].voxels : found[a].first < found[b].first;
  });
  ComponentsResult result;
  result.dropped = found.size() - order.size();
  std::vector<uint32_t> place(found.size(), 0);
  for (size_t p = 0; p < order.size(); ++p) place[order[p]] = uint32_t(p + 1);
  result.runs.reserve(rows.runs.size());
  for (size_t row = 0; row < rowCount; ++row)
    for (size_t i = rows.start[row]; i < rows.start[row + 1]; ++i)
      result.runs.push_back({row, rows.runs[i].begin, rows.runs[i].end, place[slot[i]]});
  result.components.reserve(order.size());
  for (uint32_t k : order) result.components.push_back(std::move(found[k]));
  return result;
}

}  // namespace quorvel_tool
