/*
 * Checks the wire buffer's SSH encodings and its storage handling. Writers must give big-endian
 * bytes and length-prefixed strings and mpints. Readers must return those values, refuse short or
 * oversized input and leave the buffer as the tests expect. Growth, compaction, wiping and freeing
 * are checked against the buffer's offsets and storage fields. Each test gets a buffer set up in
 * SetUp and freed in TearDown, and mpints are compared through OpenSSL BIGNUMs.
 */
#include "ssh/wire_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::Bytes;
using test::fromHex;
using test::toHex;

// Lets unique_ptr release BIGNUMs with BN_free, so numbers are freed even when an ASSERT leaves a
// test early.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BN_hex2bn allocates the number because b starts null; a leading minus, as in "-1234", gives a
// negative value.
Bn bnFromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}

class WireBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { wireInit(&b); }
  void TearDown() override { wireFree(&b); }
  // Only the bytes between the read point and the end show, so consumed bytes drop out of every
  // comparison.
  std::string unreadHex() const { return toHex(wirePtr(&b), wireLength(&b)); }
  void load(const std::string& hex) {
    Bytes bytes = fromHex(hex);
    // Appends raw bytes with no length prefix, so tests can build truncated or malformed encodings
    // by hand.
    wirePutBytes(&b, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  WireBuffer b;
};

TEST_F(WireBufferTest, WritersProduceBigEndianSshEncoding) {
  struct Case {
    const char* what;
    // Void writers return 0 so every row can be checked the same way.
    std::function<int(WireBuffer*)> put;  // result of the writer (0 for void writers)
    const char* hex;
  };
  // 0x80 needs a leading zero byte so its top bit is not read as a sign (length 2, bytes 00 80),
  // while 0x7f fits in one byte. Zero is an empty string. The negative row expects -1 and no bytes
  // written, and maps -1 to 0 so the shared check passes.
  const Case cases[] = {
      {"byte", [](WireBuffer* w) { wirePutByte(w, 0xab); return 0; }, "ab"},
      {"u32", [](WireBuffer* w) { wirePutU32(w, 0x01020304); return 0; }, "01020304"},
      {"u64", [](WireBuffer* w) { wirePutU64(w, 0x0102030405060708ull); return 0; }, "0102030405060708"},
      {"string", [](WireBuffer* w) { wirePutString(w, "ab\0c", 4); return 0; }, "0000000461620063"},
      {"empty string", [](WireBuffer* w) { wirePutString(w, "", 0); return 0; }, "00000000"},
      {"c string", [](WireBuffer* w) { wirePutCString(w, "ssh-rsa"); return 0; }, "000000077373682d727361"},
      {"mpint 0", [](WireBuffer* w) { return wirePutMpint(w, bnFromHex("0").get()); }, "00000000"},
      {"mpint 0x80", [](WireBuffer* w) { return wirePutMpint(w, bnFromHex("80").get()); }, "000000020080"},
      {"mpint 0x7f", [](WireBuffer* w) { return wirePutMpint(w, bnFromHex("7f").get()); }, "000000017f"},
      {"mpint 0x9a378f9b2e332a7", [](WireBuffer* w) { return wirePutMpint(w, bnFromHex("9a378f9b2e332a7").get()); },
       "0000000809a378f9b2e332a7"},
      {"mpint negative", [](WireBuffer* w) { return wirePutMpint(w, bnFromHex("-1234").get()) == -1 ? 0 : 1; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so each expected hex holds only that case's output.
    wireClear(&b);
    EXPECT_EQ(c.put(&b), 0);
    EXPECT_EQ(unreadHex(), c.hex);
  }
}

TEST_F(WireBufferTest, ReadersReturnWhatWritersWrote) {
  wirePutByte(&b, 7);
  wirePutU32(&b, 0xdeadbeef);
  wirePutU64(&b, 0x8000000000000001ull);
  wirePutString(&b, "x\0y", 3);
  Bn big = bnFromHex("ff00ff00ff00ff00ff00ff00ff00ff00ff");
  ASSERT_EQ(wirePutMpint(&b, big.get()), 0);
  ASSERT_EQ(wirePutMpint(&b, bnFromHex("0").get()), 0);

  EXPECT_EQ(wireGetByte(&b), 7);
  EXPECT_EQ(wireGetU32(&b), 0xdeadbeefu);
  EXPECT_EQ(wireGetU64(&b), 0x8000000000000001ull);
  uint32_t n = 0;
  char* s = wireGetString(&b, &n);
  ASSERT_NE(s, nullptr);
  // n excludes the appended NUL, so n + 1 bytes are compared.
  EXPECT_EQ(std::string(s, n + 1), std::string("x\0y\0", 4));  // NUL appended
  wireFreeString(s, n);
  Bn back(BN_new()), zero(BN_new());
  // Preset to 99 so reading the zero mpint must really overwrite it.
  BN_set_word(zero.get(), 99);
  ASSERT_EQ(wireGetMpint(&b, back.get()), 0);
  EXPECT_EQ(BN_cmp(back.get(), big.get()), 0);
  ASSERT_EQ(wireGetMpint(&b, zero.get()), 0);
  EXPECT_TRUE(BN_is_zero(zero.get()));
  // Every byte written was consumed, with nothing left over.
  EXPECT_EQ(wireLength(&b), 0u);
}

TEST_F(WireBufferTest, ShortFixedReadsGiveZeroAndConsumeNothing) {
  load("010203");
  EXPECT_EQ(wireGetU32(&b), 0u);
  EXPECT_EQ(wireGetU64(&b), 0u);
  // Both failed reads left all 3 bytes in place.
  EXPECT_EQ(wireLength(&b), 3u);
  wireConsume(&b, 3);
  EXPECT_EQ(wireGetByte(&b), 0);
  // A declared string length that is cut short: null, nothing left to misread.
  load("00");
  // A null length pointer is accepted here.
  EXPECT_EQ(wireGetString(&b, nullptr), nullptr);
  EXPECT_EQ(wireLength(&b), 1u);
}

TEST_F(WireBufferTest, StringLengthBounds) {
  // Declared 262145: refused before anything is copied; the length is consumed.
  wirePutU32(&b, kWireMaxString + 1);
  wirePutBytes(&b, Bytes(kWireMaxString + 1, 'a').data(), kWireMaxString + 1);
  EXPECT_EQ(wireGetString(&b, nullptr), nullptr);
  // Only the 4-byte length was taken, so all kWireMaxString + 1 payload bytes remain.
  EXPECT_EQ(wireLength(&b), kWireMaxString + 1);
  wireClear(&b);

  // Exactly 262144 bytes: a copy plus NUL.
  Bytes big = test::patternBytes(kWireMaxString);
  wirePutString(&b, big.data(), kWireMaxString);
  uint32_t n = 0;
  char* s = wireGetString(&b, &n);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(n, kWireMaxString);
  EXPECT_EQ(std::memcmp(s, big.data(), n), 0);
  EXPECT_EQ(s[n], '\0');
  wireFreeString(s, n);

  // Declared longer than what follows: null, length consumed.
  load("0000000a616263");
  EXPECT_EQ(wireGetString(&b, nullptr), nullptr);
  EXPECT_EQ(unreadHex(), "616263");
}

TEST_F(WireBufferTest, MpintReadBounds) {
  struct Case {
    const char* what;
    Bytes encoded;  // the string's bytes
    int result;
  };
  Bytes max(kWireMaxMpint, 0x11);
  Bytes over(kWireMaxMpint + 1, 0x11);
  Bytes leadingZeros = {0, 0, 0, 0x42};
  const Case cases[] = {
      {"empty is zero", {}, 0},
      {"top bit set is negative", {0x80, 0x01}, -1},
      {"0xff first byte", {0xff}, -1},
      {"8192 bytes", max, 0},
      {"8193 bytes", over, -1},
      {"superfluous leading zeros", leadingZeros, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wireClear(&b);
    wirePutString(&b, c.encoded.data(), static_cast<uint32_t>(c.encoded.size()));
    Bn number(BN_new());
    // Preset to 12345 so the failing rows can show the number was left untouched.
    BN_set_word(number.get(), 12345);
    EXPECT_EQ(wireGetMpint(&b, number.get()), c.result);
    if (c.result == 0) {
      // BN_bin2bn ignores leading zero bytes, so {0, 0, 0, 0x42} must read as 0x42.
      Bn expected(BN_bin2bn(c.encoded.data(), static_cast<int>(c.encoded.size()), nullptr));
      EXPECT_EQ(BN_cmp(number.get(), expected.get()), 0);
    } else {
      EXPECT_TRUE(BN_is_word(number.get(), 12345));  // unchanged
    }
  }
  wireClear(&b);
  // Three bytes cannot hold the 4-byte length.
  load("000000");  // no string at all
  Bn number(BN_new());
  EXPECT_EQ(wireGetMpint(&b, number.get()), -1);
}

TEST_F(WireBufferTest, GrowthAndReuseOfStorage) {
  wireReserve(&b, 4095);
  EXPECT_EQ(b.allocated, 4096u);  // one spare byte stays free
  wireReserve(&b, 1);
  // The next reserve grows by what is needed plus kWireGrowSlack, not by doubling.
  EXPECT_EQ(b.allocated, 4096u + 1 + kWireGrowSlack);

  // Everything read: the next reserve starts again at offset 0.
  wireConsume(&b, wireLength(&b));
  // With nothing unread, reserving starts again at the front of the storage.
  uint8_t* p = wireReserve(&b, 10);
  EXPECT_EQ(p, b.data);
  EXPECT_EQ(b.readOffset, 0u);

  // Consumed space is reclaimed only past 1 MiB at the front.
  wireFree(&b);
  wireInit(&b);
  Bytes chunk = test::patternBytes(0x10000, 3);
  // 17 chunks of 0x10000 bytes make 0x110000 bytes, 64 KiB past 1 MiB.
  for (int i = 0; i < 17; ++i) wirePutBytes(&b, chunk.data(), static_cast<uint32_t>(chunk.size()));
  wireConsume(&b, 0x100000 + 1);
  wirePutBytes(&b, "tail", 4);
  uint32_t before = b.allocated;
  uint32_t readBefore = b.readOffset;
  while (b.endOffset + 0x10000 < b.allocated) wirePutBytes(&b, chunk.data(), 0x10000);
  wirePutBytes(&b, chunk.data(), 0x10000);  // would not fit: compacts instead of growing
  EXPECT_EQ(b.allocated, before);
  EXPECT_EQ(b.readOffset, 0u);
  // All chunks hold the same pattern, so the first unread byte is chunk[0x100001 % 0x10000] =
  // chunk[1] = 1 * 3 + 7 = 10.
  EXPECT_EQ(wirePtr(&b)[0], chunk[(readBefore) % chunk.size()]);
}

TEST_F(WireBufferTest, CompactAndWipeKeepTheStorage) {
  load("0102030405");
  wireConsume(&b, 2);
  uint8_t* storage = b.data;
  // Unread bytes move to the front of the same storage, with no new allocation.
  wireCompact(&b);
  EXPECT_EQ(b.data, storage);
  EXPECT_EQ(b.readOffset, 0u);
  EXPECT_EQ(unreadHex(), "030405");
  wirePutByte(&b, 6);
  EXPECT_EQ(unreadHex(), "03040506");

  // Everything ever written is zero afterwards, also bytes already read past.
  wireReserve(&b, 100);
  // touched is the furthest byte ever written; wireWipe must zero everything up to it, consumed
  // bytes included.
  const uint32_t touched = b.touched;
  wireConsume(&b, 50);
  wireWipe(&b);
  EXPECT_EQ(b.data, storage);
  EXPECT_EQ(wireLength(&b), 0u);
  EXPECT_EQ(b.touched, 0u);
  for (uint32_t i = 0; i < touched; ++i) ASSERT_EQ(storage[i], 0) << "byte " << i;
}

TEST_F(WireBufferTest, ConsumeAndTrimBeyondUnreadChangeNothing) {
  load("0102030405");
  // Consume and trim by more than is unread are ignored, not clamped: 6 against 5 leaves all five
  // bytes. Then consuming 1 and trimming 2 leaves 02 03.
  wireConsume(&b, 6);
  wireTrimEnd(&b, 6);
  EXPECT_EQ(unreadHex(), "0102030405");
  wireConsume(&b, 1);
  wireTrimEnd(&b, 2);
  EXPECT_EQ(unreadHex(), "0203");
}

TEST_F(WireBufferTest, FreeIsIdempotentAndLeavesNoStorage) {
  load("01");
  // Free clears data and allocated, which makes the second free harmless.
  wireFree(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.allocated, 0u);
  wireFree(&b);
  wireInit(&b);  // initialised again before reuse
  wirePutU32(&b, 5);
  EXPECT_EQ(wireGetU32(&b), 5u);
}

}  // namespace
}  // namespace ornix
