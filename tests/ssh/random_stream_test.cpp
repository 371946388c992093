/*
 * Tests the per-connection random stream in CryptoScratch: cryptoRandomU32 takes bytes from a pool
 * filled by one call to scratch.source and refills it when bytesLeft reaches zero. A failing
 * source sets generatorFailed, and from then on every call returns 0.
 */
#include "ssh/random_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace ornix {
namespace {

int draws = 0;
int countingSource(unsigned char* bytes, int n) {
  ++draws;
  // Byte i of draw d is d * 31 + i, modulo 256, so draw 1 starts 31, 32, 33, 34 and draw 2 starts
  // 62.
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(draws * 31 + i);
  return 1;
}
int failingSource(unsigned char* bytes, int n) {
  std::memset(bytes, 0x5a, static_cast<size_t>(n));  // whatever it left must not be used
  return 0;
}

TEST(RandomStream, BytesComeLowestFirstFromOneDrawPerPool) {
  draws = 0;
  CryptoScratch scratch;
  scratch.source = countingSource;
  EXPECT_EQ(cryptoRandomU32(&scratch), 0x2221201fu);  // bytes 31, 32, 33, 34 of the first draw, lowest first
  EXPECT_EQ(scratch.seedPending, 0);
  // The remaining kRandomPoolSize / 4 - 1 calls empty the pool without a second draw.
  for (int i = 1; i < kRandomPoolSize / 4; ++i) cryptoRandomU32(&scratch);
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(scratch.bytesLeft, 0);
  uint32_t next = cryptoRandomU32(&scratch);  // the pool is refilled, without seeding again
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(next, 0x41403f3eu);
  cryptoScratchWipe(&scratch);
  for (uint8_t byte : scratch.pool) ASSERT_EQ(byte, 0);
}

TEST(RandomStream, GeneratorFailureIsFinalAndUsesNoUnfilledBytes) {
  CryptoScratch scratch;
  scratch.source = failingSource;
  // The 0x5a bytes the source left are not turned into a value.
  EXPECT_EQ(cryptoRandomU32(&scratch), 0u);
  EXPECT_EQ(scratch.generatorFailed, 1);
  EXPECT_EQ(scratch.bytesLeft, 0);
  scratch.source = RAND_bytes;  // stays failed: the connection must end
  EXPECT_EQ(cryptoRandomU32(&scratch), 0u);
}

TEST(RandomStream, ConnectionsGetDifferentStreams) {
  // Neither sets source, so equal values would mean the two streams share state.
  CryptoScratch a, b;
  std::set<uint64_t> seen;
  for (int i = 0; i < 8; ++i) {
    uint64_t va = (uint64_t{cryptoRandomU32(&a)} << 32) | cryptoRandomU32(&a);
    uint64_t vb = (uint64_t{cryptoRandomU32(&b)} << 32) | cryptoRandomU32(&b);
    EXPECT_TRUE(seen.insert(va).second);
    EXPECT_TRUE(seen.insert(vb).second);
  }
  EXPECT_EQ(a.generatorFailed, 0);
}

}  // namespace
}  // namespace ornix
