// A file transfer's staging block between a file and a socket that moves smaller
// pieces: a download reads its file a block at a time and hands the bytes out in
// whatever sizes the socket takes; an upload gathers what arrives and writes its file
// a block at a time. Pieces at least a block long bypass the block.
// Results: a count for success, 0 at end of file, -1 for failure. One thread at a time.
#pragma once

#include <cstdint>

#include "foundation/buffered_file.h"

namespace ornix {

// Bytes a transfer reads or writes per file call; not 64 KiB, a size whose sends on
// loopback split into full segments and a small tail.
constexpr int kTransferBlockSize = 256 * 1024;

struct TransferBuffer {
  char* block = nullptr;     // kTransferBlockSize bytes, allocated on first use
  int32_t start = 0;         // first staged byte not yet handed out (downloads)
  int32_t length = 0;        // bytes staged from start
};

// Up to capacity bytes of the download file into buffer, reading the next block once
// the staged bytes are out: bytes given, 0 at end of file, -1 when the read failed.
int readTransferBytes(TransferBuffer* transfer, BufferedFile* file, char* buffer, int capacity);
// Stages count bytes for the upload file, writing each block as it fills: count, or -1
// when a write failed (what was staged is then dropped).
int writeTransferBytes(TransferBuffer* transfer, BufferedFile* file, const char* data, int count);
// Writes every staged upload byte: 0, or -1 when a write failed.
int flushTransferBytes(TransferBuffer* transfer, BufferedFile* file);
// Bytes read from the file but not handed out yet.
inline int64_t stagedTransferBytes(const TransferBuffer* transfer) { return transfer->length; }
// Forgets what is staged and frees the block.
void releaseTransferBuffer(TransferBuffer* transfer);

}  // namespace ornix
