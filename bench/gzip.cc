// gzip.cc -- the inflaters the tool could read .nii.gz with, side by side on the same
// files: zlib's gzread (what the tool used), ISA-L's streaming inflate (what it uses) and
// libdeflate's whole-buffer decompression (the output size from the gzip trailer); then
// the deflaters it could write .nii.gz with, on the same data inflated: zlib at levels 1
// and 6 (it used 6), ISA-L at levels 1 to 3 (streaming), libdeflate at 1 and 6 (whole
// buffer). The median of a few runs, memory to memory (gzread from the cached file).
// A benchmark, not a test.
//
// Usage: quorvel_gzip_bench FILE.gz... [--runs N]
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
  // gzip stores the length modulo 2^32 in its last four bytes, low byte first. The copy therefore
  // needs a little-endian host and at least four bytes of input; memcpy avoids an unaligned read.
  uint32_t size;
  std::memcpy(&size, gz.data() + gz.size() - 4, 4);
  return size;
}

size_t WithZlib(const char* path, std::vector<uint8_t>& out) {
  gzFile f = gzopen(path, "rb");
  // The buffer size must be set before the first read.
  gzbuffer(f, 1 << 20);
  size_t done = 0;
  // gzread returns an int, so each request is capped at 1 << 30 bytes. The loop stops at the end
  // of the data, on an error, or once out is full and the request is 0; main compares the total
  // with the other inflaters.
  for (int n; (n = gzread(f, out.data() + done, unsigned(std::min<size_t>(out.size() - done, 1 << 30)))) > 0;)
    done += size_t(n);
  gzclose(f);
  return done;
}

size_t WithIsal(const std::vector<uint8_t>& gz, std::vector<uint8_t>& out) {
  inflate_state state;
  isal_inflate_init(&state);
  // Without this flag ISA-L expects a raw deflate stream and would fail on the gzip header.
  state.crc_flag = ISAL_GZIP;
  state.next_in = const_cast<uint8_t*>(gz.data());
  state.avail_in = uint32_t(gz.size());
  state.next_out = out.data();
  state.avail_out = uint32_t(out.size());
  if (isal_inflate(&state) != ISAL_DECOMP_OK) std::abort();
  // ISA-L counts avail_out down as it writes, so the difference is the number of bytes produced.
  return out.size() - state.avail_out;
}

size_t WithLibdeflate(const std::vector<uint8_t>& gz, std::vector<uint8_t>& out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t done = 0;
  // Passing &done lets an output shorter than the buffer count as success, with its real length
  // reported.
  if (libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &done) != LIBDEFLATE_SUCCESS)
    std::abort();
  libdeflate_free_decompressor(d);
  return done;
}

size_t DeflateZlib(const std::vector<uint8_t>& in, int level, std::vector<uint8_t>& out) {
  z_stream s;
  // Zeroed allocator fields make zlib use its default allocation functions.
  std::memset(&s, 0, sizeof s);
  // 15 is the largest window, 32 KiB, and adding 16 asks for a gzip wrapper instead of a zlib one.
  deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = unsigned(in.size());
  s.next_out = out.data();
  s.avail_out = unsigned(out.size());
  // All input goes in with one call, so anything but Z_STREAM_END means the stream did not finish,
  // for instance because out was too small.
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
  const size_t n = s.total_out;
  deflateEnd(&s);
  return n;
}

size_t DeflateIsal(const std::vector<uint8_t>& in, int level, std::vector<uint8_t>& out) {
  // Indexed by level, so level must be 0 to 3.
  static const uint32_t kLevelBuffer[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                          ISAL_DEF_LVL3_DEFAULT};
  // Allocated on each call and so part of the measured time, as is the setup and teardown of the
  // other deflaters.
  std::vector<uint8_t> levelBuffer(kLevelBuffer[level]);
  isal_zstream s;
  isal_deflate_init(&s);
  s.gzip_flag = IGZIP_GZIP;
  s.level = uint32_t(level);
  s.level_buf = levelBuffer.data();
  s.level_buf_size = uint32_t(levelBuffer.size());
  // Marks the input as complete, so this one call can also write the final block and the gzip
  // trailer.
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = uint32_t(in.size());
  s.next_out = out.data();
  s.avail_out = uint32_t(out.size());
  // COMP_OK alone does not show that the stream is finished; ZSTATE_END does, and it is not
  // reached when out fills up first.
  if (isal_deflate(&s) != COMP_OK || s.internal_state.state != ZSTATE_END) std::abort();
  return s.total_out;
}

