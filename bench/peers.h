// peers.h -- the nearest OpenCV pipeline of each benchmark case, on one thread, timed
// beside the library's forms. They live in opencv_peers.cc, built only where OpenCV is
// found; elsewhere every peer is empty and its rows are not registered.
#ifndef QUORVEL_BENCH_PEERS_H
#define QUORVEL_BENCH_PEERS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "data.h"

namespace quorvel_bench {

using Peer = std::function<void()>;
template <class T>
using Shared = std::shared_ptr<T>;
using Planes = Shared<std::vector<uint8_t*>>;

// The label colours of a render case: 256 labels, each through labelColorIndex.
struct RenderInputs {
  Shared<std::vector<int16_t>> samples;
  Shared<Bytes> labels;
  Shared<std::vector<uint32_t>> colorTable;
  Shared<Bytes> labelColorIndex;
  Shared<Bytes> out;
  int size;
  int16_t upper, lower;
  float opacity;
};

#if QUORVEL_BENCH_OPENCV
// OpenCV on the caller's thread only, as Quorvel runs.
void InitPeers();
Peer VolumePeer(Planes planes, int width, int height);
Peer SetEqualPeer(Planes planes, int width, int height, Shared<uint8_t> value);
Peer MergePeer(Shared<std::vector<std::vector<uint8_t*>>> sources, Planes target, int width, int height,
               int depth);
Peer PriorityPeer(Planes planes, Shared<Bytes> target, int size);
Peer CapturePeer(Shared<Bytes> pixels, Shared<Bytes> mask, int size, int bpp, uint32_t colour);
Peer RenderPeer(const RenderInputs& inputs);
Peer BlendPeer(Shared<Bytes> base, Shared<Bytes> overlay, Shared<Bytes> out, int size, int bpp, float alpha,
               uint32_t key);
#else
inline void InitPeers() {}
inline Peer VolumePeer(Planes, int, int) { return {}; }
inline Peer SetEqualPeer(Planes, int, int, Shared<uint8_t>) { return {}; }
inline Peer MergePeer(Shared<std::vector<std::vector<uint8_t*>>>, Planes, int, int, int) { return {}; }
inline Peer PriorityPeer(Planes, Shared<Bytes>, int) { return {}; }
inline Peer CapturePeer(Shared<Bytes>, Shared<Bytes>, int, int, uint32_t) { return {}; }
inline Peer RenderPeer(const RenderInputs&) { return {}; }
inline Peer BlendPeer(Shared<Bytes>, Shared<Bytes>, Shared<Bytes>, int, int, float, uint32_t) { return {}; }
#endif

}  // namespace quorvel_bench

#endif  // QUORVEL_BENCH_PEERS_H
