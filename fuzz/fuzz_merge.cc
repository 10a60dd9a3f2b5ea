// fuzz_merge.cc -- uniting masks, also in place: every vector form against the plain one.
#include "fuzz_input.h"

// Decodes sizes, label value and target choice first, then fills count + 1 planes from the bytes
// left. Each run merges into its own copy of those planes, so an in-place union cannot alter the
// next run's input. Returning every plane makes the comparison cover changed sources as well as
// the target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel_fuzz;
  FuzzInput in(data, size);
  const int32_t width = int32_t(in.Below(300)) - 2, height = int32_t(in.Below(5)) - 1;
  const int32_t sources = int32_t(in.Below(20)) - 1;
  const uint8_t value = in.Byte();
  const uint32_t inPlace = in.Below(4);  // 0: a separate target; else the target is a source
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  const size_t count = sources > 0 ? size_t(sources) : 0;
  std::vector<Bytes> original(count + 1, Bytes(n));
  for (auto& p : original) in.Fill(p.data(), n);

  auto run = [&](quorvel::Isa isa) {
    std::vector<Bytes> planes = original;
    std::vector<uint8_t*> slices;
    for (auto& p : planes) slices.push_back(p.data());
    std::vector<uint8_t**> volumes;
    // These addresses are taken only once slices is full, since a later push_back could reallocate
    // it and leave them dangling.
    for (size_t l = 0; l < count; ++l) volumes.push_back(&slices[l]);
    uint8_t** target = inPlace && count ? &slices[(inPlace - 1) % count] : &slices[count];
    quorvel::MergeMaskVolume(isa, volumes.data(), target, value, sources, width, height, 1);
    return planes;
  };
  const std::vector<Bytes> expected = run(quorvel::Isa::plain);
  ForEachFastIsa([&](quorvel::Isa isa) { Agree(run(isa) == expected); });
  return 0;
}
