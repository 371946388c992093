/*
 * Keeps a first-in, first-out store of bytes in a doubly linked list of fixed-size blocks, with
 * total counting the bytes across all of them. Writers add at the back or at the front.
 * appendQueueBytes packs blocks full, while appendQueueLines starts a new block for each line.
 * Readers take, peek, discard or take a line from the front through removeFront, which shifts data
 * down inside the first block and frees the blocks it empties. Every block keeps a terminator at
 * data[used], and freeChunk keeps cursor off freed blocks.
 */
#include "foundation/chunk_queue.h"

#include <cstring>

namespace ornix {

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Unlinks and frees block, moving the cursor on when it pointed at it.
void freeChunk(ChunkQueue* q, QueueChunk* block) {
  // The cursor moves before the block is deleted, so a walk never holds a freed block; when block
  // was the last one the cursor becomes null.
  if (q->cursor == block) q->cursor = block->next;
  removeChunk(&q->chunks, block);
}

// Removes n bytes (at most what is queued) from the front; returns the count
// removed. dst, when given, receives them.
int removeFront(ChunkQueue* q, char* dst, int n) {
  int done = 0;
  while (n > 0 && q->chunks.first) {
    QueueChunk* block = q->chunks.first;
    // A partial take slides the rest of the block to its start, so the front byte is always
    // data[0]; for example, used 10 and n 4 leaves 6 bytes and ends the loop.
    if (n < block->used) {
      if (dst) std::memcpy(dst + done, block->data, n);
      std::memmove(block->data, block->data + n, block->used - n);
      block->used -= n;
      block->data[block->used] = 0;
      done += n;
      break;
    }
    if (dst) std::memcpy(dst + done, block->data, block->used);
    done += block->used;
    n -= block->used;
    freeChunk(q, block);
  }
  // total drops by what was actually removed, which is less than n when the queue runs out.
  q->total -= done;
  return done;
}

QueueChunk* newChunk() { return new QueueChunk(); }

}  // namespace

ChunkQueue::~ChunkQueue() { clearChunkQueue(&chunks); }

void initChunkQueue(ChunkQueue* q) {
  clearChunkQueue(&q->chunks);
  q->cursor = nullptr;
  q->total = 0;
}

void clearChunkQueue(ListForm<QueueChunk>* chunks) { listDeleteAll(*chunks); }

int appendQueueBytes(ChunkQueue* q, const void* data, int n) {
  const char* src = static_cast<const char*>(data);
  while (n > 0) {
    QueueChunk* block = q->chunks.last;
    // A new block is added only when there is none or the last is full, regardless of lineClosed;
    // 1500 bytes into an empty queue make blocks of 1024 and 476.
    if (!block || block->used == kChunkSize) block = appendChunk(&q->chunks);
    int room = kChunkSize - block->used;
    int part = n < room ? n : room;
    std::memcpy(block->data + block->used, src, part);
    block->used += part;
    block->data[block->used] = 0;
    q->total += part;
    src += part;
    n -= part;
  }
  return 0;
}

int appendQueueLines(ChunkQueue* q, const char* text, int n) {
  if (n < 1) return 1;
  QueueChunk* block = q->chunks.last;
  // An empty queue gets a block before any character is seen, so text made only of line ends still
  // leaves one empty, closed block.
  if (!block) block = appendChunk(&q->chunks);
  for (int i = 0; i < n; ++i) {
    char c = text[i];
    if (isLineEnd(c)) {
      // A run of line ends closes one line only; empty lines are not kept.
      block->lineClosed = 1;
      continue;
    }
    // After a line end the next character opens a new block, and a line longer than kChunkSize
    // continues in further blocks; "ab\r\ncd" gives blocks "ab" and "cd".
    if (block->lineClosed || block->used == kChunkSize) block = appendChunk(&q->chunks);
    block->data[block->used++] = c;
    block->data[block->used] = 0;
    ++q->total;
  }
  return 0;
}

int prependQueueBytes(ChunkQueue* q, const void* data, int n) {
  if (n < 0) return 0;
  const char* src = static_cast<const char*>(data);
  // The first block goes to the front and each further block after the previous one, so the data
  // keeps its order ahead of what was queued; n of 0 still inserts one empty first block.
  QueueChunk* block = insertFirstChunk(&q->chunks);
  for (;;) {
    int part = n < kChunkSize ? n : kChunkSize;
    std::memcpy(block->data, src, part);
    block->used = part;
    block->data[part] = 0;
    q->total += part;
    src += part;
    n -= part;
    if (n == 0) break;
    block = insertChunkAfter(&q->chunks, block);
  }
  return 0;
}

