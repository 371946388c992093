// Byte queue and line list made of linked 1024-byte blocks.
//
// Appending never moves queued data; removal from the front frees whole blocks.
// As a line list each block holds one line (CR and LF are not stored).
// Results: counts, or 0 = done / 1 = the stated shortfall. No locking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/list_form.h"

namespace ornix {

constexpr int kChunkSize = 1024;

struct QueueChunk {
  char data[kChunkSize + 1] = {};  // data[used] is always 0
  int32_t used = 0;
  int32_t lineClosed = 0;          // 1 once a line end closed this block's line
  QueueChunk* prev = nullptr;
  QueueChunk* next = nullptr;
};

struct ChunkQueue {
  QueueChunk* cursor = nullptr;    // walk position; moved on when its block is freed
  int32_t total = 0;               // queued bytes
  ListForm<QueueChunk> chunks;

  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;
  ~ChunkQueue();                   // frees the blocks (clearChunkQueue)
};

void initChunkQueue(ChunkQueue* q);                                   // empty a valid queue
void clearChunkQueue(ListForm<QueueChunk>* chunks);                   // free blocks and cache only
int appendQueueBytes(ChunkQueue* q, const void* data, int n);         // 0
int appendQueueLines(ChunkQueue* q, const char* text, int n);         // 0, or 1 when n < 1
int prependQueueBytes(ChunkQueue* q, const void* data, int n);        // 0
int takeQueueBytes(ChunkQueue* q, void* dst, int n);                  // bytes copied and removed
int peekQueueBytes(ChunkQueue* q, void* dst, int n);                  // bytes copied
int discardQueueBytes(ChunkQueue* q, int n);                          // 0, or 1 when fewer were queued
int takeQueueLine(ChunkQueue* q, char* dst, int max, int* complete);  // bytes copied (max - 1 at most)
int copyChunkQueue(ChunkQueue* dst, const ChunkQueue* src);           // 0
int moveQueueBytes(ChunkQueue* dst, ChunkQueue* src);                 // bytes appended to dst; src ends empty

QueueChunk* appendChunk(ListForm<QueueChunk>* chunks);                          // new empty last block
QueueChunk* insertFirstChunk(ListForm<QueueChunk>* chunks);                     // new empty first block
QueueChunk* insertChunkAfter(ListForm<QueueChunk>* chunks, QueueChunk* block);  // null when block is null
int removeChunk(ListForm<QueueChunk>* chunks, QueueChunk* block);               // 0, or 1 when block is null

}  // namespace ornix
