// distance.cc -- the two passes of the distance transform.
#include "image/distance.h"

#include <cstddef>
#include <limits>

namespace quorvel_tool {

void SquaredDistances(const uint8_t* feature, int64_t width, int64_t height, double spacingX, double spacingY,
                      std::vector<double>* out) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double wx = spacingX * spacingX, wy = spacingY * spacingY;
  const size_t n = size_t(width) * size_t(height);
  // Down each column: the distance in rows to the nearest feature, both ways.
  std::vector<double> column(n);
  std::vector<int64_t> nearest(static_cast<size_t>(height));
  for (int64_t x = 0; x < width; ++x) {
    int64_t last = -1;
    for (int64_t y = 0; y < height; ++y) {
      if (feature[size_t(y * width + x)]) last = y;
      nearest[size_t(y)] = last;
    }
    last = -1;
    for (int64_t y = height - 1; y >= 0; --y) {
      if (feature[size_t(y * width + x)]) last = y;
      int64_t best = -1;
      if (nearest[size_t(y)] >= 0) best = y - nearest[size_t(y)];
      if (last >= 0 && (best < 0 || last - y < best)) best = last - y;
      column[size_t(y * width + x)] = best < 0 ? infinity : double(best * best) * wy;
    }
  }
  // Along each row: the lower envelope of the parabolas f(q) + wx (x - q)^2 of the
  // columns that reach a feature.
  out->assign(n, infinity);
  std::vector<int64_t> apex(static_cast<size_t>(width));
  std::vector<double> from(size_t(width) + 1);
  for (int64_t y = 0; y < height; ++y) {
    const double* f = column.data() + size_t(y * width);
    int64_t k = -1;
    for (int64_t q = 0; q < width; ++q) {
      if (f[q] == infinity) continue;
      double s = -infinity;
      while (k >= 0) {
        const int64_t v = apex[size_t(k)];
        s = ((f[q] + wx * double(q * q)) - (f[v] + wx * double(v * v))) / (2 * wx * double(q - v));
        if (s > from[size_t(k)]) break;
        --k;
      }
      ++k;
      apex[size_t(k)] = q;
      from[size_t(k)] = k == 0 ? -infinity : s;
    }
    if (k < 0) continue;
    double* row = out->data() + size_t(y * width);
    int64_t j = 0;
    for (int64_t x = 0; x < width; ++x) {
      while (j < k && from[size_t(j + 1)] < double(x)) ++j;
      const int64_t v = apex[size_t(j)];
      row[x] = f[v] + wx * double((x - v) * (x - v));
    }
  }
}

}  // namespace quorvel_tool
