// dicom_io.cc -- DICOM series in. Files are grouped by Series Instance UID and their slices
// sorted by position along the slice normal, never by file name or instance number; the z
// spacing is the distance between those positions, never the Slice Thickness. GDCM parses
// the headers and decodes the pixel data (JPEG, JPEG-LS, JPEG 2000, RLE, deflate).
//
// Every file is first walked here, element by element, against its own size: GDCM trusts
// the lengths it reads, so a truncated file comes back padded with zeros or stops the
// process on an assertion. Nothing reaches GDCM that has not been checked, and what it
// parses is a copy in memory, so the file cannot change between the check and the parse.
#include "charset.h"
#include "dicom_io.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmStringFilter.h>
#include <gdcmTrace.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <streambuf>
#include <type_traits>

#include "nifti2_io.h"

namespace quorvel_tool {
namespace {

// Holds the choice made by SelectDicomSeries for the whole process. An empty string means no
// choice, which is why an empty --series argument is refused there. ReadDicom falls back on it
// when its options name no series.
std::string g_series;   // --series
// Decides what ReadDicom does with the issues Arrange collects: a warning on stderr when false, a
// refusal when true. The notes of a Volume are not affected by it.
bool g_strict = false;  // --strict

constexpr const char* kDicomdirClass = "1.2.840.10008.1.3.10";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
// The same limit bounds the nesting of directories in ScanDirectory. Level 32 is still accepted
// and level 33 throws, so neither recursion can run the stack out on hostile or looping input.
constexpr int kMaxDepth = 32;  // nested sequences; real files need a handful

// Keeps six significant digits, so 1234567 becomes 1.23457e+06. That suits messages and info
// lines; nothing is computed from the text.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Four significant digits: 0.703125 is shown as 0.7031 mm and 5.0 as 5 mm.
std::string Millimetres(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g mm", value);
  return text;
}

// DICOM pads values of odd length to an even one, with a space or, for a UID, with a NUL. The 17
// characters of 1.2.840.10008.1.2 are stored as 18 bytes, and without this cut they would match
// none of the UIDs compared here. A text of padding alone becomes empty.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

// A UID outside the table is returned unchanged, and KnownSyntax depends on that. The table is
// therefore also the list of accepted encodings: an entry added here lets files through
// Walker::Meta, so EncodingOf and FrameCheck have to suit it as well.
std::string TransferSyntaxName(const std::string& uid) {
  static const std::map<std::string, std::string> kNames = {
      {"1.2.840.10008.1.2", "Implicit VR Little Endian"},
      {"1.2.840.10008.1.2.1", "Explicit VR Little Endian"},
      {kDeflated, "Deflated Explicit VR Little Endian"},
      {"1.2.840.10008.1.2.2", "Explicit VR Big Endian"},
      {"1.2.840.10008.1.2.4.50", "JPEG Baseline"},
      {"1.2.840.10008.1.2.4.51", "JPEG Extended"},
      {"1.2.840.10008.1.2.4.57", "JPEG Lossless"},
      {"1.2.840.10008.1.2.4.70", "JPEG Lossless, first-order prediction"},
      {"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless"},
      {"1.2.840.10008.1.2.4.81", "JPEG-LS Near-Lossless"},
      {"1.2.840.10008.1.2.4.90", "JPEG 2000 Lossless"},
      {"1.2.840.10008.1.2.4.91", "JPEG 2000"},
      {"1.2.840.10008.1.2.5", "RLE Lossless"},
  };
  const auto found = kNames.find(uid);
  return found == kNames.end() ? (uid.empty() ? std::string("no transfer syntax") : uid) : found->second;
}

// An empty UID would count as known, because its name is a phrase that differs from it. Meta tests
// for the empty case before it asks here.
bool KnownSyntax(const std::string& uid) { return TransferSyntaxName(uid) != uid; }

// The trace flags belong to the whole process, so setting them once is enough. ScanFile calls this
// before its first parse, and the decoding child inherits the setting through fork.
void QuietGdcm() {
  static std::once_flag once;
  // GDCM reports to std::cerr; the tool's errors are one line of its own.
  std::call_once(once, [] {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
  });
}

// ---- bytes ---------------------------------------------------------------------------------

// Random access to the bytes of a file or of a buffer; the walker checks every range first.
class Bytes {
 public:
  virtual ~Bytes() = default;
  uint64_t size() const { return size_; }
  // Neither subclass compares the range with size(), so the caller must make sure that offset + n
  // does not pass it.
  virtual void Copy(uint64_t offset, void* out, size_t n) const = 0;

 protected:
  // Set once by the subclass constructor and fixed from then on; the walk takes it as the outer
  // bound of every length it follows.
  uint64_t size_ = 0;
};

// Borrows the buffer without copying it. The owner has to outlive this object and must not
// reallocate meanwhile; the callers declare their string first for that reason.
class MemoryBytes : public Bytes {
 public:
  MemoryBytes(const char* data, size_t size) : data_(data) { size_ = size; }
  void Copy(uint64_t offset, void* out, size_t n) const override { std::memcpy(out, data_ + offset, n); }

 private:
  const char* data_;
};

// A regular file opened for reading; FIFOs, devices and directories are refused before
// anything could block on them. Small reads go through a 64 KiB window.
class FileBytes : public Bytes {
 public:
  explicit FileBytes(const std::string& path) : path_(path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat had a chance to
    // refuse it.
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      // Saved first, because building the message allocates memory and may change errno.
      const int error = errno;
      throw ToolError(kUnreadable, path + (error == ENOENT ? ": no such file"
                                                           : ": cannot read: " + std::string(std::strerror(error))));
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      // The destructor does not run for an object whose constructor throws, so the descriptor has
      // to be closed here.
      close(fd_);
      throw ToolError(kUnreadable, path + ": not a regular file");
    }
    // The flag was needed for the opening alone; reads of the regular file then behave in the
    // ordinary way.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // The size at opening is the one used from here on. Bytes appended later are ignored, and a
    // file that gets shorter is caught in Fill.
    size_ = uint64_t(st.st_size);
  }
  ~FileBytes() override { close(fd_); }
  // A copy would hold the same descriptor, and the two destructors would close it twice.
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  void Copy(uint64_t offset, void* out, size_t n) const override {
    // The walk reads headers of two to twelve bytes, mostly in ascending order, so one fill serves
    // many of them. A miss refills from the requested offset: an 8-byte read at 100000 in a file
    // of 120000 bytes loads the remaining 20000. Reads above 32 KiB go straight to the caller's
    // buffer.
    if (n <= kWindow / 2) {
      if (offset < windowStart_ || offset + n > windowStart_ + window_.size()) {
        window_.resize(size_t(std::min<uint64_t>(kWindow, size_ - offset)));
        Fill(offset, window_.data(), window_.size());
        windowStart_ = offset;
      }
      std::memcpy(out, window_.data() + (offset - windowStart_), n);
    } else {
      Fill(offset, out, n);
    }
  }

  // The whole file, for GDCM to parse (no longer than the memory limit).
  std::string ReadAll(uint64_t length) const {
    // Tested before the string is created, so an oversized file ends in a message that names the
    // option instead of a failed allocation.
    if (length > MemoryLimit())
      throw ToolError(kUnsupported, path_ + ": " + ByteSize(length) +
                                        " of DICOM header and data, more than the memory limit of " +
                                        ByteSize(MemoryLimit()) + " (--max-memory)");
    std::string bytes(size_t(length), '\0');
    Fill(0, bytes.data(), bytes.size());
    return bytes;
  }

 private:
  static constexpr size_t kWindow = 1 << 16;
  // pread may deliver fewer bytes than asked for, so the loop goes on from where it stopped, and
  // an interrupted call is repeated. It takes its own offset, so the descriptor's position plays
  // no part. A return of 0 before n bytes means the end came earlier than the size seen at
  // opening.
  void Fill(uint64_t offset, void* out, size_t n) const {
    char* p = static_cast<char*>(out);
    size_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd_, p + done, n - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int error = errno;
        throw ToolError(kUnreadable, path_ + ": cannot read: " + std::strerror(error));
      }
      if (got == 0) throw ToolError(kUnreadable, path_ + ": the file shrank while it was read");
      done += size_t(got);
    }
  }

  std::string path_;
  int fd_ = -1;
  // Mutable because Copy is const: the window is a cache, and moving it does not change what a
  // reader sees. It also means that one object must not be read from two threads at once.
  mutable std::vector<char> window_;
  mutable uint64_t windowStart_ = 0;
};

// A buffer as a seekable input stream, for GDCM.
class MemoryStreamBuffer : public std::streambuf {
 public:
  // setg wants a non-const pointer, but no put area is set, so nothing is written through it. The
  // whole buffer is the get area from the start; reaching its end is end of file. The data is
  // borrowed and must outlive the stream.
  MemoryStreamBuffer(const char* data, size_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }

 protected:
  // The default streambuf fails every seek, and a parser that skips over values or goes back needs
  // them to work. A target equal to the size is allowed and stands at the end of the data;
  // anything beyond it fails. With 100 bytes, an offset of -10 from the end leads to position 90.
  pos_type seekoff(off_type offset, std::ios_base::seekdir from, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    const off_type base = from == std::ios_base::beg ? 0 : from == std::ios_base::cur ? gptr() - eback() : size;
    const off_type target = base + offset;
    if (target < 0 || target > size) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    return seekoff(off_type(position), std::ios_base::beg, which);
  }
};

// ---- the walk ------------------------------------------------------------------------------

struct Encoding {
  // The defaults, explicit VR in little endian, also describe the compressed syntaxes and the
  // content of a deflated data set once it is inflated.
  bool explicitVR = true;
  bool bigEndian = false;
};

// Filled by WalkFile, part by part, so after a failure the members set before it are still valid.
// ScanFile uses that to recognise a damaged DICOMDIR by its media class.
struct Walked {
  std::string transferSyntax, mediaClass;
  // Zero can stand for none because the data set begins after the first 132 bytes. For a deflated
  // file the value is 1, a mere flag, since an offset into inflated data means nothing in the
  // file.
  uint64_t pixelTag = 0;  // where the top-level Pixel Data element starts; 0: none
  uint64_t end = 0;       // where the last element ends: GDCM is given no byte beyond it
  // Encapsulated pixel data: where each item's value starts and its length, offset table first.
  std::vector<std::pair<uint64_t, uint32_t>> fragments;
};

// Follows every element, sequence item and pixel fragment of a Part 10 file through their
// lengths, and refuses the file where one reaches past its end or the structure is not
// DICOM's.
class Walker {
 public:
  // Without a Walked, fragments are checked but not recorded. The walk of inflated data uses this,
  // as its offsets would not be offsets in the file. The bytes are held by reference.
  Walker(const Bytes& bytes, const std::string& name, Walked* walked = nullptr)
      : bytes_(bytes), name_(name), walked_(walked) {}

