// main.cc -- the Quorvel benchmark: every operation on host shapes, timed side by side
// in one run as the plain form, each vector form, a bandwidth skeleton that streams only
// the bytes the operation must move (its physical limit), for rendering its arithmetic
// floor (render_floor_avx2.cc: the exact work per labelled and unlabelled pixel, nothing
// else) and, where built with OpenCV, the nearest OpenCV pipeline on one thread. Ends with
// a summary table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data.h"
#include "kernels.h"
#include "peers.h"
#include "render_floor.h"
#include "skeleton.h"

namespace {

using namespace quorvel_bench;
using quorvel::Isa;

// One operation on one shape, with what it must move. A case's id is its index in
// g_cases; every benchmark of it is one variant (a form, "limit" or "opencv").
struct Case {
  std::string operation;
  std::string shape;
  double pixels;  // pixels (or mask bytes) per call
  double bytes;   // bytes the operation must read and write per call
};
// The benchmark program's own bookkeeping, not the library's: the cases, and the case id
// and variant of every registered benchmark by its name.
std::vector<Case> g_cases;
struct Variant {
  size_t caseId;
  std::string variant;
};
std::map<std::string, Variant> g_variants;

// Inputs whose planes the benchmarks reach through pointer tables, kept for the whole run.
std::vector<std::shared_ptr<void>> g_inputs;
template <class T>
std::shared_ptr<T> Keep(std::shared_ptr<T> input) {
  g_inputs.push_back(input);
  return input;
}

size_t AddCase(const Case& c) {
  g_cases.push_back(c);
  return g_cases.size() - 1;
}

void Register(size_t id, const std::string& variant, std::function<void(benchmark::State&)> body) {
  const Case& c = g_cases[id];
  const double bytes = c.bytes;
  const std::string name = c.operation + " | " + c.shape + "/" + variant;
  g_variants[name] = {id, variant};
  benchmark::RegisterBenchmark(name.c_str(), [body, bytes](benchmark::State& state) {
    body(state);
    state.SetBytesProcessed(int64_t(double(state.iterations()) * bytes));
  })->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// Registers the plain form and every vector form this CPU runs, for one case.
void RegisterForms(size_t c, std::function<void(Isa)> run) {
  std::vector<Isa> forms = {Isa::plain};
  forms.insert(forms.end(), std::begin(quorvel::kVectorIsas), std::end(quorvel::kVectorIsas));
  for (Isa isa : forms) {
    if (!quorvel::IsaAvailable(isa)) continue;
    Register(c, quorvel::IsaName(isa), [run, isa](benchmark::State& state) {
      for (auto _ : state) run(isa);
    });
  }
}

// The bandwidth skeleton of a case, in the widest registers this CPU runs.
void RegisterLimit(size_t c, std::function<void(const Skeletons&)> run) {
  Register(c, "limit", [run](benchmark::State& state) {
    const Skeletons& limits = Limits();
    for (auto _ : state) run(limits);
  });
}

// The OpenCV peer of a case, where the benchmark has one.
void RegisterPeer(size_t c, Peer run) {
  if (!run) return;
  Register(c, "opencv", [run](benchmark::State& state) {
    for (auto _ : state) run();
  });
}

std::mt19937 g_rng(20261222);

// ---- volume measurement and mask label operations --------------------------------------

void RegisterMaskStacks() {
  const int w = 512, h = 512, slices = 400;
  const size_t n = size_t(w) * h;
  auto stack = Keep(std::make_shared<std::vector<Bytes>>(BlobStack(w, h, slices, g_rng)));
  auto planes = std::make_shared<std::vector<uint8_t*>>(Pointers(*stack));
  const double voxels = double(n) * slices;

  for (bool improved : {false, true}) {
    const size_t c = AddCase({improved ? "volume, improved" : "volume, simple", "400 x 512x512", voxels, voxels});
    RegisterForms(c, [=](Isa isa) {
      int32_t count;
      double volume;
      (improved ? quorvel::CalculateMaskVolumeImproved : quorvel::CalculateMaskVolume)(
          isa, planes->data(), w, h, slices, 0.7f, 0.7f, 2.5f, &count, &volume);
      benchmark::DoNotOptimize(volume);
    });
    RegisterLimit(c, [=](const Skeletons& limits) {
      benchmark::DoNotOptimize(limits.streamRead(planes->data(), slices, n));
    });
    RegisterPeer(c, VolumePeer(planes, w, h));
  }

  // Set-equal rewrites every marked byte each call: the value alternates.
  {
    const size_t c = AddCase({"set equal", "400 x 512x512", voxels, voxels});
    auto value = std::make_shared<uint8_t>(1);
    RegisterForms(c, [=](Isa isa) {
      quorvel::SetEqualMaskValue(isa, planes->data(), *value, w, h, slices);
      *value ^= 3;
    });
    RegisterLimit(c, [=](const Skeletons& limits) { limits.streamRewriteMarked(planes->data(), slices, n); });
    RegisterPeer(c, SetEqualPeer(planes, w, h, value));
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
    const size_t c = AddCase({"merge", "4 x 100 x 512x512", pixels, pixels * (sourceCount + 1)});
    RegisterForms(c, [=](Isa isa) {
      quorvel::MergeMaskVolume(isa, sourceVolumes->data(), targetPlanes->data(), 1, sourceCount, w, h, depth);
    });
    RegisterLimit(c, [=](const Skeletons& limits) {
      for (int s = 0; s < depth; ++s) {
        const uint8_t* in[4] = {(*sourcePlanes)[0][s], (*sourcePlanes)[1][s], (*sourcePlanes)[2][s],
                                (*sourcePlanes)[3][s]};
        limits.streamReadWrite(in, sourceCount, n, (*targetPlanes)[s]);
      }
    });
    RegisterPeer(c, MergePeer(sourcePlanes, targetPlanes, w, h, depth));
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
  const size_t c = AddCase({"priority", shape, double(n), double(n) * (planeCount + 1)});
  RegisterForms(c, [=](Isa isa) {
    quorvel::MakeOrderOfHighPriorityMask(isa, pointers->data(), planeCount, target->data(), size, size);
  });
  RegisterLimit(c, [=](const Skeletons& limits) {
    limits.streamReadWrite(pointers->data(), planeCount, n, target->data());
  });
  RegisterPeer(c, PriorityPeer(pointers, target, size));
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
  const size_t c = AddCase({"capture", Shape(size, bpp), double(n), double(n) * bpp});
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
  RegisterLimit(c, [=](const Skeletons& limits) {
    benchmark::DoNotOptimize(
        limits.streamReadTouch(pixels->data(), n * size_t(bpp), mask->data(), blocks->data(), blocks->size()));
  });
  RegisterPeer(c, CapturePeer(pixels, mask, size, bpp, colour));
}

// Labels: 22% in blobs, none, or one colour everywhere (what mixing a colour costs on its
// own, without the choices at blob edges).
enum class Labels { blobs, none, everywhere };

void RegisterRender(int size, Labels labelled) {
  const size_t n = size_t(size) * size;
  RenderInputs in;
  in.size = size;
  in.samples = std::make_shared<std::vector<int16_t>>(CtSlice(size, size, g_rng));
  in.labels = std::make_shared<Bytes>(labelled == Labels::blobs ? BlobMask(size, size, 0.22, g_rng)
                                                                : Bytes(n, labelled == Labels::none ? 0 : 1));
  in.out = std::make_shared<Bytes>(3 * n);
  in.colorTable = std::make_shared<std::vector<uint32_t>>(256, 0);
  in.labelColorIndex = std::make_shared<Bytes>(256, 0);
  for (int l = 1; l < 4; ++l) {
    (*in.labelColorIndex)[l] = uint8_t(l);
    (*in.colorTable)[l] = 0xFF000000u | (0x40C060u * uint32_t(l) & 0xFFFFFF);
  }
  in.upper = 240;  // soft tissue: width 400, centre 40
  in.lower = -160;
  in.opacity = 0.4f;
  const std::string shape = std::to_string(size) + "x" + std::to_string(size) + (labelled == Labels::blobs  ? ", 22% labelled"
                                              : labelled == Labels::none ? ", unlabelled"
                                                                         : ", all one colour");
  const size_t c = AddCase({"render", shape, double(n), double(n) * 6});
  RegisterForms(c, [in](Isa isa) {
    quorvel::MakePixelData(isa, in.samples->data(), in.size, in.size, in.labels->data(), in.colorTable->data(),
                           in.labelColorIndex->data(), in.opacity, in.upper, in.lower, in.out->data());
  });
  RegisterLimit(c, [in, n](const Skeletons& limits) {
    limits.streamRender(in.samples->data(), in.labels->data(), n, in.out->data());
  });
#if QUORVEL_BENCH_FLOOR
  // The arithmetic floor: as many pixels mixed as the labels colour, the rest grey.
  size_t labelledPixels = 0;
  for (uint8_t l : *in.labels) labelledPixels += l != 0;
  const size_t mixed = labelledPixels / 32 * 32;
  const uint32_t colour = (*in.colorTable)[1];
  if (quorvel::IsaAvailable(Isa::avx2) && n % 32 == 0)
    Register(c, "floor", [in, n, mixed, colour](benchmark::State& state) {
      for (auto _ : state)
        RenderFloor(in.samples->data(), n, mixed, colour, in.opacity, in.upper, in.lower, in.out->data());
    });
#endif
  RegisterPeer(c, RenderPeer(in));
}

void RegisterBlend(int size, int bpp) {
  const size_t n = size_t(size) * size, bytes = n * size_t(bpp);
  const uint32_t key = 0xFF00FF;
  auto base = std::make_shared<Bytes>(bytes);
  for (auto& b : *base) b = uint8_t(g_rng());
  auto overlay = std::make_shared<Bytes>(KeyedImage(size, size, bpp, key, 0.2, g_rng));
  auto out = std::make_shared<Bytes>(bytes);
  const float alpha = 0.4f;
  const size_t c = AddCase({"blend", Shape(size, bpp), double(n), double(bytes) * 3});
  RegisterForms(c, [=](Isa isa) {
    quorvel::AddAlphaBlendingImage(isa, alpha, int32_t(bytes), bpp, base->data(), overlay->data(), key >> 16 & 0xFF,
                                   key >> 8 & 0xFF, key & 0xFF, out->data());
  });
  RegisterLimit(c, [=](const Skeletons& limits) {
    limits.streamBlend(base->data(), overlay->data(), bytes, out->data());
  });
  RegisterPeer(c, BlendPeer(base, overlay, out, size, bpp, alpha, key));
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
      const auto it = g_variants.find(run.run_name.function_name);
      if (it == g_variants.end()) continue;  // not a case's benchmark (the thread rows)
      const Key key{it->second.caseId, it->second.variant};
      if (!median && medians_.count(key)) continue;
      if (median) medians_.insert(key);
      seconds_[key] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    const std::string best = quorvel::IsaName(quorvel::BestIsa());
    std::printf("\nSummary (fast = %s; limit = bandwidth skeleton; ratios within this one run)\n\n", best.c_str());
    std::printf("| operation | shape | plain ns/px | fast ns/px | fast GB/s | fast/plain | fast/OpenCV | %% of limit | "
                "%% of floor |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (size_t id = 0; id < g_cases.size(); ++id) {
      const Case& c = g_cases[id];
      const double fast = Get(id, best);
      if (fast <= 0) continue;  // filtered out of this run
      const double plain = Get(id, "plain");
      const double limit = Get(id, "limit");
      const double opencv = Get(id, "opencv");
      const double floor = Get(id, "floor");
      std::printf("| %s | %s | %.3f | %.3f | %.1f | %.1fx | %s | %s | %s |\n", c.operation.c_str(), c.shape.c_str(),
                  plain * 1e9 / c.pixels, fast * 1e9 / c.pixels, c.bytes / fast / 1e9, plain / fast,
                  Ratio(opencv, fast).c_str(), Percent(limit, fast).c_str(), Percent(floor, fast).c_str());
    }
  }

 private:
  using Key = std::pair<size_t, std::string>;  // case id, variant
  double Get(size_t id, const std::string& variant) const {
    const auto it = seconds_.find({id, variant});
    return it == seconds_.end() ? 0.0 : it->second;
  }
  static std::string Percent(double bound, double fast) {
    return bound > 0 ? std::to_string(int(100.0 * bound / fast + 0.5)) + "%" : "-";
  }
  static std::string Ratio(double peer, double fast) {
    if (peer <= 0 || fast <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", peer / fast);
    return text;
  }
  std::map<Key, double> seconds_;
  std::set<Key> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  InitPeers();
  benchmark::Initialize(&argc, argv);
  RegisterMaskStacks();
  RegisterPriority(512);
  RegisterPriority(2048);
  for (int size : {512, 2048})
    for (int bpp : {3, 4}) RegisterCapture(size, bpp);
  RegisterRender(512, Labels::blobs);
  RegisterRender(512, Labels::none);
  RegisterRender(512, Labels::everywhere);
  RegisterRender(2048, Labels::blobs);
  for (int size : {512, 2048})
    for (int bpp : {3, 4}) RegisterBlend(size, bpp);
  RegisterRenderThreads();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
