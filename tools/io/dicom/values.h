// values.h -- the values of a data set parsed by GDCM, as the reader takes them: text
// trimmed of its padding, numbers by the decimal and integer strings' grammar (exit 3
// naming the element otherwise), sequences' items held while they are read.
#ifndef QUORVEL_TOOLS_IO_DICOM_VALUES_H
#define QUORVEL_TOOLS_IO_DICOM_VALUES_H

#include <gdcmDataSet.h>
#include <gdcmDicts.h>
#include <gdcmFile.h>
#include <gdcmGlobal.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmStringFilter.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "io/dicom/common.h"

namespace quorvel_tool {
namespace dicom {

class Values {
 public:
  static std::string Hex(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
  }

  Values(const gdcm::File& file, const std::string& name) : name_(name) { filter_.SetFile(file); }

  std::string Text(const gdcm::DataSet& ds, uint16_t group, uint16_t element) const {
    const gdcm::Tag tag(group, element);
    if (!ds.FindDataElement(tag)) return "";
    const gdcm::DataElement& de = ds.GetDataElement(tag);
    if (de.IsEmpty()) return "";
    // GDCM's string filter stops the process on value representations it does not convert
    // (SV, UV, OV, sequences, ...), so only the text and number kinds the reader asks for
    // reach it: the element's own, or in implicit VR its dictionary's.
    gdcm::VR vr = de.GetVR();
    if (vr == gdcm::VR::INVALID || vr == gdcm::VR::UN)
      vr = gdcm::Global::GetInstance().GetDicts().GetDictEntry(tag).GetVR();
    constexpr long long kText = gdcm::VR::AE | gdcm::VR::AS | gdcm::VR::CS | gdcm::VR::DA | gdcm::VR::DS |
                                gdcm::VR::DT | gdcm::VR::IS | gdcm::VR::LO | gdcm::VR::LT | gdcm::VR::PN |
                                gdcm::VR::SH | gdcm::VR::ST | gdcm::VR::TM | gdcm::VR::UI | gdcm::VR::UT;
    const long long kind = static_cast<long long>(vr);
    // Binary numbers must come in whole values of their size.
    const unsigned size = kind & (gdcm::VR::US | gdcm::VR::SS)   ? 2
                          : kind & (gdcm::VR::UL | gdcm::VR::SL | gdcm::VR::FL) ? 4
                          : kind & gdcm::VR::FD                  ? 8
                                                                 : 0;
    const gdcm::ByteValue* bytes = de.GetByteValue();
    const bool usable = (kind & kText) ? bytes != nullptr : size && bytes && bytes->GetLength() % size == 0;
    if (!usable)
      throw ToolError(kUnreadable, name_ + ": element (" + Hex(group) + "," + Hex(element) + ") holds value " +
                                       "representation " + gdcm::VR::GetVRString(vr) + " or a value of a size " +
                                       "that it cannot have");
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
