// A file transfer's staging block: large file reads handed out in socket-sized pieces,
// socket-sized pieces gathered into large file writes.
#include "foundation/transfer_buffer.h"

#include <cstring>
#include <new>

namespace ornix {

namespace {

bool haveBlock(TransferBuffer* transfer) {
  if (!transfer->block) transfer->block = new (std::nothrow) char[kTransferBlockSize];
  return transfer->block != nullptr;
}

// Writes all count bytes, however the file takes them: 0, or -1 when a write failed.
int writeAll(BufferedFile* file, const char* data, int count) {
  // A return of 0 or less counts as a failure, so a file that accepts nothing cannot loop forever.
  while (count > 0) {
    const int n = writeFileBytes(file, data, count);
    if (n <= 0) return -1;
    data += n;
    count -= n;
  }
  return 0;
}

}  // namespace

int readTransferBytes(TransferBuffer* transfer, BufferedFile* file, char* buffer, int capacity) {
  if (!buffer || capacity <= 0) return -1;
  if (transfer->length == 0) {
    // Requests of a whole block or more, or any request when no block can be allocated, go
    // straight to the file. A smaller capacity reads a full block and returns capacity bytes,
    // leaving the rest for later calls.
    if (capacity >= kTransferBlockSize || !haveBlock(transfer)) return readFileBytes(file, buffer, capacity);
    const int n = readFileBytes(file, transfer->block, kTransferBlockSize);
    // End of file (0) or an error is passed through with nothing staged.
    if (n <= 0) return n;
    transfer->start = 0;
    transfer->length = n;
  }
  const int given = capacity < transfer->length ? capacity : transfer->length;
  memcpy(buffer, transfer->block + transfer->start, static_cast<size_t>(given));
  transfer->start += given;
  transfer->length -= given;
  return given;
}

int writeTransferBytes(TransferBuffer* transfer, BufferedFile* file, const char* data, int count) {
  if (!data || count < 0) return -1;
  // Data may bypass the block only when nothing is staged, since otherwise it would overtake the
  // staged bytes.
  if (transfer->length == 0 && (count >= kTransferBlockSize || !haveBlock(transfer)))
    return writeAll(file, data, count) == 0 ? count : -1;
  int left = count;
  while (left > 0) {
    const int room = kTransferBlockSize - transfer->length;
    const int taken = left < room ? left : room;
    memcpy(transfer->block + transfer->length, data, static_cast<size_t>(taken));
    transfer->length += taken;
    data += taken;
    left -= taken;
    // Each full block is written at once. Bytes short of a block stay staged until the next write
    // or until flushTransferBytes, which the caller must call at the end.
    if (transfer->length == kTransferBlockSize && flushTransferBytes(transfer, file) != 0) return -1;
  }
  return count;
}

int flushTransferBytes(TransferBuffer* transfer, BufferedFile* file) {
  const int staged = transfer->length;
  // The counters are cleared before writing, so a failed write loses the staged bytes rather than
  // repeating them.
  transfer->start = transfer->length = 0;
  return staged > 0 ? writeAll(file, transfer->block, staged) : 0;
}

void releaseTransferBuffer(TransferBuffer* transfer) {
  delete[] transfer->block;
  *transfer = TransferBuffer{};
}

}  // namespace ornix
