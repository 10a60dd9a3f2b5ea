// skeleton_sse2.cc -- the bandwidth skeletons in SSE2 registers.
#define QUORVEL_SKELETON_NAMESPACE sse2
#include "skeleton_impl.h"
