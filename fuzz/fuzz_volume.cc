// fuzz_volume.cc -- both volume measurements: every vector form against the plain one.
#include "fuzz_input.h"

// Runs both measurements over one set of planes, and for each compares every available vector
// form's slice count and volume with the plain result. The planes are filled once and shared by
// all runs, because measuring only reads them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel_fuzz;
  FuzzInput in(data, size);
  const int32_t width = int32_t(in.Below(300)) - 2, height = int32_t(in.Below(9)) - 1;
  const int32_t slices = int32_t(in.Below(7)) - 1;
  const float sx = in.Weight(), sy = in.Weight(), thickness = in.Weight();
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  // Sized up front so that the pointers gathered below stay valid.
  std::vector<Bytes> planes(slices > 0 ? size_t(slices) : 0, Bytes(n));
  std::vector<uint8_t*> pointers;
  for (auto& p : planes) {
    in.Fill(p.data(), n);
    pointers.push_back(p.data());
  }
  for (bool improved : {false, true}) {
    const auto measure = improved ? quorvel::CalculateMaskVolumeImproved : quorvel::CalculateMaskVolume;
    int32_t plainCount;
    double plainVolume;
    measure(quorvel::Isa::plain, pointers.data(), width, height, slices, sx, sy, thickness, &plainCount,
            &plainVolume);
    ForEachFastIsa([&](quorvel::Isa isa) {
      int32_t count;
      double volume;
      measure(isa, pointers.data(), width, height, slices, sx, sy, thickness, &count, &volume);
      // Weights may be NaN, and NaN == NaN is false, so the volume is compared by its bits; this
      // also tells -0.0 from 0.0.
      Agree(count == plainCount && std::memcmp(&volume, &plainVolume, sizeof volume) == 0);
    });
  }
  return 0;
}
