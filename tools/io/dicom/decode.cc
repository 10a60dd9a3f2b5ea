// decode.cc -- pixel data through GDCM's decoders, in a child process.
#include "io/dicom/decode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdcmImage.h>
#include <gdcmImageReader.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <type_traits>

#include "io/dicom/common.h"
#include "io/dicom/walk.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// Stored samples of one frame, with the bits above Bits Stored cleared (or, for signed
// samples, filled with the sign), as the standard defines the value.
template <class T>
void CopySamples(const char* in, size_t count, int bitsStored, T* out) {
  std::memcpy(out, in, count * sizeof(T));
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
  std::vector<T> raw(count);
  CopySamples(in, count, bitsStored, raw.data());
  for (size_t i = 0; i < count; ++i) out[i] = float(slope * double(raw[i]) + intercept);
}

// The decoders GDCM calls trust the sizes inside a compressed frame: a JPEG 2000 stream
// larger than the header's rows and columns is written past the end of GDCM's buffer, an
// RLE segment offset past the end of the fragment is read from. So each frame's own header
// (JPEG and JPEG-LS SOF, JPEG 2000 SIZ, the RLE header) must agree with the file's first.
class FrameCheck {
 public:
  FrameCheck(const std::string& data, const FileFacts& f) : data_(data), f_(f) {}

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

  const std::string& data_;
  const FileFacts& f_;
};

