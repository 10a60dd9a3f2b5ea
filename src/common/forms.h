// forms.h -- when each family's vector form steps down to its plain form, whatever the
// CPU. The kernels decide with these predicates, and quorvel_isa prints the rules it
// reads off them, so the report says what the code does.
//
// Each predicate sees only a call's arguments; a call that does not step down still
// sends its last few pixels (those short of a vector block) through the plain form.
#ifndef QUORVEL_COMMON_FORMS_H
#define QUORVEL_COMMON_FORMS_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// Weights up to this magnitude keep every blend and mix within int32, where the vector
// truncating conversion is exact. Larger or non-finite weights take the plain form,
// which converts through 64 bits.
constexpr double kMaxVectorWeight = 0x1p20;

// Source slices of a merge (planes of a composition) that the vector forms gather into
// registers' reach once per call; larger counts read the pointers where they are.
constexpr int32_t kMaxGatheredSources = 16;

// Renders shorter than one 32-pixel block never reach the vector loop, and would only
// pay for building its tables.
constexpr size_t kMinVectorRenderPixels = 32;

static inline bool WeightStepsDown(double weight) { return !(std::fabs(weight) <= kMaxVectorWeight); }

// Pixels the vector forms of capture and blending take: three or four bytes.
static inline bool PixelSizeStepsDown(size_t bytesPerPixel) { return bytesPerPixel != 3 && bytesPerPixel != 4; }

// E_AddAlphaBlendingImage. alpha is finite and small exactly when 1 - alpha is.
static inline bool BlendStepsDown(double alpha, size_t bytesPerPixel) {
  return WeightStepsDown(alpha) || PixelSizeStepsDown(bytesPerPixel);
}

// E_AddAlphaBlendingImage in 16-bit integer lanes. For alpha 0 or in [2^-21, 1] every
// product and sum of the blend is exact in double: alpha carries at most 24 significant
// bits from 2^-44 up, so 1 - alpha, base * alpha, blend * (1 - alpha) and their sum (below
// 2^8, a multiple of 2^-44) all fit in 53 bits. The stored byte is then the floor of the
// exact value, which integer arithmetic reproduces. Other alphas (that do not step down)
// take the double-precision vector form.
constexpr double kMinIntegerAlpha = 0x1p-21;
static inline bool BlendIsExactInIntegers(double alpha) {
  return alpha == 0 || (alpha >= kMinIntegerAlpha && alpha <= 1);
}

// E_MakePixelData.
static inline bool RenderStepsDown(float opacity, size_t pixels) {
  return pixels < kMinVectorRenderPixels || WeightStepsDown(static_cast<double>(opacity));
}

// Renders of more than this many pixels per step of their window (span = upper - lower,
// or 1) try dividing by a 16-bit multiplier, which each call checks at every step of the
// window before it uses it: the check costs about what rendering 1/16 of them does.
constexpr size_t kMultiplierPixelsPerStep = 16;
static inline bool RenderTriesMultiplier(size_t pixels, uint32_t span) {
  return pixels / kMultiplierPixelsPerStep > span;
}

// E_PixelDataToMaskData.
static inline bool CaptureStepsDown(size_t bytesPerPixel) { return PixelSizeStepsDown(bytesPerPixel); }

// E_MergeMaskVolume (sources) and E_MakeOrderOfHighPriorityMask (planes).
static inline bool GatherStepsDown(int32_t count) { return count > kMaxGatheredSources; }

}  // namespace quorvel

#endif  // QUORVEL_COMMON_FORMS_H
