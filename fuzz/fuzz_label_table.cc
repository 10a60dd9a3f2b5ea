// fuzz_label_table.cc -- colour table files of every kind the tool reads (MRIcron's binary
// .lut and its .txt names, ITK-SNAP label descriptions, Slicer colour tables), and the
// colours and names looked up from what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "image/label_table.h"

using namespace quorvel_tool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte names the file: the kind is told by its name as well as its bytes.
  static const char* const kNames[] = {"/nonexistent/table.lut", "/nonexistent/table.txt",
                                       "/nonexistent/table.ctbl", "/nonexistent/table"};
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const LabelTable table = LabelTable::Parse(bytes, kNames[data[0] % 4]);
    for (int64_t label : {int64_t(0), int64_t(1), int64_t(255), int64_t(256), int64_t(-1), int64_t(1) << 40}) {
      table.Colour(label);
      table.Name(label);
    }
  } catch (const ToolError&) {
  }
  return 0;
}
