// Growable byte buffer with a read position, and the SSH binary encodings
// (RFC 4251, section 5) written to and read from it.
//
// Writers append at the end, readers consume from the read position. One spare
// byte always stays free at the end (readOffset <= endOffset < allocated).
// Consumed space at the front is reclaimed only once more than
// kWireCompactAfter bytes of it have piled up; below that the buffer grows.
// Storage is overwritten with zero before it is released, also when growing
// moves the content, so no copy of what passed through is left behind; only
// the part ever written is wiped (the rest never held anything of ours).
// Out of memory ends the process (there is no failure result for it).
#pragma once

#include <cstdint>

#include <openssl/bn.h>

namespace ornix {

constexpr uint32_t kWireInitialSize = 4096;     // storage of a new buffer
constexpr uint32_t kWireGrowSlack = 0x8000;     // added to every growth beyond the request
constexpr uint32_t kWireCompactAfter = 0x100000;  // consumed bytes before the front is reclaimed
constexpr uint32_t kWireMaxString = 0x40000;    // longest string a reader accepts
constexpr uint32_t kWireMaxMpint = 8192;        // longest mpint (bytes) a reader accepts

struct WireBuffer {
  uint8_t* data = nullptr;   // heap storage owned by the buffer
  uint32_t allocated = 0;    // bytes of storage
  uint32_t readOffset = 0;   // first unread byte
  uint32_t endOffset = 0;    // just past the last written byte
  uint32_t touched = 0;      // high-water mark of endOffset: what a wipe must cover
};

// Storage.
void wireInit(WireBuffer* b);                        // 4096 bytes of storage, empty; b must hold none
void wireFree(WireBuffer* b);                        // wipe all storage and release it; again: no-op
void wireClear(WireBuffer* b);                       // empty it, keeping the storage
void wireWipe(WireBuffer* b);                        // wipe what was written, empty it, keep the storage
void wireCompact(WireBuffer* b);                     // move the unread bytes to the front now
uint8_t* wireReserve(WireBuffer* b, uint32_t n);     // n writable bytes appended; valid until next reserve
void wireConsume(WireBuffer* b, uint32_t n);         // skip n unread bytes; no-op when fewer remain
void wireTrimEnd(WireBuffer* b, uint32_t n);         // drop the last n unread bytes; no-op when fewer remain
inline uint32_t wireLength(const WireBuffer* b) { return b->endOffset - b->readOffset; }  // unread bytes
inline uint8_t* wirePtr(const WireBuffer* b) { return b->data + b->readOffset; }         // first unread byte

// Writing (all appends).
void wirePutBytes(WireBuffer* b, const void* bytes, uint32_t n);   // the bytes as they are
inline void wirePutByte(WireBuffer* b, uint8_t v) { *wireReserve(b, 1) = v; }
void wirePutU32(WireBuffer* b, uint32_t v);                        // big-endian
void wirePutU64(WireBuffer* b, uint64_t v);                        // big-endian
void wirePutString(WireBuffer* b, const void* bytes, uint32_t n);  // uint32 n, then the bytes
void wirePutCString(WireBuffer* b, const char* text);              // text without its NUL, as a string
int wirePutMpint(WireBuffer* b, const BIGNUM* number);             // 0; -1 negative (nothing written)

// Reading. Fixed-size values give 0 when too few bytes remain (nothing consumed).
uint8_t wireGetByte(WireBuffer* b);
uint32_t wireGetU32(WireBuffer* b);
uint64_t wireGetU64(WireBuffer* b);
// A string as a new heap copy with a NUL after its n bytes (length n to *length
// when given); release it with wireFreeString. Null when fewer than 4 bytes
// remain, or (length already consumed) n > kWireMaxString or fewer than n follow.
char* wireGetString(WireBuffer* b, uint32_t* length);
void wireFreeString(char* text, uint32_t length);  // wipe length bytes and release; null: no-op
// Sets number from a non-negative mpint of at most kWireMaxMpint bytes; 0, or
// -1 (number unchanged) when no string, a negative value or too long.
int wireGetMpint(WireBuffer* b, BIGNUM* number);

}  // namespace ornix
