// main.cc -- the Quorvel benchmark: every operation on host shapes, timed side by side
// in one run as the plain form, each vector form, a bandwidth skeleton that streams only
// the bytes the operation must move (its physical limit) and, where built with OpenCV,
// the nearest OpenCV pipeline on one thread. Ends with a summary table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "data.h"
#include "kernels.h"
#include "skeleton.h"

#if QUORVEL_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace quorvel_bench;
using quorvel::Isa;

// One operation on one shape, with what it must move.
struct Case {
  std::string name;  // "operation | shape"
  double pixels;     // pixels (or mask bytes) per call
  double bytes;      // bytes the operation must read and write per call
};
std::vector<Case> g_cases;  // the benchmark program's own bookkeeping, not the library's

// Inputs whose planes the benchmarks reach through pointer tables, kept for the whole run.
std::vector<std::shared_ptr<void>> g_inputs;
template <class T>
std::shared_ptr<T> Keep(std::shared_ptr<T> input) {
  g_inputs.push_back(input);
  return input;
}

void Register(const Case& c, const std::string& variant, std::function<void(benchmark::State&)> body) {
  const double bytes = c.bytes;
  benchmark::RegisterBenchmark((c.name + "/" + variant).c_str(), [body, bytes](benchmark::State& state) {
    body(state);
    state.SetBytesProcessed(int64_t(double(state.iterations()) * bytes));
  })->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// Registers the plain form and every vector form this CPU runs, for one case.
void RegisterForms(const Case& c, std::function<void(Isa)> run) {
  g_cases.push_back(c);
  for (Isa isa : {Isa::plain, Isa::sse2, Isa::avx2}) {
    if (!quorvel::IsaAvailable(isa)) continue;
    Register(c, quorvel::IsaName(isa), [run, isa](benchmark::State& state) {
      for (auto _ : state) run(isa);
    });
  }
}

void RegisterLimit(const Case& c, std::function<void()> run) {
  Register(c, "limit", [run](benchmark::State& state) {
    for (auto _ : state) run();
  });
}

#if QUORVEL_BENCH_OPENCV
void RegisterOpenCv(const Case& c, std::function<void()> run) {
  Register(c, "opencv", [run](benchmark::State& state) {
    for (auto _ : state) run();
  });
}
#else
void RegisterOpenCv(const Case&, std::function<void()>) {}
#endif

std::mt19937 g_rng(20261222);

// ---- volume measurement and mask label operations --------------------------------------

void RegisterMaskStacks() {
  const int w = 512, h = 512, slices = 400;
  const size_t n = size_t(w) * h;
  auto stack = Keep(std::make_shared<std::vector<Bytes>>(BlobStack(w, h, slices, g_rng)));
  auto planes = std::make_shared<std::vector<uint8_t*>>(Pointers(*stack));
  const double voxels = double(n) * slices;

  for (bool improved : {false, true}) {
    const Case c{improved ? "volume, improved | 400 x 512x512" : "volume, simple | 400 x 512x512", voxels, voxels};
    RegisterForms(c, [=](Isa isa) {
      int32_t count;
      double volume;
      (improved ? quorvel::CalculateMaskVolumeImproved : quorvel::CalculateMaskVolume)(
          isa, planes->data(), w, h, slices, 0.7f, 0.7f, 2.5f, &count, &volume);
      benchmark::DoNotOptimize(volume);
    });
    RegisterLimit(c, [=] { benchmark::DoNotOptimize(StreamRead(planes->data(), slices, n)); });
    RegisterOpenCv(c, [=] {
#if QUORVEL_BENCH_OPENCV
      int nonEmpty = 0;
      double total = 0;
      for (uint8_t* p : *planes) {
        const int marked = cv::countNonZero(cv::Mat(h, w, CV_8U, p));
        nonEmpty += marked != 0;
        total += 2.5 * (marked * 0.7 * 0.7);
      }
      benchmark::DoNotOptimize(total);
      benchmark::DoNotOptimize(nonEmpty);
#endif
    });
  }

  // Set-equal rewrites every marked byte each call: the value alternates.
  {
    const Case c{"set equal | 400 x 512x512", voxels, voxels};
    auto value = std::make_shared<uint8_t>(1);
    RegisterForms(c, [=](Isa isa) {
      quorvel::SetEqualMaskValue(isa, planes->data(), *value, w, h, slices);
      *value ^= 3;
    });
    RegisterLimit(c, [=] { StreamRewriteMarked(planes->data(), slices, n); });
    RegisterOpenCv(c, [=] {
#if QUORVEL_BENCH_OPENCV
      for (uint8_t* p : *planes) {
        cv::Mat m(h, w, CV_8U, p);
        m.setTo(*value, m);
      }
      *value ^= 3;
#endif
    });
  }

  // Four source stacks of 100 slices into a target stack.
  {
    const int depth = 100, sourceCount = 4;
    auto sources = Keep(std::make_shared<std::vector<std::vector<Bytes>>>());
    auto sourcePlanes = std::make_shared<std::vector<std::vector<uint8_t*>>>();
    for (int l = 0; l < sourceCount; ++l) sources->push_back(BlobStack(w, h, depth, g_rng));
    for (auto& s : *sources) sourcePlanes->push_back(Pointers(s));
    auto sourceVolumes = std::make_shared<std::vector<uint8_t**>>();
    for (auto& p : *sourcePlanes) sourceVolumes->push_back(p.data());
    auto target = Keep(std::make_shared<std::vector<Bytes>>(depth, Bytes(n)));
    auto targetPlanes = std::make_shared<std::vector<uint8_t*>>(Pointers(*target));
    const double pixels = double(n) * depth;
    const Case c{"merge | 4 x 100 x 512x512", pixels, pixels * (sourceCount + 1)};
    RegisterForms(c, [=](Isa isa) {
      quorvel::MergeMaskVolume(isa, sourceVolumes->data(), targetPlanes->data(), 1, sourceCount, w, h, depth);
    });
    RegisterLimit(c, [=] {
      for (int s = 0; s < depth; ++s) {
        const uint8_t* in[4] = {(*sourcePlanes)[0][s], (*sourcePlanes)[1][s], (*sourcePlanes)[2][s],
                                (*sourcePlanes)[3][s]};
        StreamReadWrite(in, sourceCount, n, (*targetPlanes)[s]);
      }
    });
    RegisterOpenCv(c, [=] {
#if QUORVEL_BENCH_OPENCV
      for (int s = 0; s < depth; ++s) {
        cv::Mat t(h, w, CV_8U, (*targetPlanes)[s]);
        cv::bitwise_or(cv::Mat(h, w, CV_8U, (*sourcePlanes)[0][s]), cv::Mat(h, w, CV_8U, (*sourcePlanes)[1][s]), t);
        cv::bitwise_or(t, cv::Mat(h, w, CV_8U, (*sourcePlanes)[2][s]), t);
        cv::bitwise_or(t, cv::Mat(h, w, CV_8U, (*sourcePlanes)[3][s]), t);
        cv::compare(t, 0, t, cv::CMP_NE);
        cv::bitwise_and(t, cv::Scalar(1), t);
      }
#endif
    });
  }
}

void RegisterPriority(int size) {
  const int planeCount = 8;
  const size_t n = size_t(size) * size;
  auto planes = Keep(std::make_shared<std::vector<Bytes>>());
  for (int k = 0; k < planeCount; ++k) planes->push_back(BlobMask(size, size, 0.15, g_rng));
  auto pointers = std::make_shared<std::vector<uint8_t*>>(Pointers(*planes));
  auto target = std::make_shared<Bytes>(n);
  const std::string shape = std::to_string(planeCount) + " x " + std::to_string(size) + "x" + std::to_string(size);
  const Case c{"priority | " + shape, double(n), double(n) * (planeCount + 1)};
  RegisterForms(c, [=](Isa isa) {
    quorvel::MakeOrderOfHighPriorityMask(isa, pointers->data(), planeCount, target->data(), size, size);
  });
  RegisterLimit(c, [=] { StreamReadWrite(pointers->data(), planeCount, n, target->data()); });
  RegisterOpenCv(c, [=] {
#if QUORVEL_BENCH_OPENCV
    cv::Mat t(size, size, CV_8U, target->data());
    t.setTo(0);
    for (int k = planeCount - 1; k >= 0; --k) {
      cv::Mat p(size, size, CV_8U, (*pointers)[k]);
      p.copyTo(t, p);
    }
#endif
  });
}

// ---- colour-key capture, rendering and blending ----------------------------------------

std::string Shape(int size, int bpp) {
  return std::to_string(size) + "x" + std::to_string(size) + ", " + std::to_string(bpp) + " B/px";
}

void RegisterCapture(int size, int bpp) {
  const size_t n = size_t(size) * size;
  // Painting in a few colours over grey; the captured colour covers a few percent.
  auto pixels = std::make_shared<Bytes>(KeyedImage(size, size, bpp, 0x808080, 0.2, g_rng));
  auto mask = std::make_shared<Bytes>(BlobMask(size, size, 0.2, g_rng));
  const uint32_t colour = 0x3050F0;
  const Case c{"capture | " + Shape(size, bpp), double(n), double(n) * bpp};
  RegisterForms(c, [=](Isa isa) {
    quorvel::PixelDataToMaskData(isa, pixels->data(), int32_t(colour), mask->data(), 5, size, size, bpp);
  });
  // The mask blocks that a capture must rewrite: those holding a matching pixel.
  auto blocks = std::make_shared<std::vector<uint64_t>>((n / 32 + 63) / 64, 0);
  for (size_t p = 0; p < n; ++p) {
    const uint8_t* px = pixels->data() + p * size_t(bpp);
    if ((uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16) == colour)
      (*blocks)[p / 32 / 64] |= uint64_t(1) << (p / 32 % 64);
  }
  RegisterLimit(c, [=] {
    benchmark::DoNotOptimize(
        StreamReadTouch(pixels->data(), n * size_t(bpp), mask->data(), blocks->data(), blocks->size()));
  });
  RegisterOpenCv(c, [=] {
#if QUORVEL_BENCH_OPENCV
    cv::Mat image(size, size, CV_8UC(bpp), pixels->data()), hit;
    const double b = colour & 0xFF, g = colour >> 8 & 0xFF, r = colour >> 16 & 0xFF;
    cv::inRange(image, cv::Scalar(b, g, r, 0), cv::Scalar(b, g, r, 255), hit);
    cv::Mat(size, size, CV_8U, mask->data()).setTo(5, hit);
#endif
  });
}

void RegisterRender(int size, bool labelled) {
  const size_t n = size_t(size) * size;
  auto samples = std::make_shared<std::vector<int16_t>>(CtSlice(size, size, g_rng));
  auto labels = std::make_shared<Bytes>(labelled ? BlobMask(size, size, 0.22, g_rng) : Bytes(n, 0));
  auto out = std::make_shared<Bytes>(3 * n);
  auto colorTable = std::make_shared<std::vector<uint32_t>>(256, 0);
  auto labelColorIndex = std::make_shared<Bytes>(256, 0);
  for (int l = 1; l < 4; ++l) {
    (*labelColorIndex)[l] = uint8_t(l);
    (*colorTable)[l] = 0xFF000000u | (0x40C060u * uint32_t(l) & 0xFFFFFF);
  }
  const int16_t upper = 240, lower = -160;  // soft tissue: width 400, centre 40
  const float opacity = 0.4f;
  const std::string shape = std::to_string(size) + "x" + std::to_string(size) + (labelled ? ", 22% labelled" : ", unlabelled");
  const Case c{"render | " + shape, double(n), double(n) * 6};
  RegisterForms(c, [=](Isa isa) {
    quorvel::MakePixelData(isa, samples->data(), size, size, labels->data(), colorTable->data(),
                           labelColorIndex->data(), opacity, upper, lower, out->data());
  });
  RegisterLimit(c, [=] { StreamRender(samples->data(), labels->data(), n, out->data()); });
  RegisterOpenCv(c, [=] {
#if QUORVEL_BENCH_OPENCV
    const double scale = 255.0 / (upper - lower);
    cv::Mat grey, greyBgr, labels3, colour, mixed, marked;
    cv::Mat(size, size, CV_16S, samples->data()).convertTo(grey, CV_8U, scale, -lower * scale);
    cv::cvtColor(grey, greyBgr, cv::COLOR_GRAY2BGR);
    cv::Mat labelPlane(size, size, CV_8U, labels->data());
    cv::cvtColor(labelPlane, labels3, cv::COLOR_GRAY2BGR);
    cv::Mat lut(1, 256, CV_8UC3);
    for (int l = 0; l < 256; ++l) {
      const uint32_t rgb = (*colorTable)[(*labelColorIndex)[l]];
      lut.at<cv::Vec3b>(l) = cv::Vec3b(uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16));
    }
    cv::LUT(labels3, lut, colour);
    cv::addWeighted(colour, opacity, greyBgr, 1.0 - opacity, 0.0, mixed);
    cv::compare(labelPlane, 0, marked, cv::CMP_NE);
    cv::Mat result(size, size, CV_8UC3, out->data());
    greyBgr.copyTo(result);
    mixed.copyTo(result, marked);
#endif
  });
}

