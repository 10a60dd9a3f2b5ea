// walk.cc -- the element-by-element walk of a Part 10 file.
#include "io/dicom/walk.h"

#include <zlib.h>

#include <optional>

#include "io/dicom/common.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// Follows every element, sequence item and pixel fragment of a Part 10 file through their
// lengths, and refuses the file where one reaches past its end or the structure is not
// DICOM's.
class Walker {
 public:
  Walker(const Bytes& bytes, const std::string& name, Walked* walked = nullptr)
      : bytes_(bytes), name_(name), walked_(walked) {}

  // The meta information (explicit VR little endian, group 0002) after the preamble.
  // GDCM must read it as this walk does, so it has to be complete and agree with itself:
  // known VRs, a group length (if any) that is the group's, a transfer syntax this reader
  // knows how to walk.
  uint64_t Meta(uint64_t at, Walked* out) {
    std::optional<uint64_t> groupEnd;
    while (bytes_.size() - at >= 8 && U16(at, false) == 0x0002) {
      const uint16_t element = U16(at + 2, false);
      char vr[2];
      bytes_.Copy(at + 4, vr, 2);
      if (!KnownVR(vr)) Broken("no value representation at byte " + std::to_string(at + 4));
      uint64_t length, value;
      if (LongVR(vr)) {
        Need(at, 12, bytes_.size());
        length = U32(at + 8, false);
        value = at + 12;
      } else {
        length = U16(at + 6, false);
        value = at + 8;
      }
      Need(value, length, bytes_.size());
      if ((element == 0x0010 || element == 0x0002) && length <= 256) {
        std::string text(size_t(length), '\0');
        bytes_.Copy(value, text.data(), text.size());
        (element == 0x0010 ? out->transferSyntax : out->mediaClass) = Trim(text);
      }
      if (element == 0x0000 && length == 4) groupEnd = value + 4 + U32(value, false);
      at = value + length;
    }
    if (groupEnd && *groupEnd != at) Broken("its meta information group length is not the group's");
    if (out->transferSyntax.empty()) Broken("its meta information names no transfer syntax");
    if (!KnownSyntax(out->transferSyntax))
      throw ToolError(kUnsupported, name_ + ": transfer syntax " + out->transferSyntax + " is not read");
    return at;
  }

  static Encoding EncodingOf(const std::string& syntax) {
    Encoding e;
    if (syntax == "1.2.840.10008.1.2") e.explicitVR = false;
    if (syntax == "1.2.840.10008.1.2.2") e.bigEndian = true;
    return e;
  }

