// fuzz_blend.cc -- key-colour blending, also in place: every vector form against the
// plain one.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel_fuzz;
  FuzzInput in(data, size);
  const int32_t byteCount = int32_t(in.Below(1200)) - 2;
  const int32_t bpp = int32_t(in.Below(8)) - 1;
  const float alpha = in.Weight();
  const uint8_t r = in.Byte(), g = in.Byte(), b = in.Byte();
  const uint32_t alias = in.Below(3);  // 0: separate output; 1: out = base; 2: out = blend
  const size_t bytes = byteCount > 0 ? size_t(byteCount) : 0;
  Bytes base(bytes), blend(bytes);
  in.Fill(base.data(), bytes);
  in.Fill(blend.data(), bytes);
  // Make the key occur in the blend image.
  for (size_t p = 0; bpp >= 3 && (p + 1) * size_t(bpp) <= bytes; p += 1 + p % 3) {
    blend[p * size_t(bpp)] = b;
    blend[p * size_t(bpp) + 1] = g;
    blend[p * size_t(bpp) + 2] = r;
  }
  auto run = [&](quorvel::Isa isa) {
    Bytes x = base, y = blend, out(bytes, 0x5A);
    uint8_t* target = alias == 1 ? x.data() : alias == 2 ? y.data() : out.data();
    quorvel::AddAlphaBlendingImage(isa, alpha, byteCount, bpp, x.data(), y.data(), r, g, b, target);
    return std::vector<Bytes>{x, y, out};
  };
  const std::vector<Bytes> expected = run(quorvel::Isa::plain);
  ForEachFastIsa([&](quorvel::Isa isa) { Agree(run(isa) == expected); });
  return 0;
}
