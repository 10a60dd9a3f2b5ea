// reading_test.cc -- inputs read at any offset: a gzip stream resumed from its access
// points in any order gives the bytes of one pass, members after the first go through
// zlib, trailing bytes are ignored as gzread ignores them, and corrupt or cut streams say
// so rather than giving wrong bytes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "io/input_file.h"

namespace quorvel_tool {
namespace {

// Bytes that compress about as a CT does: runs and noise.
std::vector<uint8_t> Data(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 random(seed);
  for (size_t i = 0; i < size;) {
    const size_t run = 1 + random() % 64;
    const uint8_t value = uint8_t(random());
    const bool noise = random() % 3 == 0;
    for (size_t j = 0; j < run && i < size; ++j, ++i) data[i] = noise ? uint8_t(random()) : value;
  }
  return data;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data, int level) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&s, uLong(data.size())));
  s.next_in = const_cast<uint8_t*>(data.data());
  s.avail_in = unsigned(data.size());
  s.next_out = out.data();
  s.avail_out = unsigned(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    path_ = testing::TempDir() + "reading_test_XXXXXX";
    const int fd = mkstemp(&path_[0]);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadAt(InputFile& file, uint64_t offset, size_t size) {
  std::vector<uint8_t> out(size);
  out.resize(file.ReadAt(offset, out.data(), size));
  return out;
}

TEST(InputFile, AGzipStreamReadAtAnyOffsetInAnyOrderGivesItsBytes) {
  const std::vector<uint8_t> data = Data(size_t(40) << 20, 1);
  const TempFile gz(Gzip(data, 1)), plain(data);
  InputFile file(gz.path()), reference(plain.path());
  ASSERT_TRUE(file.compressed());
  ASSERT_FALSE(reference.compressed());
  // Ahead, behind, ahead past points made, back to the start, across the end.
  const uint64_t offsets[] = {30u << 20, 5u << 20, (5u << 20) + 17, 39u << 20, 0, 21u << 20, (40u << 20) - 100, 1};
  for (uint64_t offset : offsets) {
    const std::vector<uint8_t> want(data.begin() + std::ptrdiff_t(offset),
                                    data.begin() + std::ptrdiff_t(std::min<uint64_t>(data.size(), offset + 300000)));
    EXPECT_EQ(ReadAt(file, offset, 300000), want) << offset;
    EXPECT_EQ(ReadAt(reference, offset, 300000), want) << offset;
  }
  const InputFile::Counts counts = file.counts();
  EXPECT_GE(counts.accessPoints, 4u);  // every 8 MiB of the first pass
  EXPECT_GE(counts.seeks, 4u);
  EXPECT_EQ(counts.fallbackBytes, 0u);
  // Resuming from points, the file is inflated far less than once per read.
  EXPECT_LT(counts.fastBytes, 2 * data.size());
}

TEST(InputFile, MembersAfterTheFirstGoThroughZlibAndTrailingBytesAreIgnored) {
  const std::vector<uint8_t> a = Data(3 << 20, 2), b = Data(1 << 20, 3);
  std::vector<uint8_t> stream = Gzip(a, 6), second = Gzip(b, 1);
  stream.insert(stream.end(), second.begin(), second.end());
  for (const std::string& tail : {std::string(), std::string("\0\0\0garbage", 10), std::string("x")}) {
    std::vector<uint8_t> bytes = stream;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const TempFile gz(bytes);
    InputFile file(gz.path());
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    std::vector<uint8_t> got(want.size() + 1000);
    got.resize(file.Read(got.data(), got.size()));
    EXPECT_EQ(got, want) << "tail of " << bytes.size() - stream.size();
    EXPECT_EQ(file.counts().fallbackBytes, b.size());
    // And again from inside the second member.
    EXPECT_EQ(ReadAt(file, a.size() + 12345, 100), std::vector<uint8_t>(b.begin() + 12345, b.begin() + 12445));
  }
}

TEST(InputFile, CorruptOrCutStreamsSaySo) {
  const std::vector<uint8_t> data = Data(2 << 20, 4);
  std::vector<uint8_t> corrupt = Gzip(data, 6);
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5a;
  const TempFile bad(corrupt);
  InputFile file(bad.path());
  std::vector<uint8_t> out(data.size() + 1);  // one more than it holds: on to its trailer
  try {
    const size_t n = file.Read(out.data(), out.size());
    FAIL() << "no error for a corrupt stream (read " << n << ")";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.code(), kUnreadable);
    EXPECT_NE(std::string(e.what()).find("corrupt compressed data"), std::string::npos) << e.what();
  }
  // Cut short: the bytes up to the cut, then the end.
  std::vector<uint8_t> cut = Gzip(data, 6);
  cut.resize(cut.size() / 2);
  const TempFile short_(cut);
  InputFile cutFile(short_.path());
  const size_t n = cutFile.Read(out.data(), out.size());
  EXPECT_LT(n, data.size());
  EXPECT_GT(n, 0u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(n), data.begin()));
}

}  // namespace
}  // namespace quorvel_tool
