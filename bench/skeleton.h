// skeleton.h -- bandwidth skeletons: loops that stream exactly the bytes an operation
// must read and write and do nothing else with them, the physical limit of each.
#ifndef QUORVEL_BENCH_SKELETON_H
#define QUORVEL_BENCH_SKELETON_H

#include <cstddef>
#include <cstdint>

namespace quorvel_bench {

struct Skeletons {
  // Reads n bytes of each of `count` planes; returns a value that depends on all of them.
  uint64_t (*streamRead)(const uint8_t* const* planes, int count, size_t n);

  // Reads n bytes of each of `count` planes and writes n bytes to out.
  void (*streamReadWrite)(const uint8_t* const* planes, int count, size_t n, uint8_t* out);

  // Reads n bytes of each plane and writes back every 32-byte block that holds a non-zero
  // byte: the traffic of relabelling a mask in place.
  void (*streamRewriteMarked)(uint8_t* const* planes, int count, size_t n);

  // Reads `bytes` bytes of an image, then reads and writes back the 32-byte blocks of a
  // mask whose bits are set in `blocks` (bit b: bytes 32b to 32b + 31): the traffic of
  // capturing painting that touches those blocks.
  uint64_t (*streamReadTouch)(const uint8_t* image, size_t bytes, uint8_t* mask, const uint64_t* blocks,
                              size_t blockWords);

  // The traffic of rendering n pixels: reads 2n bytes of samples and n of labels, writes
  // 3n bytes.
  void (*streamRender)(const int16_t* samples, const uint8_t* labels, size_t n, uint8_t* out);

  // The traffic of blending: reads two inputs of `bytes` bytes, writes `bytes` bytes.
  void (*streamBlend)(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t* out);
};

// The skeletons per instruction set; avx2's exists only where the build has vector forms.
namespace sse2 {
extern const Skeletons kSkeletons;
}
namespace avx2 {
extern const Skeletons kSkeletons;
}

// The skeletons in the widest registers this CPU runs, as the fastest form uses.
const Skeletons& Limits();

}  // namespace quorvel_bench

#endif  // QUORVEL_BENCH_SKELETON_H
