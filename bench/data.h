// data.h -- host-shaped benchmark inputs: blob masks, CT-like slices, key-colour overlays.
#ifndef QUORVEL_BENCH_DATA_H
#define QUORVEL_BENCH_DATA_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quorvel_bench {

using Bytes = std::vector<uint8_t>;

// A plane with about `coverage` of its bytes marked, in round blobs of labels 1..3.
Bytes BlobMask(int width, int height, double coverage, std::mt19937& rng);

// A stack of blob masks, each slice 10-30% marked.
std::vector<Bytes> BlobStack(int width, int height, int slices, std::mt19937& rng);

// A CT-like slice: air at -1024, a soft-tissue body with noise, a ring of bone, and a
// little metal at 3000.
std::vector<int16_t> CtSlice(int width, int height, std::mt19937& rng);

// A colour image of width x height pixels of bpp bytes: every pixel is `key` except for
// about `share` of them, in blobs, which hold other colours.
Bytes KeyedImage(int width, int height, int bpp, uint32_t key, double share, std::mt19937& rng);

// Pointers to the planes of a stack.
std::vector<uint8_t*> Pointers(std::vector<Bytes>& stack);

}  // namespace quorvel_bench

#endif  // QUORVEL_BENCH_DATA_H
