/** \file quorvel.h -- public C interface of the Quorvel pixel and mask arithmetic module.
 *
 * Eight operations over caller-owned buffers. None allocates, keeps state, validates
 * arguments or reports errors: every call runs to completion and writes only what its
 * comment below says. Any count (width, height, slice, source or plane count) of zero
 * or less makes the loops it bounds do nothing.
 *
 * Shared data shapes:
 *   mask plane   width*height unsigned bytes, row-major, no row padding; 0 = unmarked,
 *                any other value is marked and is the label.
 *   mask volume  an array of sliceCount pointers to mask planes of one width and height.
 *   colour image interleaved pixels of bytesPerPixel bytes (3, or 4 with a fourth byte),
 *                byte 0 blue, byte 1 green, byte 2 red; pixel p starts at p*bytesPerPixel.
 *   packed colour 32 bits: red in 16-23, green in 8-15, blue in 0-7; bits 24-31 ignored.
 *
 * Numbers: products and sums are evaluated in double precision in the order written
 * below, rounded to single only where a comment says so. A value that becomes a byte is
 * truncated toward zero and its low 8 bits are stored (no rounding, no clamping); a value
 * that is not finite, or whose magnitude is 2^63 or more, stores 0.
 *
 * Calls may run at the same time on several threads as long as no two write the same
 * buffer and none reads a buffer another is writing.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stdint.h>

/** The version of this header, which is the version of the module built with it. A host that
 * loads the module at run time learns the version of the module it loaded from the module
 * itself: on Linux its file name (libQuorvel.so.MAJOR.MINOR.PATCH, which dladdr gives for any
 * of its operations) and its SONAME (libQuorvel.so.MAJOR); on Windows its version resource
 * (GetFileVersionInfo on the path GetModuleFileName gives for the loaded Quorvel.dll). The
 * module exports the eight operations and nothing else, so it has no version function. */
#define QUORVEL_VERSION_MAJOR 1
#define QUORVEL_VERSION_MINOR 1
#define QUORVEL_VERSION_PATCH 0
#define QUORVEL_VERSION_STRING "1.1.0"

#if defined(_WIN32)
#  define QUORVEL_CALL __cdecl
#  if defined(QUORVEL_BUILDING)
#    define QUORVEL_API /* exported, with its ordinal, by the module's .def */
#  else
#    define QUORVEL_API __declspec(dllimport)
#  endif
#else
#  define QUORVEL_CALL
#  define QUORVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Lays blendImage over baseImage into outImage. The three buffers hold byteCount bytes
 * of pixels of bytesPerPixel bytes; pixelCount = byteCount / bytesPerPixel, and bytes
 * after pixelCount*bytesPerPixel are neither read nor written.
 * Where a blend pixel's first three bytes equal the key (byte 2 red, byte 1 green,
 * byte 0 blue) the base pixel is copied whole, fourth byte included. Elsewhere every
 * byte j of the pixel becomes trunc(base[j]*alpha + blend[j]*(1 - alpha)), with
 * (1 - alpha) formed in double from the single-precision alpha.
 *   alpha       in: weight of the base image (1 gives the base, 0 the blend)
 *   byteCount   in: bytes in each buffer
 *   bytesPerPixel in: 3 or 4. Any value below 3 (zero and negative included) reads and
 *               writes nothing, since such pixels cannot hold a key colour.
 *   baseImage, blendImage in; outImage out. outImage may be baseImage or blendImage:
 *               each pixel is read whole before it is written. */
QUORVEL_API void QUORVEL_CALL E_AddAlphaBlendingImage(
    float alpha, int32_t byteCount, int32_t bytesPerPixel,
    const uint8_t* baseImage, const uint8_t* blendImage,
    uint8_t keyRed, uint8_t keyGreen, uint8_t keyBlue, uint8_t* outImage);

/** Counts the marked (non-zero) bytes of each slice of a mask volume and writes the
 * number of non-empty slices and their volume. Simple variant: the running area sum
 * areaSum = (float)((n*pixelSpacingX)*pixelSpacingY + areaSum) is rounded to single after
 * every non-empty slice, then volume = sliceThickness*areaSum (0.0 when no slice is
 * marked, whatever sliceThickness is).
 *   slices      in: sliceCount pointers to width*height mask planes, read only
 *   reserved    ignored
 *   outSliceCount, outVolume out: both written once on every call, 0 and 0.0 when any
 *               count is zero or less. */
QUORVEL_API void QUORVEL_CALL E_CalculateMaskVolume(
    uint8_t* const* slices, int32_t width, int32_t height, int32_t sliceCount,
    float pixelSpacingX, float pixelSpacingY, float reserved, float sliceThickness,
    int32_t* outSliceCount, double* outVolume);

