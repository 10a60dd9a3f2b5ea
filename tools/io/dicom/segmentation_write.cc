// segmentation_write.cc -- a label map on a DICOM series' grid written as a BINARY DICOM
// Segmentation through DCMTK's dcmseg: one segment per label, each frame one label's slice
// with its place and the instance it was drawn on, the patient, study and frame of
// reference of the series, and through the checked writer.
#include <sys/stat.h>

#include <dcmtk/config/osconfig.h>  // DCMTK's configuration comes first
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmfg/fgderimg.h>
#include <dcmtk/dcmfg/fgfracon.h>
#include <dcmtk/dcmfg/fgpixmsr.h>
#include <dcmtk/dcmfg/fgplanor.h>
#include <dcmtk/dcmfg/fgplanpo.h>
#include <dcmtk/dcmiod/iodreferences.h>
#include <dcmtk/dcmseg/segdoc.h>
#include <dcmtk/dcmseg/segment.h>
#include <dcmtk/oflog/oflog.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "io/dicom/common.h"
#include "io/dicom/read.h"
#include "io/dicom/segmentation.h"
#include "io/dicom/source.h"
#include "io/output_file.h"

namespace quorvel_tool {
namespace dicom {
namespace {

// DCMTK's conditions as the tool's errors; its own log stays silent.
void Check(const OFCondition& status, const std::string& path, const std::string& what) {
  if (status.bad()) throw ToolError(kUnwritable, path + ": cannot make the Segmentation (" + what + ": " + status.text() + ")");
}

void QuietDcmtk() {
  static std::once_flag once;
  std::call_once(once, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
}

// A UID of the 2.25 arc: 128 random bits as one decimal number, which needs no registered root.
std::string NewUid() {
  std::random_device random;
  uint32_t words[4];
  for (uint32_t& w : words) w = random();
  std::string digits;
  // The 128-bit number in decimal, by long division of its four words.
  while (words[0] || words[1] || words[2] || words[3]) {
    uint64_t rest = 0;
    for (uint32_t& w : words) {
      const uint64_t value = rest << 32 | w;
      w = uint32_t(value / 10);
      rest = value % 10;
    }
    digits.insert(digits.begin(), char('0' + rest));
  }
  return "2.25." + (digits.empty() ? std::string("0") : digits);
}

std::string Decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value + 0.0);  // no -0
  return text;
}

// The grid in DICOM's LPS: the unit row and column directions, and voxel (0, 0, z)'s place.
struct Frames {
  double row[3], column[3];
  double Position(const Geometry& g, int64_t z, int k) const {
    return (k < 2 ? -1 : 1) * (g.affine[k][2] * double(z) + g.affine[k][3]);
  }
};

Frames FramesOf(const Geometry& g) {
  Frames f;
  for (int a = 0; a < 2; ++a) {
    double* out = a == 0 ? f.row : f.column;
    const double length = std::sqrt(g.affine[0][a] * g.affine[0][a] + g.affine[1][a] * g.affine[1][a] +
                                    g.affine[2][a] * g.affine[2][a]);
    for (int k = 0; k < 3; ++k) out[k] = (k < 2 ? -1 : 1) * g.affine[k][a] / length;
  }
  return f;
}

// The patient, study and frame of reference of the series, as it stored them.
void ImportStudy(const DicomSource& source, DcmSegmentation* seg, const std::string& path) {
  DcmItem study;
  for (const auto& [tag, value] : source.study)
    study.putAndInsertString(DcmTagKey(uint16_t(tag >> 16), uint16_t(tag & 0xFFFF)), value.c_str());
  Check(seg->importHierarchy(study, OFTrue, OFTrue, OFTrue, OFFalse), path, "the series' patient and study");
}

std::unique_ptr<DcmSegmentation> Create(const Image& like, const DicomSource& source, const std::string& path) {
  const Geometry& g = like.geometry;
  DcmSegmentation* made = nullptr;
  const IODGeneralEquipmentModule::EquipmentInfo equipment("Quorvel", "quorvel", "1", "quorvel");
  const ContentIdentificationMacro content("1", "QUORVEL_MASK", "A label map written by quorvel", "quorvel^");
  Check(DcmSegmentation::createBinarySegmentation(made, Uint16(g.dim[1]), Uint16(g.dim[0]), equipment, content), path,
        "its header");
  std::unique_ptr<DcmSegmentation> seg(made);
  ImportStudy(source, seg.get(), path);
  Check(seg->getSeries().setSeriesInstanceUID(NewUid().c_str()), path, "its series");
  Check(seg->getSeries().setSeriesNumber("1001"), path, "its series");
  Check(seg->getSeries().setSeriesDescription("Segmentation (quorvel)"), path, "its series");
  Check(seg->getSOPCommon().setSOPInstanceUID(NewUid().c_str()), path, "its instance");
  // Every frame lies in the series' slice plane, at its pixel spacing.
  const Frames frames = FramesOf(g);
  std::unique_ptr<FGPlaneOrientationPatient> orientation(FGPlaneOrientationPatient::createMinimal(
      Decimal(frames.row[0]).c_str(), Decimal(frames.row[1]).c_str(), Decimal(frames.row[2]).c_str(),
      Decimal(frames.column[0]).c_str(), Decimal(frames.column[1]).c_str(), Decimal(frames.column[2]).c_str()));
  Check(seg->addForAllFrames(*orientation), path, "its orientation");
  FGPixelMeasures measures;
  Check(measures.setPixelSpacing((Decimal(g.voxel[1]) + "\\" + Decimal(g.voxel[0])).c_str()), path, "its spacing");
  Check(measures.setSliceThickness(Decimal(g.voxel[2]).c_str()), path, "its spacing");
  Check(measures.setSpacingBetweenSlices(Decimal(g.voxel[2]).c_str()), path, "its spacing");
  Check(seg->addForAllFrames(measures), path, "its spacing");
  const std::string dimensions = NewUid();
  IODMultiframeDimensionModule& d = seg->getDimensions();
  Check(d.addDimensionIndex(DCM_ReferencedSegmentNumber, dimensions.c_str(), DCM_SegmentIdentificationSequence,
                            "ReferencedSegmentNumber"),
        path, "its dimensions");
  Check(d.addDimensionIndex(DCM_ImagePositionPatient, dimensions.c_str(), DCM_PlanePositionSequence,
                            "ImagePositionPatient"),
        path, "its dimensions");
  return seg;
}

// One segment: its name, its colour, and its label's value as its Tracking ID.
Uint16 AddSegment(DcmSegmentation* seg, int64_t label, const LabelTable& labels, const std::string& path) {
  const std::string name = labels.HasName(label) ? labels.Name(label) : "label " + std::to_string(label);
  const CodeSequenceMacro tissue("85756007", "SCT", "Tissue");
  DcmSegment* segment = nullptr;
  Check(DcmSegment::create(segment, name.substr(0, 64).c_str(), tissue, tissue, DcmSegTypes::SAT_SEMIAUTOMATIC,
                           "quorvel"),
        path, "segment " + name);
  std::unique_ptr<DcmSegment> owned(segment);
  uint16_t lab[3];
  DicomLabOfRgb(labels.Colour(label), lab);
  Check(segment->setRecommendedDisplayCIELabValue(lab[0], lab[1], lab[2]), path, "segment " + name);
  Check(segment->setTrackingID(std::to_string(label).c_str()), path, "segment " + name);
  Check(segment->setTrackingUID(NewUid().c_str()), path, "segment " + name);
  Uint16 number = 0;
  Check(seg->addSegment(owned.get(), number), path, "segment " + name);
  owned.release();  // the segmentation owns it now
  return number;
}

// One frame: `label`'s voxels of slice z, where it lies and the instance it was drawn on.
void AddFrame(DcmSegmentation* seg, const Image& like, const DicomSource& source, const uint8_t* slice, int64_t z,
              uint8_t label, Uint16 number, const std::string& path, std::vector<uint8_t>* bitsSoFar) {
  const Geometry& g = like.geometry;
  std::vector<Uint8> bits(g.PlaneVoxels());
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = slice[i] == label && label != 0;
  bitsSoFar->insert(bitsSoFar->end(), bits.begin(), bits.end());
  const Frames frames = FramesOf(g);
  std::unique_ptr<FGPlanePosPatient> position(FGPlanePosPatient::createMinimal(
      Decimal(frames.Position(g, z, 0)).c_str(), Decimal(frames.Position(g, z, 1)).c_str(),
      Decimal(frames.Position(g, z, 2)).c_str()));
  FGFrameContent content;
  Check(content.setDimensionIndexValues(number, 0), path, "a frame");
  Check(content.setDimensionIndexValues(Uint32(z + 1), 1), path, "a frame");
  const DicomSource::Instance& drawnOn = source.slices[size_t(z)];
  ImageSOPInstanceReferenceMacro* reference = nullptr;
  OFVector<Uint16> frameNumbers;
  if (drawnOn.frame > 0) frameNumbers.push_back(Uint16(drawnOn.frame));
  Check(ImageSOPInstanceReferenceMacro::create(drawnOn.sopClass.c_str(), drawnOn.sopInstance.c_str(), frameNumbers,
                                               reference),
        path, "a frame's source");
  std::unique_ptr<ImageSOPInstanceReferenceMacro> ownedReference(reference);
  OFVector<ImageSOPInstanceReferenceMacro> references;
  references.push_back(*reference);
  std::unique_ptr<FGDerivationImage> derivation(DcmSegmentation::createDerivationImageFG(references, ""));
  if (!derivation) throw ToolError(kUnwritable, path + ": cannot make the Segmentation (a frame's source)");
  OFVector<FGBase*> perFrame;
  perFrame.push_back(position.get());
  perFrame.push_back(&content);
  perFrame.push_back(derivation.get());
  Check(seg->addFrame(bits.data(), number, perFrame), path, "a frame");
}

// The file, through the checked writer: DCMTK writes into a buffer that is emptied as it
// fills. The frames' bits run on from one frame to the next; dcmseg (3.6.7) shifts them
// where a frame is not a whole number of bytes, so the Pixel Data is packed here.
void Save(DcmSegmentation* seg, const std::vector<uint8_t>& frames, const std::string& path) {
  DcmFileFormat file;
  Check(seg->writeDataset(*file.getDataset()), path, "its data set");
  std::vector<Uint8> packed((frames.size() + 7) / 8 + ((frames.size() + 7) / 8) % 2, 0);
  for (size_t i = 0; i < frames.size(); ++i) packed[i / 8] = Uint8(packed[i / 8] | (frames[i] & 1) << (i % 8));
  Check(file.getDataset()->putAndInsertUint8Array(DCM_PixelData, packed.data(), packed.size()), path, "its pixels");
  std::vector<char> buffer(1 << 20);
  DcmOutputBufferStream stream(buffer.data(), buffer.size());
  OutputFile out(path);
  file.transferInit();
  OFCondition status = EC_StreamNotifyClient;
  while (status == EC_StreamNotifyClient) {
    status = file.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    void* data = nullptr;
    offile_off_t length = 0;
    stream.flushBuffer(data, length);
    out.Write(data, size_t(length));
  }
  file.transferEnd();
  Check(status, path, "writing it");
  out.Commit();
}

}  // namespace

void WriteSegmentation(const std::string& path, const Image& like, const uint8_t* voxels, const LabelTable& labels) {
  const auto* source = dynamic_cast<const DicomSource*>(like.source.get());
  const Geometry& g = like.geometry;
  if (!source || source->slices.size() != size_t(g.dim[2]))
    throw ToolError(kUsage, path + ": a DICOM Segmentation is drawn on a DICOM series, and " + like.path +
                                 " is not one (give the series with --like)");
  QuietDcmtk();
  const size_t plane = g.PlaneVoxels();
  // Which labels each slice holds, in one pass.
  std::vector<std::array<bool, 256>> held(size_t(g.dim[2]));
  std::set<uint8_t> present;
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    std::array<bool, 256>& h = held[size_t(z)];
    h.fill(false);
    for (size_t i = 0; i < plane; ++i) h[voxels[size_t(z) * plane + i]] = true;
    for (int l = 1; l < 256; ++l)
      if (h[size_t(l)]) present.insert(uint8_t(l));
  }
  const std::unique_ptr<DcmSegmentation> seg = Create(like, *source, path);
  // The functional groups are one shared set and one per frame of three macros, made here;
  // dcmseg's own check of them costs a quadratic time in the frames.
  seg->setCheckFGOnWrite(OFFalse);
  // An empty map is one segment with no voxel, on the first slice (a Segmentation holds a
  // segment and a frame at least).
  std::vector<uint8_t> frames;  // every frame's bits, in the order they are added
  if (present.empty())
    AddFrame(seg.get(), like, *source, voxels, 0, 0, AddSegment(seg.get(), 1, labels, path), path, &frames);
  for (const uint8_t label : present) {
    const Uint16 number = AddSegment(seg.get(), label, labels, path);
    for (int64_t z = 0; z < g.dim[2]; ++z)
      if (held[size_t(z)][label]) AddFrame(seg.get(), like, *source, voxels + size_t(z) * plane, z, label, number, path, &frames);
  }
  // The series and each instance of it, in the common instance references.
  const auto studyValue = [&](uint32_t wanted) {
    for (const auto& [tag, value] : source->study)
      if (tag == wanted) return value;
    return std::string();
  };
  const std::string patientId = studyValue(0x00100020), studyUid = studyValue(0x0020000D);
  IODReferences references;
  std::set<std::string> seen;
  for (const DicomSource::Instance& s : source->slices) {
    if (!seen.insert(s.sopInstance).second) continue;
    auto* reference = new IODImageReference(patientId.c_str(), studyUid.c_str(), source->seriesUid.c_str(),
                                            s.sopInstance.c_str(), s.sopClass.c_str());
    if (!references.add(reference)) delete reference;
  }
  if (seg->getCommonInstanceReference().addReferences(references, studyUid.c_str()) != seen.size())
    throw ToolError(kUnwritable, path + ": cannot make the Segmentation (its references to the series)");
  Save(seg.get(), frames, path);
}

}  // namespace dicom

std::string WriteDicomSegmentation(const std::string& path, const Image& like, const uint8_t* voxels,
                                   const LabelTable& labels) {
  struct stat st;
  const std::string file =
      stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path + "/segmentation-" + like.uid + ".dcm" : path;
  dicom::WriteSegmentation(file, like, voxels, labels);
  return file;
}

}  // namespace quorvel_tool
