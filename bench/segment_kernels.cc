// segment_kernels.cc -- the segmentation operations of the tool's image floor, timed on
// the files bench/segment.py generates, as the viewer or a command would call them: the
// median of a few runs of each, one JSON object per line. segment.py prints them beside
// the SciPy and scikit-image routes. A benchmark, not a test.
//
// Usage: quorvel_segment_bench CT BLOBS LABELS PAINTED X,Y,Z LO:HI [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "image/components.h"
#include "image/grow.h"
#include "image/interpolate.h"
#include "image/statistics.h"
#include "io/image_io.h"

namespace {

using namespace quorvel_tool;

// Median seconds of `runs` calls; `result` is what the last call found, to compare.
void Time(const char* name, int runs, const std::function<size_t()>& call) {
  std::vector<double> seconds;
  size_t result = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    result = call();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("{\"operation\": \"%s\", \"seconds\": %.6f, \"result\": %zu}\n", name, seconds[seconds.size() / 2], result);
  std::fflush(stdout);
}

std::vector<uint8_t> Bytes(const Image& image) {
  std::vector<uint8_t> out(image.Voxels());
  image.Visit([&](const auto* v) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = v[i] != 0;
  });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s CT BLOBS LABELS PAINTED X,Y,Z LO:HI [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 7 ? std::atoi(argv[7]) : 5;
  ReadOptions read;
  read.maxBytes = uint64_t(8) << 30;
  const Image ct = ReadImage(argv[1], read), blobs = ReadImage(argv[2], read), labels = ReadImage(argv[3], read),
              painted = ReadImage(argv[4], read);
  GrowOptions grow;
  std::array<int64_t, 3> seed;
  std::sscanf(argv[5], "%ld,%ld,%ld", &seed[0], &seed[1], &seed[2]);
  grow.seeds = {seed};
  std::sscanf(argv[6], "%lf:%lf", &grow.range.lower, &grow.range.upper);

  Time("grow, 6-connected", runs, [&] { return Grow(ct, grow).voxels.size(); });
  grow.connectivity = 26;
  Time("grow, 26-connected", runs, [&] { return Grow(ct, grow).voxels.size(); });
  const std::vector<uint8_t> marks = Bytes(blobs);
  Time("components, 26-connected", runs, [&] {
    return FindComponents(marks.data(), blobs.geometry.dim, 26, 1).components.size();
  });
  Time("statistics of 100 labels", runs, [&] {
    return IntensityStatistics(labels, std::nullopt, ct, OwnLayout(labels.geometry)).size();
  });
  const std::vector<uint8_t> lesion = Bytes(painted);
  Time("interpolate a 20-slice gap", runs, [&] {
    return InterpolationFill(lesion.data(), painted.geometry, 2, 1).size();
  });
  return 0;
}