  // The meta information (explicit VR little endian, group 0002) after the preamble.
  // GDCM must read it as this walk does, so it has to be complete and agree with itself:
  // known VRs, a group length (if any) that is the group's, a transfer syntax this reader
  // knows how to walk.
  uint64_t Meta(Walked* out) {
    // The preamble takes 128 bytes and the marker four more. WalkFile has refused anything
    // shorter, so the subtraction in the loop condition cannot wrap; Need keeps that true for each
    // later position.
    uint64_t at = 132;
    std::optional<uint64_t> groupEnd;
    while (bytes_.size() - at >= 8 && U16(at, false) == 0x0002) {
      const uint16_t element = U16(at + 2, false);
      char vr[2];
      bytes_.Copy(at + 4, vr, 2);
      if (!KnownVR(vr)) Broken("no value representation at byte " + std::to_string(at + 4));
      uint64_t length, value;
      if (LongVR(vr)) {
        // These VRs have two reserved bytes and a 32-bit length, which makes a header of 12 bytes.
        // The others have a 16-bit length and a header of 8.
        Need(at, 12, bytes_.size());
        length = U32(at + 8, false);
        value = at + 12;
      } else {
        length = U16(at + 6, false);
        value = at + 8;
      }
      Need(value, length, bytes_.size());
      // Element 0010 is the transfer syntax and 0002 the media storage class. A value over 256
      // bytes is passed over without being copied; if it was the transfer syntax, the name stays
      // empty and the file is refused below.
      if ((element == 0x0010 || element == 0x0002) && length <= 256) {
        std::string text(size_t(length), '\0');
        bytes_.Copy(value, text.data(), text.size());
        (element == 0x0010 ? out->transferSyntax : out->mediaClass) = Trim(text);
      }
      // The group length counts from the end of its own value. As the first element it sits at
      // byte 132 with its value at 140, so a length of 190 puts the end of the group at 144 + 190
      // = 334.
      if (element == 0x0000 && length == 4) groupEnd = value + 4 + U32(value, false);
      at = value + length;
    }
    // The loop ends at the first tag outside group 0002, while a parser may trust the stated
    // length. If the two differed, the data set would start at different bytes for each of them,
    // and the walk would have checked something other than what is parsed.
    if (groupEnd && *groupEnd != at) Broken("its meta information group length is not the group's");
    if (out->transferSyntax.empty()) Broken("its meta information names no transfer syntax");
    // Reported as unsupported rather than unreadable, since the file may be sound. The check
    // matters for the walk too: the layout of the data set follows from the syntax.
    if (!KnownSyntax(out->transferSyntax))
      throw ToolError(kUnsupported, name_ + ": transfer syntax " + out->transferSyntax + " is not read");
    return at;
  }

  // Only two of the accepted syntaxes depart from explicit VR little endian, the one without VRs
  // and the one in big endian. Compressed pixel data changes nothing about the elements around it.
  static Encoding EncodingOf(const std::string& syntax) {
    Encoding e;
    if (syntax == "1.2.840.10008.1.2") e.explicitVR = false;
    if (syntax == "1.2.840.10008.1.2.2") e.bigEndian = true;
    return e;
  }

  // The elements from `at` to `end` (or, in an item of undefined length, to its
  // delimiter); returns the offset after them.
  uint64_t Elements(uint64_t at, uint64_t end, Encoding e, bool untilDelimiter, int depth, uint64_t* pixelTag) {
    // Depth is 0 for the data set and grows by one with each sequence entered through Items, so
    // the limit is reached before the recursion gets deep.
    if (depth > kMaxDepth) Broken("sequences nested more than " + std::to_string(kMaxDepth) + " deep");
    // Each turn moves forward by at least the 8 bytes of an element header, so the loop ends on
    // any input.
    while (at < end) {
      // Fewer than 8 bytes cannot hold an element. Returning the offset before them leaves the
      // padding out of Walked::end, and so out of what the image reader gets. Inside an item no
      // such remainder is allowed.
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
      // Tested before the VR is read, because item and delimiter tags carry none even in explicit
      // VR. An item delimiter is accepted just where the enclosing item has an undefined length;
      // anywhere else it shows that some length was wrong.
      if (group == 0xFFFE) {
        if (element == 0xE00D && untilDelimiter) return at + 8;
        Broken("a sequence delimiter where an element belongs, at byte " + std::to_string(at));
      }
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
        // Without VRs every header has the same form: four bytes of tag and four of length.
        length = U32(at + 4, e.bigEndian);
        value = at + 8;
      }
      const bool pixels = group == 0x7FE0 && element == 0x0010;
      // Items passes a null pointer for nested data sets, so the pixel data of a thumbnail inside
      // a sequence does not make the file an image and does not mark where the header ends.
      if (pixels && pixelTag) *pixelTag = at;
      const bool sequence = vr[0] == 'S' && vr[1] == 'Q', unknown = vr[0] == 'U' && vr[1] == 'N';
      // An undefined length has no end to jump to, so the content must be followed to its
      // delimiter. That can be done for encapsulated pixels and for sequences; for another VR
      // nothing would mark the end. The content of an UN element is implicit VR little endian
      // whatever the encoding around it, hence the fresh Encoding.
      if (length == 0xFFFFFFFFu) {
        if (pixels) {
          at = Fragments(value, end, depth == 0);
        } else if (!e.explicitVR || sequence || unknown) {
          // An unknown element of undefined length is a sequence in implicit VR.
          at = Items(value, end, unknown ? Encoding{false, false} : e, true, depth + 1);
        } else {
          Broken("an element of undefined length that is not a sequence, at byte " + std::to_string(at));
        }
        // The nested walk has already set `at` behind the delimiter; the code below would treat
        // 0xFFFFFFFF as a real length.
        continue;
      }
      // Bounded by the end of the enclosing item, not of the file, so an element cannot reach out
      // of its item into the next one.
      Need(value, length, end);
      // A value that opens with an item is a sequence where the VR does not say so (implicit
      // VR, or UN, which GDCM parses as one when its dictionary does).
      const bool items = length >= 8 && U16(value, e.bigEndian && !unknown) == 0xFFFE &&
                         U16(value + 2, e.bigEndian && !unknown) == 0xE000;
      // The offset returned by Items is not needed: with a defined length its lengths are held to
      // value + length, and its loop stops exactly there. Both branches for UN read little endian,
      // as the test above does.
      if (sequence || (!e.explicitVR && items))
        Items(value, value + length, e, false, depth + 1);
      else if (unknown && items)
        Items(value, value + length, Encoding{false, false}, false, depth + 1);
      at = value + length;
    }
    // The range ran out before the delimiter that an item of undefined length needs.
    if (untilDelimiter) Broken("a sequence item that does not end");
    return at;
  }

 private:
  static bool KnownVR(const char vr[2]) {
    static const char kAll[] = "AEASATCSDADSDTFLFDISLOLTOBODOFOLOVOWPNSHSLSQSSSTSVTMUCUIULUNURUSUTUV";
    // Steps by two so that letters of neighbouring codes do not match as a pair: the list begins
    // AE, AS, and EA is not accepted.
    for (size_t k = 0; k + 1 < sizeof kAll; k += 2)
      if (vr[0] == kAll[k] && vr[1] == kAll[k + 1]) return true;
    return false;
  }
  static bool LongVR(const char vr[2]) {
    static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV"};
    for (const char* l : kLong)
      if (vr[0] == l[0] && vr[1] == l[1]) return true;
    return false;
  }

  // Every fault in the structure ends here, with one opening phrase and one exit code. Being
  // noreturn, it lets the checks stand as plain statements before the code that relies on them.
  [[noreturn]] void Broken(const std::string& what) const {
    throw ToolError(kUnreadable, name_ + ": a truncated or damaged DICOM file: " + what);
  }
  void Need(uint64_t at, uint64_t n, uint64_t end) const {
    // Written as a subtraction because at + n could wrap with large values; the first test keeps
    // end - at from wrapping in its turn. With at = 100, n = 50 and end = 120 the message says
    // that 50 bytes are needed and 20 remain.
    if (at > end || end - at < n)
      Broken("at byte " + std::to_string(at) + ", " + std::to_string(n) + " bytes are needed and " +
             std::to_string(at > end ? 0 : end - at) + " remain");
  }
  // Put together byte by byte, so the result does not depend on the machine's byte order or on
  // alignment. The bytes E0 7F give 0x7FE0 in little endian. The caller has to have checked the
  // range with Need.
  uint16_t U16(uint64_t at, bool big) const {
    uint8_t b[2];
    bytes_.Copy(at, b, 2);
    return big ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
  }
  uint32_t U32(uint64_t at, bool big) const {
    uint8_t b[4];
    bytes_.Copy(at, b, 4);
    // The casts come before the shifts because a byte promotes to int, and a value of 0x80 or more
    // shifted by 24 would not fit in it.
    return big ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
               : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
  }

  // Items of a sequence: to `end` exactly, or to the sequence delimiter.
  uint64_t Items(uint64_t at, uint64_t end, Encoding e, bool undefined, int depth) {
    if (depth > kMaxDepth) Broken("sequences nested more than " + std::to_string(kMaxDepth) + " deep");
    // With an undefined length the loop has no bound of its own; it ends at the sequence
    // delimiter, or in Need when the bytes run out first.
    while (undefined || at < end) {
      Need(at, 8, end);
      const uint16_t group = U16(at, e.bigEndian), element = U16(at + 2, e.bigEndian);
      const uint32_t length = U32(at + 4, e.bigEndian);
      // Accepted for an undefined length alone. In a sequence of stated length the same tag falls
      // through to the next test and is refused.
      if (group == 0xFFFE && element == 0xE0DD && undefined) return at + 8;
      if (group != 0xFFFE || element != 0xE000)
        Broken("a sequence holds something other than items, at byte " + std::to_string(at));
      if (length == 0xFFFFFFFFu) {
        // Here Elements consumes the item delimiter and returns the offset behind it, which is
        // where the next item must start.
        at = Elements(at + 8, end, e, true, depth, nullptr);
      } else {
        Need(at + 8, length, end);
        // With a stated length the elements have to fill the item exactly, so the next position
        // follows from the length and the return value can be dropped.
        Elements(at + 8, at + 8 + length, e, false, depth, nullptr);
        at += 8 + uint64_t(length);
      }
    }
    return at;
  }

  // Encapsulated pixel data: an offset table and fragments, each of a stated length.
  uint64_t Fragments(uint64_t at, uint64_t end, bool record) {
    // Read as little endian, the byte order of every compressed syntax in the table. The loop
    // advances by at least 8 bytes a turn and ends at the sequence delimiter or by throwing.
    for (;;) {
      Need(at, 8, end);
      const uint16_t group = U16(at, false), element = U16(at + 2, false);
      const uint32_t length = U32(at + 4, false);
      if (group == 0xFFFE && element == 0xE0DD) return at + 8;
      if (group != 0xFFFE || element != 0xE000 || length == 0xFFFFFFFFu)
        Broken("encapsulated pixel data holds something other than fragments, at byte " + std::to_string(at));
      Need(at + 8, length, end);
      // Stores the offset of the value, 8 bytes behind the item's own start; CheckFrames subtracts
      // the 8 again to compare with the offset table. The table itself is the first entry even
      // when its length is 0, so the fragments proper begin at index 1.
      if (walked_ && record) walked_->fragments.push_back({at + 8, length});
      at += 8 + uint64_t(length);
    }
  }

  const Bytes& bytes_;
  std::string name_;
  Walked* walked_;
};

// A deflated data set, inflated against the memory limit.
std::string Inflate(const Bytes& bytes, uint64_t at, const std::string& name) {
  // Bounds the compressed bytes before they are copied; the inflated size is bounded separately in
  // the loop.
  if (bytes.size() - at > MemoryLimit())
    throw ToolError(kUnsupported,
                    name + ": a deflated data set larger than the memory limit of " + ByteSize(MemoryLimit()));
  std::string packed(size_t(bytes.size() - at), '\0');
  bytes.Copy(at, packed.data(), packed.size());
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // The negative window size asks zlib for a raw deflate stream, without zlib's header and
  // checksum, with the full window of 2^15 bytes.
  if (inflateInit2(&z, -15) != Z_OK) throw ToolError(kUnsupported, name + ": cannot inflate its data set");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  // avail_in is a 32-bit count, so the size is capped instead of being cut to its low bits.
  z.avail_in = unsigned(std::min<size_t>(packed.size(), UINT32_MAX));
  int status = Z_OK;
  char chunk[1 << 16];
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    // Tested after each chunk, so the output passes the limit by at most 64 KiB before the loop
    // stops. A small file that would expand enormously therefore costs little. Any status other
    // than Z_OK ends the loop.
    if (out.size() > MemoryLimit()) status = Z_MEM_ERROR;
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Success needs the end of the stream itself. A truncated one runs out of input with Z_BUF_ERROR
  // and is refused, although part of it was inflated. Bytes that follow the end of the stream are
  // not looked at.
  if (status != Z_STREAM_END)
    throw ToolError(kUnreadable, name + ": a truncated or damaged DICOM file: its deflated data set does not inflate");
  return out;
}

