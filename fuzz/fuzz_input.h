// fuzz_input.h -- shared helpers of the differential fuzz targets: reading arguments
// from the fuzzer's bytes, and running every vector form this CPU has.
#ifndef QUORVEL_FUZZ_FUZZ_INPUT_H
#define QUORVEL_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels.h"

namespace quorvel_fuzz {

using Bytes = std::vector<uint8_t>;

// Arguments first, then buffer contents from what remains (repeated when short).
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(Byte()) << (8 * k);
    return v;
  }
  // A value in [0, count).
  uint32_t Below(uint32_t count) { return count ? Word() % count : 0; }
  int16_t Sample() { return int16_t(Byte() | Byte() << 8); }

  // A weight: the awkward ones (out of range, huge, not finite, the edges of integer
  // blending), any value in [0, 1] by value or by bits (where blending runs in integer
  // lanes), or any bits at all.
  float Weight() {
    static constexpr float kWeights[] = {0.0f,   1.0f,  0.5f,       0.3f,       -0.25f,     1.75f,
                                         -7.5f,  1e8f,  1048576.0f, 1048577.0f, 123456789.0f, 1e-30f,
                                         -1e30f, std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         0x1p-21f, 0x1.fffffep-22f, 0.99999994f, 0.49999997f, 0.50000006f};
    const uint8_t pick = Byte();
    if (pick < sizeof kWeights / sizeof kWeights[0]) return kWeights[pick];
    const uint32_t bits = Word();
    // A multiple of 2^-24 in [0, 1].
    if (pick < 96) return float(bits % ((1u << 24) + 1)) * 0x1p-24f;
    float f;
    if (pick < 176) {
      // Any float from just below 2^-21 to 1, each equally likely.
      uint32_t low, high;
      const float lowest = 0x1.fffffep-22f, one = 1.0f;
      std::memcpy(&low, &lowest, sizeof low);
      std::memcpy(&high, &one, sizeof high);
      const uint32_t pickBits = low + bits % (high - low + 1);
      std::memcpy(&f, &pickBits, sizeof f);
      return f;
    }
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

  void Fill(uint8_t* p, size_t n) {
    const size_t left = size_ - pos_;
    for (size_t i = 0; i < n; ++i) p[i] = left ? data_[pos_ + i % left] : uint8_t(i * 37);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Runs body(isa) for every vector form this CPU can run.
template <class Body>
void ForEachFastIsa(Body body) {
  for (quorvel::Isa isa : quorvel::kVectorIsas)
    if (quorvel::IsaAvailable(isa)) body(isa);
}

// A mismatch between a vector form and the plain form is a defect: stop the fuzzer.
inline void Agree(bool same) {
  if (!same) __builtin_trap();
}

}  // namespace quorvel_fuzz

#endif  // QUORVEL_FUZZ_FUZZ_INPUT_H
