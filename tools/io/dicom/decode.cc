// decode.cc -- one file's pixel data as slices: native data read where it lies, RLE
// decoded here, the rest through GDCM's decoders (in a decoding child: decoders.cc).
#include "io/dicom/decode.h"

#include <gdcmImage.h>
#include <gdcmImageReader.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "io/dicom/common.h"
#include "io/dicom/frames.h"
#include "io/dicom/walk.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// Stored samples of one frame, with the bits above Bits Stored cleared (or, for signed
// samples, filled with the sign), as the standard defines the value.
template <class T>
void CopySamples(const char* in, size_t count, int bitsStored, T* out) {
  if (in != reinterpret_cast<const char*>(out)) std::memcpy(out, in, count * sizeof(T));
  if (bitsStored >= int(8 * sizeof(T))) return;
  using U = std::make_unsigned_t<T>;
  const U mask = U((U(1) << bitsStored) - 1), sign = U(U(1) << (bitsStored - 1));
  for (size_t i = 0; i < count; ++i) {
    U u = U(U(out[i]) & mask);
    if (std::is_signed_v<T> && (u & sign)) u = U(u | U(~mask));
    out[i] = T(u);
  }
}

template <class T>
void ScaleSamples(const char* in, size_t count, int bitsStored, double slope, double intercept, float* out) {
  using U = std::make_unsigned_t<T>;
  const bool masked = bitsStored < int(8 * sizeof(T));
  const U mask = masked ? U((U(1) << bitsStored) - 1) : U(~U(0)), sign = masked ? U(U(1) << (bitsStored - 1)) : U(0);
  for (size_t i = 0; i < count; ++i) {
    U u;
    std::memcpy(&u, in + i * sizeof(T), sizeof(T));
    if (masked) {
      u = U(u & mask);
      if (std::is_signed_v<T> && (u & sign)) u = U(u | U(~mask));
    }
    out[i] = float(slope * double(T(u)) + intercept);
  }
}

// The decoders GDCM calls trust the sizes inside a compressed frame: a JPEG 2000 stream
// larger than the header's rows and columns is written past the end of GDCM's buffer, an
// RLE segment offset past the end of the fragment is read from. So each frame's own header
// (JPEG and JPEG-LS SOF, JPEG 2000 SIZ, the RLE header) must agree with the file's first.
class FrameCheck {
 public:
  FrameCheck(std::string_view data, const FileFacts& f) : data_(data), f_(f) {}

  void Frame(uint64_t at, uint64_t length) const {
    const std::string& ts = f_.transferSyntax;
    if (ts == kRle)
      Rle(at, length);
    else if (ts.rfind("1.2.840.10008.1.2.4.9", 0) == 0)
      Jpeg2000(at, length);
    else if (ts.rfind("1.2.840.10008.1.2.4.", 0) == 0)
      Jpeg(at, length);
  }

 private:
  [[noreturn]] void Wrong(const std::string& what) const {
    throw ToolError(kUnreadable, f_.path + ": a damaged compressed frame: " + what);
  }
  uint32_t Be(uint64_t at, int n) const {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | uint8_t(data_[size_t(at) + size_t(k)]);
    return v;
  }
  uint32_t Le32(uint64_t at) const {
    return uint32_t(uint8_t(data_[at])) | uint32_t(uint8_t(data_[at + 1])) << 8 |
           uint32_t(uint8_t(data_[at + 2])) << 16 | uint32_t(uint8_t(data_[at + 3])) << 24;
  }
  void Size(int64_t width, int64_t height, int64_t components, int64_t precision) const {
    if (width != f_.columns || height != f_.rows || components != 1 || precision < 1 || precision > f_.bitsAllocated)
      Wrong("its stream holds " + std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
            std::to_string(components) + " components and " + std::to_string(precision) + " bits; the header says " +
            std::to_string(f_.columns) + " x " + std::to_string(f_.rows) + " of 1 and at most " +
            std::to_string(f_.bitsAllocated));
  }