// Walks a whole file: its meta information (what it says is in `walked` even when the
// data set then turns out damaged), then its data set.
void WalkFile(const Bytes& bytes, const std::string& name, Walked* walked) {
  // Meta starts at byte 132 and subtracts that from the size, so this test has to come first.
  if (bytes.size() < 132)
    throw ToolError(kUnreadable, name + ": a truncated DICOM file of " + std::to_string(bytes.size()) + " bytes");
  Walker walker(bytes, name, walked);
  const uint64_t start = walker.Meta(walked);
  if (walked->transferSyntax == kDeflated) {
    // The elements exist only once they are inflated, so the walk runs over the inflated copy. A
    // second Walker without a Walked does it, because its offsets count from the start of that
    // copy.
    const std::string inflated = Inflate(bytes, start, name);
    MemoryBytes data(inflated.data(), inflated.size());
    Walker inner(data, name);
    uint64_t pixelTag = 0;
    inner.Elements(0, data.size(), Encoding{}, false, 0, &pixelTag);
    walked->pixelTag = pixelTag ? 1 : 0;  // somewhere in the inflated data: GDCM reads it all
    // GDCM inflates the data set itself, so it is given the whole file and not a prefix.
    walked->end = bytes.size();
    return;
  }
  walked->end =
      walker.Elements(start, bytes.size(), Walker::EncodingOf(walked->transferSyntax), false, 0, &walked->pixelTag);
}

// Any failure, be it a missing file, a refused permission, a device or fewer than 132 bytes,
// counts as no marker and raises no error. The caller decides whether that means a file to leave
// aside or an error.
bool HasDicomMarker(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char magic[4] = {0, 0, 0, 0};
  const bool yes =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, magic, 4, 128) == 4 && std::memcmp(magic, "DICM", 4) == 0;
  close(fd);
  return yes;
}

// ---- headers -------------------------------------------------------------------------------

// One slice of a series: a file, or one frame of a multi-frame file.
struct Slice {
  // An index into Input::files. ScanFile fills it in once the file has its place there; FactsOf
  // cannot know it.
  size_t file = 0;
  int64_t frame = 0;
  // The members below have usable defaults, so these flags are what tells a stated value from an
  // assumed one. Arrange uses them to add notes, to refuse series where some slices state a value
  // and others do not, and to insist on positions.
  bool hasPosition = false, hasOrientation = false, hasSpacing = false;
  double position[3] = {0, 0, 0};
  double orientation[6] = {1, 0, 0, 0, 1, 0};
  double spacing[2] = {1, 1};  // Pixel Spacing: between rows, then between columns
  double slope = 1, intercept = 0;
  std::optional<double> windowCenter, windowWidth;
  double thickness = 0, between = 0;
  // Set by Arrange as the sort key, and just for series of two or more slices.
  double along = 0;  // the position along the slice normal
};

struct FileFacts {
  std::string path, name;  // name: relative to the input, for messages about slices
  std::string transferSyntax, seriesUid, modality, description, photometric;
  // -1 means that the header states none. Group sorts such series last, and DicomInfoLines then
  // leaves the number out.
  int64_t seriesNumber = -1;
  int64_t rows = 0, columns = 0, samples = 1, bitsAllocated = 0, bitsStored = 0, highBit = 0, signedness = 0,
          frames = 1;
  bool enhanced = false;  // frames with positions of their own
  std::vector<Slice> slices;
};

class Values {
 public:
  // The filter needs the whole file, not just a data set, to turn an element into text. The name
  // goes into error messages.
  Values(const gdcm::File& file, const std::string& name) : name_(name) { filter_.SetFile(file); }

  std::string Text(const gdcm::DataSet& ds, uint16_t group, uint16_t element) const {
    const gdcm::Tag tag(group, element);
    // An absent element, an empty one and one holding nothing but padding all give an empty
    // string, so callers have a single case for no value.
    if (!ds.FindDataElement(tag)) return "";
    const gdcm::DataElement& de = ds.GetDataElement(tag);
    if (de.IsEmpty()) return "";
    return Trim(filter_.ToString(de));
  }

  // Numbers of a DS, IS or binary element; nullopt where it is absent or empty.
  std::optional<std::vector<double>> Numbers(const gdcm::DataSet& ds, uint16_t group, uint16_t element,
                                             const char* what) const {
    // Several values are separated by backslashes: 0.5\0.5 gives two numbers. A result has at
    // least one entry, which One relies on when it takes the first.
    const std::string text = Text(ds, group, element);
    if (text.empty()) return std::nullopt;
    std::vector<double> out;
    size_t start = 0;
    for (;;) {
      const size_t stop = std::min(text.find('\\', start), text.size());
      const std::string one = Trim(text.substr(start, stop - start));
      char* end = nullptr;
      const double v = std::strtod(one.c_str(), &end);
      // Each part has a reason: strtod turns an empty text into 0 without complaint, stops
      // silently at the first odd character, and accepts inf and nan. So 1\\2, 12mm and nan are
      // all refused here.
      if (one.empty() || *end != '\0' || !std::isfinite(v))
        throw ToolError(kUnreadable, name_ + ": " + what + " is not a number: '" + text + "'");
      out.push_back(v);
      if (stop == text.size()) break;
      start = stop + 1;
    }
    return out;
  }

  std::optional<double> One(const gdcm::DataSet& ds, uint16_t group, uint16_t element, const char* what) const {
    const auto values = Numbers(ds, group, element, what);
    if (!values) return std::nullopt;
    // Takes the first of several values. A file that offers two windows, with centres 40\300, is
    // read with 40.
    return (*values)[0];
  }

  int64_t Integer(const gdcm::DataSet& ds, uint16_t group, uint16_t element, const char* what,
                  int64_t otherwise) const {
    const auto v = One(ds, group, element, what);
    if (!v) return otherwise;
    // The range test precedes the conversion because casting an out-of-range double to int64_t is
    // undefined. Every integer up to 1e15 is exact in a double, so the floor test is reliable: 512
    // and 512.0 pass, 512.5 does not.
    if (!(*v >= -1e15 && *v <= 1e15) || *v != std::floor(*v))
      throw ToolError(kUnreadable, name_ + ": " + what + " is not an integer: " + Number(*v));
    return int64_t(*v);
  }

  // A sequence's items. GDCM may build the sequence on request (from an implicit VR
  // value), so the items are held here for as long as they are read.
  class Items {
   public:
    Items(const gdcm::DataSet& ds, uint16_t group, uint16_t element) {
      const gdcm::Tag tag(group, element);
      // An absent sequence leaves the pointer null, which size() reports as 0 items.
      if (ds.FindDataElement(tag)) items_ = ds.GetDataElement(tag).GetValueAsSQ();
    }
    size_t size() const { return items_ ? items_->GetNumberOfItems() : 0; }
    // Counts from 0 and gives null past the last item. The pointer leads into the sequence held
    // here, so it is valid no longer than this Items object.
    const gdcm::DataSet* operator[](size_t k) const {
      return k < size() ? &items_->GetItem(k + 1).GetNestedDataSet() : nullptr;  // GDCM counts items from 1
    }

   private:
    gdcm::SmartPointer<gdcm::SequenceOfItems> items_;
  };

 private:
  gdcm::StringFilter filter_;
  std::string name_;
};

// Fills a slice from the elements of one data set: the file's own, or a functional group's
// macro items (which carry the same elements inside sequences).
void SliceFrom(const Values& v, const gdcm::DataSet& ds, bool groups, const std::string& where, Slice* s) {
  // With `groups` false the reader is applied to the data set itself and the sequence tag is
  // ignored. With `groups` true it is applied to the first item of that sequence. Where the
  // sequence is missing the slice keeps what it had, which is how values from an outer level
  // survive.
  const auto within = [&](uint16_t g, uint16_t e, auto&& read) {
    if (!groups) return read(ds);
    const Values::Items items(ds, g, e);
    if (items.size()) read(*items[0]);
  };
  // A vector of exactly `count` numbers, where the element is there.
  const auto vector = [&](const gdcm::DataSet& p, uint16_t element, const char* what, size_t count, double* out,
                          bool* has) {
    if (const auto numbers = v.Numbers(p, 0x0020, element, what)) {
      // The numbers are copied into a fixed array, so a wrong count is refused before the copy,
      // not cut or padded.
      if (numbers->size() != count)
        throw ToolError(kUnreadable, where + ": " + what + " has " + std::to_string(numbers->size()) + " values");
      std::copy(numbers->begin(), numbers->end(), out);
      *has = true;
    }
  };
  within(0x0020, 0x9113, [&](const gdcm::DataSet& p) {
    vector(p, 0x0032, "Image Position (Patient)", 3, s->position, &s->hasPosition);
  });
  within(0x0020, 0x9116, [&](const gdcm::DataSet& p) {
    vector(p, 0x0037, "Image Orientation (Patient)", 6, s->orientation, &s->hasOrientation);
  });
  within(0x0028, 0x9110, [&](const gdcm::DataSet& p) {
    if (const auto spacing = v.Numbers(p, 0x0028, 0x0030, "Pixel Spacing")) {
      // A zero or negative spacing would give an affine without an inverse, or a mirrored one, so
      // it stops the read.
      if (spacing->size() != 2 || !((*spacing)[0] > 0) || !((*spacing)[1] > 0))
        throw ToolError(kUnsupported, where + ": Pixel Spacing is not two positive numbers");
      s->spacing[0] = (*spacing)[0];
      s->spacing[1] = (*spacing)[1];
      s->hasSpacing = true;
    }
    // Zero stands for not stated. Arrange accepts either of these two values when it is above
    // zero, and for a single slice alone.
    if (const auto t = v.One(p, 0x0018, 0x0050, "Slice Thickness")) s->thickness = *t;
    if (const auto b = v.One(p, 0x0018, 0x0088, "Spacing Between Slices")) s->between = *b;
  });
  within(0x0028, 0x9145, [&](const gdcm::DataSet& p) {
    // Slope and intercept are taken one by one, so a group that states just one of them leaves the
    // other at its earlier value.
    if (const auto slope = v.One(p, 0x0028, 0x1053, "Rescale Slope")) s->slope = *slope;
    if (const auto intercept = v.One(p, 0x0028, 0x1052, "Rescale Intercept")) s->intercept = *intercept;
  });
  within(0x0028, 0x9132, [&](const gdcm::DataSet& p) {
    const auto center = v.One(p, 0x0028, 0x1050, "Window Center");
    const auto width = v.One(p, 0x0028, 0x1051, "Window Width");
    // The two are set together or not at all, and the width is positive. ReadDicom and
    // DicomInfoLines count on that when they test the centre and then use both.
    if (center && width && *width > 0) {
      s->windowCenter = center;
      s->windowWidth = width;
    }
  });
}

