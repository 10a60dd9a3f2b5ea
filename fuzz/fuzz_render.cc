// fuzz_render.cc -- windowed rendering with label colours: every vector form against the
// plain one, with colour tables only as long as the labels need.
#include <algorithm>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel_fuzz;
  FuzzInput in(data, size);
  const int32_t width = int32_t(in.Below(400)) - 2, height = int32_t(in.Below(4)) - 1;
  const float opacity = in.Weight();
  const uint32_t shape = in.Below(4);
  const int16_t lower = in.Sample();
  // Narrow windows let even these short slices divide by a multiplier.
  const int16_t upper = shape & 1 ? int16_t(std::min(32767, lower + int(in.Below(80)))) : in.Sample();
  // Runs of one label, as painted regions have, reach the per-block forms.
  const size_t run = shape & 2 ? 1 + in.Below(80) : 1;
  const uint32_t labelCount = 1 + in.Below(12);
  std::vector<uint32_t> colorTable(1 + in.Below(8));
  for (auto& c : colorTable) c = in.Word();
  Bytes labelColorIndex(labelCount);
  for (auto& l : labelColorIndex) l = uint8_t(in.Below(uint32_t(colorTable.size())));
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  std::vector<int16_t> samples(n);
  Bytes labels(n);
  in.Fill(reinterpret_cast<uint8_t*>(samples.data()), 2 * n);
  in.Fill(labels.data(), n);
  for (size_t p = 0; p < n; ++p) labels[p] = uint8_t(labels[p / run * run] % labelCount);

  Bytes expected(3 * n);
  quorvel::MakePixelData(quorvel::Isa::plain, samples.data(), width, height, labels.data(), colorTable.data(),
                         labelColorIndex.data(), opacity, upper, lower, expected.data());
  ForEachFastIsa([&](quorvel::Isa isa) {
    Bytes out(3 * n);
    quorvel::MakePixelData(isa, samples.data(), width, height, labels.data(), colorTable.data(),
                           labelColorIndex.data(), opacity, upper, lower, out.data());
    Agree(out == expected);
  });
  return 0;
}
