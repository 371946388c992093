/*
 * Tests packet compression by passing each packet through one compressing state and one
 * decompressing state that last for the whole test, like the two ends of a single direction.
 * deflatePacket and inflatePacket clear the shared in and out wire buffers, load one packet and
 * run one call. Because the stream states persist, a later packet can refer back to history from
 * earlier ones. The tests cover round trips, the inflate size limit, corrupt or already-finished
 * streams, and states that were never started or were released.
 */
#include "ssh/compression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::Bytes;

class CompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wireInit(&in);
    wireInit(&out);
    // A fresh pair of streams for each test keeps history from one test from reaching the next.
    ASSERT_EQ(compressStart(&sender, kCompressLevel), 0);
    ASSERT_EQ(uncompressStart(&receiver), 0);
  }
  void TearDown() override {
    wireFree(&in);
    wireFree(&out);
  }
  Bytes deflatePacket(const Bytes& payload) {
    wireClear(&in);
    wireClear(&out);
    wirePutBytes(&in, payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(compressInto(&in, &out, &sender), 0);
    return Bytes(wirePtr(&out), wirePtr(&out) + wireLength(&out));
  }
  int inflatePacket(const Bytes& compressed, Bytes* payload) {
    wireClear(&in);
    wireClear(&out);
    wirePutBytes(&in, compressed.data(), static_cast<uint32_t>(compressed.size()));
    int result = uncompressInto(&in, &out, &receiver);
    // The payload is copied even on failure, so a test can see how far inflation got before
    // stopping.
    payload->assign(wirePtr(&out), wirePtr(&out) + wireLength(&out));
    return result;
  }
  CompressionState sender, receiver;
  WireBuffer in, out;
};

TEST_F(CompressionTest, PacketsRoundTripOverOneStreamPerDirection) {
  std::mt19937 generator(42);
  Bytes noise(10000);
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(generator());
  const Bytes payloads[] = {
      Bytes{'x'},
      noise,                                  // compressed form needs several 4096-byte steps
      Bytes(200000, 'a'),                     // expansion needs many steps
      test::patternBytes(3000, 7),
      test::patternBytes(3000, 7),            // repeated: refers back into the history
  };
  std::vector<size_t> sizes;
  for (const Bytes& payload : payloads) {
    Bytes compressed = deflatePacket(payload);
    sizes.push_back(compressed.size());
    Bytes back;
    ASSERT_EQ(inflatePacket(compressed, &back), 0);
    EXPECT_EQ(back, payload);
  }
  // 10000 random bytes hardly compress, so the compressed form spans more than one kCompressStep
  // of output.
  EXPECT_GT(sizes[1], kCompressStep);
  // The repeated 3000-byte pattern compresses to under a quarter of its first copy, because the
  // stream history already holds it.
  EXPECT_LT(sizes[4] * 4, sizes[3]);
  EXPECT_EQ(deflatePacket(Bytes{}).size(), 0u);  // empty input appends nothing
}

TEST_F(CompressionTest, ExpansionPastTheLimitIsFatal) {
  // A payload of exactly kInflateLimit bytes is still accepted.
  Bytes atLimit = deflatePacket(Bytes(kInflateLimit, 0));
  Bytes back;
  ASSERT_EQ(inflatePacket(atLimit, &back), 0);
  EXPECT_EQ(back.size(), kInflateLimit);

  Bytes bomb = deflatePacket(Bytes(4 * kInflateLimit, 0));
  // Zeros compress tightly, so a packet under 2000 bytes would expand to four times the limit.
  ASSERT_LT(bomb.size(), 2000u);
  EXPECT_EQ(inflatePacket(bomb, &back), -1);
  EXPECT_EQ(receiver.incomingFailed, 1);
  // The bound shows that inflation stopped within one step past the limit.
  EXPECT_LE(back.size(), kInflateLimit + kCompressStep);  // stopped at the limit, not after expanding everything
  // A failed stream stays failed.
  EXPECT_EQ(inflatePacket(deflatePacket(Bytes{'a'}), &back), -1);
}

TEST_F(CompressionTest, CorruptOrFinishedStreamsAreFatal) {
  Bytes back;
  // These bytes are not a valid deflate stream.
  EXPECT_EQ(inflatePacket(Bytes{0xff, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37}, &back), -1);
  EXPECT_EQ(receiver.incomingFailed, 1);

  // A peer that ends its zlib stream (Z_FINISH) breaks the per-packet flush
  // contract: refused as well.
  ASSERT_EQ(uncompressStart(&receiver), 0);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  uint8_t source[] = "hello", target[64];
  z.next_in = source;
  z.avail_in = 5;
  z.next_out = target;
  z.avail_out = sizeof target;
  // With enough output room, Z_FINISH ends the stream in one call.
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  Bytes finished(target, target + (sizeof target - z.avail_out));
  deflateEnd(&z);
  EXPECT_EQ(inflatePacket(finished, &back), -1);
}

TEST_F(CompressionTest, UnstartedStreamsRefuseAndReleaseIsRepeatable) {
  // A state that was never started refuses work in both directions.
  CompressionState idle;
  Bytes payload{'a'};
  wirePutBytes(&in, payload.data(), 1);
  EXPECT_EQ(compressInto(&in, &out, &idle), -1);
  EXPECT_EQ(uncompressInto(&in, &out, &idle), -1);
  compressionRelease(&sender);
  // Releasing twice must be harmless and leaves outgoingStarted at 0.
  compressionRelease(&sender);
  EXPECT_EQ(sender.outgoingStarted, 0);
}

}  // namespace
}  // namespace ornix
