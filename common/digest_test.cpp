#include "common/digest.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orv