FileFacts FactsOf(const gdcm::File& file, const Walked& walked, const std::string& path, const std::string& name) {
  // The messages of this reader name the full path; the shorter name is kept for messages about
  // slices.
  const Values v(file, path);
  const gdcm::DataSet& ds = file.GetDataSet();
  FileFacts f;
  f.path = path;
  f.name = name;
  f.transferSyntax = walked.transferSyntax;
  f.seriesUid = v.Text(ds, 0x0020, 0x000E);
  f.modality = v.Text(ds, 0x0008, 0x0060);
  // The second argument is the file's Specific Character Set, which says how the bytes of the
  // description are encoded.
  f.description = DicomTextToUtf8(v.Text(ds, 0x0008, 0x103E), v.Text(ds, 0x0008, 0x0005));
  f.photometric = v.Text(ds, 0x0028, 0x0004);
  f.seriesNumber = v.Integer(ds, 0x0020, 0x0011, "Series Number", -1);
  f.rows = v.Integer(ds, 0x0028, 0x0010, "Rows", 0);
  f.columns = v.Integer(ds, 0x0028, 0x0011, "Columns", 0);
  f.samples = v.Integer(ds, 0x0028, 0x0002, "Samples per Pixel", 1);
  f.bitsAllocated = v.Integer(ds, 0x0028, 0x0100, "Bits Allocated", 0);
  // The order of these lines matters, as each default builds on the one before. With 16 bits
  // allocated and nothing more stated, 16 bits are stored and the high bit is 15; with 12 stored
  // it is 11.
  f.bitsStored = v.Integer(ds, 0x0028, 0x0101, "Bits Stored", f.bitsAllocated);
  f.highBit = v.Integer(ds, 0x0028, 0x0102, "High Bit", f.bitsStored - 1);
  f.signedness = v.Integer(ds, 0x0028, 0x0103, "Pixel Representation", 0);
  f.frames = v.Integer(ds, 0x0028, 0x0008, "Number of Frames", 1);
  // Rows and Columns are 16-bit elements, hence the upper bound. It also keeps rows times columns
  // well inside 64 bits in all later arithmetic. An absent value was read as 0 and is refused here
  // too.
  if (f.rows < 1 || f.columns < 1 || f.rows > 65535 || f.columns > 65535)
    throw ToolError(kUnreadable, path + ": has pixel data but " + std::to_string(f.rows) + " rows and " +
                                     std::to_string(f.columns) + " columns");
  if (f.frames < 1 || f.frames > (int64_t(1) << 31))
    throw ToolError(kUnreadable, path + ": Number of Frames is " + std::to_string(f.frames));

  Slice common;
  SliceFrom(v, ds, false, path, &common);
  // Enhanced multi-frame images keep their geometry in functional groups: shared by every
  // frame, and per frame; a per-frame value overrides a shared one.
  const Values::Items perFrame(ds, 0x5200, 0x9230);
  // Per-frame groups count when there is exactly one for each frame. If the numbers differ, the
  // file yields a single slice, and CheckPixels refuses it when it has more than one frame.
  f.enhanced = perFrame.size() == size_t(f.frames);
  if (f.enhanced) {
    const Values::Items shared(ds, 0x5200, 0x9229);
    for (int64_t k = 0; k < f.frames; ++k) {
      // The layers are applied from the general to the specific: the values of the file's own data
      // set, then the shared groups, then the frame's. Each overwrites what it states and leaves
      // the rest, so swapping the calls would let a shared value win over the frame's own.
      Slice s = common;
      s.frame = k;
      const std::string where = path + ": frame " + std::to_string(k);
      if (shared.size()) SliceFrom(v, *shared[0], true, where, &s);
      SliceFrom(v, *perFrame[size_t(k)], true, where, &s);
      f.slices.push_back(s);
    }
  } else {
    f.slices.push_back(common);  // one; frames without positions of their own are refused later
  }
  return f;
}

// ---- the input -----------------------------------------------------------------------------

struct Input {
  std::string path;
  std::vector<FileFacts> files;      // DICOM files with pixel data
  // Each entry carries its reason in brackets, ready for the warning in ReadDicom. These files do
  // not stop a read; damaged images do.
  std::vector<std::string> skipped;  // not DICOM, or not regular files
  size_t withoutPixels = 0;          // DICOM files with no image (DICOMDIR, reports, ...)
};

// A parsed header, and for a DICOMDIR the files it references.
void ScanFile(const std::string& path, const std::string& name, Input* input, std::vector<std::string>* referenced) {
  QuietGdcm();
  const FileBytes file(path);
  Walked walked;
  // WalkFile stores the media class before it reaches the data set, so the handler can still ask
  // what kind of file turned out damaged.
  try {
    WalkFile(file, path, &walked);
  } catch (const ToolError&) {
    // A damaged DICOMDIR among the files of a directory holds no image: it is left aside.
    // A damaged image may be a slice of the series, so it stops the read.
    if (referenced || walked.mediaClass != kDicomdirClass) throw;
    input->skipped.push_back(name + " (a damaged DICOMDIR)");
    return;
  }
  // GDCM parses a copy of the header (up to the pixel data), which the walk has checked.
  const std::string header =
      file.ReadAll(walked.pixelTag && walked.transferSyntax != kDeflated ? walked.pixelTag : walked.end);
  {
    // The first walk read from disk and ReadAll read again, so the file could have changed in
    // between. Walking the copy makes the check hold for the very bytes that are parsed. A header
    // cut off at the pixel data still ends on an element boundary, so it passes.
    const MemoryBytes again(header.data(), header.size());
    Walked same;
    WalkFile(again, path, &same);
  }
  // The reader works on this stream, which works on `header`; the order of declaration keeps all
  // three alive until parsing is done.
  MemoryStreamBuffer buffer(header.data(), header.size());
  std::istream stream(&buffer);
  gdcm::Reader reader;
  reader.SetStream(stream);
  if (!reader.ReadUpToTag(gdcm::Tag(0x7FE0, 0x0010)))
    throw ToolError(kUnreadable, path + ": not a DICOM file that can be parsed");
  const gdcm::File& parsed = reader.GetFile();
  // `referenced` is set only for a file named directly by the user. A DICOMDIR met in a directory,
  // or referenced by another, goes on to the test below and is counted as a file without pixels,
  // so one index does not lead to the next.
  if (walked.mediaClass == kDicomdirClass && referenced) {
    const Values v(parsed, path);
    const Values::Items records(parsed.GetDataSet(), 0x0004, 0x1220);
    for (size_t k = 0; k < records.size(); ++k) {
      const std::string id = v.Text(*records[k], 0x0004, 0x1500);
      // Records that describe a patient, study or series reference no file and give an empty text.
      if (!id.empty()) referenced->push_back(id);
    }
    return;
  }
  if (!walked.pixelTag) {
    ++input->withoutPixels;
    return;
  }
  input->files.push_back(FactsOf(parsed, walked, path, name));
  // The position in the list is known only after the file was appended.
  for (Slice& s : input->files.back().slices) s.file = input->files.size() - 1;
}

void ScanDirectory(const std::string& directory, const std::string& relative, int depth, Input* input) {
  if (depth > kMaxDepth)
    throw ToolError(kUnreadable, directory + ": directories nested more than " + std::to_string(kMaxDepth) + " deep");
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads report failure without throwing filesystem exceptions. The same
  // variable covers opening and each step, so a listing that breaks off halfway is an error and
  // not a shorter series.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  if (error) throw ToolError(kUnreadable, directory + ": cannot read the directory: " + error.message());
  std::sort(names.begin(), names.end());  // a fixed order for messages; slices are sorted by position
  for (const std::string& n : names) {
    const std::string path = directory + "/" + n, rel = relative.empty() ? n : relative + "/" + n;
    struct stat st;
    // lstat does not follow links, so a real directory is told apart from a link to one. An entry
    // that has vanished since the listing is passed over.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ScanDirectory(path, rel, depth + 1, input);
      continue;
    }
    // This stat overwrites `st` with the link's target. The tests below then see the target, and a
    // directory at this stage can have been reached through a link alone.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
      input->skipped.push_back(rel + " (a broken link)");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {  // through a link: not followed, so no loop can form
      input->skipped.push_back(rel + " (a link to a directory, not followed)");
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      input->skipped.push_back(rel + " (not a regular file)");
      continue;
    }
    // Decides between leaving a file aside and reading it in earnest. Once the marker is there,
    // damage is an error, because the file might be one of the slices.
    if (!HasDicomMarker(path)) {
      input->skipped.push_back(rel + " (not DICOM)");
      continue;
    }
    ScanFile(path, rel, input, nullptr);  // a DICOMDIR among the files adds nothing to them
  }
}

// A DICOMDIR's Referenced File ID, as a path under the DICOMDIR's directory: its
// components may not climb out, and are matched without regard to case where media
// changed it.
std::string ReferencedPath(const std::string& base, const std::string& id, const std::string& dicomdir) {
  // Builds the path one component at a time: IMAGES\IM0001 under /cd becomes /cd/IMAGES/IM0001.
  std::string path = base;
  size_t start = 0;
  for (;;) {
    const size_t stop = std::min(id.find('\\', start), id.size());
    const std::string part = Trim(id.substr(start, stop - start));
    // A slash inside a component would bring in further components that were not tested, so it is
    // refused along with the two dot names.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      throw ToolError(kUnreadable, dicomdir + ": references '" + id + "', which is not a file under its directory");
    std::string next = path + "/" + part;
    struct stat st;
    // The directory is listed just when the exact name does not exist, so an exact match wins over
    // one that differs in case. With no match at all the path stays as written, and Scan reports
    // the file as missing.
    if (lstat(next.c_str(), &st) != 0) {
      std::error_code error;
      for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (strcasecmp(name.c_str(), part.c_str()) == 0) next = path + "/" + name;
      }
    }
    path = next;
    if (stop == id.size()) break;
    start = stop + 1;
  }
  return path;
}

Input Scan(const std::string& path) {
  Input input;
  input.path = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int error = errno;
    throw ToolError(kUnreadable, path + (error == ENOENT ? ": no such file"
                                                         : ": cannot read: " + std::string(std::strerror(error))));
  }
  if (S_ISDIR(st.st_mode)) {
    ScanDirectory(path, "", 0, &input);
  } else {
    std::vector<std::string> referenced;
    ScanFile(path, path, &input, &referenced);
    if (!referenced.empty()) {
      const size_t slash = path.rfind('/');
      // For disc/DICOMDIR the base is disc, and a bare DICOMDIR gives a dot. The base and its
      // slash are cut off again when the file's short name is made.
      const std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
      std::set<std::string> seen;
      for (const std::string& id : referenced) {
        const std::string file = ReferencedPath(base, id, path);
        // Several records may reference one file. Reading it twice would give two slices at one
        // position, which Arrange refuses.
        if (!seen.insert(file).second) continue;
        if (!HasDicomMarker(file)) {
          struct stat fst;
          // A file the DICOMDIR lists must be there and be DICOM. Passing over it, as a directory
          // scan does with foreign files, would leave a gap in the series.
          if (stat(file.c_str(), &fst) != 0)
            throw ToolError(kUnreadable, path + ": references " + file + ", which is missing");
          throw ToolError(kUnreadable, file + ": referenced by " + path + ", but not a DICOM file");
        }
        ScanFile(file, file.substr(base.size() + 1), &input, nullptr);
      }
    }
  }
  // From here on callers can count on at least one image, so Group returns at least one series.
  // Otherwise the message says what was found instead.
  if (input.files.empty()) {
    std::string why;
    if (input.withoutPixels)
      why += std::to_string(input.withoutPixels) + (input.withoutPixels == 1 ? " DICOM file" : " DICOM files") +
             " without pixel data";
    if (!input.skipped.empty())
      why += (why.empty() ? "" : ", ") + std::to_string(input.skipped.size()) +
             (input.skipped.size() == 1 ? " file that is not DICOM" : " files that are not DICOM");
    throw ToolError(kUnreadable, path + ": no DICOM images" + (why.empty() ? std::string() : " (" + why + ")"));
  }
  return input;
}

struct Series {
  std::string uid, modality, description;
  int64_t number = -1;
  std::vector<size_t> files;
  int64_t slices = 0;
};

