// fuzz_priority.cc -- composing planes by priority, also into one of the planes: every
// vector form against the plain one.
#include "fuzz_input.h"

// Composes the planes with the plain form, then again with each available vector form from a fresh
// copy, and traps on any difference in any plane.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel_fuzz;
  FuzzInput in(data, size);
  const int32_t width = int32_t(in.Below(300)) - 2, height = int32_t(in.Below(5)) - 1;
  // Ranges from -1 to 18, reaching both empty counts and counts above kMaxGatheredSources (16).
  const int32_t planeCount = int32_t(in.Below(20)) - 1;
  const uint32_t inPlace = in.Below(4);
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  const size_t count = planeCount > 0 ? size_t(planeCount) : 0;
  std::vector<Bytes> original(count + 1, Bytes(n));
  for (auto& p : original) in.Fill(p.data(), n);

  auto run = [&](quorvel::Isa isa) {
    std::vector<Bytes> planes = original;
    std::vector<uint8_t*> pointers;
    for (auto& p : planes) pointers.push_back(p.data());
    // With inPlace 3 and two planes, (3 - 1) % 2 = 0 selects the first; without planes the spare
    // is the target.
    uint8_t* target = inPlace && count ? pointers[(inPlace - 1) % count] : pointers[count];
    quorvel::MakeOrderOfHighPriorityMask(isa, pointers.data(), planeCount, target, width, height);
    return planes;
  };
  const std::vector<Bytes> expected = run(quorvel::Isa::plain);
  ForEachFastIsa([&](quorvel::Isa isa) { Agree(run(isa) == expected); });
  return 0;
}
