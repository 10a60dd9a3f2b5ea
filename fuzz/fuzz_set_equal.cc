// fuzz_set_equal.cc -- relabelling a mask in place: every vector form against the plain one.
#include "fuzz_input.h"

// Relabels one slice with the plain form and then with each available vector form, starting each
// time from the same original bytes, and compares the whole buffers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel_fuzz;
  FuzzInput in(data, size);
  const int32_t width = int32_t(in.Below(300)) - 2, height = int32_t(in.Below(9)) - 1;
  const uint8_t value = in.Byte();
  // A negative size yields an empty buffer, yet the kernel still receives the raw width and
  // height.
  const size_t n = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  Bytes original(n);
  in.Fill(original.data(), n);
  Bytes expected = original;
  uint8_t* plainSlices[] = {expected.data()};
  quorvel::SetEqualMaskValue(quorvel::Isa::plain, plainSlices, value, width, height, 1);
  ForEachFastIsa([&](quorvel::Isa isa) {
    Bytes mask = original;
    uint8_t* slices[] = {mask.data()};
    quorvel::SetEqualMaskValue(isa, slices, value, width, height, 1);
    Agree(mask == expected);
  });
  return 0;
}
