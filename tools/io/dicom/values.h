// values.h -- the values of a data set parsed by GDCM, as the reader takes them: text
// trimmed of its padding, numbers by the decimal and integer strings' grammar (exit 3
// naming the element otherwise), sequences' items held while they are read.
#ifndef QUORVEL_TOOLS_IO_DICOM_VALUES_H
#define QUORVEL_TOOLS_IO_DICOM_VALUES_H

#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmStringFilter.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "io/dicom/common.h"

namespace quorvel_tool {
namespace dicom {

class Values {
 public:
  Values(const gdcm::File& file, const std::string& name) : name_(name) { filter_.SetFile(file); }

  std::string Text(const gdcm::DataSet& ds, uint16_t group, uint16_t element) const {
    const gdcm::Tag tag(group, element);
    if (!ds.FindDataElement(tag)) return "";
    const gdcm::DataElement& de = ds.GetDataElement(tag);
    if (de.IsEmpty()) return "";
    return Trim(filter_.ToString(de));
  }

  // Numbers of a DS, IS or binary element, each by the decimal string's grammar; nullopt
  // where it is absent or empty.
  std::optional<std::vector<double>> Numbers(const gdcm::DataSet& ds, uint16_t group, uint16_t element,
                                             const char* what) const {
    const std::string text = Text(ds, group, element);
    if (text.empty()) return std::nullopt;
    std::vector<double> out;
    for (const std::string& one : Split(text)) {
      double v;
      if (!ParseDecimalString(one, &v))
        throw ToolError(kUnreadable, name_ + ": " + what + " is not a number: '" + text + "'");
      out.push_back(v);
    }
    return out;
  }

  std::optional<double> One(const gdcm::DataSet& ds, uint16_t group, uint16_t element, const char* what) const {
    const auto values = Numbers(ds, group, element, what);
    if (!values) return std::nullopt;
    return (*values)[0];
  }

  // The first value of an IS or binary integer element, by the integer string's grammar.
  int64_t Integer(const gdcm::DataSet& ds, uint16_t group, uint16_t element, const char* what,
                  int64_t otherwise) const {
    const std::string text = Text(ds, group, element);
    if (text.empty()) return otherwise;
    int64_t v;
    if (!ParseIntegerString(Split(text)[0], &v))
      throw ToolError(kUnreadable, name_ + ": " + what + " is not an integer: '" + text + "'");
    return v;
  }

  // The values of a multi-valued text, split at each backslash.
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      const size_t stop = std::min(text.find('\\', start), text.size());
      out.push_back(text.substr(start, stop - start));
      if (stop == text.size()) return out;
      start = stop + 1;
    }
  }

  // A sequence's items. GDCM may build the sequence on request (from an implicit VR
  // value), so the items are held here for as long as they are read.
  class Items {
   public:
    Items(const gdcm::DataSet& ds, uint16_t group, uint16_t element) {
      const gdcm::Tag tag(group, element);
      if (ds.FindDataElement(tag)) items_ = ds.GetDataElement(tag).GetValueAsSQ();
    }
    size_t size() const { return items_ ? items_->GetNumberOfItems() : 0; }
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

}  // namespace dicom
}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IO_DICOM_VALUES_H