// Each frame's first fragment (where its value starts, and its length): from the offset
// table, or one fragment a frame, or every fragment for a single frame.
std::vector<std::pair<uint64_t, uint64_t>> FrameFragments(const std::string& data, const Walked& walked,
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
std::vector<char> RleFrames(const FileFacts& f, const std::string& data, const Walked& walked) {
  const size_t plane = size_t(f.rows) * size_t(f.columns), width = size_t(f.bitsAllocated / 8);
  std::vector<char> out(plane * width * size_t(f.frames));
  const auto fragments = FrameFragments(data, walked, f);
  for (size_t k = 0; k < fragments.size(); ++k) {
    const auto [at, length] = fragments[k];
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
      char* sample = out.data() + k * plane * width + (width - 1 - segment);  // little endian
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

// Native pixel data, taken from the file's bytes as they stand: its length must be what the
// header claims (the scan checked it; the file is read again here), big-endian samples are
// put in this machine's order.
std::vector<char> NativeFrames(const FileFacts& f, const std::string& all, const Walked& walked) {
  const uint64_t expected = ExpectedPixelBytes(f);
  if (!PixelLengthFits(walked.pixelLength, expected))
    throw ToolError(kUnreadable, f.path + ": " + PixelLengthText(walked.pixelLength, expected));
  const std::string& data = walked.inflated.empty() ? all : walked.inflated;
  std::vector<char> pixels(data.begin() + ptrdiff_t(walked.pixelValue),
                           data.begin() + ptrdiff_t(walked.pixelValue + expected));
  // Big endian swaps each sample; single bits come in words where the value is OW.
  size_t width = size_t(f.bitsAllocated / 8);
  if (f.bitsAllocated == 1) width = std::string(walked.pixelVR) == "OW" ? 2 : 1;
  if (f.transferSyntax == "1.2.840.10008.1.2.2" && width > 1)
    for (size_t at = 0; at + width <= pixels.size(); at += width) std::reverse(&pixels[at], &pixels[at] + width);
  return pixels;
}

// Compressed or deflated pixel data through GDCM's decoders, each frame's header checked first.
std::vector<char> DecodedFrames(const FileFacts& f, const std::string& all, const MemoryBytes& checked,
                                const Walked& walked, uint64_t maxBytes) {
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
  std::vector<char> pixels(static_cast<size_t>(expected));
  if (!gi.GetBuffer(pixels.data()))
    throw ToolError(kUnsupported,
                    f.path + ": its pixel data cannot be decoded (" + TransferSyntaxName(f.transferSyntax) + ")");
  return pixels;
}

// Decodes one file's frames and hands each slice's plane (stored type, or float32 where
// `toFloat`) to `put(z, bytes)`.
template <class Put>
void DecodeFile(const FileFacts& f, const std::vector<std::pair<int64_t, size_t>>& frames, const Volume& v,
                bool toFloat, uint64_t maxBytes, Put&& put) {
  const size_t plane = size_t(f.sliceRows) * size_t(f.sliceColumns);
  const size_t storedBytes = size_t(f.bitsAllocated / 8);
  const FileBytes file(f.path);
  const std::string all = file.Head(file.size(), maxBytes, f.path);
  const MemoryBytes checked(all.data(), all.size());
  Walked walked;
  WalkFile(checked, f.path, maxBytes, &walked);
  if (!walked.pixelTag) throw ToolError(kUnreadable, f.path + ": has no pixel data any more");
  const bool native = walked.pixelLength != kUndefinedLength;
  const std::vector<char> pixels = native ? NativeFrames(f, all, walked)
                                   : f.transferSyntax == kRle ? RleFrames(f, all, walked)
                                                              : DecodedFrames(f, all, checked, walked, maxBytes);
  const size_t frameBytes = size_t(f.rows) * size_t(f.columns) * storedBytes;
  std::vector<char> tile(f.tilesAcross ? plane * storedBytes : 0);
  // A mosaic's slice k is its tile k, row by row from the top left.
  const auto frameAt = [&](int64_t frame) -> const char* {
    if (!f.tilesAcross) return pixels.data() + size_t(frame) * frameBytes;
    const size_t across = size_t(f.tilesAcross), line = size_t(f.sliceColumns) * storedBytes;
    const size_t top = size_t(frame) / across * size_t(f.sliceRows), left = size_t(frame) % across * line;
    for (size_t r = 0; r < size_t(f.sliceRows); ++r)
      std::memcpy(tile.data() + r * line, pixels.data() + (top + r) * size_t(f.columns) * storedBytes + left, line);
    return tile.data();
  };
  std::vector<uint8_t> out(plane * (toFloat ? 4 : storedBytes));
  const int bits = int(f.bitsStored);
  const bool isSigned = f.signedness == 1;
  for (const auto& [frame, z] : frames) {
    const char* in = frameAt(frame);
    const Slice& s = v.slices[z];
    if (toFloat) {
      float* o = reinterpret_cast<float*>(out.data());
      switch (f.bitsAllocated) {
        case 8:
          isSigned ? ScaleSamples<int8_t>(in, plane, bits, s.slope, s.intercept, o)
                   : ScaleSamples<uint8_t>(in, plane, bits, s.slope, s.intercept, o);
          break;
        case 16:
          isSigned ? ScaleSamples<int16_t>(in, plane, bits, s.slope, s.intercept, o)
                   : ScaleSamples<uint16_t>(in, plane, bits, s.slope, s.intercept, o);
          break;
        default:
          isSigned ? ScaleSamples<int32_t>(in, plane, bits, s.slope, s.intercept, o)
                   : ScaleSamples<uint32_t>(in, plane, bits, s.slope, s.intercept, o);
          break;
      }
    } else {
      uint8_t* o = out.data();
      switch (f.bitsAllocated) {
        case 8:
          isSigned ? CopySamples(in, plane, bits, reinterpret_cast<int8_t*>(o)) : CopySamples(in, plane, bits, o);
          break;
        case 16:
          isSigned ? CopySamples(in, plane, bits, reinterpret_cast<int16_t*>(o))
                   : CopySamples(in, plane, bits, reinterpret_cast<uint16_t*>(o));
          break;
        default:
          isSigned ? CopySamples(in, plane, bits, reinterpret_cast<int32_t*>(o))
                   : CopySamples(in, plane, bits, reinterpret_cast<uint32_t*>(o));
          break;
      }
    }
    put(z, out.data());
  }
}

}  // namespace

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
  if (f.bitsAllocated == 1) {
    if (walked.pixelLength == kUndefinedLength)
      throw ToolError(kUnsupported, f.path + ": a compressed BINARY Segmentation (" +
                                        TransferSyntaxName(f.transferSyntax) + ") is not read");
    // Single bits run on from frame to frame, the first pixel in a byte's lowest bit.
    const std::vector<char> packed = NativeFrames(f, all, walked);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (uint8_t(packed[i / 8]) >> (i % 8)) & 1;
    return out;
  }
  if (walked.pixelLength == kUndefinedLength && f.transferSyntax != kRle)
    throw ToolError(kUnsupported, f.path + ": a Segmentation compressed as " + TransferSyntaxName(f.transferSyntax) +
                                      " is not read");
  const std::vector<char> bytes = walked.pixelLength != kUndefinedLength ? NativeFrames(f, all, walked)
                                                                         : RleFrames(f, all, walked);
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

namespace {

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = write(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= size_t(done);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t done = read(fd, p, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= size_t(done);
  }
  return true;
}

using FramesByFile = std::map<size_t, std::vector<std::pair<int64_t, size_t>>>;  // file -> (frame, slice index)

// One error as the child reports it: its code and its message.
void SendError(int out, int32_t code, const std::string& message) {
  const uint64_t length = message.size();
  if (WriteAll(out, "E", 1) && WriteAll(out, &code, sizeof code) && WriteAll(out, &length, sizeof length))
    WriteAll(out, message.data(), message.size());
}

// The child's side: each slice's plane as 'D', its index and its bytes, or one 'E'.
[[noreturn]] void RunDecoder(int out, const Input& input, const FramesByFile& byFile, const Volume& v, bool toFloat,
                             uint64_t maxBytes, size_t planeBytes) {
  // No output of its own (the decoders print to stderr), no signal handlers of the
  // parent's (they remove its temporaries), and _exit, so that nothing buffered in the
  // parent is written twice.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 2);
  try {
    for (const auto& [index, frames] : byFile)
      DecodeFile(input.files[index], frames, v, toFloat, maxBytes, [&](size_t z, const uint8_t* plane) {
        const uint64_t at = z;
        if (!WriteAll(out, "D", 1) || !WriteAll(out, &at, sizeof at) || !WriteAll(out, plane, planeBytes)) _exit(1);
      });
  } catch (const ToolError& e) {
    SendError(out, e.code(), e.what());
  } catch (const std::exception& e) {
    SendError(out, kUnsupported, input.path + ": " + e.what());
  }
  _exit(0);
}

// The parent's side: every plane into `voxels`, or the child's error, or what stopped it.
void Receive(int in, pid_t child, const Input& input, const FramesByFile& byFile, const Volume& v, size_t planeBytes,
             uint8_t* voxels) {
  const auto finish = [&]() {
    close(in);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  for (const auto& [index, frames] : byFile) {
    for (size_t k = 0; k < frames.size(); ++k) {
      char kind = 0;
      uint64_t z = 0;
      if (!ReadAll(in, &kind, 1)) {
        const int status = finish();
        throw ToolError(kUnreadable,
                        input.files[index].path + ": its pixel data stopped the decoder" +
                            (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "") +
                            ": the file is damaged, or of a kind the decoder cannot read");
      }
      if (kind == 'E') {
        int32_t code = kUnsupported;
        uint64_t length = 0;
        std::string message;
        if (ReadAll(in, &code, sizeof code) && ReadAll(in, &length, sizeof length) && length < (1 << 20)) {
          message.resize(size_t(length));
          if (!ReadAll(in, message.data(), message.size())) message.clear();
        }
        finish();
        throw ToolError(ExitCode(code), message.empty() ? input.files[index].path + ": cannot be decoded" : message);
      }
      if (kind != 'D' || !ReadAll(in, &z, sizeof z) || z >= v.slices.size() ||
          !ReadAll(in, voxels + z * planeBytes, planeBytes)) {
        finish();
        throw ToolError(kUnreadable, input.files[index].path + ": its pixel data stopped the decoder");
      }
    }
  }
  const int status = finish();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw ToolError(kUnreadable, input.path + ": the decoder did not finish");
}

}  // namespace

// The pixel data is decoded in a child process. The decoders behind GDCM (openjpeg,
// CharLS, libjpeg, its own RLE codec) have written past their buffers and stopped on
// assertions on damaged frames; there that ends the child, and the tool reports it. The
// child sends each slice's plane through a pipe in an order both sides know, or one error.
void Decode(const Input& input, const Volume& v, bool toFloat, uint64_t maxBytes, Image* image) {
  const FileFacts& first = input.files[v.slices[0].file];
  const size_t planeBytes =
      size_t(first.sliceRows) * size_t(first.sliceColumns) * (toFloat ? 4 : size_t(first.bitsAllocated / 8));
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t(planeBytes), uint64_t(v.slices.size()), &bytes) || bytes > maxBytes)
    throw ToolError(kUnsupported, input.path + ": a series of " + image->geometry.DimensionsText() + " " +
                                      image->typeName() + " voxels (" + ByteSize(bytes ? bytes : UINT64_MAX) +
                                      "), more than the memory limit of " + ByteSize(maxBytes) +
                                      " (--max-memory)");
  image->data_.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
  if (!image->data_)
    throw ToolError(kUnsupported, input.path + ": cannot allocate " + ByteSize(bytes) + " for its voxels");

  FramesByFile byFile;
  for (size_t z = 0; z < v.slices.size(); ++z) byFile[v.slices[z].file].push_back({v.slices[z].frame, z});
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0)
    throw ToolError(kUnsupported, input.path + ": cannot start decoding: " + std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(channel[0]);
    close(channel[1]);
    throw ToolError(kUnsupported, input.path + ": cannot start decoding: " + std::strerror(error));
  }
  if (child == 0) {
    close(channel[0]);
    RunDecoder(channel[1], input, byFile, v, toFloat, maxBytes, planeBytes);
  }
  close(channel[1]);
  Receive(channel[0], child, input, byFile, v, planeBytes, image->data_.get());
}

}  // namespace dicom
}  // namespace quorvel_tool