  void Rle(uint64_t at, uint64_t length) const {
    if (length < 64) Wrong("an RLE header of " + std::to_string(length) + " bytes");
    const uint32_t segments = Le32(at);
    if (segments != uint32_t(f_.bitsAllocated / 8)) Wrong(std::to_string(segments) + " RLE segments");
    uint32_t previous = 0;
    for (uint32_t k = 0; k < 15; ++k) {
      const uint32_t offset = Le32(at + 4 + 4 * k);
      if (k < segments ? (k == 0 ? offset != 64 : offset <= previous) || offset >= length : offset != 0)
        Wrong("RLE segment offsets out of order or beyond the fragment");
      previous = offset;
    }
  }

  void Jpeg2000(uint64_t at, uint64_t length) const {
    // The codestream may sit in a JP2 box; its SIZ marker follows SOC.
    const size_t found = data_.substr(size_t(at), size_t(length)).find("\xFF\x4F\xFF\x51");
    if (found == std::string::npos || found + 4 + 38 + 3 > length) Wrong("no JPEG 2000 SIZ marker");
    const uint64_t siz = at + found + 4;  // Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, tiles, Csiz, components
    const int64_t width = int64_t(Be(siz + 4, 4)) - int64_t(Be(siz + 12, 4));
    const int64_t height = int64_t(Be(siz + 8, 4)) - int64_t(Be(siz + 16, 4));
    const uint32_t components = Be(siz + 36, 2);
    if (components < 1 || found + 4 + 38 + 3 * uint64_t(components) > length) Wrong("a short JPEG 2000 SIZ marker");
    for (uint32_t c = 0; c < components; ++c)
      if (Be(siz + 38 + 3 * c + 1, 1) != 1 || Be(siz + 38 + 3 * c + 2, 1) != 1)
        Wrong("subsampled JPEG 2000 components");
    Size(width, height, components, int64_t(Be(siz + 38, 1) & 0x7F) + 1);
  }

  void Jpeg(uint64_t at, uint64_t length) const {
    const uint64_t end = at + length;
    if (length < 4 || Be(at, 2) != 0xFFD8) Wrong("no JPEG start of image");
    uint64_t p = at + 2;
    while (p + 4 <= end) {
      if (uint8_t(data_[p]) != 0xFF) Wrong("a JPEG marker out of place");
      const uint32_t marker = Be(p + 1, 1);
      if (marker == 0xFF) {  // fill byte
        ++p;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        p += 2;
        continue;
      }
      const uint32_t size = Be(p + 2, 2);
      const bool frame = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
                         marker == 0xF7;  // SOF0..15, and JPEG-LS's SOF55
      if (frame) {
        if (p + 2 + 6 > end || size < 8) Wrong("a short JPEG frame header");
        Size(Be(p + 7, 2), Be(p + 5, 2), Be(p + 9, 1), Be(p + 4, 1));
        return;
      }
      if (marker == 0xDA || marker == 0xD9 || size < 2) break;  // scan data, or the end, before any frame header
      p += 2 + size;
    }
    Wrong("no JPEG frame header before its data");
  }

  std::string_view data_;
  const FileFacts& f_;
};

// Each frame's first fragment (where its value starts, and its length): from the offset
// table, or one fragment a frame, or every fragment for a single frame.
std::vector<std::pair<uint64_t, uint64_t>> FrameFragments(std::string_view data, const Walked& walked,
                                                          const FileFacts& f) {
  const auto& [tableAt, tableLength] = walked.fragments[0];
  const size_t fragments = walked.fragments.size() - 1;
  if (fragments == 0) throw ToolError(kUnreadable, f.path + ": encapsulated pixel data without a fragment");
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (fragments == size_t(f.frames) || f.frames == 1) {
    for (int64_t k = 0; k < f.frames; ++k) out.push_back(walked.fragments[size_t(k) + 1]);
    return out;
  }
  if (tableLength != 4 * uint64_t(f.frames))
    throw ToolError(kUnsupported, f.path + ": " + std::to_string(fragments) + " compressed fragments for " +
                                      std::to_string(f.frames) + " frames, and no offset table to tell them apart");
  const uint64_t first = walked.fragments[1].first - 8;  // offsets count from the first fragment's item
  for (int64_t k = 0; k < f.frames; ++k) {
    const uint64_t offset =
        uint64_t(uint8_t(data[tableAt + 4 * k])) | uint64_t(uint8_t(data[tableAt + 4 * k + 1])) << 8 |
        uint64_t(uint8_t(data[tableAt + 4 * k + 2])) << 16 | uint64_t(uint8_t(data[tableAt + 4 * k + 3])) << 24;
    const auto at = std::find_if(walked.fragments.begin() + 1, walked.fragments.end(),
                                 [&](const auto& fragment) { return fragment.first - 8 == first + offset; });
    if (at == walked.fragments.end())
      throw ToolError(kUnreadable, f.path + ": an offset table that points between fragments");
    out.push_back(*at);
  }
  return out;
}

