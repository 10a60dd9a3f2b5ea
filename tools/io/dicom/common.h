// common.h -- what the DICOM reader's parts share: a few names, text helpers and the
// transfer syntaxes it reads.
#ifndef QUORVEL_TOOLS_IO_DICOM_COMMON_H
#define QUORVEL_TOOLS_IO_DICOM_COMMON_H

#include <cstdint>
#include <string>

namespace quorvel_tool {
namespace dicom {

constexpr const char* kDicomdirClass = "1.2.840.10008.1.3.10";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kRle = "1.2.840.10008.1.2.5";
constexpr const char* kSegmentationClass = "1.2.840.10008.5.1.4.1.1.66.4";
constexpr int kMaxDepth = 32;  // nested sequences; real files need a handful

std::string Number(double value);       // "%g"
std::string Millimetres(double value);  // "2.5 mm"
// Without the spaces (and NULs) that pad DICOM values.
std::string Trim(std::string text);

// One value of a decimal string (DS): an optional sign, digits with an optional point, an
// optional exponent, spaces around. Hexadecimal, "inf", "nan" and C's other forms are not
// numbers here. False where the text is none, or its value is not finite.
bool ParseDecimalString(const std::string& text, double* value);
// One value of an integer string (IS), or of a binary integer as text: an optional sign
// and digits, spaces around, within +-2^53.
bool ParseIntegerString(const std::string& text, int64_t* value);

// A colour (0xRRGGBB, sRGB) from DICOM's CIELab value (L*, a*, b* scaled to 0..65535, D65),
// and back: what a Segmentation recommends to show each segment in.
uint32_t RgbOfDicomLab(const double lab[3]);
void DicomLabOfRgb(uint32_t rgb, uint16_t lab[3]);

// A transfer syntax's name, or its UID where it is not one this reader reads.
std::string TransferSyntaxName(const std::string& uid);
bool KnownSyntax(const std::string& uid);

// GDCM reports to std::cerr; the tool's errors are one line of its own.
void QuietGdcm();

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_COMMON_H