  // The elements from `at` to `end` (or, in an item of undefined length, to its
  // delimiter); returns the offset after them.
  uint64_t Elements(uint64_t at, uint64_t end, Encoding e, bool untilDelimiter, int depth, uint64_t* pixelTag) {
    if (depth > kMaxDepth) Broken("sequences nested more than " + std::to_string(kMaxDepth) + " deep");
    // The data set's elements come in increasing tag order, each once: GDCM reads up to a
    // tag by that order, and an element met twice (a second Pixel Data) is read where the
    // walk did not look.
    uint32_t previous = 0;
    bool first = true;
    while (at < end) {
      if (depth == 0 && end - at < 8) {
        // A few zero bytes after the last element pass as padding; they are not parsed.
        char rest[8] = {0};
        bytes_.Copy(at, rest, size_t(end - at));
        for (uint64_t k = 0; k < end - at; ++k)
          if (rest[k]) Broken("stray bytes after the last element, at byte " + std::to_string(at));
        return at;
      }
      Need(at, 8, end);
      const uint16_t group = U16(at, e.bigEndian), element = U16(at + 2, e.bigEndian);
      if (group == 0xFFFE) {
        if (element == 0xE00D && untilDelimiter) return at + 8;
        Broken("a sequence delimiter where an element belongs, at byte " + std::to_string(at));
      }
      const uint32_t tag = uint32_t(group) << 16 | element;
      if (depth == 0 && !first && tag <= previous)
        Broken("its elements are out of order, or one is repeated, at byte " + std::to_string(at));
      previous = tag;
      first = false;
      char vr[2] = {0, 0};
      uint64_t length, value;
      if (e.explicitVR) {
        bytes_.Copy(at + 4, vr, 2);
        if (!KnownVR(vr)) Broken("no value representation at byte " + std::to_string(at + 4));
        if (LongVR(vr)) {
          Need(at, 12, end);
          length = U32(at + 8, e.bigEndian);
          value = at + 12;
        } else {
          length = U16(at + 6, e.bigEndian);
          value = at + 8;
        }
      } else {
        length = U32(at + 4, e.bigEndian);
        value = at + 8;
      }
      const bool pixels = group == 0x7FE0 && element == 0x0010;
      if (pixels && pixelTag) {
        *pixelTag = at;
        if (walked_) {
          walked_->pixelVR[0] = vr[0];
          walked_->pixelVR[1] = vr[1];
          walked_->pixelValue = value;
          walked_->pixelLength = length == 0xFFFFFFFFu ? kUndefinedLength : length;
        }
      }
      const bool sequence = vr[0] == 'S' && vr[1] == 'Q', unknown = vr[0] == 'U' && vr[1] == 'N';
      if (length == 0xFFFFFFFFu) {
        if (pixels) {
          // Encapsulated pixel data is OB (or OW, or UN where a converter lost the VR);
          // GDCM's reader stops the process on any other.
          if (e.explicitVR && !(vr[0] == 'O' && (vr[1] == 'B' || vr[1] == 'W')) && !unknown)
            Broken(std::string("encapsulated pixel data of value representation ") + vr[0] + vr[1] + ", at byte " +
                   std::to_string(at));
          at = Fragments(value, end, depth == 0);
        } else if (!e.explicitVR || sequence || unknown) {
          // An unknown element of undefined length is a sequence in implicit VR.
          at = Items(value, end, unknown ? Encoding{false, false} : e, true, depth + 1);
        } else {
          Broken("an element of undefined length that is not a sequence, at byte " + std::to_string(at));
        }
        continue;
      }
      Need(value, length, end);
      // A value that opens with an item is a sequence where the VR does not say so (implicit
      // VR, or UN, which GDCM parses as one when its dictionary does).
      const bool items = length >= 8 && U16(value, e.bigEndian && !unknown) == 0xFFFE &&
                         U16(value + 2, e.bigEndian && !unknown) == 0xE000;
      if (sequence || (!e.explicitVR && items))
        Items(value, value + length, e, false, depth + 1);
      else if (unknown && items)
        Items(value, value + length, Encoding{false, false}, false, depth + 1);
      at = value + length;
    }
    if (untilDelimiter) Broken("a sequence item that does not end");
    return at;
  }

 static bool KnownVR(const char vr[2]) {
    static const char kAll[] = "AEASATCSDADSDTFLFDISLOLTOBODOFOLOVOWPNSHSLSQSSSTSVTMUCUIULUNURUSUTUV";
    for (size_t k = 0; k + 1 < sizeof kAll; k += 2)
      if (vr[0] == kAll[k] && vr[1] == kAll[k + 1]) return true;
    return false;
  }
 private:
  static bool LongVR(const char vr[2]) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV"};
    for (const char* l : kLong)
      if (vr[0] == l[0] && vr[1] == l[1]) return true;
    return false;
  }

  [[noreturn]] void Broken(const std::string& what) const {
    throw ToolError(kUnreadable, name_ + ": a truncated or damaged DICOM file: " + what);
  }
  void Need(uint64_t at, uint64_t n, uint64_t end) const {
    if (at > end || end - at < n)
      Broken("at byte " + std::to_string(at) + ", " + std::to_string(n) + " bytes are needed and " +
             std::to_string(at > end ? 0 : end - at) + " remain");
  }
  uint16_t U16(uint64_t at, bool big) const {
    uint8_t b[2];
    bytes_.Copy(at, b, 2);
    return big ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
  }
  uint32_t U32(uint64_t at, bool big) const {
    uint8_t b[4];
    bytes_.Copy(at, b, 4);
    return big ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
               : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
  }

  // Items of a sequence: to `end` exactly, or to the sequence delimiter.
  uint64_t Items(uint64_t at, uint64_t end, Encoding e, bool undefined, int depth) {
    if (depth > kMaxDepth) Broken("sequences nested more than " + std::to_string(kMaxDepth) + " deep");
    while (undefined || at < end) {
      Need(at, 8, end);
      const uint16_t group = U16(at, e.bigEndian), element = U16(at + 2, e.bigEndian);
      const uint32_t length = U32(at + 4, e.bigEndian);
      if (group == 0xFFFE && element == 0xE0DD && undefined) return at + 8;
      if (group != 0xFFFE || element != 0xE000)
        Broken("a sequence holds something other than items, at byte " + std::to_string(at));
      if (length == 0xFFFFFFFFu) {
        at = Elements(at + 8, end, e, true, depth, nullptr);
      } else {
        Need(at + 8, length, end);
        Elements(at + 8, at + 8 + length, e, false, depth, nullptr);
        at += 8 + uint64_t(length);
      }
    }
    return at;
  }

  // Encapsulated pixel data: an offset table and fragments, each of a stated length.
  uint64_t Fragments(uint64_t at, uint64_t end, bool record) {
    for (;;) {
      Need(at, 8, end);
      const uint16_t group = U16(at, false), element = U16(at + 2, false);
      const uint32_t length = U32(at + 4, false);
      if (group == 0xFFFE && element == 0xE0DD) return at + 8;
      if (group != 0xFFFE || element != 0xE000 || length == 0xFFFFFFFFu)
        Broken("encapsulated pixel data holds something other than fragments, at byte " + std::to_string(at));
      Need(at + 8, length, end);
      if (walked_ && record) walked_->fragments.push_back({at + 8, length});
      at += 8 + uint64_t(length);
    }
  }

  const Bytes& bytes_;
  std::string name_;
  Walked* walked_;
};

