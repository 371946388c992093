// SSH "zlib" payload compression (RFC 4253, section 6.2): one zlib stream per
// direction, living from that direction's NEWKEYS to the end of the
// connection, each packet flushed so it can be expanded on arrival.
//
// Any zlib error, and an incoming payload that expands past kInflateLimit, is
// fatal for the connection: the call returns -1 and the packet must be dropped
// whole (nothing partial is passed on or sealed). Every started stream is
// ended by compressionRelease, also after an error; zlib's working memory
// (which holds recent plaintext) is wiped before it is released.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "ssh/wire_buffer.h"

namespace ornix {

constexpr uint32_t kInflateLimit = 0x40000;  // largest expanded payload accepted
constexpr uint32_t kCompressStep = 4096;     // output produced per zlib call
constexpr int kCompressLevel = 6;            // level used by the packet layer

struct CompressionState {
  z_stream incoming{};            // decompression, client to server
  z_stream outgoing{};            // compression, server to client
  int32_t outgoingStarted = 0;
  int32_t incomingStarted = 0;
  int32_t incomingFailed = 0;
  int32_t outgoingFailed = 0;

  CompressionState() = default;
  CompressionState(const CompressionState&) = delete;
  CompressionState& operator=(const CompressionState&) = delete;
  ~CompressionState();            // compressionRelease
};

// (Re)starts the outgoing stream at level; 0, or -1 (stream marked failed).
int compressStart(CompressionState* state, int level);
// (Re)starts the incoming stream; 0, or -1 (stream marked failed).
int uncompressStart(CompressionState* state);

// Appends the compressed form of in's unread bytes to out (in is not
// consumed); an empty input appends nothing. 0, or -1 (stream failed).
int compressInto(const WireBuffer* in, WireBuffer* out, CompressionState* state);
// Appends the expansion of in's unread bytes to out (in is not consumed).
// 0, or -1 (stream failed) on a zlib error, the end of the zlib stream, or
// more than kInflateLimit bytes of output.
int uncompressInto(const WireBuffer* in, WireBuffer* out, CompressionState* state);

// Ends every started stream (failed ones too) and clears the state.
void compressionRelease(CompressionState* state);

}  // namespace ornix
