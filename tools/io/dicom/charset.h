// charset.h -- DICOM text in its declared character set to UTF-8.
#ifndef QUORVEL_TOOLS_IO_DICOM_CHARSET_H
#define QUORVEL_TOOLS_IO_DICOM_CHARSET_H

#include <string>

namespace quorvel_tool {

// The bytes of a DICOM text value under Specific Character Set (0008,0005) as UTF-8.
// The default repertoire (no value, or ISO_IR 6) is ASCII; ISO_IR 192 is UTF-8; the
// single-byte sets and GB18030 / GBK are converted by iconv. Bytes that cannot be read
// (outside the set, a set that switches by escape sequences, one this system lacks)
// become U+FFFD, so what is shown is always valid UTF-8 and never the raw bytes.
std::string DicomTextToUtf8(const std::string& bytes, const std::string& characterSet);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_CHARSET_H
