/*
 * Grows, fills and reads a byte buffer of SSH wire data: big-endian integers, length-prefixed
 * strings and mpints. Live bytes sit in [readOffset, endOffset) of one malloc'd block; writers
 * append at endOffset through wireReserve, and readers advance readOffset. touched records the
 * highest offset ever written, so wiping on free, on wipe and on growth covers every byte the
 * block held. A failed allocation aborts the process, so no call reports one.
 */
#include "ssh/wire_buffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "ssh/secret_bytes.h"

namespace ornix {

namespace {

[[noreturn]] void outOfMemory() {
  std::fputs("ornixd: out of memory in an SSH buffer\n", stderr);
  std::abort();
}

uint8_t* allocateBytes(size_t n) {
  auto* p = static_cast<uint8_t*>(std::malloc(n));
  if (!p) outOfMemory();
  return p;
}

// Big-endian: 0x01020304 is stored as 01 02 03 04.
void storeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t loadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void wireInit(WireBuffer* b) {
  b->data = allocateBytes(kWireInitialSize);
  b->allocated = kWireInitialSize;
  b->readOffset = b->endOffset = b->touched = 0;
}

// Wipes every byte ever written before freeing; a buffer with no block only has its fields reset.
void wireFree(WireBuffer* b) {
  if (b->data) {
    wipeBytes(b->data, b->touched);
    std::free(b->data);
  }
  b->data = nullptr;
  b->allocated = 0;
  b->readOffset = b->endOffset = b->touched = 0;
}

// Resets only the offsets; the old bytes stay in the block until a wipe, a free or a growth clears
// them.
void wireClear(WireBuffer* b) { b->readOffset = b->endOffset = 0; }

// touched is left alone because the bytes past the new end still hold data.
void wireCompact(WireBuffer* b) {
  if (b->readOffset == 0) return;
  std::memmove(b->data, b->data + b->readOffset, b->endOffset - b->readOffset);
  b->endOffset -= b->readOffset;
  b->readOffset = 0;
}

// Keeps the block for reuse, unlike wireFree.
void wireWipe(WireBuffer* b) {
  wipeBytes(b->data, b->touched);
  b->readOffset = b->endOffset = b->touched = 0;
}

uint8_t* wireReserve(WireBuffer* b, uint32_t n) {
  // An empty buffer restarts at offset 0 and regains the whole block without a move.
  if (b->readOffset == b->endOffset) b->readOffset = b->endOffset = 0;
  // Because the test is >=, at least one byte beyond the reserved span stays free once the loop
  // ends.
  while (uint64_t{b->endOffset} + n >= b->allocated) {
    // Unread bytes slide down only when the consumed prefix exceeds the smaller of allocated and
    // kWireCompactAfter; the loop then tests again before growing.
    if (b->readOffset > std::min(b->allocated, kWireCompactAfter)) {
      std::memmove(b->data, b->data + b->readOffset, b->endOffset - b->readOffset);
      b->endOffset -= b->readOffset;
      b->readOffset = 0;
      continue;
    }
    // With allocated 100, endOffset 90, readOffset 0 and n 20, 110 ≥ 100 and no compaction
    // applies, so the new block is 120 plus kWireGrowSlack bytes.
    uint64_t grown = uint64_t{b->allocated} + n + kWireGrowSlack;
    if (grown > UINT32_MAX) outOfMemory();
    // A fresh block instead of realloc: the old one is wiped before release.
    uint8_t* fresh = allocateBytes(grown);
    if (b->data) {
      // Live bytes keep their offsets in the new block, so readOffset and endOffset stay valid.
      std::memcpy(fresh + b->readOffset, b->data + b->readOffset, b->endOffset - b->readOffset);
      wipeBytes(b->data, b->touched);
      std::free(b->data);
    }
    b->data = fresh;
    b->allocated = static_cast<uint32_t>(grown);
    b->touched = b->endOffset;
  }
  uint8_t* p = b->data + b->endOffset;
  b->endOffset += n;
  if (b->endOffset > b->touched) b->touched = b->endOffset;
  return p;
}

// Consuming or trimming more than the unread length does nothing; the amount is not clamped.
void wireConsume(WireBuffer* b, uint32_t n) {
  if (wireLength(b) >= n) b->readOffset += n;
}

void wireTrimEnd(WireBuffer* b, uint32_t n) {
  if (wireLength(b) >= n) b->endOffset -= n;
}

void wirePutBytes(WireBuffer* b, const void* bytes, uint32_t n) {
  if (n == 0) return;
  std::memcpy(wireReserve(b, n), bytes, n);
}

void wirePutU32(WireBuffer* b, uint32_t v) { storeU32(wireReserve(b, 4), v); }

void wirePutU64(WireBuffer* b, uint64_t v) {
  uint8_t* p = wireReserve(b, 8);
  storeU32(p, static_cast<uint32_t>(v >> 32));
  storeU32(p + 4, static_cast<uint32_t>(v));
}

void wirePutString(WireBuffer* b, const void* bytes, uint32_t n) {
  wirePutU32(b, n);
  wirePutBytes(b, bytes, n);
}

void wirePutCString(WireBuffer* b, const char* text) {
  wirePutString(b, text, static_cast<uint32_t>(std::strlen(text)));
}

// Zero goes out as an empty string, and a negative number returns -1 with nothing written; any
// other number returns 0 once written.
int wirePutMpint(WireBuffer* b, const BIGNUM* number) {
  if (BN_is_zero(number)) {
    wirePutU32(b, 0);
    return 0;
  }
  if (BN_is_negative(number)) return -1;
  int k = BN_num_bytes(number);
  // Scratch with a leading zero byte, used when the top bit is set.
  uint8_t* scratch = allocateBytes(static_cast<size_t>(k) + 1);
  scratch[0] = 0;
  int result = -1;
  if (BN_bn2bin(number, scratch + 1) == k) {
    // A leading zero keeps a set top bit from reading as negative: 0x80 goes out as 00 00 00 02 00
    // 80.
    if (scratch[1] & 0x80)
      wirePutString(b, scratch, static_cast<uint32_t>(k) + 1);
    else
      wirePutString(b, scratch + 1, static_cast<uint32_t>(k));
    result = 0;
  }
  OPENSSL_cleanse(scratch, static_cast<size_t>(k) + 1);
  std::free(scratch);
  return result;
}

// Short input returns 0 without moving, so a 0 result cannot tell a real zero from missing bytes;
// the U32 and U64 readers behave the same way.
uint8_t wireGetByte(WireBuffer* b) {
  if (wireLength(b) < 1) return 0;
  return b->data[b->readOffset++];
}

uint32_t wireGetU32(WireBuffer* b) {
  if (wireLength(b) < 4) return 0;
  uint32_t v = loadU32(wirePtr(b));
  b->readOffset += 4;
  return v;
}

uint64_t wireGetU64(WireBuffer* b) {
  if (wireLength(b) < 8) return 0;
  uint64_t v = (uint64_t{loadU32(wirePtr(b))} << 32) | loadU32(wirePtr(b) + 4);
  b->readOffset += 8;
  return v;
}

// Returns a malloc'd copy with a trailing NUL, to be freed with wireFreeString and its length; the
// length word stays consumed when n is too large or not all bytes are there.
char* wireGetString(WireBuffer* b, uint32_t* length) {
  if (wireLength(b) < 4) return nullptr;
  uint32_t n = wireGetU32(b);
  if (n > kWireMaxString || wireLength(b) < n) return nullptr;
  char* copy = reinterpret_cast<char*>(allocateBytes(size_t{n} + 1));
  if (n) std::memcpy(copy, wirePtr(b), n);
  copy[n] = '\0';
  b->readOffset += n;
  if (length) *length = n;
  return copy;
}

// Wipes length bytes; the trailing NUL is not part of that count.
void wireFreeString(char* text, uint32_t length) {
  if (!text) return;
  wipeBytes(text, length);
  std::free(text);
}

int wireGetMpint(WireBuffer* b, BIGNUM* number) {
  uint32_t n = 0;
  char* bytes = wireGetString(b, &n);
  if (!bytes) return -1;
  int result = -1;
  // Rejects an mpint longer than kWireMaxMpint or one whose first byte has the top bit set, that
  // is negative; an empty string yields zero.
  if (n <= kWireMaxMpint && (n == 0 || !(static_cast<uint8_t>(bytes[0]) & 0x80)) &&
      BN_bin2bn(reinterpret_cast<const uint8_t*>(bytes), static_cast<int>(n), number))
    result = 0;
  wireFreeString(bytes, n);
  return result;
}

}  // namespace ornix