void RegisterBlend(int size, int bpp) {
  const size_t n = size_t(size) * size, bytes = n * size_t(bpp);
  const uint32_t key = 0xFF00FF;
  auto base = std::make_shared<Bytes>(bytes);
  for (auto& b : *base) b = uint8_t(g_rng());
  auto overlay = std::make_shared<Bytes>(KeyedImage(size, size, bpp, key, 0.2, g_rng));
  auto out = std::make_shared<Bytes>(bytes);
  const float alpha = 0.4f;
  const Case c{"blend | " + Shape(size, bpp), double(n), double(bytes) * 3};
  RegisterForms(c, [=](Isa isa) {
    quorvel::AddAlphaBlendingImage(isa, alpha, int32_t(bytes), bpp, base->data(), overlay->data(), 0xFF, 0x00, 0xFF,
                                   out->data());
  });
  RegisterLimit(c, [=] { StreamBlend(base->data(), overlay->data(), bytes, out->data()); });
  RegisterOpenCv(c, [=] {
#if QUORVEL_BENCH_OPENCV
    cv::Mat b(size, size, CV_8UC(bpp), base->data()), o(size, size, CV_8UC(bpp), overlay->data());
    cv::Mat result(size, size, CV_8UC(bpp), out->data()), keyed;
    cv::addWeighted(b, alpha, o, 1.0 - alpha, 0.0, result);
    cv::inRange(o, cv::Scalar(255, 0, 255, 0), cv::Scalar(255, 0, 255, 255), keyed);
    b.copyTo(result, keyed);
#endif
  });
}