// RLE Lossless, decoded here: each frame one fragment, a 64-byte header of segment offsets,
// then one PackBits segment per byte of a sample, the most significant first. (GDCM's own
// codec stops on an assertion where an RT dose grid's frame count and its offsets differ.)
// Every byte of the frames is written, or it throws.
const char* RleFrames(const FileFacts& f, std::string_view data, const Walked& walked, Scratch* into) {
  const size_t plane = size_t(f.rows) * size_t(f.columns), width = size_t(f.bitsAllocated / 8);
  char* out = into->Get(plane * width * size_t(f.frames), f.path);
  const auto fragments = FrameFragments(data, walked, f);
  for (size_t k = 0; k < fragments.size(); ++k) {
    // Named apart, not bound as a pair: a lambda below uses them, which C++17 does not
    // allow of structured bindings (clang refuses it).
    const uint64_t at = fragments[k].first, length = fragments[k].second;
    FrameCheck(data, f).Frame(at, length);  // the segment count and offsets are sound
    for (size_t segment = 0; segment < width; ++segment) {
      // A copy of the binding: C++17 lets no lambda capture a structured binding (clang
      // refuses it; gcc takes it).
      const auto offsetAt = [&, at = at](size_t n) {
        const uint64_t o = at + 4 + 4 * n;
        return uint64_t(uint8_t(data[o])) | uint64_t(uint8_t(data[o + 1])) << 8 |
               uint64_t(uint8_t(data[o + 2])) << 16 | uint64_t(uint8_t(data[o + 3])) << 24;
      };
      uint64_t p = at + offsetAt(segment);
      const uint64_t stop = at + (segment + 1 < width ? offsetAt(segment + 1) : length);
      char* sample = out + k * plane * width + (width - 1 - segment);  // little endian
      size_t done = 0;
      while (done < plane && p < stop) {
        const int n = int8_t(data[p++]);
        if (n >= 0) {
          if (stop - p < uint64_t(n) + 1 || plane - done < size_t(n) + 1) break;
          for (int i = 0; i <= n; ++i) sample[(done++) * width] = data[p++];
        } else if (n != -128) {
          if (p >= stop || plane - done < size_t(1 - n)) break;
          for (int i = 0; i < 1 - n; ++i) sample[(done++) * width] = data[p];
          ++p;
        }
      }
      if (done != plane)
        throw ToolError(kUnreadable, f.path + ": a damaged compressed frame: RLE segment " + std::to_string(segment) +
                                         " of frame " + std::to_string(k) + " decodes to " + std::to_string(done) +
                                         " of its " + std::to_string(plane) + " bytes");
    }
  }
  return out;
}

constexpr const char* kBigEndian = "1.2.840.10008.1.2.2";

// Big-endian samples of `width` bytes put in this machine's order.
void SwapSamples(char* p, size_t bytes, size_t width) {
  for (size_t at = 0; at + width <= bytes; at += width) std::reverse(p + at, p + at + width);
}