std::vector<Series> Group(const Input& input) {
  std::map<std::string, Series> byUid;
  for (size_t k = 0; k < input.files.size(); ++k) {
    const FileFacts& f = input.files[k];
    Series& s = byUid[f.seriesUid];
    // The first file of a series, in scan order, supplies the description for all of them. Files
    // without a UID share the empty key and form one series.
    if (s.files.empty()) {
      s.uid = f.seriesUid;
      s.modality = f.modality;
      s.description = f.description;
      s.number = f.seriesNumber;
    }
    s.files.push_back(k);
    // Counts the frames stated in the headers, not the slices built from them; the two differ for
    // a multi-frame file without positions for its frames.
    s.slices += f.frames;
  }
  std::vector<Series> out;
  for (auto& [uid, s] : byUid) out.push_back(std::move(s));
  // The order fixed here is what --series N refers to, so the listing and the read must both
  // obtain it from this function. Series without a number come last, and equal numbers stay in the
  // order of their UIDs, which the map provides.
  std::stable_sort(out.begin(), out.end(), [](const Series& a, const Series& b) {
    const int64_t na = a.number < 0 ? INT64_MAX : a.number, nb = b.number < 0 ? INT64_MAX : b.number;
    return na < nb;
  });
  return out;
}

std::string Dimensions(const Input& input, const Series& s) {
  std::vector<std::pair<int64_t, int64_t>> sizes;
  for (size_t k : s.files) {
    const std::pair<int64_t, int64_t> size{input.files[k].columns, input.files[k].rows};
    // Each size is named once, in scan order. A series of one size reads like 512 x 512 x 120; a
    // mixed one lists its sizes without a slice count.
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
  }
  if (sizes.size() == 1)
    return std::to_string(sizes[0].first) + " x " + std::to_string(sizes[0].second) + " x " + std::to_string(s.slices);
  std::string text = "mixed sizes:";
  for (const auto& [c, r] : sizes) text += " " + std::to_string(c) + "x" + std::to_string(r);
  return text;
}

std::string Choices(const std::vector<Series>& all) {
  std::string text;
  for (size_t k = 0; k < all.size(); ++k) {
    const Series& s = all[k];
    // Numbers run from 1, as --series expects them. An entry looks like: 2 = CT 'Chest', 120
    // slices (UID).
    text += (k ? "; " : "") + std::to_string(k + 1) + " = " + (s.modality.empty() ? "?" : s.modality) +
            (s.description.empty() ? "" : " '" + s.description + "'") + ", " + std::to_string(s.slices) +
            (s.slices == 1 ? " slice" : " slices") + " (" + (s.uid.empty() ? "no UID" : s.uid) + ")";
  }
  return text;
}

size_t Choose(const Input& input, const std::vector<Series>& all, const std::string& choice) {
  const std::string& path = input.path;
  if (choice.empty()) {
    // A single series needs no choice. With more of them nothing is picked silently; the message
    // lists them all.
    if (all.size() == 1) return 0;
    throw ToolError(kUsage, path + ": holds " + std::to_string(all.size()) +
                                " series; choose one with --series N or --series UID (quorvel info " + path +
                                " lists them): " + Choices(all));
  }
  // Digits alone are a place in the list, anything else a UID. A number too large for the type
  // comes back from strtoull as its maximum, so it fails the range test like 0 does.
  if (choice.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long long n = std::strtoull(choice.c_str(), nullptr, 10);
    if (n >= 1 && n <= all.size()) return size_t(n - 1);
    throw ToolError(kUsage,
                    "--series " + choice + ": " + path + " holds " + std::to_string(all.size()) +
                        (all.size() == 1 ? " series: 1 = " : " series, 1 to " + std::to_string(all.size()) + ": ") +
                        Choices(all));
  }
  for (size_t k = 0; k < all.size(); ++k)
    if (all[k].uid == choice) return k;
  throw ToolError(kUsage,
                  "--series " + choice + ": no series of " + path + " has that UID; its series: " + Choices(all));
}

// ---- one series as a volume -----------------------------------------------------------------

struct Volume {
  // Arrange fills this in. Slice index z means the position in this vector everywhere after it, in
  // Decode as well as in the messages.
  std::vector<Slice> slices;  // sorted along the normal
  double row[3], column[3], normal[3];
  double dx = 1, dy = 1, dz = 1;
  // Includes the sideways drift of a tilted scan, so its length can exceed dz, which is measured
  // along the normal.
  double step[3];  // from one slice to the next, in LPS
  double origin[3];
  std::string spacingSource;
  std::vector<std::string> notes, issues;  // issues: warnings, or errors with --strict
};

double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::string SliceName(const Input& input, const Slice& s) {
  const FileFacts& f = input.files[s.file];
  return f.frames > 1 ? f.name + " frame " + std::to_string(s.frame) : f.name;
}

void CheckPixels(const FileFacts& f) {
  // A file that states no photometric interpretation is taken as grey as long as it has one sample
  // per pixel.
  const bool grey = f.photometric == "MONOCHROME1" || f.photometric == "MONOCHROME2" || f.photometric.empty();
  if (f.samples != 1 || !grey)
    throw ToolError(kUnsupported, f.path + ": a colour image (" + (f.photometric.empty() ? "?" : f.photometric) + ", " +
                                      std::to_string(f.samples) +
                                      " samples per pixel); only greyscale images are read");
  if (f.bitsAllocated != 8 && f.bitsAllocated != 16 && f.bitsAllocated != 32)
    throw ToolError(kUnsupported,
                    f.path + ": " + std::to_string(f.bitsAllocated) +
                        " bits allocated per pixel; 8, 16 and 32 are read (a 1-bit segmentation is not an image)");
  // The value has to sit in the low bits, because CopySamples masks from bit 0. With 16 bits
  // allocated and 12 stored, high bit 11 is accepted and high bit 15 refused. The range also keeps
  // the shifts there within the type.
  if (f.bitsStored < 1 || f.bitsStored > f.bitsAllocated || f.highBit != f.bitsStored - 1)
    throw ToolError(kUnsupported, f.path + ": " + std::to_string(f.bitsStored) + " bits stored with high bit " +
                                      std::to_string(f.highBit) + " in " + std::to_string(f.bitsAllocated) +
                                      " is not read");
  if (f.signedness != 0 && f.signedness != 1)
    throw ToolError(kUnsupported, f.path + ": Pixel Representation " + std::to_string(f.signedness));
  if (f.frames > 1 && !f.enhanced)
    throw ToolError(kUnsupported, f.path + ": a multi-frame image of " + std::to_string(f.frames) +
                                      " frames without a position for each frame (no per-frame functional groups); "
                                      "its frames are not a volume this reader understands");
}

Volume Arrange(const Input& input, const Series& series) {
  Volume v;
  const FileFacts& first = input.files[series.files[0]];
  for (size_t k : series.files) {
    const FileFacts& f = input.files[k];
    // Applied to the chosen series alone, so a colour image elsewhere in the same directory does
    // not prevent the read.
    CheckPixels(f);
    if (f.rows != first.rows || f.columns != first.columns)
      throw ToolError(kUnsupported,
                      input.path + ": images of different sizes in one series: " + std::to_string(first.columns) +
                          " x " + std::to_string(first.rows) + " (" + first.name + ") and " +
                          std::to_string(f.columns) + " x " + std::to_string(f.rows) + " (" + f.name + ")");
    // The volume has one voxel type, and Decode sizes every plane from the first slice's file.
    if (f.bitsAllocated != first.bitsAllocated || f.signedness != first.signedness)
      throw ToolError(kUnsupported,
                      input.path + ": pixels of different formats in one series (" + first.name + ", " + f.name + ")");
    v.slices.insert(v.slices.end(), f.slices.begin(), f.slices.end());
  }
  // A reference into the vector that is sorted further down. After the sort it would refer to
  // another slice, so it is used before that point and not after it.
  const Slice& a = v.slices[0];
  for (const Slice& s : v.slices) {
    double worst = 0;
    for (int c = 0; c < 6; ++c) worst = std::max(worst, std::fabs(s.orientation[c] - a.orientation[c]));
    // The direction cosines are decimal text, so small rounding differences have to pass. The flag
    // is compared as well, because a slice without an orientation would otherwise match one that
    // happens to state the default.
    if (worst > 1e-4 || s.hasOrientation != a.hasOrientation)
      throw ToolError(kUnsupported, input.path + ": slices of different orientations in one series (" +
                                        SliceName(input, a) + " and " + SliceName(input, s) +
                                        "): a localizer or a rotating acquisition, not a volume");
    // The tolerance is relative: at 0.7 mm, a difference of up to 0.00007 mm passes.
    if (std::fabs(s.spacing[0] - a.spacing[0]) > 1e-4 * a.spacing[0] ||
        std::fabs(s.spacing[1] - a.spacing[1]) > 1e-4 * a.spacing[1] || s.hasSpacing != a.hasSpacing)
      throw ToolError(kUnsupported, input.path + ": slices of different pixel spacing in one series (" +
                                        SliceName(input, a) + " and " + SliceName(input, s) + ")");
  }

  // The row and column directions, unit and at right angles; the normal is their cross
  // product, so z runs the way the positions are projected.
  double* r = v.row;
  double* c = v.column;
  for (int k = 0; k < 3; ++k) {
    r[k] = a.orientation[k];
    c[k] = a.orientation[k + 3];
  }
  const double lr = std::sqrt(Dot(r, r)), lc = std::sqrt(Dot(c, c));
  // The comparisons are negated so that NaN, which overflowing products could give, is refused as
  // well. Errors up to 1e-3 count as rounding and are divided out below.
  if (!(std::fabs(lr - 1) < 1e-3) || !(std::fabs(lc - 1) < 1e-3) || !(std::fabs(Dot(r, c)) < 1e-3))
    throw ToolError(kUnsupported, input.path + ": Image Orientation (Patient) of " + SliceName(input, a) +
                                      " is not two unit vectors at right angles");
  for (int k = 0; k < 3; ++k) {
    r[k] /= lr;
    c[k] /= lc;
  }
  double* n = v.normal;
  // A row along (1, 0, 0) and a column along (0, 1, 0) give the normal (0, 0, 1), so for an
  // ordinary axial scan z grows towards the head.
  n[0] = r[1] * c[2] - r[2] * c[1];
  n[1] = r[2] * c[0] - r[0] * c[2];
  n[2] = r[0] * c[1] - r[1] * c[0];
  // Pixel Spacing gives the distance between rows first, then between columns.
  v.dy = a.spacing[0];
  v.dx = a.spacing[1];
  if (!a.hasSpacing) v.notes.push_back("no Pixel Spacing: 1 x 1 mm pixels are assumed");
  if (!a.hasOrientation)
    v.notes.push_back(
        "no Image Orientation (Patient): rows are taken to run to the patient's left, columns to the back");

  // Returning early here also means that the gap arithmetic below has at least two slices to work
  // with.
  if (v.slices.size() == 1) {
    // One slice has no neighbour to measure from; its z size is what the file states.
    v.dz = a.between > 0 ? a.between : a.thickness > 0 ? a.thickness : 1;
    v.spacingSource = a.between > 0     ? "Spacing Between Slices (a single slice)"
                      : a.thickness > 0 ? "Slice Thickness (a single slice)"
                                        : "none stated (a single slice)";
    for (int k = 0; k < 3; ++k) v.step[k] = n[k] * v.dz;
    // The origin is the centre of the first voxel, so centring moves it back by half of columns -
    // 1 steps and rows - 1 steps. With 5 columns of 2 mm that is 4 mm along the row direction.
    if (a.hasPosition) {
      std::copy(a.position, a.position + 3, v.origin);
    } else {
      // No position: the slice is centred on the origin.
      for (int k = 0; k < 3; ++k)
        v.origin[k] = -(double(first.columns - 1) * v.dx * r[k] + double(first.rows - 1) * v.dy * c[k]) / 2;
      v.notes.push_back("no Image Position (Patient): the slice is centred on the origin");
    }
    return v;
  }

  // Projects each position on the normal. With the normal (0, 0, 1), a position of (-100, -80, 35)
  // gives 35. Guessing a place for a slice without a position would distort the volume, so the
  // read stops instead.
  for (Slice& s : v.slices) {
    if (!s.hasPosition)
      throw ToolError(kUnsupported, input.path + ": " + SliceName(input, s) +
                                        " has no Image Position (Patient), so the slices cannot be put in order");
    s.along = Dot(s.position, n);
  }
  std::stable_sort(v.slices.begin(), v.slices.end(), [](const Slice& x, const Slice& y) { return x.along < y.along; });

  const size_t count = v.slices.size();
  std::vector<double> gaps(count - 1);
  for (size_t k = 0; k + 1 < count; ++k) {
    gaps[k] = v.slices[k + 1].along - v.slices[k].along;
    // After the sort the gaps cannot be negative, so this catches slices less than about a
    // thousandth of a millimetre apart. It also keeps dz above zero.
    if (gaps[k] <= 1e-3)
      throw ToolError(kUnsupported, input.path + ": slices " + std::to_string(k) + " and " + std::to_string(k + 1) +
                                        " (" + SliceName(input, v.slices[k]) + ", " +
                                        SliceName(input, v.slices[k + 1]) +
                                        ") lie at the same position: several volumes, or a copied file, in one series");
  }
  // Works on a copy, because nth_element reorders its input and the gaps are still needed in slice
  // order.
  std::vector<double> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() - 1) / 2, sorted.end());
  // The lower median, which a few odd gaps do not shift. For gaps of 5, 5, 10 and 5 mm it is 5,
  // where the mean would be 6.25 and misplace every slice.
  v.dz = sorted[(sorted.size() - 1) / 2];
  v.spacingSource = "slice positions";

  // Spacing that varies: a missing slice, or a scan of variable pitch. The voxels are
  // placed at the usual spacing, which keeps their size right but not every slice's place.
  std::string uneven;
  // Every deviation is counted, but only the first three are spelled out. With a dz of 5 mm, a gap
  // of 5.04 passes and one of 5.06 counts.
  int unevenCount = 0;
  for (size_t k = 0; k + 1 < count; ++k)
    if (std::fabs(gaps[k] - v.dz) > 0.01 * v.dz && ++unevenCount <= 3)
      uneven += std::string(uneven.empty() ? "" : ", ") + Millimetres(gaps[k]) + " between slices " +
                std::to_string(k) + " and " + std::to_string(k + 1) + " (" + SliceName(input, v.slices[k]) + ", " +
                SliceName(input, v.slices[k + 1]) + ")";
  if (unevenCount)
    v.issues.push_back("the spacing between slices varies by more than 1%: " + uneven +
                       (unevenCount > 3 ? " and " + std::to_string(unevenCount - 3) + " more" : "") + ", against " +
                       Millimetres(v.dz) + " elsewhere (a missing slice, or a variable pitch); the slices are placed " +
                       Millimetres(v.dz) + " apart");

  // Gantry tilt: the positions drift across the slice plane. The affine follows them (a
  // sheared grid), so every voxel stays where it was scanned; z is the spacing along the
  // normal, so the voxel's volume is right too.
  const Slice& low = v.slices.front();
  const Slice& high = v.slices.back();
  double run[3], drift[3];
  // Splits the way from the lowest to the highest slice into a part along the normal and the rest.
  // For a run of (0, 10, 100) and the normal (0, 0, 1) the drift is (0, 10, 0), a tilt of about
  // 5.7 degrees.
  for (int k = 0; k < 3; ++k) run[k] = high.position[k] - low.position[k];
  const double along = Dot(run, n);
  for (int k = 0; k < 3; ++k) drift[k] = run[k] - along * n[k];
  const double sideways = std::sqrt(Dot(drift, drift));
  const double tilt = std::atan2(sideways, along) * 180 / M_PI;
  // Both limits must be passed, so rounding in the positions does not count as a tilt, neither
  // over a short stack nor over a long one.
  const bool tilted = sideways > 1e-3 && tilt > 0.01;
  // The drift is spread evenly over the gaps. With 21 slices, a dz of 5 mm and a drift of (0, 10,
  // 0), the step is (0, 0.5, 5). Only the two outermost slices determine it.
  for (int k = 0; k < 3; ++k) v.step[k] = n[k] * v.dz + (tilted ? drift[k] / double(count - 1) : 0);
  if (tilted)
    v.issues.push_back("the slices are tilted by " + Number(tilt) +
                       " degrees from their normal (gantry tilt), from slice 0 (" + SliceName(input, low) +
                       ") to slice " + std::to_string(count - 1) + " (" + SliceName(input, high) +
                       "); the grid is sheared to keep each slice where it was scanned");
  std::copy(low.position, low.position + 3, v.origin);
  return v;
}

