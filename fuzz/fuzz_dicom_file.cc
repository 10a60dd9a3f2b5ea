// fuzz_dicom_file.cc -- one DICOM file's bytes (with its preamble or without) through the
// reader's walk and GDCM's parse of what the walk let through, a mosaic's private header,
// a dose grid's frames and a Segmentation's segments among them; and the same bytes as a
// mosaic's private header block: damaged input must end in a ToolError (or, for the block,
// in nothing said), never a crash or a read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/dicom/mosaic.h"
#include "io/dicom/scan.h"
#include "io/dicom/walk.h"

using namespace quorvel_tool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const dicom::MemoryBytes bytes(reinterpret_cast<const char*>(data), size);
  dicom::Input input;
  std::vector<std::string> referenced;
  try {
    // As a DICOMDIR is read (its references collected), and as a file of a directory.
    dicom::ScanBytes(bytes, "fuzz.dcm", "fuzz.dcm", uint64_t(64) << 20, &input, &referenced);
    dicom::ScanBytes(bytes, "fuzz.dcm", "fuzz.dcm", uint64_t(64) << 20, &input, nullptr);
  } catch (const ToolError&) {
  }
  dicom::ParseMosaicHeader(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
