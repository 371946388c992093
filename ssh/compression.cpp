/*
 * Runs SSH zlib compression with one deflate stream and one inflate stream per CompressionState,
 * through allocation hooks that wipe every block zlib frees. compressStart and uncompressStart end
 * any earlier stream before they start a new one. compressInto and uncompressInto then append to a
 * WireBuffer in kCompressStep pieces. The Started and Failed flags tell each call, and
 * compressionRelease, which streams are usable and which need ending.
 */
#include "ssh/compression.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

namespace ornix {

namespace {

// zlib's working memory holds recent plaintext: every block records its size
// in front so that it can be wiped when zlib releases it.
constexpr size_t kHeader = 16;

voidpf wipingAlloc(voidpf, uInt items, uInt size) {
  size_t n = static_cast<size_t>(items) * size;
  // If items times size overflows size_t, the allocation fails instead of returning a short block.
  if (size != 0 && n / size != items) return Z_NULL;
  auto* block = static_cast<uint8_t*>(std::malloc(n + kHeader));
  if (!block) return Z_NULL;
  std::memcpy(block, &n, sizeof n);
  // The size sits at the front of the 16-byte header, and zlib sees only the area after it.
  return block + kHeader;
}

void wipingFree(voidpf, voidpf address) {
  if (!address) return;
  uint8_t* block = static_cast<uint8_t*>(address) - kHeader;
  size_t n;
  std::memcpy(&n, block, sizeof n);
  // The header is wiped together with the data, n plus 16 bytes in all.
  OPENSSL_cleanse(block, n + kHeader);
  std::free(block);
}

void prepare(z_stream* stream) {
  std::memset(stream, 0, sizeof *stream);
  stream->zalloc = wipingAlloc;
  stream->zfree = wipingFree;
  stream->opaque = Z_NULL;
}

void endOutgoing(CompressionState* state) {
  if (state->outgoingStarted) deflateEnd(&state->outgoing);
  state->outgoingStarted = 0;
}

void endIncoming(CompressionState* state) {
  if (state->incomingStarted) inflateEnd(&state->incoming);
  state->incomingStarted = 0;
}

}  // namespace

CompressionState::~CompressionState() { compressionRelease(this); }

int compressStart(CompressionState* state, int level) {
  endOutgoing(state);
  prepare(&state->outgoing);
  state->outgoingFailed = 0;
  if (deflateInit2(&state->outgoing, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    state->outgoingFailed = 1;  // nothing allocated: nothing to end
    return -1;
  }
  state->outgoingStarted = 1;
  return 0;
}

int uncompressStart(CompressionState* state) {
  endIncoming(state);
  prepare(&state->incoming);
  state->incomingFailed = 0;
  if (inflateInit2(&state->incoming, 15) != Z_OK) {
    state->incomingFailed = 1;
    return -1;
  }
  state->incomingStarted = 1;
  return 0;
}

int compressInto(const WireBuffer* in, WireBuffer* out, CompressionState* state) {
  if (!state->outgoingStarted || state->outgoingFailed) return -1;
  if (wireLength(in) == 0) return 0;
  z_stream* z = &state->outgoing;
  z->next_in = wirePtr(in);
  z->avail_in = wireLength(in);
  do {
    z->next_out = wireReserve(out, kCompressStep);
    z->avail_out = kCompressStep;
    int status = deflate(z, Z_PARTIAL_FLUSH);
    // Unused reserved space is trimmed off, so out grows only by the bytes deflate wrote.
    wireTrimEnd(out, z->avail_out);
    if (status != Z_OK) {
      state->outgoingFailed = 1;
      return -1;
    }
  } while (z->avail_out == 0);
  return 0;
}

int uncompressInto(const WireBuffer* in, WireBuffer* out, CompressionState* state) {
  if (!state->incomingStarted || state->incomingFailed) return -1;
  z_stream* z = &state->incoming;
  z->next_in = wirePtr(in);
  z->avail_in = wireLength(in);
  uint32_t produced = 0;
  for (;;) {
    z->next_out = wireReserve(out, kCompressStep);
    z->avail_out = kCompressStep;
    int status = inflate(z, Z_SYNC_FLUSH);
    wireTrimEnd(out, z->avail_out);
    produced += kCompressStep - z->avail_out;
    if (status == Z_BUF_ERROR) return 0;  // all input used: the normal end
    // The limit counts all output of this call, so 0x40000 allows at most 64 full steps of 4096
    // bytes.
    if (status != Z_OK || produced > kInflateLimit) {
      state->incomingFailed = 1;
      return -1;
    }
  }
}

void compressionRelease(CompressionState* state) {
  endOutgoing(state);
  endIncoming(state);
  // The failed flags are cleared too, so the state is ready for a fresh start.
  state->outgoingFailed = state->incomingFailed = 0;
}

}  // namespace ornix
