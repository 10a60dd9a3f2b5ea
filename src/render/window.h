// window.h -- the grey window shared by the plain and the vector renderers.
#ifndef QUORVEL_RENDER_WINDOW_H
#define QUORVEL_RENDER_WINDOW_H

#include <cstdint>

namespace quorvel {

// The lower test comes first, so upper <= lower is a threshold at lower and no division
// takes place; inside the window upper - lower is at least 2.
static inline int32_t WindowGrey(int32_t v, int32_t upper, int32_t lower) {
  if (v <= lower) return 0;
  if (v >= upper) return 255;
  return ((v - lower) * 255) / (upper - lower);
}

}  // namespace quorvel

#endif  // QUORVEL_RENDER_WINDOW_H
