// fuzz_view_requests.cc -- the viewer's requests from their bytes: raw bytes through the
// request reader in pieces of the input's choosing (its buffers stay within their bounds,
// and a request it hands on reads back as itself), and request bodies and queries through
// the same checks and session calls the server makes (strokes flat and 3-D, grows and their
// previews, fills, components, statistics), on a small image with an atlas: a malformed or
// out-of-range request is refused and changes nothing, and none crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "io/nifti.h"
#include "view/request_reader.h"
#include "view/requests.h"
#include "view/session.h"

using namespace quorvel_tool;

namespace {

// A 9 x 7 x 5 int16 image (anisotropic voxels, an oblique affine) and an atlas on its
// grid, written once to a scratch directory.
ViewSession& Session() {
  static std::unique_ptr<ViewSession> session = [] {
    char pattern[] = "/tmp/quorvel-fuzz-view-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    Image image;
    image.format = "NIfTI-1";
    image.geometry.dim[0] = 9, image.geometry.dim[1] = 7, image.geometry.dim[2] = 5;
    const double affine[3][4] = {{0.9, 0.1, 0, -4}, {0, 1.1, 0.2, 3}, {0, 0, 2.5, -7}};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) image.geometry.affine[r][c] = affine[r][c];
    image.geometry.affineSource = "sform";
    image.geometry.units = "mm";
    std::vector<uint8_t> atlas(image.Voxels()), grey(image.Voxels());
    for (size_t i = 0; i < atlas.size(); ++i) {
      atlas[i] = uint8_t(i % 7 == 0 ? i % 5 : 0);
      grey[i] = uint8_t(i * 37);
    }
    WriteNifti(dir + "/image.nii", false, image, grey.data());
    WriteNifti(dir + "/atlas.nii", false, image, atlas.data());
    ViewConfig config;
    config.image = dir + "/image.nii";
    config.labels = dir + "/atlas.nii";
    config.mask = dir + "/mask.nii";
    return std::make_unique<ViewSession>(config);
  }();
  return *session;
}

// "key=value&key=value" as the server's query parameters.
std::multimap<std::string, std::string> Params(const std::string& text) {
  std::multimap<std::string, std::string> params;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t stop = std::min(text.find('&', start), text.size());
    const std::string pair = text.substr(start, stop - start);
    const size_t equals = pair.find('=');
    params.emplace(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
    start = stop + 1;
  }
  return params;
}

// The bytes fed in pieces whose sizes the first bytes give; every request taken must be
// read back, whole, as the same request.
void ReadRequests(const uint8_t* data, size_t size) {
  const RequestLimits limits;
  const size_t bound = limits.headBytes + limits.bodyBytes + (64 << 10);
  RequestReader reader(limits);
  size_t at = 0, piece = 0;
  while (at < size) {
    const size_t n = std::min(size - at, size_t(1) + data[piece++ % size] % 97);
    reader.Add(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    for (;;) {
      const RequestReader::Step step = reader.Next();
      if (reader.Buffered() > bound) std::abort();
      if (step == RequestReader::Step::kRefused) return;
      if (step != RequestReader::Step::kRequest) break;
      const std::string request = reader.Take();
      RequestReader again(limits);
      again.Add(request.data(), request.size());
      RequestReader::Step first = again.Next();
      if (first == RequestReader::Step::kContinue) first = again.Next();
      if (first != RequestReader::Step::kRequest || again.Take() != request) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ViewSession& session = Session();
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    // A first byte from 0x80 on: raw bytes for the request reader.
    if (data[0] >= 0x80) {
      ReadRequests(data + 1, size - 1);
      return 0;
    }
    // Bit 16 of the first byte picks the segmentation requests, so that the older seeds keep
    // their meaning.
    switch (data[0] & 16 ? 8 + data[0] % 8 : data[0] % 8) {
      case 0: session.Render(LookOf(QueryObject(Params(text))), nullptr); break;
      case 1: {
        const nlohmann::json body = ParseBody(text);
        const Stroke stroke = StrokeOf(body);
        session.Render(LookOf(body), &stroke);
        break;
      }
      case 2: session.Apply(StrokeOf(ParseBody(text))); break;
      case 3: session.Undo(); break;
      case 4: session.Redo(); break;
      case 5: session.Measure(data[0] & 8); break;
      case 6: {
        const nlohmann::json q = QueryObject(Params(text));
        session.Probe(AxisField(q), IntegerField(q, "index", 0, 0, INT32_MAX),
                      IntegerField(q, "column", 0, 0, INT32_MAX), IntegerField(q, "row", 0, 0, INT32_MAX));
        break;
      }
      case 8: {
        const nlohmann::json grown = session.Grow(GrowOf(ParseBody(text)));
        if (data[0] & 32) session.AcceptGrow(grown["preview"].get<uint64_t>());
        break;
      }
      case 9: {
        const nlohmann::json body = ParseBody(text);
        session.Interpolate(AxisField(body), LabelField(body));
        break;
      }
      case 10: {
        const nlohmann::json q = QueryObject(Params(text));
        session.Components(LabelField(q), ConnectivityField(q), 500);
        break;
      }
      case 11: session.Statistics(); break;
      case 12: session.CancelGrow(); break;
      default: session.State(); break;
    }
  } catch (const BadRequest&) {
  } catch (const ToolError&) {
  }
  return 0;
}