// Several host threads rendering their own slices at once: nothing is shared, so the
// throughput should grow with the threads.
void RegisterRenderThreads() {
  benchmark::RegisterBenchmark("render threads | 512x512, 22% labelled/best", [](benchmark::State& state) {
    std::mt19937 rng(unsigned(state.thread_index()) + 7);
    const int size = 512;
    const size_t n = size_t(size) * size;
    const std::vector<int16_t> samples = CtSlice(size, size, rng);
    const Bytes labels = BlobMask(size, size, 0.22, rng);
    Bytes out(3 * n);
    std::vector<uint32_t> colorTable(256, 0x00C04080);
    colorTable[0] = 0;
    Bytes labelColorIndex(256);
    for (int l = 0; l < 256; ++l) labelColorIndex[l] = uint8_t(l);
    for (auto _ : state)
      quorvel::MakePixelData(quorvel::BestIsa(), samples.data(), size, size, labels.data(), colorTable.data(),
                             labelColorIndex.data(), 0.4f, 240, -160, out.data());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  })->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(2)->Threads(4);
}

// ---- the summary ------------------------------------------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the benchmark; otherwise its
    // one run does.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string& name = run.run_name.function_name;
      if (!median && medians_.count(name)) continue;
      if (median) medians_.insert(name);
      seconds_[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    const Isa best = quorvel::BestIsa();
    std::printf("\nSummary (fast = %s; limit = bandwidth skeleton; ratios within this one run)\n\n",
                quorvel::IsaName(best));
    std::printf("| operation | shape | plain ns/px | fast ns/px | fast GB/s | fast/plain | fast/OpenCV | %% of limit |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (const Case& c : g_cases) {
      const double fast = Get(c.name + "/" + quorvel::IsaName(best));
      if (fast <= 0) continue;  // filtered out of this run
      const double plain = Get(c.name + "/plain");
      const double limit = Get(c.name + "/limit");
      const double opencv = Get(c.name + "/opencv");
      const size_t bar = c.name.find(" | ");
      std::printf("| %s | %s | %.3f | %.3f | %.1f | %.1fx | %s | %s |\n", c.name.substr(0, bar).c_str(),
                  c.name.substr(bar + 3).c_str(), plain * 1e9 / c.pixels, fast * 1e9 / c.pixels,
                  c.bytes / fast / 1e9, plain / fast, Ratio(opencv, fast).c_str(),
                  limit > 0 ? (std::to_string(int(100.0 * limit / fast + 0.5)) + "%").c_str() : "-");
    }
  }

 private:
  double Get(const std::string& name) const {
    const auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }
  static std::string Ratio(double peer, double fast) {
    if (peer <= 0 || fast <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", peer / fast);
    return text;
  }
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
#if QUORVEL_BENCH_OPENCV
  cv::setNumThreads(0);  // OpenCV on the caller's thread only, as Quorvel runs
#endif
  benchmark::Initialize(&argc, argv);
  RegisterMaskStacks();
  RegisterPriority(512);
  RegisterPriority(2048);
  for (int size : {512, 2048})
    for (int bpp : {3, 4}) RegisterCapture(size, bpp);
  RegisterRender(512, true);
  RegisterRender(512, false);
  RegisterRender(2048, true);
  for (int size : {512, 2048})
    for (int bpp : {3, 4}) RegisterBlend(size, bpp);
  RegisterRenderThreads();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