/** Same arguments and results as E_CalculateMaskVolume. Improved variant: each non-empty
 * slice's area (n*pixelSpacingX)*pixelSpacingY is rounded to single, and the total
 * total = sliceThickness*area + total is kept in double precision.
 * Mended faults: the volume is in mm^3; an earlier form multiplied every slice's
 * contribution by pixelSpacingX a second time. Any number of non-empty slices is summed;
 * an earlier form overflowed its 512-entry record table beyond 512. */
QUORVEL_API void QUORVEL_CALL E_CalculateMaskVolumeImprovedVersion(
    uint8_t* const* slices, int32_t width, int32_t height, int32_t sliceCount,
    float pixelSpacingX, float pixelSpacingY, float reserved, float sliceThickness,
    int32_t* outSliceCount, double* outVolume);

/** Composes planeCount mask planes into one label plane: each target byte receives the
 * value of the first plane (highest priority first) that is non-zero there, or 0.
 * Every target byte of the width*height area is written, with planeCount <= 0 too.
 *   planes      in: planeCount pointers to mask planes, read only
 *   target      out: may be one of the planes (each byte is written after the planes'
 *               bytes at that index are read). */
QUORVEL_API void QUORVEL_CALL E_MakeOrderOfHighPriorityMask(
    uint8_t* const* planes, int32_t planeCount, uint8_t* target,
    int32_t width, int32_t height);

/** Renders a slice of int16 samples as a 3-byte colour image.
 * grey: 0 where v <= windowLower, else 255 where v >= windowUpper, else
 * ((v - windowLower)*255)/(windowUpper - windowLower) in int32 (so windowUpper <=
 * windowLower is a threshold). colour = colorTable[labelColorIndex[labels[p]]] with bits
 * 24-31 cleared. colour 0 writes grey to all three bytes; otherwise, with
 * greyWeight = (float)(1 - opacity) and greyPart = (float)(grey*greyWeight), each byte is
 * trunc(component*opacity + greyPart).
 *   samples, labels in: width*height each
 *   colorTable  in: packed colours indexed by colour index
 *   labelColorIndex in: colour index per label value (256 entries cover every label)
 *   windowUpper comes before windowLower.
 *   pixelData   out: width*height*3 bytes, no row padding. */
QUORVEL_API void QUORVEL_CALL E_MakePixelData(
    const int16_t* samples, int32_t width, int32_t height, const uint8_t* labels,
    const uint32_t* colorTable, const uint8_t* labelColorIndex, float opacity,
    int16_t windowUpper, int16_t windowLower, uint8_t* pixelData);

/** Unites sourceCount mask volumes into target: each target byte becomes value where any
 * source is marked at that byte, else 0. Every target byte of every slice is written;
 * sourceCount <= 0 clears the target.
 *   sources     in: sourceCount mask volumes of sliceCount slices; sources[l][s] is
 *               slice s of source l
 *   target      out: a mask volume of sliceCount slices. A target slice may also be a
 *               source slice: the sources are read before the target byte is written,
 *               so an in-place union keeps the target's own marks (as value).
 * Mended fault: an earlier form cleared the target byte before reading the sources, so
 * an in-place union lost the target's own marks. */
QUORVEL_API void QUORVEL_CALL E_MergeMaskVolume(
    uint8_t** const* sources, uint8_t* const* target, uint8_t value,
    int32_t sourceCount, int32_t width, int32_t height, int32_t sliceCount);

/** Captures painting in one colour back to mask bytes: mask[p] = value wherever pixel p's
 * bytes 2, 1 and 0 equal the red, green and blue of color exactly; other mask bytes keep
 * their contents. Bits 24-31 of color and any fourth pixel byte are ignored.
 *   pixels      in: width*height pixels of bytesPerPixel bytes
 *   mask        in/out: width*height bytes
 *   bytesPerPixel in: 3 or 4. Any value below 3 (zero and negative included) reads and
 *               writes nothing: the colour test would reach past the image. */
QUORVEL_API void QUORVEL_CALL E_PixelDataToMaskData(
    const uint8_t* pixels, int32_t color, uint8_t* mask, uint8_t value,
    int32_t width, int32_t height, int32_t bytesPerPixel);

/** Gives every marked (non-zero) byte of a mask volume the label value, in place; zero
 * bytes stay zero. value 0 erases the mask.
 *   slices      in/out: sliceCount pointers to width*height mask planes */
QUORVEL_API void QUORVEL_CALL E_SetEqualMaskValue(
    uint8_t* const* slices, uint8_t value, int32_t width, int32_t height,
    int32_t sliceCount);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUORVEL_H */