// niftilib's header for an image read from DICOM, so that masks written on its grid carry
// its affine (sform and qform, scanner coordinates, millimetres).
std::shared_ptr<const nifti_image> NiftiHeader(const Geometry& g, const std::string& uid) {
  const int64_t dims[8] = {3, g.dim[0], g.dim[1], g.dim[2], 1, 1, 1, 1};
  // The final 0 asks for a header without voxel storage. The type is uint8 because the header
  // serves masks, not the image's own values.
  nifti_image* nim = nifti_make_new_nim(dims, NIFTI_TYPE_UINT8, 0);
  if (!nim) throw ToolError(kUnsupported, "cannot make a NIfTI header");
  nifti_dmat44 m;
  // The geometry supplies three rows; the fourth is the constant 0 0 0 1 of an affine matrix.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m.m[r][c] = r < 3 ? g.affine[r][c] : (c == 3 ? 1 : 0);
  nim->sform_code = nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  nim->sto_xyz = m;
  nim->sto_ijk = nifti_dmat44_inverse(m);
  double dx, dy, dz;
  // A quaternion holds a rotation but no shear, so for a tilted scan the qform is an approximation
  // and the sform carries the exact affine. The lengths returned here are not used: the step (0,
  // 0.5, 5) has length 5.02, while the spacing between slices is 5.
  nifti_dmat44_to_quatern(m, &nim->quatern_b, &nim->quatern_c, &nim->quatern_d, &nim->qoffset_x, &nim->qoffset_y,
                          &nim->qoffset_z, &dx, &dy, &dz, &nim->qfac);
  nim->qto_xyz = nifti_quatern_to_dmat44(nim->quatern_b, nim->quatern_c, nim->quatern_d, nim->qoffset_x, nim->qoffset_y,
                                         nim->qoffset_z, g.voxel[0], g.voxel[1], g.voxel[2], nim->qfac);
  nim->qto_ijk = nifti_dmat44_inverse(nim->qto_xyz);
  nim->dx = nim->pixdim[1] = g.voxel[0];
  nim->dy = nim->pixdim[2] = g.voxel[1];
  nim->dz = nim->pixdim[3] = g.voxel[2];
  // NIfTI keeps the handedness of the qform, 1 or -1, in this slot.
  nim->pixdim[0] = nim->qfac;
  nim->xyz_units = NIFTI_UNITS_MM;
  std::snprintf(nim->descrip, sizeof nim->descrip, "DICOM %s", uid.c_str());
  // niftilib allocated the structure and its parts, so its own function has to release them rather
  // than delete.
  return std::shared_ptr<const nifti_image>(
      nim, [](const nifti_image* p) { nifti_image_free(const_cast<nifti_image*>(p)); });
}

// Stored samples of one frame, with the bits above Bits Stored cleared (or, for signed
// samples, filled with the sign), as the standard defines the value.
template <class T>
void CopySamples(const char* in, size_t count, int bitsStored, T* out) {
  std::memcpy(out, in, count * sizeof(T));
  // With every bit in use there is nothing to clear, and the shift below would be as wide as the
  // type, which is undefined.
  if (bitsStored >= int(8 * sizeof(T))) return;
  using U = std::make_unsigned_t<T>;
  // For 12 stored bits in 16 the mask is 0x0FFF and the sign bit 0x0800. A signed sample 0x0FFE
  // has that bit set, is filled up to 0xFFFE and so reads as -2; an unsigned one stays 4094.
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
  // Calculated in double and rounded once at the end. A stored 1000 with slope 1 and intercept
  // -1024 becomes -24.
  for (size_t i = 0; i < count; ++i) out[i] = float(slope * double(raw[i]) + intercept);
}

// The decoders GDCM calls trust the sizes inside a compressed frame: a JPEG 2000 stream
// larger than the header's rows and columns is written past the end of GDCM's buffer, an
// RLE segment offset past the end of the fragment is read from. So each frame's own header
// (JPEG and JPEG-LS SOF, JPEG 2000 SIZ, the RLE header) must agree with the file's first.
class FrameCheck {
 public:
  // Holds references, so the data and the facts must outlive it. The offsets it is given are those
  // the walk recorded in the same bytes.
  FrameCheck(const std::string& data, const FileFacts& f) : data_(data), f_(f) {}

  void Frame(uint64_t at, uint64_t length) const {
    const std::string& ts = f_.transferSyntax;
    // The order of the prefixes matters: the JPEG 2000 syntaxes end in 4.90 and 4.91 and would
    // also match the general prefix tested last, which is left for JPEG and JPEG-LS. Other
    // syntaxes pass without a check.
    if (ts == "1.2.840.10008.1.2.5")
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
  // Reads n bytes, at most 4, with the highest first, as JPEG and JPEG 2000 store their numbers.
  // It does not compare the range with the frame; that is up to the caller.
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
    // The precision is compared with the bits allocated, not stored, because that is what sizes
    // the buffer. A 16-bit stream for 12 stored bits is therefore accepted.
    if (width != f_.columns || height != f_.rows || components != 1 || precision < 1 || precision > f_.bitsAllocated)
      Wrong("its stream holds " + std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
            std::to_string(components) + " components and " + std::to_string(precision) + " bits; the header says " +
            std::to_string(f_.columns) + " x " + std::to_string(f_.rows) + " of 1 and at most " +
            std::to_string(f_.bitsAllocated));
  }

  void Rle(uint64_t at, uint64_t length) const {
    // The RLE header has a fixed form: a count and 15 offsets, each of 4 bytes in little endian,
    // 64 in all. A grey image has one segment for each byte of a sample, so 2 for 16 bits.
    if (length < 64) Wrong("an RLE header of " + std::to_string(length) + " bytes");
    const uint32_t segments = Le32(at);
    if (segments != uint32_t(f_.bitsAllocated / 8)) Wrong(std::to_string(segments) + " RLE segments");
    uint32_t previous = 0;
    for (uint32_t k = 0; k < 15; ++k) {
      const uint32_t offset = Le32(at + 4 + 4 * k);
      // The first segment begins right after the header, each further one behind its predecessor
      // and inside the fragment, and unused places hold 0. Two segments in a fragment of 5000
      // bytes might read 64, 2500, 0 and so on.
      if (k < segments ? (k == 0 ? offset != 64 : offset <= previous) || offset >= length : offset != 0)
        Wrong("RLE segment offsets out of order or beyond the fragment");
      previous = offset;
    }
  }

  void Jpeg2000(uint64_t at, uint64_t length) const {
    // The codestream may sit in a JP2 box; its SIZ marker follows SOC.
    const size_t found = data_.substr(size_t(at), size_t(length)).find("\xFF\x4F\xFF\x51");
    // The marker pair takes 4 bytes, the fixed part of SIZ 38, and the first component 3. With
    // these present, the reads up to the component count stay inside the fragment.
    if (found == std::string::npos || found + 4 + 38 + 3 > length) Wrong("no JPEG 2000 SIZ marker");
    const uint64_t siz = at + found + 4;  // Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, tiles, Csiz, components
    // The stream gives a grid extent and an offset into it, and the image is what lies between.
    // Both are widened to 64 bits signed first, so an offset beyond the extent gives a negative
    // size, which Size refuses, and not a huge one.
    const int64_t width = int64_t(Be(siz + 4, 4)) - int64_t(Be(siz + 12, 4));
    const int64_t height = int64_t(Be(siz + 8, 4)) - int64_t(Be(siz + 16, 4));
    const uint32_t components = Be(siz + 36, 2);
    // The count comes from the stream, so the room for all components is tested before the loop
    // reads them.
    if (components < 1 || found + 4 + 38 + 3 * uint64_t(components) > length) Wrong("a short JPEG 2000 SIZ marker");
    for (uint32_t c = 0; c < components; ++c)
      if (Be(siz + 38 + 3 * c + 1, 1) != 1 || Be(siz + 38 + 3 * c + 2, 1) != 1)
        Wrong("subsampled JPEG 2000 components");
    // The low seven bits hold the depth minus one and the top bit marks signed data: 0x0F means 16
    // bits, 0x8B means 12 signed ones.
    Size(width, height, components, int64_t(Be(siz + 38, 1) & 0x7F) + 1);
  }