// Native pixel data, taken from the file's bytes as they stand: its length must be what the
// header claims (the scan checked it; the file is read again here), big-endian samples are
// put in this machine's order (in `into`; otherwise the bytes are used where they lie).
const char* NativeFrames(const FileFacts& f, std::string_view all, const Walked& walked, Scratch* into) {
  const uint64_t expected = ExpectedPixelBytes(f);
  if (!PixelLengthFits(walked.pixelLength, expected))
    throw ToolError(kUnreadable, f.path + ": " + PixelLengthText(walked.pixelLength, expected));
  const std::string_view data = walked.inflated.empty() ? all : std::string_view(walked.inflated);
  const char* pixels = data.data() + walked.pixelValue;
  // Big endian swaps each sample; single bits come in words where the value is OW.
  size_t width = size_t(f.bitsAllocated / 8);
  if (f.bitsAllocated == 1) width = std::string(walked.pixelVR) == "OW" ? 2 : 1;
  if (f.transferSyntax != kBigEndian || width < 2) return pixels;
  char* swapped = into->Get(size_t(expected), f.path);
  std::memcpy(swapped, pixels, size_t(expected));
  SwapSamples(swapped, size_t(expected), width);
  return swapped;
}

// Compressed or deflated pixel data through GDCM's decoders, each frame's header checked first.
const char* DecodedFrames(const FileFacts& f, std::string_view all, const MemoryBytes& checked, const Walked& walked,
                          uint64_t maxBytes, Scratch* into) {
  if (!walked.fragments.empty()) {
    const FrameCheck check(all, f);
    for (const auto& [at, length] : FrameFragments(all, walked, f)) check.Frame(at, length);
  }
  const std::string parsed = ForGdcm(checked, walked, walked.end, maxBytes, f.path);
  MemoryStreamBuffer buffer(parsed.data(), parsed.size());
  std::istream stream(&buffer);
  gdcm::ImageReader reader;
  reader.SetStream(stream);
  if (!reader.Read()) throw ToolError(kUnreadable, f.path + ": its image cannot be read");
  const gdcm::Image& gi = reader.GetImage();
  const uint64_t expected = ExpectedPixelBytes(f);
  if (gi.GetDimension(0) != unsigned(f.columns) || gi.GetDimension(1) != unsigned(f.rows) ||
      gi.GetPixelFormat().GetSamplesPerPixel() != 1 || gi.GetPixelFormat().GetBitsAllocated() != f.bitsAllocated)
    throw ToolError(kUnreadable, f.path + ": its pixel data does not match its header");
  if (gi.GetBufferLength() != expected)
    throw ToolError(kUnreadable, f.path + ": its pixel data decodes to " + std::to_string(gi.GetBufferLength()) +
                                     " bytes, not the " + std::to_string(expected) + " its header claims");
  char* pixels = into->Get(size_t(expected), f.path);
  if (!gi.GetBuffer(pixels))
    throw ToolError(kUnsupported,
                    f.path + ": its pixel data cannot be decoded (" + TransferSyntaxName(f.transferSyntax) + ")");
  return pixels;
}

// The stored samples of one slice: its frame, or a mosaic's tile k (row by row from the
// top left), gathered into `tile`.
const char* SliceSamples(const FileFacts& f, const char* pixels, int64_t frame, Scratch* tile) {
  const size_t storedBytes = size_t(f.bitsAllocated / 8);
  const size_t frameBytes = size_t(f.rows) * size_t(f.columns) * storedBytes;
  if (!f.tilesAcross) return pixels + size_t(frame) * frameBytes;
  const size_t across = size_t(f.tilesAcross), line = size_t(f.sliceColumns) * storedBytes;
  const size_t top = size_t(frame) / across * size_t(f.sliceRows), left = size_t(frame) % across * line;
  char* out = tile->Get(size_t(f.sliceRows) * line, f.path);
  for (size_t r = 0; r < size_t(f.sliceRows); ++r)
    std::memcpy(out + r * line, pixels + (top + r) * size_t(f.columns) * storedBytes + left, line);
  return out;
}