// A deflated data set, inflated against the memory limit.
std::string Inflate(const Bytes& bytes, uint64_t at, const std::string& name, uint64_t maxBytes) {
  if (bytes.size() - at > maxBytes)
    throw ToolError(kUnsupported, name + ": a deflated data set larger than the memory limit of " + ByteSize(maxBytes));
  std::string packed(size_t(bytes.size() - at), '\0');
  bytes.Copy(at, packed.data(), packed.size());
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, -15) != Z_OK) throw ToolError(kUnsupported, name + ": cannot inflate its data set");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = unsigned(std::min<size_t>(packed.size(), UINT32_MAX));
  int status = Z_OK;
  char chunk[1 << 16];
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (out.size() > maxBytes) status = Z_MEM_ERROR;
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END)
    throw ToolError(kUnreadable, name + ": a truncated or damaged DICOM file: its deflated data set does not inflate");
  return out;
}

}  // namespace

Layout LayoutOf(const unsigned char* head, size_t size) {
  if (size >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return Layout::kPart10;
  if (size < 8) return Layout::kNotDicom;
  const char vr[2] = {char(head[4]), char(head[5])};
  const bool explicitVR = Walker::KnownVR(vr);
  const uint16_t little = uint16_t(head[0] | head[1] << 8), big = uint16_t(head[0] << 8 | head[1]);
  const uint16_t element = uint16_t(head[2] | head[3] << 8), bigElement = uint16_t(head[2] << 8 | head[3]);
  // The meta information is always explicit VR little endian, and opens with its group
  // length or its version.
  if (little == 0x0002 && explicitVR && element <= 0x0002) return Layout::kMetaFirst;
  if ((little == 0x0008 && element < 0x0100) || (big == 0x0008 && explicitVR && bigElement < 0x0100))
    return Layout::kDataSetFirst;
  return Layout::kNotDicom;
}

void WalkFile(const Bytes& bytes, const std::string& name, uint64_t maxBytes, Walked* walked) {
  unsigned char head[kLayoutBytes] = {0};
  const size_t seen = size_t(std::min<uint64_t>(bytes.size(), sizeof head));
  bytes.Copy(0, head, seen);
  walked->layout = LayoutOf(head, seen);
  if (walked->layout == Layout::kNotDicom)
    throw ToolError(kUnreadable, name + ": not a DICOM file (no DICM marker at byte 128, and neither meta "
                                        "information nor a data set at byte 0)");
  Walker walker(bytes, name, walked);
  uint64_t start = 0;
  if (walked->layout == Layout::kDataSetFirst) {
    // No meta information to name the encoding: the first element tells it. A data set
    // without one is not deflated and not compressed.
    const char vr[2] = {char(head[4]), char(head[5])};
    walked->transferSyntax = !Walker::KnownVR(vr) ? "1.2.840.10008.1.2"
                             : head[0] == 0x08     ? "1.2.840.10008.1.2.1"
                                                   : "1.2.840.10008.1.2.2";
  } else {
    start = walker.Meta(walked->layout == Layout::kPart10 ? 132 : 0, walked);
  }
  walked->metaEnd = start;
  if (walked->transferSyntax == kDeflated) {
    walked->inflated = Inflate(bytes, start, name, maxBytes);
    // As for a plain one (ForGdcm), an empty data set would stop GDCM's reader.
    if (walked->inflated.empty()) throw ToolError(kUnreadable, name + ": a DICOM file with an empty data set");
    MemoryBytes data(walked->inflated.data(), walked->inflated.size());
    Walker inner(data, name, walked);
    uint64_t pixelTag = 0;
    inner.Elements(0, data.size(), Encoding{}, false, 0, &pixelTag);
    walked->pixelTag = pixelTag ? 1 : 0;  // somewhere in the inflated data: GDCM reads it all
    walked->end = bytes.size();
    return;
  }
  walked->end =
      walker.Elements(start, bytes.size(), Walker::EncodingOf(walked->transferSyntax), false, 0, &walked->pixelTag);
}

std::string ForGdcm(const Bytes& bytes, const Walked& walked, uint64_t end, uint64_t maxBytes,
                    const std::string& name) {
  if (end < walked.metaEnd || end > bytes.size()) throw ToolError(kUnreadable, name + ": a damaged DICOM file");
  // An empty data set stops GDCM's reader on an assertion (it reads on past the meta group).
  if (end == walked.metaEnd)
    throw ToolError(kUnreadable, name + (walked.pixelTag ? ": a DICOM file with pixel data and no element to describe it"
                                                         : ": a DICOM file with an empty data set"));
  if (end - walked.metaEnd > maxBytes)
    throw ToolError(kUnsupported, name + ": " + ByteSize(end - walked.metaEnd) +
                                      " of DICOM header and data, more than the memory limit of " + ByteSize(maxBytes) +
                                      " (--max-memory)");
  // Explicit VR little endian elements: a tag, a VR, and a 16-bit length (or, for OB, two
  // reserved bytes and a 32-bit one); UIDs padded with a NUL to an even length.
  std::string group;
  const auto element = [&](uint16_t number, const char* vr, std::string value) {
    if (value.size() % 2) value += '\0';
    const char tag[4] = {0x02, 0x00, char(number & 0xFF), char(number >> 8)};
    group.append(tag, 4);
    group.append(vr, 2);
    if (vr[0] == 'O') {
      group.append(2, '\0');
      const uint32_t length = uint32_t(value.size());
      for (int k = 0; k < 4; ++k) group += char(length >> (8 * k));
    } else {
      group += char(value.size() & 0xFF);
      group += char(value.size() >> 8);
    }
    group += value;
  };
  element(0x0001, "OB", std::string("\0\1", 2));
  if (!walked.mediaClass.empty()) element(0x0002, "UI", walked.mediaClass);
  element(0x0010, "UI", walked.transferSyntax);
  std::string out(128, '\0');
  out += "DICM";
  const uint32_t length = uint32_t(group.size());
  out += std::string("\x02\x00\x00\x00UL\x04\x00", 8);
  for (int k = 0; k < 4; ++k) out += char(length >> (8 * k));
  out += group;
  const size_t meta = out.size();
  out.resize(meta + size_t(end - walked.metaEnd));
  bytes.Copy(walked.metaEnd, out.data() + meta, size_t(end - walked.metaEnd));
  return out;
}

Layout ProbeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw ToolError(kUnreadable, path + ": cannot read: " + std::strerror(error));
  }
  struct stat st;
  unsigned char head[kLayoutBytes] = {0};
  ssize_t got = 0;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    while ((got = pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
    }
  }
  const int error = errno;
  close(fd);
  if (!regular) return Layout::kNotDicom;
  if (got < 0) throw ToolError(kUnreadable, path + ": cannot read: " + std::strerror(error));
  return LayoutOf(head, size_t(got));
}

}  // namespace dicom
}  // namespace quorvel_tool