  void Jpeg(uint64_t at, uint64_t length) const {
    const uint64_t end = at + length;
    if (length < 4 || Be(at, 2) != 0xFFD8) Wrong("no JPEG start of image");
    uint64_t p = at + 2;
    // Goes from marker to marker by their lengths until the frame header appears. Each turn moves
    // forward, so a damaged stream ends the loop as well.
    while (p + 4 <= end) {
      if (uint8_t(data_[p]) != 0xFF) Wrong("a JPEG marker out of place");
      const uint32_t marker = Be(p + 1, 1);
      if (marker == 0xFF) {  // fill byte
        ++p;
        continue;
      }
      // These markers stand alone, without a length field; reading one would take the next bytes
      // for a size.
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        p += 2;
        continue;
      }
      const uint32_t size = Be(p + 2, 2);
      // The codes C4, C8 and CC lie in the same range but do not start a frame: they are Huffman
      // tables, a reserved code and arithmetic coding conditions.
      const bool frame = (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
                         marker == 0xF7;  // SOF0..15, and JPEG-LS's SOF55
      if (frame) {
        if (p + 2 + 6 > end || size < 8) Wrong("a short JPEG frame header");
        // The header gives the precision first, then the height, then the width, then the
        // component count, so the width is read from a higher offset than the height.
        Size(Be(p + 7, 2), Be(p + 5, 2), Be(p + 9, 1), Be(p + 4, 1));
        return;
      }
      if (marker == 0xDA || marker == 0xD9 || size < 2) break;  // scan data, or the end, before any frame header
      // The stated size includes its own two bytes but not the two of the marker.
      p += 2 + size;
    }
    Wrong("no JPEG frame header before its data");
  }

  const std::string& data_;
  const FileFacts& f_;
};

// Where each frame's compressed data starts: from the offset table, or one fragment a
// frame, or every fragment for a single frame.
void CheckFrames(const std::string& data, const Walked& walked, const FileFacts& f) {
  if (walked.fragments.empty() || f.transferSyntax == kDeflated) return;  // native pixel data
  const FrameCheck check(data, f);
  const auto& [tableAt, tableLength] = walked.fragments[0];
  // The first recorded item is the offset table, which is not counted as a fragment.
  const size_t fragments = walked.fragments.size() - 1;
  if (fragments == 0) throw ToolError(kUnreadable, f.path + ": encapsulated pixel data without a fragment");
  // One fragment for each frame needs no table. A single frame may be split into many fragments;
  // its header is at the start of the first, so that one alone is checked.
  if (fragments == size_t(f.frames) || f.frames == 1) {
    check.Frame(walked.fragments[1].first, walked.fragments[1].second);
    if (f.frames > 1)
      for (size_t k = 2; k <= fragments; ++k) check.Frame(walked.fragments[k].first, walked.fragments[k].second);
    return;
  }
  // The table has one 4-byte entry for each frame. This test also bounds the reads from the table
  // below.
  if (tableLength != 4 * uint64_t(f.frames))
    throw ToolError(kUnsupported, f.path + ": " + std::to_string(fragments) + " compressed fragments for " +
                                      std::to_string(f.frames) + " frames, and no offset table to tell them apart");
  const uint64_t first = walked.fragments[1].first - 8;  // offsets count from the first fragment's item
  for (int64_t k = 0; k < f.frames; ++k) {
    const uint64_t offset =
        uint64_t(uint8_t(data[tableAt + 4 * k])) | uint64_t(uint8_t(data[tableAt + 4 * k + 1])) << 8 |
        uint64_t(uint8_t(data[tableAt + 4 * k + 2])) << 16 | uint64_t(uint8_t(data[tableAt + 4 * k + 3])) << 24;
    // Each offset must hit the start of an item exactly. Offset 0 is the first fragment's item,
    // whose value was recorded 8 bytes further on.
    const auto at = std::find_if(walked.fragments.begin() + 1, walked.fragments.end(),
                                 [&](const auto& fragment) { return fragment.first - 8 == first + offset; });
    if (at == walked.fragments.end())
      throw ToolError(kUnreadable, f.path + ": an offset table that points between fragments");
    check.Frame(at->first, at->second);
  }
}

// Decodes one file's frames and hands each slice's plane (stored type, or float32 where
// `toFloat`) to `put(z, bytes)`.
template <class Put>
void DecodeFile(const FileFacts& f, const std::vector<std::pair<int64_t, size_t>>& frames, const Volume& v,
                bool toFloat, Put&& put) {
  const size_t plane = size_t(f.rows) * size_t(f.columns);
  const size_t storedBytes = size_t(f.bitsAllocated / 8);
  const FileBytes file(f.path);
  // The header was read during the scan and the file may have changed since, so it is read in full
  // and walked afresh, and the image is compared with the earlier facts below.
  const std::string all = file.ReadAll(file.size());
  const MemoryBytes checked(all.data(), all.size());
  Walked walked;
  WalkFile(checked, f.path, &walked);
  if (!walked.pixelTag) throw ToolError(kUnreadable, f.path + ": has no pixel data any more");
  CheckFrames(all, walked, f);
  // Ends the stream at the last element, so padding behind it is not parsed.
  MemoryStreamBuffer buffer(all.data(), size_t(walked.end));
  std::istream stream(&buffer);
  gdcm::ImageReader reader;
  reader.SetStream(stream);
  if (!reader.Read()) throw ToolError(kUnreadable, f.path + ": its image cannot be read");
  const gdcm::Image& gi = reader.GetImage();
  const size_t frameBytes = plane * storedBytes;
  const uint64_t expected = uint64_t(frameBytes) * uint64_t(f.frames);
  if (gi.GetDimension(0) != unsigned(f.columns) || gi.GetDimension(1) != unsigned(f.rows) ||
      gi.GetPixelFormat().GetSamplesPerPixel() != 1 || gi.GetPixelFormat().GetBitsAllocated() != f.bitsAllocated)
    throw ToolError(kUnreadable, f.path + ": its pixel data does not match its header");
  // `pixels` is sized from the header and GetBuffer writes as much as GDCM holds, so the two have
  // to agree before the call.
  if (gi.GetBufferLength() != expected)
    throw ToolError(kUnreadable, f.path + ": its pixel data decodes to " + std::to_string(gi.GetBufferLength()) +
                                     " bytes, not the " + std::to_string(expected) + " its header claims");
  std::vector<char> pixels(static_cast<size_t>(expected));
  if (!gi.GetBuffer(pixels.data()))
    throw ToolError(kUnsupported,
                    f.path + ": its pixel data cannot be decoded (" + TransferSyntaxName(f.transferSyntax) + ")");
  // One buffer serves all slices of the file and is overwritten each time, so `put` must be done
  // with the bytes when it returns.
  std::vector<uint8_t> out(plane * (toFloat ? 4 : storedBytes));
  const int bits = int(f.bitsStored);
  const bool isSigned = f.signedness == 1;
  for (const auto& [frame, z] : frames) {
    const char* in = pixels.data() + size_t(frame) * frameBytes;
    // Taken by z, since every slice may have its own slope and intercept. In the other branch the
    // samples stay as stored and the scaling is left to the image's slope and intercept.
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

// A write to a pipe may take less than it was offered, and a plane is usually larger than a pipe
// holds, so the loop goes on until all is sent. False means the reader is gone or the write
// failed.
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

// False also covers a pipe that closed early, which is how the parent learns that the child died
// halfway through.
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

// The pixel data is decoded in a child process. The decoders behind GDCM (openjpeg,
// CharLS, libjpeg, its own RLE codec) have written past their buffers and stopped on
// assertions on damaged frames; there that ends the child, and the tool reports it. The
// child sends each slice's plane through a pipe in an order both sides know, or one error.
void Decode(const Input& input, const Volume& v, bool toFloat, Image* image) {
  const FileFacts& first = input.files[v.slices[0].file];
  // Parent and child both use this as the length of a plane; the messages do not repeat it.
  const size_t planeBytes =
      size_t(first.rows) * size_t(first.columns) * (toFloat ? 4 : size_t(first.bitsAllocated / 8));
  uint64_t bytes = 0;
  // The product is tested for overflow before it is compared, since a wrapped value could look
  // small enough.
  if (__builtin_mul_overflow(uint64_t(planeBytes), uint64_t(v.slices.size()), &bytes) || bytes > MemoryLimit())
    throw ToolError(kUnsupported, input.path + ": a series of " + image->geometry.DimensionsText() + " " +
                                      image->typeName + " voxels (" + ByteSize(bytes ? bytes : UINT64_MAX) +
                                      "), more than the memory limit of " + ByteSize(MemoryLimit()) +
                                      " (--max-memory)");
  // Left uninitialised: either every plane is received, or the function throws and the image is
  // not returned.
  image->data_.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
  if (!image->data_)
    throw ToolError(kUnsupported, input.path + ": cannot allocate " + ByteSize(bytes) + " for its voxels");

  std::map<size_t, std::vector<std::pair<int64_t, size_t>>> byFile;  // file -> (frame, slice index)
  // Groups the slices so that each file is read and decoded once, however its frames are spread
  // over the volume.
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
    // The child: no output of its own (the decoders print to stderr), no signal handlers
    // of the parent's (they remove its temporaries), and _exit, so that nothing buffered in
    // the parent is written twice.
    close(channel[0]);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    const int out = channel[1];
    try {
      for (const auto& [index, frames] : byFile)
        DecodeFile(input.files[index], frames, v, toFloat, [&](size_t z, const uint8_t* plane) {
          const uint64_t at = z;
          // A plane is sent as the letter D, its z in 8 bytes, then the samples. Both ends are the
          // same program, so native byte order will do. If the parent has gone there is no one to
          // tell, so the child ends at once.
          if (!WriteAll(out, "D", 1) || !WriteAll(out, &at, sizeof at) || !WriteAll(out, plane, planeBytes)) _exit(1);
        });
    } catch (const ToolError& e) {
      // An error is sent as the letter E, the exit code, the length of the text and the text. The
      // parent rebuilds the ToolError from it, so the user sees the same message as without a
      // child.
      const int32_t code = e.code();
      const std::string message = e.what();
      const uint64_t length = message.size();
      if (WriteAll(out, "E", 1) && WriteAll(out, &code, sizeof code) && WriteAll(out, &length, sizeof length))
        WriteAll(out, message.data(), message.size());
    } catch (const std::exception& e) {
      // Exceptions of the libraries, a failed allocation among them, carry no exit code of this
      // tool, so they are given one.
      const int32_t code = kUnsupported;
      const std::string message = input.path + ": " + e.what();
      const uint64_t length = message.size();
      if (WriteAll(out, "E", 1) && WriteAll(out, &code, sizeof code) && WriteAll(out, &length, sizeof length))
        WriteAll(out, message.data(), message.size());
    }
    _exit(0);
  }
  // While the parent held this end open, the pipe would not report its end after the child's
  // death, and the read below would wait forever.
  close(channel[1]);
  const int in = channel[0];
  const auto finish = [&]() {
    // Closed before the wait: a child still blocked in a write then fails and ends, where
    // otherwise each process would wait for the other. Waiting also removes the finished child
    // from the process table.
    close(in);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  // Expects one message for each slice, in the order in which the child goes through the same map.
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
        // The length comes from a process that may have been corrupted by damaged data, so it is
        // limited to 1 MiB before memory is set aside for it.
        if (ReadAll(in, &code, sizeof code) && ReadAll(in, &length, sizeof length) && length < (1 << 20)) {
          message.resize(size_t(length));
          if (!ReadAll(in, message.data(), message.size())) message.clear();
        }
        finish();
        throw ToolError(ExitCode(code), message.empty() ? input.files[index].path + ": cannot be decoded" : message);
      }
      // The order of the tests matters: z is checked against the number of slices before it
      // becomes an offset into the voxels.
      if (kind != 'D' || !ReadAll(in, &z, sizeof z) || z >= v.slices.size() ||
          !ReadAll(in, image->data_.get() + z * planeBytes, planeBytes)) {
        finish();
        throw ToolError(kUnreadable, input.files[index].path + ": its pixel data stopped the decoder");
      }
    }
  }
  const int status = finish();
  // All planes have arrived by now, but a child that crashed afterwards may have decoded them with
  // damaged memory, so its result is not used.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw ToolError(kUnreadable, input.path + ": the decoder did not finish");
}

}  // namespace

