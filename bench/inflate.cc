// inflate.cc -- the three inflaters the tool could read .nii.gz with, side by side on the
// same files: zlib's gzread (what the tool used), ISA-L's streaming inflate (what it uses)
// and libdeflate's whole-buffer decompression (the output size from the gzip trailer).
// Whole streams from memory to memory, the median of a few runs. A benchmark, not a test.
//
// Usage: quorvel_inflate_bench FILE.gz... [--runs N]
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The size of the (last member's) output, from the trailer.
size_t OutputSize(const std::vector<uint8_t>& gz) {
  uint32_t size;
  std::memcpy(&size, gz.data() + gz.size() - 4, 4);
  return size;
}

size_t WithZlib(const char* path, std::vector<uint8_t>& out) {
  gzFile f = gzopen(path, "rb");
  gzbuffer(f, 1 << 20);
  size_t done = 0;
  for (int n; (n = gzread(f, out.data() + done, unsigned(std::min<size_t>(out.size() - done, 1 << 30)))) > 0;)
    done += size_t(n);
  gzclose(f);
  return done;
}

size_t WithIsal(const std::vector<uint8_t>& gz, std::vector<uint8_t>& out) {
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_GZIP;
  state.next_in = const_cast<uint8_t*>(gz.data());
  state.avail_in = uint32_t(gz.size());
  state.next_out = out.data();
  state.avail_out = uint32_t(out.size());
  if (isal_inflate(&state) != ISAL_DECOMP_OK) std::abort();
  return out.size() - state.avail_out;
}

size_t WithLibdeflate(const std::vector<uint8_t>& gz, std::vector<uint8_t>& out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t done = 0;
  if (libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &done) != LIBDEFLATE_SUCCESS)
    std::abort();
  libdeflate_free_decompressor(d);
  return done;
}

template <class F>
double Median(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else files.push_back(argv[i]);
  }
  std::printf("| file | inflated MB | ratio | zlib gzread s | ISA-L s | libdeflate s | ISA-L / zlib | libdeflate / zlib |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const char* path : files) {
    const std::vector<uint8_t> gz = Load(path);
    std::vector<uint8_t> out(OutputSize(gz)), check(out.size());
    size_t sizes[3] = {0, 0, 0};
    const double zlib = Median(runs, [&] { sizes[0] = WithZlib(path, out); });
    check = out;
    const double isal = Median(runs, [&] { sizes[1] = WithIsal(gz, out); });
    if (out != check) std::abort();
    const double deflate = Median(runs, [&] { sizes[2] = WithLibdeflate(gz, out); });
    if (out != check || sizes[0] != sizes[1] || sizes[1] != sizes[2]) std::abort();
    const char* name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
    std::printf("| %s | %.0f | %.1f | %.3f | %.3f | %.3f | %.2fx | %.2fx |\n", name, double(out.size()) / 1e6,
                double(out.size()) / double(gz.size()), zlib, isal, deflate, isal / zlib, deflate / zlib);
  }
  return 0;
}
