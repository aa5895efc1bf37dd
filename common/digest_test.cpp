#include "common/digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace orv {
namespace {

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

Sha256Digest OneShot(const std::vector<uint8_t>& bytes) {
  Sha256Hasher hasher;
  hasher.Update(bytes.data(), bytes.size());
  return hasher.Finish();
}

TEST(DigestTest, KnownVectorAndHexRoundTrip) {
  Sha256Hasher hasher;
  hasher.Update("abc", 3);
  const Sha256Digest digest = hasher.Finish();
  EXPECT_EQ(DigestHex(digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ParseDigestHex(DigestHex(digest)), digest);
  // Finish starts the next stream: the same input gives the same digest again.
  hasher.Update("abc", 3);
  EXPECT_EQ(hasher.Finish(), digest);
}

// Streams cut into pieces the way the receiver reads them, across block boundaries,
// and several streams in turn through one hasher: each digest must be the one-shot
// digest of its own bytes, whatever the cut.
TEST(DigestTest, ParallelHashingMatchesOneShotForEveryCut) {
  constexpr size_t kBlock = ParallelSha256::kBlockSize;
  struct Case {
    size_t size;
    size_t piece;
  };
  const Case cases[] = {
      {0, 32768},      {1, 32768},          {32768, 32768},          {kBlock - 1, 32768},
      {kBlock, 32768}, {kBlock + 1, 32768}, {kBlock * 7 / 2, 32768}, {kBlock * 5, kBlock},
      {100000, 777},
  };
  ParallelSha256 hasher;
  uint32_t seed = 0;
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Pattern(c.size, ++seed);
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      const size_t n = std::min(c.piece, bytes.size() - at);
      uint8_t* buffer = hasher.Reserve(n);
      ASSERT_NE(buffer, nullptr);
      std::memcpy(buffer, bytes.data() + at, n);
      hasher.Commit(n);
    }
    EXPECT_EQ(hasher.Finish(), OneShot(bytes)) << c.size << " in pieces of " << c.piece;
  }
  EXPECT_EQ(hasher.Reserve(kBlock + 1), nullptr);
}

// A reserved piece that is never committed (a read that failed) is not hashed.
TEST(DigestTest, UncommittedPieceIsLeftOut) {
  const std::vector<uint8_t> bytes = Pattern(70000, 9);
  ParallelSha256 hasher;
  std::memcpy(hasher.Reserve(bytes.size()), bytes.data(), bytes.size());
  hasher.Commit(bytes.size());
  std::memset(hasher.Reserve(5000), 0xAB, 5000);
  EXPECT_EQ(hasher.Finish(), OneShot(bytes));
}

// A file's digest is that of all its bytes, whether it is empty, smaller than one read
// piece, exactly one piece, or spans several.
TEST(DigestTest, FileDigestCoversEveryByteWhateverTheSize) {
  char pattern[] = "/tmp/orv-digest-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/module.bin";
  constexpr size_t kMiB = size_t{1} << 20;
  uint32_t seed = 100;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{6}, kMiB - 1, kMiB, kMiB + 1, kMiB * 7 / 2}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> bytes = Pattern(size, ++seed);
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
    Sha256Digest digest{};
    ASSERT_TRUE(Sha256File(path, &digest));
    EXPECT_EQ(digest, OneShot(bytes));
  }
  Sha256Digest digest{};
  std::remove(path.c_str());
  EXPECT_FALSE(Sha256File(path, &digest));
  rmdir(pattern);
}

}  // namespace
}  // namespace orv