size_t DeflateLibdeflate(const std::vector<uint8_t>& in, int level, std::vector<uint8_t>& out) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  const size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  // libdeflate returns 0 when the result does not fit in out.
  if (n == 0) std::abort();
  return n;
}

// Needs at least one run. The middle of the sorted times is returned, and for an even count the
// upper of the two middle ones: with 4 runs, the third smallest.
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
  // Kept in the order of files, because the deflate table below looks up its input by the same
  // index.
  std::vector<std::vector<uint8_t>> inflated;
  std::printf("| file | inflated MB | ratio | zlib gzread s | ISA-L s | libdeflate s | ISA-L / zlib | libdeflate / zlib |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const char* path : files) {
    const std::vector<uint8_t> gz = Load(path);
    std::vector<uint8_t> out(OutputSize(gz)), check(out.size());
    size_t sizes[3] = {0, 0, 0};
    const double zlib = Median(runs, [&] { sizes[0] = WithZlib(path, out); });
    // zlib's output becomes the reference. Since out still holds those bytes when the next
    // inflater starts, one that wrote too little could pass the content comparison; the comparison
    // of sizes below catches that.
    check = out;
    const double isal = Median(runs, [&] { sizes[1] = WithIsal(gz, out); });
    if (out != check) std::abort();
    const double deflate = Median(runs, [&] { sizes[2] = WithLibdeflate(gz, out); });
    if (out != check || sizes[0] != sizes[1] || sizes[1] != sizes[2]) std::abort();
    const char* name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
    std::printf("| %s | %.0f | %.1f | %.3f | %.3f | %.3f | %.2fx | %.2fx |\n", name, double(out.size()) / 1e6,
                double(out.size()) / double(gz.size()), zlib, isal, deflate, isal / zlib, deflate / zlib);
    // Moved only after the row is printed, which still reads out.size().
    inflated.push_back(std::move(out));
  }
  struct Deflater {
    const char* name;
    size_t (*run)(const std::vector<uint8_t>&, int, std::vector<uint8_t>&);
    int level;
  };
  // The order matters: the second entry, zlib at level 6, is the reference read from seconds[1]
  // below.
  const Deflater deflaters[] = {{"zlib", DeflateZlib, 1}, {"zlib", DeflateZlib, 6}, {"ISA-L", DeflateIsal, 1},
                                {"ISA-L", DeflateIsal, 2}, {"ISA-L", DeflateIsal, 3}, {"libdeflate", DeflateLibdeflate, 1},
                                {"libdeflate", DeflateLibdeflate, 6}};
  std::printf("\n| file | deflater | level | s | MB/s | ratio | s / zlib 6 |\n|---|---|---:|---:|---:|---:|---:|\n");
  for (size_t f = 0; f < files.size(); ++f) {
    const std::vector<uint8_t>& in = inflated[f];
    // Room for data that does not shrink: the input, a tenth more and 1 MiB. An input of
    // 100,000,000 bytes gets 111,048,576.
    std::vector<uint8_t> out(in.size() + in.size() / 10 + (1 << 20));
    std::vector<double> seconds;
    std::vector<size_t> sizes;
    for (const Deflater& d : deflaters) {
      size_t n = 0;
      seconds.push_back(Median(runs, [&] { n = d.run(in, d.level, out); }));
      sizes.push_back(n);
    }
    const double reference = seconds[1];  // zlib 6
    const char* name = std::strrchr(files[f], '/') ? std::strrchr(files[f], '/') + 1 : files[f];
    // MB/s counts uncompressed input, so 100 MB in 0.5 s is 200 MB/s. The last column is time
    // relative to the reference: below 1 is faster, and zlib 6 itself shows 1.00x.
    for (size_t i = 0; i < seconds.size(); ++i)
      std::printf("| %s | %s | %d | %.3f | %.0f | %.1f | %.2fx |\n", name, deflaters[i].name, deflaters[i].level,
                  seconds[i], double(in.size()) / 1e6 / seconds[i], double(in.size()) / double(sizes[i]),
                  seconds[i] / reference);
  }
  return 0;
}
