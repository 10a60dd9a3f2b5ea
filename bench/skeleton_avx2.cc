// skeleton_avx2.cc -- the bandwidth skeletons in AVX2 registers.
#define QUORVEL_SKELETON_NAMESPACE avx2
#include "skeleton_impl.h"
