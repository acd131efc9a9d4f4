#include "patcher/hashing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/runtime.h"
#include "support/fixtures.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;

class HashFile : public ::testing::Test {
 protected:
  // A folder of its own: tests run side by side, each in a PID namespace where its pid is the same.
  test::TempDir tmp;
  fs::path dir = tmp.path();

  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

TEST_F(HashFile, WholeAndChunkDigests) {
  const std::string data = random_bytes(3 * 1000 * 1000 + 17, 1);  // spans reads of 1 MiB
  const auto path = write("a.bin", data);
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  struct Case {
    std::string bytes;
    std::uint64_t chunk;
  } cases[] = {{"", 0}, {"", 4}, {"abcdefgh", 4}, {"abcdefghi", 4}, {"abc", 100}, {data, 1000},
               {data, 1 << 20}, {data, 0}};
  // Each file alone, and all of them one after another through one FileHasher (a hash worker's),
  // which must carry nothing over from the file before, a failed one included.
  FileHasher shared;
  int n = 0;
  for (const auto& c : cases) {
    const auto p = write("c" + std::to_string(n++), c.bytes);
    std::vector<std::string> expect;
    if (c.chunk != 0)
      for (std::size_t at = 0; at < c.bytes.size(); at += c.chunk)
        expect.push_back(sha256_hex(std::string_view(c.bytes).substr(at, c.chunk)));
    for (const bool reused : {false, true}) {
      SCOPED_TRACE(testing::Message() << "size " << c.bytes.size() << " chunk " << c.chunk << " reused " << reused);
      auto counter = std::make_shared<std::atomic<std::uint64_t>>(5);
      std::optional<fileio::FileVersion> opened;
      auto r = reused ? shared.hash(p.c_str(), c.chunk, counter, nullptr, &opened) : hash_file(p, c.chunk, counter);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->sha256, sha256_hex(c.bytes));
      EXPECT_EQ(r->bytes, c.bytes.size());
      EXPECT_EQ(counter->load(), 5 + c.bytes.size());  // added to, never reset
      EXPECT_EQ(r->chunks, expect);
      if (reused) {
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->size, c.bytes.size());
      }
    }
    EXPECT_FALSE(shared.hash(dir.c_str(), c.chunk));  // a folder cannot be read
  }
  EXPECT_EQ(sha256_hex(""), empty_sha);
  auto one = hash_file(write("small", "abc"), 100);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->chunks.size(), 1u);
  EXPECT_EQ(one->chunks[0], one->sha256);
  (void)path;
}

TEST_F(HashFile, CancelAndErrors) {
  const auto path = write("a.bin", "payload");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto r = hash_file(path, 0, nullptr, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "err.cancelled");

  // A missing file reports the system's error, even with the flag set: the open comes first.
  r = hash_file(dir / "missing", 0, nullptr, cancel);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message, "err.cancelled");
  EXPECT_FALSE(r.error().message.empty());

  r = hash_file(dir, 0);  // a folder cannot be read
  EXPECT_FALSE(r);
}

TEST_F(HashFile, RunsOnTheBlockingPool) {
  Runtime rt(2, 2);
  auto f = hash_file_task(rt, write("x", "abc"), 0);
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmor::patcher