// One slice's plane from its stored samples: as stored (`in` may be `out`), or scaled by the
// slice's own slope and intercept into float32.
void PutSlice(const FileFacts& f, const char* in, const Slice& s, bool toFloat, uint8_t* out) {
  const size_t plane = size_t(f.sliceRows) * size_t(f.sliceColumns);
  const int bits = int(f.bitsStored);
  const bool isSigned = f.signedness == 1;
  if (toFloat) {
    float* o = reinterpret_cast<float*>(out);
    switch (f.bitsAllocated) {
      case 8:
        return isSigned ? ScaleSamples<int8_t>(in, plane, bits, s.slope, s.intercept, o)
                        : ScaleSamples<uint8_t>(in, plane, bits, s.slope, s.intercept, o);
      case 16:
        return isSigned ? ScaleSamples<int16_t>(in, plane, bits, s.slope, s.intercept, o)
                        : ScaleSamples<uint16_t>(in, plane, bits, s.slope, s.intercept, o);
      default:
        return isSigned ? ScaleSamples<int32_t>(in, plane, bits, s.slope, s.intercept, o)
                        : ScaleSamples<uint32_t>(in, plane, bits, s.slope, s.intercept, o);
    }
  }
  switch (f.bitsAllocated) {
    case 8:
      return isSigned ? CopySamples(in, plane, bits, reinterpret_cast<int8_t*>(out)) : CopySamples(in, plane, bits, out);
    case 16:
      return isSigned ? CopySamples(in, plane, bits, reinterpret_cast<int16_t*>(out))
                      : CopySamples(in, plane, bits, reinterpret_cast<uint16_t*>(out));
    default:
      return isSigned ? CopySamples(in, plane, bits, reinterpret_cast<int32_t*>(out))
                      : CopySamples(in, plane, bits, reinterpret_cast<uint32_t*>(out));
  }
}

}  // namespace

char* Scratch::Get(size_t n, const std::string& path) {
  if (n > size_ || !data_) {
    data_.reset(new (std::nothrow) char[n ? n : 1]);
    size_ = data_ ? n : 0;
    if (!data_) throw ToolError(kUnsupported, path + ": cannot allocate " + ByteSize(n) + " for its pixel data");
  }
  return data_.get();
}

size_t PlaneBytes(const FileFacts& f, bool toFloat) {
  return size_t(f.sliceRows) * size_t(f.sliceColumns) * (toFloat ? 4 : size_t(f.bitsAllocated / 8));
}

bool ReadHere(const FileFacts& f) { return f.pixelLength != kUndefinedLength && f.transferSyntax != kDeflated; }

void ReadNativeSlices(const FileFacts& f, const std::vector<Wanted>& wanted, const Volume& v, bool toFloat,
                      uint64_t maxBytes, Scratches* scratch) {
  const FileBytes file(f.path);
  Walked walked;
  WalkFile(file, f.path, maxBytes, &walked);  // the header alone is read: the walk steps over values
  if (!walked.pixelTag) throw ToolError(kUnreadable, f.path + ": has no pixel data any more");
  if (walked.pixelLength == kUndefinedLength || !walked.inflated.empty() || walked.transferSyntax != f.transferSyntax)
    throw ToolError(kUnreadable, f.path + ": its pixel data is no longer stored as it was when the series was read");
  const uint64_t expected = ExpectedPixelBytes(f);
  if (!PixelLengthFits(walked.pixelLength, expected))
    throw ToolError(kUnreadable, f.path + ": " + PixelLengthText(walked.pixelLength, expected));
  if (walked.pixelValue > file.size() || file.size() - walked.pixelValue < expected)
    throw ToolError(kUnreadable, f.path + ": the file ends inside its pixel data");
  const size_t storedBytes = size_t(f.bitsAllocated / 8);
  const size_t frameBytes = size_t(f.rows) * size_t(f.columns) * storedBytes;
  const bool swap = f.transferSyntax == kBigEndian && storedBytes > 1;
  int64_t held = -1;  // the frame in scratch->pixels (a mosaic's tiles share one)
  for (const Wanted& w : wanted) {
    const int64_t frame = f.tilesAcross ? 0 : w.frame;
    if (frame < 0 || frame >= f.frames) throw ToolError(kUnreadable, f.path + ": has fewer frames than it had");
    const uint64_t at = walked.pixelValue + uint64_t(frame) * frameBytes;
    if (!toFloat && !f.tilesAcross && !swap) {  // straight into the plane, the bits above Bits Stored cleared there
      file.Copy(at, w.to, frameBytes);
      PutSlice(f, reinterpret_cast<const char*>(w.to), v.slices[w.z], false, w.to);
      continue;
    }
    char* pixels = scratch->pixels.Get(frameBytes, f.path);
    if (frame != held) {
      file.Copy(at, pixels, frameBytes);
      if (swap) SwapSamples(pixels, frameBytes, storedBytes);
      held = frame;
    }
    PutSlice(f, SliceSamples(f, pixels, f.tilesAcross ? w.frame : 0, &scratch->tile), v.slices[w.z], toFloat, w.to);
  }
}

