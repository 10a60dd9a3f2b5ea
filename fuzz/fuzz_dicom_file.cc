// fuzz_dicom_file.cc -- one DICOM file's bytes through the reader's walk and GDCM's parse of
// what the walk let through: damaged files must end in a ToolError, never a crash or a read
// outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
  return 0;
}