bool IsDicomInput(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // A directory is accepted without looking inside; if it holds no images, Scan says so later.
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && HasDicomMarker(path));
}

void SelectDicomSeries(const std::optional<std::string>& series, bool strict) {
  if (series &&
      (series->empty() || series->size() > 64 || series->find_first_not_of("0123456789.") != std::string::npos ||
       series->front() == '.' || series->back() == '.' ||
       (series->find('.') == std::string::npos && std::strtoull(series->c_str(), nullptr, 10) == 0)))
    throw ToolError(kUsage,
                    "--series: '" + *series + "' is neither a number from the list of series (1, 2, ...) nor a UID");
  // Calling this without a series clears an earlier choice.
  g_series = series ? *series : std::string();
  g_strict = strict;
}

bool DicomSeriesChosen() { return !g_series.empty(); }

std::vector<DicomSeriesEntry> ListDicomSeries(const std::string& path) {
  // The same scan and grouping as in ReadDicom, so the index given here is the one --series takes.
  // Arrange is not called, so a series that cannot be read as a volume is still listed.
  const Input input = Scan(path);
  const std::vector<Series> all = Group(input);
  std::vector<DicomSeriesEntry> out;
  for (size_t k = 0; k < all.size(); ++k) {
    DicomSeriesEntry e;
    e.index = int(k + 1);
    e.number = all[k].number;
    e.uid = all[k].uid;
    e.modality = all[k].modality;
    e.description = all[k].description;
    e.slices = all[k].slices;
    e.dimensions = Dimensions(input, all[k]);
    out.push_back(e);
  }
  return out;
}

Image ReadDicom(const std::string& path, const ReadOptions& options) {
  const Input input = Scan(path);
  if (!input.skipped.empty()) {
    std::string names;
    // Names the first five and counts the rest, which keeps the warning to one line for a
    // directory full of other files.
    for (size_t k = 0; k < input.skipped.size() && k < 5; ++k) names += (k ? ", " : "") + input.skipped[k];
    if (input.skipped.size() > 5) names += " and " + std::to_string(input.skipped.size() - 5) + " more";
    std::fprintf(stderr, "warning: %s: %zu %s left aside: %s\n", path.c_str(), input.skipped.size(),
                 input.skipped.size() == 1 ? "file" : "files", names.c_str());
  }
  const std::vector<Series> all = Group(input);
  // A series named in the options goes before the one chosen for the whole process.
  const size_t chosen = Choose(input, all, options.series.empty() ? g_series : options.series);
  const Series& series = all[chosen];
  const Volume v = Arrange(input, series);
  for (const std::string& issue : v.issues) {
    // The first issue ends a strict read, before any pixel data is decoded.
    if (g_strict) throw ToolError(kUnsupported, path + ": " + issue + " (refused with --strict)");
    std::fprintf(stderr, "warning: %s: %s (--strict refuses this)\n", path.c_str(), issue.c_str());
  }

  Image image;
  image.path = path;
  const FileFacts& first = input.files[v.slices[0].file];
  Geometry& g = image.geometry;
  g.dim[0] = first.columns;
  g.dim[1] = first.rows;
  g.dim[2] = int64_t(v.slices.size());
  // LPS, as DICOM gives it, to RAS: the first two rows change sign.
  const double* columns[4] = {v.row, v.column, v.step, v.origin};
  // Row and column are unit vectors and need the pixel size; the step is already in millimetres. A
  // row (1, 0, 0) with dx = 0.5 gives the first column (-0.5, 0, 0), and an origin of (-125, -130,
  // 50) becomes (125, 130, 50).
  const double scale[4] = {v.dx, v.dy, 1, 1};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) g.affine[r][c] = (r < 2 ? -1 : 1) * columns[c][r] * scale[c] + 0.0;  // no -0
  g.affineSource = "DICOM";
  g.voxel[0] = v.dx;
  g.voxel[1] = v.dy;
  g.voxel[2] = v.dz;
  g.units = "mm";
  g.mmPerUnit = 1;
  image.headerNotes = v.notes;

  // One scaling for the whole series where the slices agree; otherwise each slice is
  // scaled on reading and the voxels are stored as float32.
  bool sameScaling = true;
  // Compared exactly: one slice that differs makes the whole volume float32. The same flag later
  // tells Decode which kind of plane to expect, so the type set here and the bytes stored agree.
  for (const Slice& s : v.slices) sameScaling &= s.slope == v.slices[0].slope && s.intercept == v.slices[0].intercept;
  const bool isSigned = first.signedness == 1;
  if (sameScaling) {
    static const VoxelType kTypes[2][3] = {{VoxelType::kUint8, VoxelType::kUint16, VoxelType::kUint32},
                                           {VoxelType::kInt8, VoxelType::kInt16, VoxelType::kInt32}};
    static const char* const kNames[2][3] = {{"uint8", "uint16", "uint32"}, {"int8", "int16", "int32"}};
    const int width = first.bitsAllocated == 8 ? 0 : first.bitsAllocated == 16 ? 1 : 2;
    image.type = kTypes[isSigned][width];
    image.typeName = kNames[isSigned][width];
    double slope = v.slices[0].slope;
    // A slope of 0 would turn every voxel into the intercept.
    if (slope == 0) {
      image.headerNotes.push_back("Rescale Slope is 0; taken as 1");
      slope = 1;
    }
    // Slope 1 with intercept 0 changes nothing, so the image is marked as unscaled and its stored
    // values are the real ones.
    image.scaled = !(slope == 1 && v.slices[0].intercept == 0);
    image.slope = image.scaled ? slope : 1;
    image.intercept = image.scaled ? v.slices[0].intercept : 0;
  } else {
    image.type = VoxelType::kFloat32;
    image.typeName = "float32";
    image.headerNotes.push_back(
        "Rescale Slope/Intercept differ between slices: each slice is scaled as it is read, into float32");
  }
  if (first.photometric == "MONOCHROME1")
    image.headerNotes.push_back("MONOCHROME1: higher values are meant to look darker; they are kept as stored");
  // A series gives one volume, so 0 is the single valid index.
  if (options.volume != 0)
    throw ToolError(
        kMismatch, path + ": --volume " + std::to_string(options.volume) + " is out of range (the image has 1 volume)");

  auto facts = std::make_shared<DicomSeries>();
  facts->index = int(chosen + 1);
  facts->count = int(all.size());
  facts->uid = series.uid;
  facts->modality = series.modality;
  facts->description = series.description;
  facts->number = series.number;
  facts->slices = int64_t(v.slices.size());
  for (size_t k : series.files) {
    const std::string name = TransferSyntaxName(input.files[k].transferSyntax);
    if (std::find(facts->transferSyntaxes.begin(), facts->transferSyntaxes.end(), name) ==
        facts->transferSyntaxes.end())
      facts->transferSyntaxes.push_back(name);
  }
  // Zero tells that there was no distance to measure; DicomInfoLines then prints the voxel size in
  // its place.
  facts->spacing = v.slices.size() > 1 ? v.dz : 0;
  facts->spacingSource = v.spacingSource;
  facts->sliceThickness = v.slices[0].thickness;
  // The window most slices give (the first such in z order on a tie).
  std::map<std::pair<double, double>, size_t> windows;
  for (const Slice& s : v.slices)
    if (s.windowCenter) ++windows[{*s.windowCenter, *s.windowWidth}];
  size_t best = 0;
  // Goes through the slices again in z order, not through the map, whose order is by value. The
  // strict comparison keeps the first window on a tie. With 40/400 on 80 slices and 300/1500 on
  // 40, the result is 40/400.
  for (const Slice& s : v.slices)
    if (s.windowCenter && windows[{*s.windowCenter, *s.windowWidth}] > best) {
      best = windows[{*s.windowCenter, *s.windowWidth}];
      facts->windowCenter = s.windowCenter;
      facts->windowWidth = s.windowWidth;
    }
  facts->firstFile = SliceName(input, v.slices.front());
  facts->lastFile = SliceName(input, v.slices.back());
  image.dicom = facts;
  image.header = NiftiHeader(g, series.uid);
  // Without data the image still has its full geometry, type and header; the pixel data was
  // scanned for structure but not decoded.
  if (options.data) Decode(input, v, !sameScaling, &image);
  return image;
}

bool DicomWindow(const Image& image, double* lower, double* upper) {
  // On false the two outputs are left untouched. Otherwise they are the centre minus and plus half
  // the width: 40 and 400 give -160 and 240.
  if (!image.dicom || !image.dicom->windowCenter || !image.dicom->windowWidth) return false;
  *lower = *image.dicom->windowCenter - *image.dicom->windowWidth / 2;
  *upper = *image.dicom->windowCenter + *image.dicom->windowWidth / 2;
  return true;
}

std::vector<std::pair<std::string, std::string>> DicomInfoLines(const Image& image) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!image.dicom) return lines;
  const DicomSeries& d = *image.dicom;
  lines.push_back({"series", std::to_string(d.index) + " of " + std::to_string(d.count) + ": " +
                                 (d.uid.empty() ? "no Series Instance UID" : d.uid) +
                                 (d.number >= 0 ? " (number " + std::to_string(d.number) + ")" : "")});
  lines.push_back(
      {"modality", (d.modality.empty() ? "?" : d.modality) + (d.description.empty() ? "" : ", " + d.description)});
  std::string encoding;
  for (const std::string& t : d.transferSyntaxes) encoding += (encoding.empty() ? "" : ", ") + t;
  lines.push_back({"encoding", encoding});
  lines.push_back({"slices", d.slices > 1
                                 ? std::to_string(d.slices) + " in order of position along the normal: first " +
                                       d.firstFile + ", last " + d.lastFile
                                 : "1: " + d.firstFile});
  // For several slices the measured distance is shown; for a single one, the value taken for z
  // together with the element it came from.
  std::string z = d.slices > 1 ? Millimetres(d.spacing) + " between slice positions"
                               : d.spacingSource + ": " + Millimetres(image.geometry.voxel[2]);
  // The thickness is added for comparison, unless it is itself the source named on this line. With
  // several slices it is marked as not used, because the positions decide.
  if (d.sliceThickness > 0 && d.spacingSource.rfind("Slice Thickness", 0) != 0)
    z += " (Slice Thickness " + Millimetres(d.sliceThickness) + (d.slices > 1 ? ", not used)" : ")");
  lines.push_back({"z spacing", z});
  // Testing the centre is enough, since SliceFrom stores centre and width as a pair.
  if (d.windowCenter)
    lines.push_back({"window", "centre " + Number(*d.windowCenter) + ", width " + Number(*d.windowWidth) + " (" +
                                   Number(*d.windowCenter - *d.windowWidth / 2) + " .. " +
                                   Number(*d.windowCenter + *d.windowWidth / 2) + "), render's default"});
  return lines;
}

}  // namespace quorvel_tool
