// Fuzz target: the SSH wire buffer's readers on untrusted bytes. The input is loaded into
// a buffer and read as a script: each byte read picks the next reader. Every value read is
// written to a second buffer and must read back the same.
#include <openssl/bn.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "ssh/wire_buffer.h"

using namespace ornix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WireBuffer in, echo;
  wireInit(&in);
  wireInit(&echo);
  wirePutBytes(&in, data, static_cast<uint32_t>(size));
  BIGNUM* number = BN_new();
  BIGNUM* again = BN_new();
  while (wireLength(&in) > 0) {
    const uint8_t op = wireGetByte(&in);
    const uint32_t before = wireLength(&in);
    switch (op % 7) {
      case 0: {
        const uint32_t v = wireGetU32(&in);
        wirePutU32(&echo, v);
        fuzz::require(wireGetU32(&echo) == v, "u32 round trip");
        break;
      }
      case 1: {
        const uint64_t v = wireGetU64(&in);
        wirePutU64(&echo, v);
        fuzz::require(wireGetU64(&echo) == v, "u64 round trip");
        break;
      }
      case 2: {
        uint32_t n = 0;
        char* text = wireGetString(&in, &n);
        if (!text) break;
        fuzz::require(n <= kWireMaxString && text[n] == '\0' && before - wireLength(&in) == 4 + n, "string bounds");
        wirePutString(&echo, text, n);
        uint32_t m = 0;
        char* back = wireGetString(&echo, &m);
        fuzz::require(back && m == n && memcmp(back, text, n) == 0, "string round trip");
        wireFreeString(back, m);
        wireFreeString(text, n);
        break;
      }
      case 3:
        if (wireGetMpint(&in, number) == 0) {
          fuzz::require(wirePutMpint(&echo, number) == 0, "mpint written");
          fuzz::require(wireGetMpint(&echo, again) == 0 && BN_cmp(number, again) == 0, "mpint round trip");
        }
        break;
      case 4:
        wireConsume(&in, wireGetByte(&in));
        break;
      case 5:
        wireTrimEnd(&in, wireGetByte(&in) % 16);
        break;
      case 6:
        // Grow the echo buffer, then consume it: storage moves and consumed space piles up.
        wirePutBytes(&echo, wirePtr(&in), wireLength(&in));
        wireConsume(&echo, wireLength(&echo));
        break;
    }
    fuzz::require(in.readOffset <= in.endOffset && in.endOffset < in.allocated, "reader offsets in storage");
    fuzz::require(echo.readOffset <= echo.endOffset && echo.endOffset < echo.allocated, "echo offsets in storage");
  }
  BN_free(number);
  BN_free(again);
  wireFree(&in);
  wireFree(&echo);
  return 0;
}
