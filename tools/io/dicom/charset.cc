// charset.cc -- DICOM text in its declared character set to UTF-8.
#include "io/dicom/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quorvel_tool {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at text[i], or 0 where there is none.
size_t Utf8Sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

// Valid UTF-8 kept, every other byte U+FFFD; ascii: bytes from 0x80 up are not valid.
std::string CleanUtf8(std::string_view text, bool ascii) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = ascii ? (static_cast<unsigned char>(text[i]) < 0x80 ? 1 : 0) : Utf8Sequence(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// iconv's name for a DICOM term, or nullptr for none.
const char* IconvName(std::string_view term) {
  static constexpr struct {
    const char* term;
    const char* iconv;
  } kSets[] = {{"ISO_IR 100", "ISO-8859-1"}, {"ISO_IR 101", "ISO-8859-2"}, {"ISO_IR 109", "ISO-8859-3"},
               {"ISO_IR 110", "ISO-8859-4"}, {"ISO_IR 144", "ISO-8859-5"}, {"ISO_IR 127", "ISO-8859-6"},
               {"ISO_IR 126", "ISO-8859-7"}, {"ISO_IR 138", "ISO-8859-8"}, {"ISO_IR 148", "ISO-8859-9"},
               {"ISO_IR 203", "ISO-8859-15"}, {"ISO_IR 166", "TIS-620"},   {"ISO_IR 13", "SHIFT_JIS"},
               {"GB18030", "GB18030"},       {"GBK", "GBK"}};
  for (const auto& set : kSets)
    if (term == set.term) return set.iconv;
  return nullptr;
}

// text through iconv from the named set; bytes it cannot convert become U+FFFD.
std::string Convert(std::string_view text, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return CleanUtf8(text, true);
  std::string out;
  char buffer[256];
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  while (inLeft > 0) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    const size_t done = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buffer, sizeof buffer - oLeft);
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or cut-off sequence: one byte stands for it, and conversion goes on.
      out += kReplacement;
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return CleanUtf8(out, false);
}

}  // namespace

std::string DicomTextToUtf8(const std::string& bytes, const std::string& characterSet) {
  // A value with several terms switches sets by escape sequences (ISO 2022); the first
  // term is the set that holds before any escape.
  std::string_view term = characterSet;
  while (!term.empty() && term.back() == ' ') term.remove_suffix(1);
  while (!term.empty() && term.front() == ' ') term.remove_prefix(1);
  const bool switching = term.find('\\') != std::string_view::npos || term.rfind("ISO 2022", 0) == 0;
  if (switching || term.empty() || term == "ISO_IR 6") return CleanUtf8(bytes, true);
  if (term == "ISO_IR 192") return CleanUtf8(bytes, false);
  if (const char* name = IconvName(term)) return Convert(bytes, name);
  return CleanUtf8(bytes, true);
}

}  // namespace quorvel_tool