void DecodeSlices(const FileFacts& f, const std::vector<Wanted>& wanted, const Volume& v, bool toFloat,
                  uint64_t maxBytes, Scratches* scratch) {
  const FileBytes file(f.path);
  if (file.size() > maxBytes)
    throw ToolError(kUnsupported, f.path + ": " + ByteSize(file.size()) +
                                      " of DICOM header and data, more than the memory limit of " +
                                      ByteSize(maxBytes) + " (--max-memory)");
  char* bytes = scratch->file.Get(size_t(file.size()), f.path);
  file.Copy(0, bytes, size_t(file.size()));
  const std::string_view all(bytes, size_t(file.size()));
  const MemoryBytes checked(all.data(), all.size());
  Walked walked;
  WalkFile(checked, f.path, maxBytes, &walked);
  if (!walked.pixelTag) throw ToolError(kUnreadable, f.path + ": has no pixel data any more");
  const bool native = walked.pixelLength != kUndefinedLength;
  const char* pixels = native                      ? NativeFrames(f, all, walked, &scratch->pixels)
                       : f.transferSyntax == kRle ? RleFrames(f, all, walked, &scratch->pixels)
                                                  : DecodedFrames(f, all, checked, walked, maxBytes, &scratch->pixels);
  for (const Wanted& w : wanted)
    PutSlice(f, SliceSamples(f, pixels, w.frame, &scratch->tile), v.slices[w.z], toFloat, w.to);
}

std::vector<uint8_t> SegmentationFrames(const FileFacts& f, uint64_t maxBytes) {
  const FileBytes file(f.path);
  const std::string all = file.Head(file.size(), maxBytes, f.path);
  const MemoryBytes checked(all.data(), all.size());
  Walked walked;
  WalkFile(checked, f.path, maxBytes, &walked);
  if (!walked.pixelTag) throw ToolError(kUnreadable, f.path + ": has no pixel data any more");
  const size_t plane = size_t(f.rows) * size_t(f.columns), frames = size_t(f.frames);
  if (plane * frames > maxBytes)
    throw ToolError(kUnsupported, f.path + ": " + std::to_string(frames) + " frames of " + std::to_string(f.columns) +
                                      " x " + std::to_string(f.rows) + " need more than the memory limit of " +
                                      ByteSize(maxBytes) + " (--max-memory)");
  std::vector<uint8_t> out(plane * frames);
  Scratch scratch;
  if (f.bitsAllocated == 1) {
    if (walked.pixelLength == kUndefinedLength)
      throw ToolError(kUnsupported, f.path + ": a compressed BINARY Segmentation (" +
                                        TransferSyntaxName(f.transferSyntax) + ") is not read");
    // Single bits run on from frame to frame, the first pixel in a byte's lowest bit.
    const char* packed = NativeFrames(f, all, walked, &scratch);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (uint8_t(packed[i / 8]) >> (i % 8)) & 1;
    return out;
  }
  if (walked.pixelLength == kUndefinedLength && f.transferSyntax != kRle)
    throw ToolError(kUnsupported, f.path + ": a Segmentation compressed as " + TransferSyntaxName(f.transferSyntax) +
                                      " is not read");
  const char* bytes = walked.pixelLength != kUndefinedLength ? NativeFrames(f, all, walked, &scratch)
                                                             : RleFrames(f, all, walked, &scratch);
  std::memcpy(out.data(), bytes, out.size());
  return out;
}

}  // namespace dicom
}  // namespace quorvel_tool
