// render_simd.h -- the vector form of windowed rendering, compiled once per instruction
// set by render_sse2.cc and render_avx2.cc.
//
// Every value is formed as the plain form forms it: the same conversions, products and
// sums in the same order, with separate multiplies and adds. What differs between the
// instruction sets lives in pixel_simd.h.
#ifndef QUORVEL_RENDER_RENDER_SIMD_H
#define QUORVEL_RENDER_RENDER_SIMD_H

#include <cmath>
#include <cstring>

#include "common/convert.h"
#include "common/forms.h"
#include "kernels.h"
#include "render/pixel_simd.h"

namespace quorvel {
namespace {

// ---- the grey window, in 16-bit, int32 and single-precision lanes -----------------------

// With span = upper - lower, or 1 where upper <= lower, and x = v - lower clamped to
// [0, span], the grey ((v - lower) * 255) / span of the window and its two ends (0 at or
// below lower, 255 at or above upper; a threshold at lower where upper <= lower) is one
// expression: (x * 255) / span. x fits 16 unsigned bits.
struct WindowConsts {
  uint16_t lowerBiased;  // lower + 32768, to compare samples as unsigned
  uint16_t span;
  float spanF;
  float reciprocal;  // 1 / span in single
  // The 16-bit multiplier form, where it holds: ((x << pre) * multiplier) >> (16 + post).
  uint16_t multiplier;
  bool shifted;  // whether pre or post is not 0
  __m128i pre, post;  // shift counts
};

static inline WindowConsts MakeWindow(int32_t upper, int32_t lower) {
  WindowConsts w;
  w.lowerBiased = static_cast<uint16_t>(lower + 32768);
  w.span = static_cast<uint16_t>(upper > lower ? upper - lower : 1);
  w.spanF = w.span;
  w.reciprocal = 1.0f / w.spanF;
  w.multiplier = 0;
  w.shifted = false;
  w.pre = w.post = _mm_setzero_si128();
  return w;
}

// (x * 255) / span for 0 <= x <= span, three ways.
//
// Short spans (up to kShortSpan): the estimate (x * 255 + 0.5) / span, every step exact
// but the reciprocal and the product, lies within 255.5 * 2^-23 < 3.1e-5 of the exact
// value, which itself lies at least 0.5 / span >= 6.1e-5 inside (q, q + 1): truncation
// gives q. (Exhaustively, it holds through span 26455.)
//
// Any span: the dividend is below 2^24 and the quotient at most 255, so the estimate
// x * 255 / span is off by at most one either way, and the remainder, exact in single,
// corrects it.
//
// By multiplier: x * 255 / span as x times a 16-bit fixed-point 255 / span, rounded up,
// one high multiply for 16-bit lanes (and a shift each way for some spans). It is exact
// for the x of a window when the rounding up stays below the distance of every quotient
// to the next integer, which depends on the span's factors (400, 80 and 1500 hold; 2000
// does not). Rather than reason about each span, a render checks it at every x of its
// window against the short or any-span form before it uses it, and takes that form
// instead where it fails.
enum class Divide { byMultiplier, byShiftedMultiplier, shortSpan, anySpan };
constexpr uint16_t kShortSpan = 8192;

// The quotients of int32 lanes: x paired with 1 in each lane for short spans, x alone
// (paired with 0) for any span.
template <Divide kDivide>
static inline DwordVec Quotients(DwordVec pairs, const WindowConsts& w) {
  if (kDivide == Divide::shortSpan) {
    // (x * 255 + 0.5) * reciprocal as (510 x + 1) * (reciprocal / 2): the same product,
    // since halving is exact and 510 x + 1 < 2^24 converts exactly. Pairs (x, 1) times
    // (510, 1), added, give 510 x + 1 in one step; short spans keep x below 2^15, inside
    // the signed 16-bit lanes of the multiply.
    const DwordVec twice = MulAddWordPairs(pairs, SplatDword(510 | 1 << 16));
    return TruncToDwords(MulFloats(ToFloats(twice), SplatFloat(0.5f * w.reciprocal)));
  }
  const FloatVec dividend = MulFloats(ToFloats(pairs), SplatFloat(255.0f));
  const FloatVec span = SplatFloat(w.spanF);
  const DwordVec q = TruncToDwords(MulFloats(dividend, SplatFloat(w.reciprocal)));
  const FloatVec rem = SubFloats(dividend, MulFloats(ToFloats(q), span));
  return AddDwords(SubDwords(q, AtLeast(rem, span)), Below(rem, SplatFloat(0.0f)));
}

// The greys of x in 16-bit lanes, in order: the in-lane interleaves and the in-lane
// narrowing cancel out, so no lane crossing is needed.
template <Divide kDivide>
static inline ByteVec GreysOfOffsets(ByteVec x, const WindowConsts& w) {
  if (kDivide == Divide::byMultiplier) return MulHighUnsignedWords(x, SplatWord(w.multiplier));
  if (kDivide == Divide::byShiftedMultiplier)
    return ShiftWordsRight(MulHighUnsignedWords(ShiftWordsLeft(x, w.pre), SplatWord(w.multiplier)), w.post);
  const ByteVec pad = SplatWord(kDivide == Divide::shortSpan ? 1 : 0);
  return NarrowDwords(Quotients<kDivide>(InterleaveLowWords(x, pad), w),
                      Quotients<kDivide>(InterleaveHighWords(x, pad), w));
}

// Greys of kByteLanes / 2 samples as 16-bit lanes in order.
template <Divide kDivide>
static inline ByteVec GreyWords(const int16_t* samples, const WindowConsts& w) {
  const ByteVec biased = Xor(LoadBytes(reinterpret_cast<const uint8_t*>(samples)), SplatWord(0x8000));
  const ByteVec x = MinWords(SubSatWords(biased, SplatWord(w.lowerBiased)), SplatWord(w.span));
  return GreysOfOffsets<kDivide>(x, w);
}

// Grey bytes of 32 samples into greys[0, 32).
template <Divide kDivide>
static inline void GreyBlock32(const int16_t* samples, const WindowConsts& w, uint8_t* greys) {
  constexpr size_t kWords = kByteLanes / 2;
  for (size_t j = 0; j < 32; j += kByteLanes)
    StoreBytes(greys + j, NarrowWordsInOrder(GreyWords<kDivide>(samples + j, w),
                                             GreyWords<kDivide>(samples + j + kWords, w)));
}

// Sets the multiplier form for the window's span and says whether it gives the other
// forms' greys at every x of the window.
static inline bool MultiplierHolds(WindowConsts& w) {
  // The multiplier is 255 / span scaled into [2^15, 2^16) by 2^(16 - pre + post), with x
  // << pre still within 16 bits.
  const uint32_t span = w.span;
  int pre = 0, post = 0;
  while (pre < 8 && (span << pre) <= 255) ++pre;
  while (post < 8 && (255u << (post + 1)) < span) ++post;
  const uint64_t scaled = uint64_t(255) << (16 - pre + post);
  const uint64_t multiplier = (scaled + span - 1) / span;
  if (multiplier > 0xFFFF || (span << pre) > 0xFFFF) return false;
  w.multiplier = static_cast<uint16_t>(multiplier);
  w.shifted = pre != 0 || post != 0;
  w.pre = _mm_cvtsi32_si128(pre);
  w.post = _mm_cvtsi32_si128(post);
  constexpr size_t kWords = kByteLanes / 2;
  alignas(32) uint16_t offsets[kWords];
  for (uint32_t x = 0; x <= span; x += kWords) {
    for (size_t j = 0; j < kWords; ++j) offsets[j] = static_cast<uint16_t>(x + j < span ? x + j : span);
    const ByteVec v = LoadBytes(reinterpret_cast<const uint8_t*>(offsets));
    const ByteVec exact = span <= kShortSpan ? GreysOfOffsets<Divide::shortSpan>(v, w)
                                             : GreysOfOffsets<Divide::anySpan>(v, w);
    if (MoveMask(Equal(GreysOfOffsets<Divide::byShiftedMultiplier>(v, w), exact)) != kAllLanes) return false;
  }
  return true;
}

// ---- the colour pass --------------------------------------------------------------------

// Per-call constants of the colour pass.
struct ColourConsts {
  Double4 opacity;
  __m128 greyWeight;
  double opacityScalar;
};

// (float)(grey * greyWeight) held as double. grey has 8 bits and greyWeight a 24-bit
// significand, so the double product is exact and its one rounding to single is what a
// single-precision multiply does.
static inline Double4 GreyPart4(__m128i grey, __m128 greyWeight) {
  return WidenFloats4(_mm_mul_ps(_mm_cvtepi32_ps(grey), greyWeight));
}

// Colour byte c (0 blue, 1 green, 2 red) of four int32 lanes of 24-bit colour.
static inline __m128i ColourByte4(__m128i colours, int c) {
  return _mm_and_si128(_mm_srli_epi32(colours, 8 * c), _mm_set1_epi32(0xFF));
}

// The three bytes of four pixels of one colour, as a 24-bit value each: trunc(component *
// opacity + greyPart) per byte, as the plain form forms it. component[c] is colour byte
// c times the opacity.
static inline __m128i MixOneColour4(__m128i grey, const Double4 (&component)[3], const ColourConsts& k) {
  const Double4 greyPart = GreyPart4(grey, k.greyWeight);
  __m128i mixed = _mm_setzero_si128();
  for (int c = 0; c < 3; ++c)
    mixed = _mm_or_si128(mixed, _mm_slli_epi32(ColourByte4(AddTrunc4(component[c], greyPart), 0), 8 * c));
  return mixed;
}

// The same for four pixels of four colours (0 where a pixel has none, which shows grey).
static inline __m128i MixColours4(__m128i grey, __m128i colours, const ColourConsts& k) {
  const Double4 greyPart = GreyPart4(grey, k.greyWeight);
  __m128i mixed = _mm_setzero_si128();
  for (int c = 0; c < 3; ++c) {
    const __m128i byte = MulAddPartTrunc4(ColourByte4(colours, c), k.opacity, greyPart);
    mixed = _mm_or_si128(mixed, _mm_slli_epi32(ColourByte4(byte, 0), 8 * c));
  }
  const __m128i uncoloured = _mm_cmpeq_epi32(colours, _mm_setzero_si128());
  return _mm_or_si128(_mm_and_si128(uncoloured, GreyTriples4(grey)), _mm_andnot_si128(uncoloured, mixed));
}

// A coloured pixel's bytes as a few lane operations instead of a table lookup. With
// C = component * opacity and G = (float)(grey * greyWeight), both at least 0 and their
// double sum exact, trunc(C + G) = floor(C) + floor(G) + (frac(G) >= 1 - frac(C)), and
// frac(G) is a single, so the comparison can be made against the least single at or
// above 1 - frac(C). Each of a pixel's three bytes is then floor(G), plus the floor of
// its C (base), plus one where frac(G) reaches its threshold, modulo 256 byte by byte, as
// the stored byte keeps the low 8 bits.
// Whether this holds is not assumed: a colour takes this form only after it has given
// its exact mix at every one of the 256 grey levels (LabelMixes::Assign), through the
// very code the blocks run, so it is exact wherever it is used. Plain grey is the class
// of weight 1, base 0 and thresholds 1: G = grey, frac(G) = 0.
struct MixClass {
  float weight;
  uint32_t base;
  float threshold[3];
};

struct MixClassVec {
  FloatVec weight;
  DwordVec base;
  FloatVec threshold[3];
};

static inline MixClassVec SplatClass(const MixClass& c) {
  MixClassVec v;
  v.weight = SplatFloat(c.weight);
  v.base = SplatDword(c.base);
  for (int b = 0; b < 3; ++b) v.threshold[b] = SplatFloat(c.threshold[b]);
  return v;
}

// Per lane the class of yes where mask is all ones, else that of no.
static inline MixClassVec SelectClass(DwordVec mask, const MixClassVec& yes, const MixClassVec& no) {
  MixClassVec v;
  v.weight = SelectFloats(mask, yes.weight, no.weight);
  v.base = Select(mask, yes.base, no.base);
  for (int b = 0; b < 3; ++b) v.threshold[b] = SelectFloats(mask, yes.threshold[b], no.threshold[b]);
  return v;
}

// The 24-bit mixes of kDwordLanes greys, each in its lane's class.
static inline DwordVec ClassMix(DwordVec grey, const MixClassVec& c) {
  const FloatVec part = MulFloats(ToFloats(grey), c.weight);
  const DwordVec whole = TruncToDwords(part);
  const FloatVec frac = SubFloats(part, ToFloats(whole));
  // Byte by byte, so each byte keeps its own low 8 bits: a mask byte of all ones is -1,
  // and subtracting it adds 1.
  const DwordVec bits = BytesOfMasks(AtLeast(frac, c.threshold[0]), AtLeast(frac, c.threshold[1]),
                                     AtLeast(frac, c.threshold[2]));
  return Sub(Add(TripleBytes(whole), c.base), bits);
}

// The next single above a positive finite one: its bits as an integer, plus one.
static inline float NextSingleUp(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  ++bits;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The class a colour would take; whether it gives the colour's mixes is checked apart.
static inline MixClass ColourClass(uint32_t colour, double opacity, float greyWeight) {
  MixClass c;
  c.weight = greyWeight;
  c.base = 0;
  for (int b = 0; b < 3; ++b) {
    const double component = (colour >> (8 * b) & 0xFF) * opacity;
    const double whole = std::floor(component);
    const double rest = 1.0 - (component - whole);
    float threshold = static_cast<float>(rest);
    if (static_cast<double>(threshold) < rest) threshold = NextSingleUp(threshold);
    // The low 8 bits of the floor, as the byte keeps them; out of int32 (beyond what
    // RenderStepsDown lets through) the check in Assign fails, and any value does.
    const int64_t low = std::fabs(whole) < 0x1p31 ? static_cast<int64_t>(whole) : 0;
    c.base |= static_cast<uint32_t>(low & 0xFF) << (8 * b);
    c.threshold[b] = threshold;
  }
  return c;
}

// Label colours and, per colour, its mix over every grey level, built as labels occur
// and never ahead: the caller's tables need hold only the entries its labels reach. A
// coloured pixel's bytes depend only on its colour and its grey, so a table of 256 mixes
// per colour serves every pixel of that colour; table 0 is the plain grey of uncoloured
// pixels. It all lives on the stack for one call.
class LabelMixes {
 public:
  static constexpr int kTables = 5;  // grey and four colours
  static constexpr uint8_t kUnknown = 0xFF, kNoTable = 0xFE;

  LabelMixes(const RenderParams& params, const ColourConsts& k) : params_(params), k_(k) {
    std::memset(table_of_, kUnknown, sizeof table_of_);
    classes_[0] = MixClass{1.0f, 0, {1.0f, 1.0f, 1.0f}};
    by_class_[0] = true;
    const __m128i step = _mm_set1_epi32(4 * 0x010101);
    __m128i grey = _mm_setr_epi32(0, 0x010101, 2 * 0x010101, 3 * 0x010101);
    for (int g = 0; g < 256; g += 4, grey = _mm_add_epi32(grey, step)) {
      Store128(mixes_[0] + g, grey);
      Store128(mixes_[kTables] + g, grey);  // read in place of a table that could not be had
    }
  }

  // The label's table, or kNoTable once all are taken; 0 for an uncoloured label.
  uint8_t Table(uint8_t label) {
    uint8_t t = table_of_[label];
    if (t == kUnknown) t = table_of_[label] = Assign(label);
    return t;
  }
  const uint32_t* Mixes(uint8_t table) const { return mixes_[table == kNoTable ? kTables : table]; }
  // Whether the table's pixels may be mixed through its class, and that class.
  bool ByClass(uint8_t table) const { return table != kNoTable && by_class_[table]; }
  const MixClass& Class(uint8_t table) const { return classes_[table]; }
  uint32_t Colour(uint8_t label) const { return Rgb24(params_.colorTable[params_.labelColorIndex[label]]); }

 private:
  uint8_t Assign(uint8_t label) {
    const uint32_t colour = Colour(label);
    if (colour == 0) return 0;
    for (int t = 1; t < used_; ++t)
      if (colours_[t] == colour) return static_cast<uint8_t>(t);
    if (used_ == kTables) return kNoTable;
    Double4 component[3];
    for (int c = 0; c < 3; ++c) component[c] = SplatDouble4((colour >> (8 * c) & 0xFF) * k_.opacityScalar);
    for (int g = 0; g < 256; g += 4)
      Store128(mixes_[used_] + g, MixOneColour4(_mm_setr_epi32(g, g + 1, g + 2, g + 3), component, k_));
    classes_[used_] = ColourClass(colour, k_.opacityScalar, params_.greyWeight);
    by_class_[used_] = GivesMixes(classes_[used_], mixes_[used_]);
    colours_[used_] = colour;
    return static_cast<uint8_t>(used_++);
  }

  // Whether the class gives exactly these mixes at every grey level.
  static bool GivesMixes(const MixClass& c, const uint32_t* mixes) {
    const MixClassVec v = SplatClass(c);
    alignas(32) uint8_t greys[kDwordLanes];
    alignas(32) uint32_t mixed[kDwordLanes];
    for (int g = 0; g < 256; g += static_cast<int>(kDwordLanes)) {
      for (size_t j = 0; j < kDwordLanes; ++j) greys[j] = static_cast<uint8_t>(g + static_cast<int>(j));
      StoreDwords(mixed, ClassMix(WidenBytesToDwords(greys), v));
      for (size_t j = 0; j < kDwordLanes; ++j)
        if (Rgb24(mixed[j]) != mixes[g + j]) return false;  // byte 3 takes no part
    }
    return true;
  }

  const RenderParams& params_;
  const ColourConsts& k_;
  uint8_t table_of_[256];
  int used_ = 1;
  uint32_t colours_[kTables] = {};
  MixClass classes_[kTables];
  bool by_class_[kTables] = {};
  alignas(16) uint32_t mixes_[kTables + 1][256];
};

// Sixteen 24-bit values to their 48 bytes.
static inline void StoreRgb16(uint8_t* out, const uint32_t* rgb) {
  Store48(out, Pack12(Load128(rgb)), Pack12(Load128(rgb + 4)), Pack12(Load128(rgb + 8)), Pack12(Load128(rgb + 12)));
}

// Sixteen pixels coloured through their labels' mixing tables (one label's table for all
// of them where they share a label), or mixed pixel by pixel once the tables run out.
static inline void ColourBlock16(const uint8_t* greys, const uint8_t* labels, uint8_t* out, const ColourConsts& k,
                                 LabelMixes& mixes) {
  alignas(16) uint32_t rgb[16];
  uint8_t table = mixes.Table(labels[0]);
  const __m128i same = _mm_cmpeq_epi8(Load128(labels), _mm_set1_epi8(static_cast<char>(labels[0])));
  if (_mm_movemask_epi8(same) == 0xFFFF) {
    const uint32_t* mix = mixes.Mixes(table);
    for (int p = 0; p < 16; ++p) rgb[p] = mix[greys[p]];
  } else {
    for (int p = 0; p < 16; ++p) {
      const uint8_t t = mixes.Table(labels[p]);
      table = t == LabelMixes::kNoTable ? t : table;
      rgb[p] = mixes.Mixes(t)[greys[p]];
    }
  }
  if (table == LabelMixes::kNoTable) {
    // More colours than tables: this block is mixed pixel by pixel.
    const __m128i grey = Load128(greys);
    for (int q = 0; q < 4; ++q) {
      const __m128i colours = _mm_setr_epi32(
          static_cast<int>(mixes.Colour(labels[4 * q])), static_cast<int>(mixes.Colour(labels[4 * q + 1])),
          static_cast<int>(mixes.Colour(labels[4 * q + 2])), static_cast<int>(mixes.Colour(labels[4 * q + 3])));
      Store128(rgb + 4 * q, MixColours4(WidenQuarter(grey, q), colours, k));
    }
  }
  StoreRgb16(out, rgb);
}

// 32 pixels of one label (kOneLabel) or of the labels first and second, whose tables
// both mix by class.
template <bool kOneLabel>
static inline void ClassBlock32(const uint8_t* greys, const uint8_t* labels, uint8_t* out, uint8_t first,
                                const MixClass& firstClass, const MixClass& secondClass) {
  const MixClassVec c0 = SplatClass(firstClass), c1 = SplatClass(secondClass);
  const DwordVec firstDwords = SplatDword(first);
  DwordVec mixed[32 / kDwordLanes];
  for (size_t j = 0; j < 32; j += kDwordLanes) {
    const DwordVec grey = WidenBytesToDwords(greys + j);
    mixed[j / kDwordLanes] =
        kOneLabel ? ClassMix(grey, c0)
                  : ClassMix(grey, SelectClass(EqualDwords(WidenBytesToDwords(labels + j), firstDwords), c0, c1));
  }
  StorePixels32(out, mixed);
}

// One bit per label of the 32 that equals value.
static inline uint32_t LabelsEqual32(const uint8_t* labels, uint8_t value) {
  const ByteVec lanes = SplatByte(value);
  uint32_t bits = 0;
  for (size_t j = 0; j < 32; j += kByteLanes) bits |= MoveMask(Equal(LoadBytes(labels + j), lanes)) << j;
  return bits;
}

// 32 pixels holding a colour: by class where they hold at most two labels whose tables
// mix by class, else through the tables.
static inline void ColourBlock32(const uint8_t* greys, const uint8_t* labels, uint8_t* out, const ColourConsts& k,
                                 LabelMixes& mixes) {
  const uint8_t first = labels[0];
  const uint8_t t0 = mixes.Table(first);
  const uint32_t same = LabelsEqual32(labels, first);
  if (same == 0xFFFFFFFFu) {
    if (t0 == 0) {
      StoreGreyPixels32(out, greys);
      return;
    }
    if (mixes.ByClass(t0)) {
      ClassBlock32<true>(greys, labels, out, first, mixes.Class(t0), mixes.Class(t0));
      return;
    }
  } else {
    const uint8_t second = labels[__builtin_ctz(~same)];
    if ((same | LabelsEqual32(labels, second)) == 0xFFFFFFFFu) {
      const uint8_t t1 = mixes.Table(second);
      if (mixes.ByClass(t0) && mixes.ByClass(t1)) {
        ClassBlock32<false>(greys, labels, out, first, mixes.Class(t0), mixes.Class(t1));
        return;
      }
    }
  }
  ColourBlock16(greys, labels, out, k, mixes);
  ColourBlock16(greys + 16, labels + 16, out + 48, k, mixes);
}

// Whether the 32 labels are all 0, which is quicker to see than that they are all alike.
static inline bool AllZero32(const uint8_t* labels) {
  ByteVec any = ZeroBytes();
  for (size_t j = 0; j < 32; j += kByteLanes) any = Or(any, LoadBytes(labels + j));
  return AllZeroDwords(any);  // all zero in any lanes
}

// Strips of this many pixels: the grey pass runs over a whole strip without a branch,
// so the label tests of the colour pass, which mispredict at blob edges, never hold up
// the long division chains.
constexpr size_t kStripPixels = 256;

template <Divide kDivide>
static inline void RenderStrips(const RenderParams& params, const WindowConsts& window, size_t begin,
                                size_t end) {
  ColourConsts k;
  k.opacity = SplatDouble4(params.opacity);
  k.greyWeight = _mm_set1_ps(params.greyWeight);
  k.opacityScalar = params.opacity;
  LabelMixes mixes(params, k);
  // Locals: the output's byte stores could alias the parameter block otherwise.
  const int16_t* const samples = params.samples;
  const uint8_t* const labelPlane = params.labels;
  uint8_t* const pixelData = params.pixelData;
  alignas(32) uint8_t greys[kStripPixels];
  size_t i = begin;
  while (end - i >= 32) {
    const size_t strip = (end - i) / 32 * 32 < kStripPixels ? (end - i) / 32 * 32 : kStripPixels;
    for (size_t j = 0; j < strip; j += 32) GreyBlock32<kDivide>(samples + i + j, window, greys + j);
    for (size_t j = 0; j < strip; j += 32, i += 32) {
      const uint8_t* labels = labelPlane + i;
      uint8_t* out = pixelData + 3 * i;
      // Unlabelled blocks, the most common, are grey.
      if (AllZero32(labels) && mixes.Table(0) == 0) {
        StoreGreyPixels32(out, greys + j);
      } else {
        ColourBlock32(greys + j, labels, out, k, mixes);
      }
    }
  }
  Render_Plain(params, i, end);
}

static inline void RenderSimd(const RenderParams& params, size_t begin, size_t end) {
  WindowConsts window = MakeWindow(params.windowUpper, params.windowLower);
  if (RenderStepsDown(params.opacity, end - begin)) {
    Render_Plain(params, begin, end);
  } else if (RenderTriesMultiplier(end - begin, window.span) && MultiplierHolds(window)) {
    if (window.shifted) {
      RenderStrips<Divide::byShiftedMultiplier>(params, window, begin, end);
    } else {
      RenderStrips<Divide::byMultiplier>(params, window, begin, end);
    }
  } else if (window.span <= kShortSpan) {
    RenderStrips<Divide::shortSpan>(params, window, begin, end);
  } else {
    RenderStrips<Divide::anySpan>(params, window, begin, end);
  }
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_RENDER_RENDER_SIMD_H