int takeQueueBytes(ChunkQueue* q, void* dst, int n) {
  if (!dst) return 0;
  return removeFront(q, static_cast<char*>(dst), n);
}

int peekQueueBytes(ChunkQueue* q, void* dst, int n) {
  if (!dst) return 0;
  char* out = static_cast<char*>(dst);
  int done = 0;
  // Copies from the front without touching blocks, total or cursor; the count is less than n when
  // less is queued.
  for (QueueChunk* block = q->chunks.first; block && done < n; block = block->next) {
    int part = n - done < block->used ? n - done : block->used;
    std::memcpy(out + done, block->data, part);
    done += part;
  }
  return done;
}

int discardQueueBytes(ChunkQueue* q, int n) {
  if (n <= 0) return 0;
  // What was queued is removed even when the result is 1.
  return removeFront(q, nullptr, n) < n ? 1 : 0;
}

int takeQueueLine(ChunkQueue* q, char* dst, int max, int* complete) {
  if (complete) *complete = 0;
  if (!dst || max < 1) return 0;
  dst[0] = 0;
  // One byte of max is kept for the terminator; for example, max 5 on "abcdef\n" copies "abcd",
  // returns 4 with complete 0 and leaves "ef\n" queued.
  int room = max - 1;
  int copied = 0;
  while (room > 0 && q->chunks.first) {
    QueueChunk* block = q->chunks.first;
    // Only the bytes that still fit are searched, so a line end beyond room is left for the next
    // call.
    int look = block->used < room ? block->used : room;
    int end = 0;
    while (end < look && !isLineEnd(block->data[end])) ++end;
    if (end < look) {
      // The line end is CR LF also when the LF opens the next block.
      int endLength = 1;
      if (block->data[end] == '\r') {
        if (end + 1 < block->used) {
          if (block->data[end + 1] == '\n') endLength = 2;
        } else if (block->next && block->next->used > 0 && block->next->data[0] == '\n') {
          endLength = 2;
        }
      }
      std::memcpy(dst + copied, block->data, end);
      copied += end;
      dst[copied] = 0;
      // removeFront crosses block boundaries, so an LF held by the next block goes too; LF
      // followed by CR counts as two ends, the CR closing an empty line on the next call.
      removeFront(q, nullptr, end + endLength);
      if (complete) *complete = 1;
      return copied;
    }
    std::memcpy(dst + copied, block->data, look);
    copied += look;
    dst[copied] = 0;
    room -= look;
    // A block used up whole is freed directly, with total adjusted by hand just as removeFront
    // would do.
    if (look == block->used) {
      q->total -= look;
      freeChunk(q, block);
    } else {
      removeFront(q, nullptr, look);
    }
  }
  return copied;
}

int copyChunkQueue(ChunkQueue* dst, const ChunkQueue* src) {
  if (dst == src) return 0;
  clearChunkQueue(&dst->chunks);
  for (const QueueChunk* block = src->chunks.first; block; block = block->next) {
    QueueChunk* copy = appendChunk(&dst->chunks);
    // Whole blocks are copied with their lineClosed marks, so a line list keeps its layout; the
    // cursor is not carried over.
    std::memcpy(copy->data, block->data, sizeof copy->data);
    copy->used = block->used;
    copy->lineClosed = block->lineClosed;
  }
  dst->total = src->total;
  dst->cursor = nullptr;
  return 0;
}

int moveQueueBytes(ChunkQueue* dst, ChunkQueue* src) {
  if (dst == src) return 0;
  const int moved = src->total;
  for (const QueueChunk* block = src->chunks.first; block; block = block->next)
    appendQueueBytes(dst, block->data, block->used);
  initChunkQueue(src);
  return moved;
}

QueueChunk* appendChunk(ListForm<QueueChunk>* chunks) { return listAppend(*chunks, newChunk()); }

QueueChunk* insertFirstChunk(ListForm<QueueChunk>* chunks) { return listInsertFirst(*chunks, newChunk()); }

QueueChunk* insertChunkAfter(ListForm<QueueChunk>* chunks, QueueChunk* block) {
  if (!block) return nullptr;
  return listInsertAfter(*chunks, block, newChunk());
}

int removeChunk(ListForm<QueueChunk>* chunks, QueueChunk* block) {
  if (!block) return 1;
  listUnlink(*chunks, block);
  // The list owns its blocks: each is unlinked first, then deleted.
  delete block;
  return 0;
}

}  // namespace ornix
