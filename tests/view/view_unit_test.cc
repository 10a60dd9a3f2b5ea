// view_unit_test.cc -- the viewer's pieces where a browser cannot reach cheaply: the brush's
// row intervals against its definition, the 3-D brush against the ball and its definition,
// the request reader fed a byte at a time, the bounds of the segmentation requests, the
// journal's torn ends and failed writes, a session recovered from its journal against the
// same work done live (strokes, and grows, 3-D strokes and fills), and the undo history's
// byte bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "io/image_io.h"
#include "image/brush.h"
#include "io/nifti.h"
#include "view/brush.h"
#include "view/journal.h"
#include "view/request_reader.h"
#include "view/requests.h"
#include "view/session.h"

namespace quorvel_tool {
namespace {

// The definition, pixel by pixel: covered where the centre is within the radius of any
// segment of the path.
std::vector<uint8_t> Definition(int64_t w, int64_t h, double du, double dv, const BrushPath& path) {
  std::vector<uint8_t> out(size_t(w * h), 0);
  const size_t n = path.points.size();
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (size_t s = 0; s + 1 < std::max<size_t>(2, n) && !out[size_t(y * w + x)]; ++s)
        out[size_t(y * w + x)] = BrushCovers(x, y, path.points[s], path.points[std::min(s + 1, n - 1)], du, dv,
                                             path.radiusMm);
  return out;
}

TEST(Brush, RowIntervalsGiveThePixelsOfTheDefinition) {
  struct Case {
    const char* what;
    double du, dv;
    BrushPath path;
  };
  const std::vector<Case> cases = {
      {"a click on a pixel centre, 5 mm: the 3-4-5 pixels at the rim", 1, 1, {{{20.5, 20.5}}, 5}},
      {"a click at a pixel corner", 1, 1, {{{20, 20}}, 3}},
      {"anisotropic pixels", 0.7, 2.5, {{{10.2, 8.9}}, 4}},
      {"a horizontal drag", 1, 1, {{{3.5, 10.5}, {30.5, 10.5}}, 2}},
      {"a vertical drag", 0.8, 1.3, {{{15.1, 2}, {15.1, 28}}, 2.5}},
      {"a diagonal drag", 1, 1, {{{2, 3}, {35, 29}}, 1.5}},
      {"a zig-zag that doubles back", 0.9, 0.9, {{{5, 5}, {30, 6}, {6, 12}, {31, 20}, {5, 25}}, 2}},
      {"a radius below a pixel", 1, 1, {{{12.3, 12.7}, {13.9, 14.1}}, 0.2}},
      {"a path mostly off the slice", 1, 1, {{{-40, 5}, {60, 33}}, 3}},
      {"a radius wider than the slice", 1, 1, {{{18, 16}}, 500}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BrushMask(37, 31, c.du, c.dv, c.path), Definition(37, 31, c.du, c.dv, c.path)) << c.what;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> at(-5, 45), size(0.3, 3), radius(0.05, 9);
  for (int trial = 0; trial < 200; ++trial) {
    BrushPath path;
    path.radiusMm = radius(random);
    for (int p = 0; p < 1 + int(random() % 6); ++p) path.points.push_back({at(random), at(random)});
    const double du = size(random), dv = size(random);
    ASSERT_EQ(BrushMask(40, 33, du, dv, path), Definition(40, 33, du, dv, path)) << "seed " << seed << " trial " << trial;
  }
}

TEST(Brush, RefusesWhatIsMalformedOrTooMuch) {
  const auto mask = [](int64_t w, int64_t h, BrushPath path) { return BrushMask(w, h, 1, 1, path); };
  EXPECT_THROW(mask(8, 8, {{}, 2}), BadRequest);
  EXPECT_THROW(mask(8, 8, {{{1, 1}}, 0}), BadRequest);
  EXPECT_THROW(mask(8, 8, {{{1, 1}}, 500.5}), BadRequest);
  EXPECT_THROW(mask(8, 8, {{{NAN, 1}}, 2}), BadRequest);
  EXPECT_THROW(mask(8, 8, {{{1, 2e6}}, 2}), BadRequest);
  EXPECT_THROW(mask(8, 8, {std::vector<std::array<double, 2>>(kMaxStrokePoints + 1, {1, 1}), 2}), TooLarge);
  // As many points as allowed, on a plane so tall that rows times segments pass the bound.
  BrushPath tall{std::vector<std::array<double, 2>>(kMaxStrokePoints, {1, 1}), 2};
  for (size_t i = 0; i < tall.points.size(); ++i) tall.points[i] = {double(i % 2), double(i) * 8};
  EXPECT_THROW(mask(2, 32768, tall), TooLarge);
  EXPECT_NO_THROW(mask(8, 8, {std::vector<std::array<double, 2>>(kMaxStrokePoints, {1, 1}), 2}));
}

// An oblique grid of anisotropic voxels, on which a ball in mm is no stack of discs.
Geometry ObliqueGrid(int64_t nx, int64_t ny, int64_t nz) {
  Geometry g;
  g.dim[0] = nx, g.dim[1] = ny, g.dim[2] = nz;
  const double affine[3][4] = {{0.9, 0.1, 0, -4}, {0, 1.1, 0.2, 3}, {0, 0, 2.5, -7}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) g.affine[r][c] = affine[r][c];
  g.units = "mm";
  return g;
}

// The definition, voxel by voxel: within the radius, in world mm, of a segment of the path.
std::vector<size_t> CapsuleDefinition(const Geometry& g, const std::vector<std::array<double, 3>>& points, double r) {
  const auto world = [&](const std::array<double, 3>& v) {
    std::array<double, 3> w;
    for (int i = 0; i < 3; ++i) w[size_t(i)] = g.affine[i][0] * v[0] + g.affine[i][1] * v[1] + g.affine[i][2] * v[2];
    return w;
  };
  std::vector<size_t> out;
  for (int64_t z = 0; z < g.dim[2]; ++z)
    for (int64_t y = 0; y < g.dim[1]; ++y)
      for (int64_t x = 0; x < g.dim[0]; ++x) {
        const auto p = world({double(x), double(y), double(z)});
        bool in = false;
        for (size_t s = 0; s < std::max<size_t>(1, points.size() - 1) && !in; ++s) {
          const auto a = world(points[s]), b = world(points[std::min(s + 1, points.size() - 1)]);
          double ab = 0, ap = 0;
          for (int i = 0; i < 3; ++i) {
            ab += (b[size_t(i)] - a[size_t(i)]) * (b[size_t(i)] - a[size_t(i)]);
            ap += (p[size_t(i)] - a[size_t(i)]) * (b[size_t(i)] - a[size_t(i)]);
          }
          const double t = ab > 0 ? std::clamp(ap / ab, 0.0, 1.0) : 0;
          double d2 = 0;
          for (int i = 0; i < 3; ++i) {
            const double e = p[size_t(i)] - (a[size_t(i)] + t * (b[size_t(i)] - a[size_t(i)]));
            d2 += e * e;
          }
          in = d2 <= r * r;
        }
        if (in) out.push_back(size_t((z * g.dim[1] + y) * g.dim[0] + x));
      }
  return out;
}

TEST(Brush, CapsuleVoxelsAreTheBallOfAClickAndTheDefinitionOfADrag) {
  const Geometry g = ObliqueGrid(23, 19, 11);
  // A click at a voxel centre, and off it: the image floor's ball, voxel for voxel.
  for (const std::array<double, 3>& centre : {std::array<double, 3>{11, 9, 5}, std::array<double, 3>{3.3, 17.8, 0.4}})
    for (double radius : {0.4, 2.6, 6.1})
      EXPECT_EQ(CapsuleVoxels(g, {centre}, radius), BallVoxels(g, centre, radius)) << centre[0] << " r " << radius;
  struct Case {
    const char* what;
    std::vector<std::array<double, 3>> points;
    double radius;
  };
  const std::vector<Case> cases = {
      {"a drag across a slice", {{2.2, 3.1, 5}, {19.7, 14.4, 5}}, 3.3},
      {"a drag that doubles back", {{4.1, 4.3, 4.9}, {17.2, 6.6, 5.2}, {5.3, 12.9, 5.1}}, 2.2},
      {"a drag mostly outside", {{-30.5, 9.1, 5}, {40.3, 9.7, 5.5}}, 4.7},
  };
  for (const Case& c : cases) EXPECT_EQ(CapsuleVoxels(g, c.points, c.radius), CapsuleDefinition(g, c.points, c.radius)) << c.what;
  EXPECT_THROW(CapsuleVoxels(g, {{1, 1, 1}}, 0), BadRequest);
  EXPECT_THROW(CapsuleVoxels(g, {{1, 1, 1}}, 500.5), BadRequest);
  EXPECT_THROW(CapsuleVoxels(g, {{1, NAN, 1}}, 2), BadRequest);
  EXPECT_THROW(CapsuleVoxels(g, {}, 2), BadRequest);
  EXPECT_THROW(CapsuleVoxels(ObliqueGrid(2048, 2048, 2048), {{1000, 1000, 400}}, 500), TooLarge);
}

// Every number of a segmentation request is bounded; what is refused names what is wrong.
TEST(Requests, GrowAndValueRangesAreChecked) {
  const nlohmann::json good = {{"seed", {3, 4, 5}}, {"around", 40}, {"connectivity", 26}, {"label", 7},
                               {"reach", 30}, {"maxVoxels", 1000}};
  const GrowAsk ask = GrowOf(good);
  EXPECT_EQ(ask.seed, (std::array<int64_t, 3>{3, 4, 5}));
  EXPECT_EQ(ask.limit.kind, ValueLimit::kAround);
  EXPECT_EQ(ask.limit.halfWidth, 40);
  EXPECT_EQ(ask.connectivity, 26);
  EXPECT_EQ(ask.label, 7);
  EXPECT_EQ(ask.maxVoxels, 1000);
  const auto with = [&](const char* key, const nlohmann::json& value) {
    nlohmann::json body = good;
    if (value.is_null()) body.erase(key);
    else body[key] = value;
    return body;
  };
  nlohmann::json both = good;
  both["rangeLower"] = 0;
  both["rangeUpper"] = 1;
  nlohmann::json halfRange = with("around", nullptr);
  halfRange["rangeLower"] = 0;
  nlohmann::json empty = with("around", nullptr);
  empty["rangeLower"] = 10;
  empty["rangeUpper"] = 9;
  const std::vector<std::pair<const char*, nlohmann::json>> bad = {
      {"no seed", with("seed", nullptr)},           {"a seed of two", with("seed", {1, 2})},
      {"a negative seed", with("seed", {1, -2, 3})}, {"a seed not whole", with("seed", {1, 2.5, 3})},
      {"no range", with("around", nullptr)},        {"half a range", halfRange},
      {"an empty range", empty},                    {"a range and a width", both},
      {"a negative width", with("around", -1)},     {"connectivity 8", with("connectivity", 8)},
      {"label 0", with("label", 0)},                {"label 256", with("label", 256)},
      {"no label", with("label", nullptr)},         {"reach 0", with("reach", 0)},
      {"no voxels", with("maxVoxels", 0)},          {"too many voxels", with("maxVoxels", 30000000)},
  };
  for (const auto& [what, body] : bad) EXPECT_THROW(GrowOf(body), BadRequest) << what;
  nlohmann::json stroke = {{"axis", "z"}, {"points", {{1, 2}}}, {"rangeLower", 5}, {"rangeUpper", 4}};
  EXPECT_THROW(StrokeOf(stroke), BadRequest) << "a stroke's empty range";
  stroke["rangeUpper"] = 6;
  stroke["ball"] = true;
  const Stroke s = StrokeOf(stroke);
  EXPECT_TRUE(s.ball);
  EXPECT_EQ(s.limit.kind, ValueLimit::kRange);
}

// Requests fed whole and a byte at a time give the same requests: lines found across reads,
// chunked bodies decoded across reads, pipelined requests kept in order.
TEST(RequestReader, ByteAtATimeGivesTheSameRequests) {
  const std::string stream =
      "GET /api/state HTTP/1.1\r\nHost: h\r\nX-A:  spaced  \r\n\r\n"
      "POST /api/stroke HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello"
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0"
      "\r\nTrailer: t\r\n\r\n"
      "GET / HTTP/1.0\r\nHost: h\r\n\r\n";
  const std::vector<std::string> expected = {
      "GET /api/state HTTP/1.1\r\nHost: h\r\nX-A: spaced\r\nContent-Length: 0\r\n\r\n",
      "POST /api/stroke HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 19\r\n\r\nabc0123456789abcdef",
      "GET / HTTP/1.0\r\nHost: h\r\nContent-Length: 0\r\n\r\n"};
  for (size_t piece : {stream.size(), size_t(1), size_t(7)}) {
    RequestReader reader{RequestLimits{}};
    std::vector<std::string> got;
    std::vector<bool> closes;
    int continues = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.Add(stream.data() + at, std::min(piece, stream.size() - at));
      for (;;) {
        const RequestReader::Step step = reader.Next();
        if (step == RequestReader::Step::kContinue) ++continues;
        else if (step == RequestReader::Step::kRequest) {
          got.push_back(reader.Take());
          closes.push_back(reader.close());
        } else {
          ASSERT_NE(step, RequestReader::Step::kRefused) << reader.reason();
          break;
        }
      }
    }
    EXPECT_EQ(got, expected) << "pieces of " << piece;
    EXPECT_EQ(continues, 1);
    EXPECT_EQ(closes, (std::vector<bool>{false, false, false, true})) << "HTTP/1.0 closes";
  }
}

// A line too long is refused once it passes the bound, before its end arrives.
TEST(RequestReader, RefusesALongLineBeforeItEnds) {
  RequestReader reader{RequestLimits{}};
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Long: ";
  reader.Add(start.data(), start.size());
  EXPECT_EQ(reader.Next(), RequestReader::Step::kMore);
  const std::string more(9000, 'x');
  reader.Add(more.data(), more.size());
  EXPECT_EQ(reader.Next(), RequestReader::Step::kRefused);
  EXPECT_EQ(reader.status(), 431);
  EXPECT_EQ(reader.Buffered(), 0u);
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-view-test-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

JournalEntry ChangeEntry(uint64_t first, size_t count, uint8_t value) {
  JournalEntry e;
  for (size_t i = 0; i < count; ++i) {
    e.voxels.push_back(first + 3 * i);
    e.before.push_back(0);
    e.after.push_back(value);
  }
  return e;
}

TEST_F(Scratch, JournalReadsBackWholeEntriesAndStopsAtATornOne) {
  const std::string path = dir_ + "/m.nii.gz.journal";
  const int64_t dims[3] = {7, 8, 9};
  Journal journal(path);
  journal.Begin(dims, 1234);
  journal.Append(ChangeEntry(5, 40, 2));
  JournalEntry undo;
  undo.kind = JournalEntry::kUndo;
  journal.Append(undo);
  journal.Append(ChangeEntry(300, 200, 7));
  const auto whole = Journal::Read(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->base, 1234u);
  EXPECT_EQ(whole->dims[2], 9);
  ASSERT_EQ(whole->entries.size(), 3u);
  EXPECT_EQ(whole->entries[0].voxels, ChangeEntry(5, 40, 2).voxels);
  EXPECT_EQ(whole->entries[1].kind, JournalEntry::kUndo);
  EXPECT_EQ(whole->entries[2].after, ChangeEntry(300, 200, 7).after);
  EXPECT_FALSE(whole->torn);
  // Cut anywhere inside the last entry, or a byte of it changed: the first two remain.
  const uint64_t full = whole->wholeBytes, second = whole->entries[1].end;
  for (uint64_t cut : {full - 1, full - 300, second + 5, second + 1}) {
    ASSERT_EQ(truncate(path.c_str(), off_t(cut)), 0);
    const auto torn = Journal::Read(path);
    EXPECT_EQ(torn->entries.size(), 2u) << "cut at " << cut;
    EXPECT_TRUE(torn->torn);
  }
  Journal again(path);
  again.Continue(second);
  again.Append(ChangeEntry(1, 1, 9));
  EXPECT_EQ(Journal::Read(path)->entries.size(), 3u) << "continued after the torn end was cut";
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(std::streamoff(Journal::Read(path)->wholeBytes - 1));
  file.put('\x55');
  file.close();
  EXPECT_EQ(Journal::Read(path)->entries.size(), 2u) << "a changed byte";
}

// A write that fails part way (the file size limit here, a full disk in life) leaves the
// journal as it was, so that the next entry follows a whole one.
TEST_F(Scratch, JournalFailedAppendLeavesNoPartOfTheEntry) {
  const std::string path = dir_ + "/m.nii.journal";
  const int64_t dims[3] = {100, 100, 100};
  Journal journal(path);
  journal.Begin(dims, 1);
  journal.Append(ChangeEntry(0, 1000, 1));
  const uint64_t before = Journal::Read(path)->wholeBytes;
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = before + 500;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(journal.Append(ChangeEntry(0, 5000, 2)), ToolError);
  setrlimit(RLIMIT_FSIZE, &old);
  const auto read = Journal::Read(path);
  EXPECT_EQ(read->wholeBytes, before);
  EXPECT_FALSE(read->torn);
  journal.Append(ChangeEntry(7, 10, 3));
  EXPECT_EQ(Journal::Read(path)->entries.size(), 2u);
}

// An image on which strokes in all three views reach voxels in every storage direction.
std::string WriteImage(const std::string& dir) {
  Image image;
  image.format = "NIfTI-1";
  image.geometry.dim[0] = 19, image.geometry.dim[1] = 17, image.geometry.dim[2] = 13;
  const double affine[3][4] = {{-1.1, 0, 0, 9}, {0, 0, 1.3, -4}, {0, -0.9, 0, 6}};  // not stored as RAS
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) image.geometry.affine[r][c] = affine[r][c];
  image.geometry.affineSource = "sform";
  image.geometry.units = "mm";
  std::vector<uint8_t> grey(image.Voxels());
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 7);
  WriteNifti(dir + "/image.nii", false, image, grey.data());
  return dir + "/image.nii";
}

Stroke MakeStroke(char axis, int64_t index, std::vector<std::array<double, 2>> points, uint8_t label, bool erase,
                  double radius = 2.5) {
  Stroke s;
  s.axis = axis;
  s.index = index;
  s.path = {std::move(points), radius};
  s.label = label;
  s.erase = erase;
  return s;
}

std::vector<uint8_t> SavedVoxels(const std::string& path) {
  const Image mask = ReadImage(path, ReadOptions{});
  mask.ReadWhole();
  const uint8_t* bytes = mask.data_.get();
  return std::vector<uint8_t>(bytes, bytes + mask.Voxels());
}

TEST_F(Scratch, ARecoveredSessionEqualsTheSameWorkDoneLive) {
  const std::string image = WriteImage(dir_);
  const auto work = [&](ViewSession& s) {
    s.Apply(MakeStroke('z', 4, {{3, 3}, {12, 9}}, 1, false));
    s.Apply(MakeStroke('y', 8, {{5, 2}, {5, 11}}, 2, false));
    s.Apply(MakeStroke('x', 10, {{1, 12}, {15, 1}}, 3, false));
    s.Undo();
    s.Apply(MakeStroke('x', 2, {{8, 6}}, 4, false));
    s.Apply(MakeStroke('z', 5, {{6, 6}, {10, 6}}, 0, true));
    s.Undo();
    s.Redo();
    s.Undo();
  };
  ViewConfig live;
  live.image = image;
  live.mask = dir_ + "/live.nii.gz";
  nlohmann::json liveState;
  {
    ViewSession session(live);
    work(session);
    liveState = session.State();
    session.Save();
  }
  ViewConfig crashed = live;
  crashed.mask = dir_ + "/crashed.nii.gz";
  {
    ViewSession session(crashed);
    work(session);
  }  // gone without saving, as a killed process would be
  crashed.recover = true;
  ViewSession recovered(crashed);
  const nlohmann::json state = recovered.State();
  EXPECT_EQ(state["undo"], liveState["undo"]);
  EXPECT_EQ(state["redo"], liveState["redo"]);
  EXPECT_EQ(state["unsaved"], 9);
  recovered.Save();
  EXPECT_EQ(SavedVoxels(crashed.mask), SavedVoxels(live.mask));
  EXPECT_FALSE(Journal::Read(crashed.mask + ".journal")) << "saving ends the journal";
  // Without --recover the work is offered and nothing can change until it is answered.
  ViewConfig offered = live;
  offered.mask = dir_ + "/offered.nii.gz";
  {
    ViewSession session(offered);
    work(session);
  }
  ViewSession later(offered);
  EXPECT_EQ(later.State()["recovery"]["changes"], 9);
  EXPECT_THROW(later.Apply(MakeStroke('z', 4, {{3, 3}}, 1, false)), Conflict);
  later.Recover();
  later.Save();
  EXPECT_EQ(SavedVoxels(offered.mask), SavedVoxels(live.mask));
}

TEST_F(Scratch, UndoHistoryKeepsTheNewestStepsWithinItsBytes) {
  ViewConfig config;
  config.image = WriteImage(dir_);
  config.mask = dir_ + "/mask.nii";
  config.undoBytes = 7000;  // a whole 19 x 17 plane changed is 323 voxels of 10 bytes: two steps
  ViewSession session(config);
  for (int label = 1; label <= 6; ++label) session.Apply(MakeStroke('z', 1, {{9, 8}}, uint8_t(label), false, 100));
  nlohmann::json state = session.State();
  EXPECT_EQ(state["undo"], 2);
  const int kept = state["undo"];
  for (int i = 0; i < kept; ++i) session.Undo();
  // What the oldest kept step undid back to is the label painted before it.
  EXPECT_EQ(session.Probe('z', 1, 9, 8)["mask"], 6 - kept);
}

}  // namespace
}  // namespace quorvel_tool

namespace quorvel_tool {
namespace {

// WriteImage's grid holding a bright ball (200) in a background of 20: the region a grow
// from its centre within 150..255 must give.
std::string WriteLesion(const std::string& dir, std::vector<size_t>* lesion) {
  Image image;
  image.format = "NIfTI-1";
  image.geometry.dim[0] = 19, image.geometry.dim[1] = 17, image.geometry.dim[2] = 13;
  const double affine[3][4] = {{-1.1, 0, 0, 9}, {0, 0, 1.3, -4}, {0, -0.9, 0, 6}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) image.geometry.affine[r][c] = affine[r][c];
  image.geometry.affineSource = "sform";
  image.geometry.units = "mm";
  std::vector<uint8_t> grey(image.Voxels(), 20);
  for (int64_t z = 0, i = 0; z < 13; ++z)
    for (int64_t y = 0; y < 17; ++y)
      for (int64_t x = 0; x < 19; ++x, ++i)
        if ((x - 9) * (x - 9) + (y - 8) * (y - 8) + (z - 6) * (z - 6) <= 12) {
          grey[size_t(i)] = 200;
          lesion->push_back(size_t(i));
        }
  WriteNifti(dir + "/lesion.nii", false, image, grey.data());
  return dir + "/lesion.nii";
}

GrowAsk GrowAt(std::array<int64_t, 3> seed, double lower, double upper) {
  GrowAsk ask;
  ask.seed = seed;
  ask.limit.kind = ValueLimit::kRange;
  ask.limit.range = {lower, upper};
  return ask;
}

// A grow, a 3-D stroke and a fill are each one undo step, journalled as a stroke is: a
// session recovered after a crash saves what the same work saves live.
TEST_F(Scratch, GrowsBallsAndFillsAreOneStepEachAndRecoverFromTheJournal) {
  std::vector<size_t> lesion;
  const std::string image = WriteLesion(dir_, &lesion);
  const auto work = [&](ViewSession& s) {
    const nlohmann::json grown = s.Grow(GrowAt({9, 8, 6}, 150, 255));
    EXPECT_EQ(grown["voxels"], lesion.size());
    EXPECT_EQ(s.State()["undo"], 0) << "a preview changes nothing";
    EXPECT_EQ(s.AcceptGrow(grown["preview"])["changed"], lesion.size());
    EXPECT_THROW(s.AcceptGrow(grown["preview"]), Conflict) << "accepted once";
    Stroke ball = MakeStroke('x', 4, {{6.5, 5.5}}, 2, false, 3);
    ball.ball = true;
    s.Apply(ball);
    s.Apply(MakeStroke('z', 2, {{5, 5}}, 3, false, 2.5));
    s.Apply(MakeStroke('z', 6, {{5, 5}, {7, 6}}, 3, false, 2.5));
    EXPECT_GT(s.Interpolate('z', 3)["changed"], 0);
    s.Undo();
    s.Redo();
  };
  ViewConfig live;
  live.image = image;
  live.mask = dir_ + "/live.nii.gz";
  {
    ViewSession session(live);
    work(session);
    EXPECT_EQ(session.State()["undo"], 5);
    for (int i = 0; i < 4; ++i) session.Undo();
    EXPECT_EQ(session.Probe('z', 8, 9, 6)["mask"], 1) << "the grow is still there";
    session.Undo();
    EXPECT_EQ(session.Measure(true)["total"]["voxels"], 0) << "one undo removes the grown region";
    for (int i = 0; i < 5; ++i) session.Redo();
    session.Save();
  }
  ViewConfig crashed = live;
  crashed.mask = dir_ + "/crashed.nii.gz";
  {
    ViewSession session(crashed);
    work(session);
  }
  crashed.recover = true;
  ViewSession recovered(crashed);
  EXPECT_EQ(recovered.State()["undo"], 5);
  recovered.Save();
  const std::vector<uint8_t> saved = SavedVoxels(live.mask);
  EXPECT_EQ(SavedVoxels(crashed.mask), saved);
  std::vector<size_t> ones;
  for (size_t i = 0; i < saved.size(); ++i)
    if (saved[i] == 1) ones.push_back(i);
  std::vector<size_t> under;  // the lesion less what the later strokes painted over
  for (size_t v : lesion)
    if (saved[v] == 1 || saved[v] == 0) under.push_back(v);
  EXPECT_EQ(ones, under);
}

// A grow stops at its count, whole layers kept; a seed outside its range, a stale preview or
// a fill of a label on one slice is refused and changes nothing.
TEST_F(Scratch, GrowAndFillRefusalsChangeNothing) {
  std::vector<size_t> lesion;
  ViewConfig config;
  config.image = WriteLesion(dir_, &lesion);
  config.mask = dir_ + "/mask.nii";
  ViewSession session(config);
  GrowAsk bounded = GrowAt({9, 8, 6}, 0, 255);
  bounded.maxVoxels = 100;
  const nlohmann::json stopped = session.Grow(bounded);
  EXPECT_TRUE(stopped["stopped"]);
  EXPECT_LE(stopped["voxels"], 100);
  EXPECT_GT(stopped["voxels"], 0);
  GrowAsk boxed = GrowAt({9, 8, 6}, 0, 255);
  boxed.reachMm = 1;  // at least 1 mm each way: 1, 2 and 1 voxels along axes of 1.1, 0.9 and 1.3 mm
  EXPECT_EQ(session.Grow(boxed)["voxels"], 3 * 5 * 3);
  EXPECT_THROW(session.Grow(GrowAt({0, 0, 0}, 150, 255)), ToolError) << "the seed's value is outside the range";
  EXPECT_THROW(session.Grow(GrowAt({19, 0, 0}, 0, 255)), BadRequest) << "the seed is outside the image";
  const uint64_t first = session.Grow(GrowAt({9, 8, 6}, 150, 255))["preview"];
  session.Grow(GrowAt({9, 8, 6}, 150, 255));
  EXPECT_THROW(session.AcceptGrow(first), Conflict) << "a newer grow replaced it";
  session.CancelGrow();
  session.Apply(MakeStroke('z', 2, {{5, 5}}, 3, false, 2.5));
  EXPECT_THROW(session.Interpolate('z', 3), BadRequest) << "painted on one slice";
  EXPECT_THROW(session.Interpolate('z', 4), BadRequest) << "not painted";
  EXPECT_EQ(session.State()["undo"], 1);
}

}  // namespace
}  // namespace quorvel_tool
