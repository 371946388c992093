/*
 * Tests ChunkQueue, a byte queue kept as a list of QueueChunk blocks of 1024 bytes, each with a
 * used count, a lineClosed flag and a NUL after the used bytes. The queue also holds a running
 * total and a cursor block pointer. Bytes go in through appendQueueBytes, which fills blocks,
 * through appendQueueLines, which stores each line without its end in a closed block, or through
 * prependQueueBytes. They come out by take, peek, discard, takeQueueLine or move. The helpers walk
 * chunks directly, so tests check block layout, the NUL after each block's data and
 * chunks.cacheCount after each operation.
 */
#include "foundation/chunk_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ornix {
namespace {

// The used count and lineClosed flag of one block.
struct BlockShape {
  int used;
  int lineClosed;
};

// Walks the list from first, checking each block's terminator on the way.
std::vector<BlockShape> shapeOf(const ChunkQueue& q) {
  std::vector<BlockShape> shape;
  for (const QueueChunk* b = q.chunks.first; b; b = b->next) {
    EXPECT_EQ(b->data[b->used], 0) << "terminator missing after the used bytes";
    shape.push_back({b->used, b->lineClosed});
  }
  return shape;
}

std::string contents(const ChunkQueue& q) {
  std::string s;
  for (const QueueChunk* b = q.chunks.first; b; b = b->next) s.append(b->data, b->used);
  return s;
}

// cacheCount is expected to be -1 after every operation tested here.
void expectShape(const ChunkQueue& q, const std::vector<BlockShape>& want) {
  auto got = shapeOf(q);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].used, want[i].used) << "block " << i;
    EXPECT_EQ(got[i].lineClosed, want[i].lineClosed) << "block " << i;
  }
  EXPECT_EQ(q.chunks.count, static_cast<int>(want.size()));
  EXPECT_EQ(q.chunks.cacheCount, -1);
}

// appendQueueBytes fills the last block to 1024 bytes before adding another, so 1000 then 100
// leaves 1024 and 76; zero bytes add no block.
TEST(ChunkQueue, AppendBytesFillsBlocksOfFixedSize) {
  struct Case {
    std::vector<int> appends;
    std::vector<BlockShape> blocks;
  };
  const Case cases[] = {
      {{0}, {}},
      {{1024}, {{1024, 0}}},
      {{1025}, {{1024, 0}, {1, 0}}},
      {{1000, 100}, {{1024, 0}, {76, 0}}},
      {{3000}, {{1024, 0}, {1024, 0}, {952, 0}}},
  };
  for (const auto& c : cases) {
    ChunkQueue q;
    std::string all;
    for (int n : c.appends) {
      std::string part(n, 'x');
      // Letters continue across appends, so a lost or doubled byte shows.
      for (int i = 0; i < n; ++i) part[i] = static_cast<char>('a' + (all.size() + i) % 26);
      EXPECT_EQ(appendQueueBytes(&q, part.data(), n), 0);
      all += part;
    }
    expectShape(q, c.blocks);
    EXPECT_EQ(q.total, static_cast<int>(all.size()));
    EXPECT_EQ(contents(q), all);
  }
}

// Raw bytes go into the last block even when it holds a closed line, and the block keeps its flag.
TEST(ChunkQueue, AppendBytesContinuesAClosedLineBlock) {
  ChunkQueue q;
  appendQueueLines(&q, "ab\r\n", 4);
  appendQueueBytes(&q, "cd", 2);
  expectShape(q, {{4, 1}});
  EXPECT_EQ(contents(q), "abcd");
}

TEST(ChunkQueue, AppendLinesTable) {
  struct Case {
    std::string text;
    std::vector<BlockShape> blocks;
    std::string stored;
  };
  // LF, CR and CR LF each close a line, stored without its end. A line end right after a closed
  // block adds nothing, so "\r\n\r\n" gives one empty closed block. A long open line splits into
  // 1024-byte blocks, and a full block whose line then ends is marked closed.
  const Case cases[] = {
      {"a\r\n\r\nb", {{1, 1}, {1, 0}}, "ab"},
      {"one\ntwo\rthree\r\n", {{3, 1}, {3, 1}, {5, 1}}, "onetwothree"},
      {"\r\n\r\n", {{0, 1}}, ""},
      {std::string(1500, 'x'), {{1024, 0}, {476, 0}}, std::string(1500, 'x')},
      {std::string(1024, 'y') + "\nz", {{1024, 1}, {1, 0}}, std::string(1024, 'y') + "z"},
  };
  for (const auto& c : cases) {
    ChunkQueue q;
    EXPECT_EQ(appendQueueLines(&q, c.text.data(), static_cast<int>(c.text.size())), 0);
    expectShape(q, c.blocks);
    EXPECT_EQ(q.total, static_cast<int>(c.stored.size()));
    EXPECT_EQ(contents(q), c.stored);
  }
}

TEST(ChunkQueue, AppendLinesContinuesAnOpenLine) {
  ChunkQueue q;
  // A zero length returns 1 and adds no block.
  EXPECT_EQ(appendQueueLines(&q, "x", 0), 1);
  EXPECT_EQ(q.chunks.count, 0);
  // "hel" stays open, so "lo" continues it into "hello", and "wo" opens the next block.
  appendQueueLines(&q, "hel", 3);
  appendQueueLines(&q, "lo\nwo", 5);
  expectShape(q, {{5, 1}, {2, 0}});
  EXPECT_EQ(std::string(q.chunks.first->data), "hello");
}

// Prepended bytes never join an existing block: each call adds new front blocks in order, split at
// 1024.
TEST(ChunkQueue, PrependGoesIntoNewFrontBlocks) {
  ChunkQueue q;
  appendQueueBytes(&q, "tail", 4);
  prependQueueBytes(&q, "head", 4);
  expectShape(q, {{4, 0}, {4, 0}});
  EXPECT_EQ(contents(q), "headtail");

  std::string big(1500, 'p');
  big[0] = 'A';
  big[1499] = 'Z';
  prependQueueBytes(&q, big.data(), 1500);
  expectShape(q, {{1024, 0}, {476, 0}, {4, 0}, {4, 0}});
  EXPECT_EQ(contents(q), big + "headtail");

  prependQueueBytes(&q, "", 0);  // an empty front block, harmless to readers
  EXPECT_EQ(q.chunks.count, 5);
  EXPECT_EQ(q.total, 1508);
  char out[2000] = {};
  // The take passes over the empty front block.
  EXPECT_EQ(takeQueueBytes(&q, out, 2000), 1508);
  EXPECT_EQ(std::string(out, 1508), big + "headtail");
  EXPECT_EQ(q.chunks.count, 0);
}

TEST(ChunkQueue, TakePeekDiscard) {
  ChunkQueue q;
  std::string data(2100, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  appendQueueBytes(&q, data.data(), 2100);

  char buf[3000];
  // A peek copies without consuming, so total stays 2100.
  EXPECT_EQ(peekQueueBytes(&q, buf, 1500), 1500);
  EXPECT_EQ(std::string(buf, 1500), data.substr(0, 1500));
  EXPECT_EQ(q.total, 2100);

  EXPECT_EQ(takeQueueBytes(&q, buf, 1030), 1030);  // frees the first block, shifts the second
  EXPECT_EQ(std::string(buf, 1030), data.substr(0, 1030));
  // 1030 takes all 1024 bytes of the first block plus 6 of the second, whose remaining 1018 bytes
  // move to its start.
  expectShape(q, {{1018, 0}, {52, 0}});
  EXPECT_EQ(q.total, 1070);
  EXPECT_EQ(contents(q), data.substr(1030));

  // Discarding exactly what a block holds returns 0 and frees the block.
  EXPECT_EQ(discardQueueBytes(&q, 1018), 0);
  expectShape(q, {{52, 0}});
  EXPECT_EQ(takeQueueBytes(&q, buf, 3000), 52);
  EXPECT_EQ(q.total, 0);
  EXPECT_EQ(q.chunks.first, nullptr);

  appendQueueBytes(&q, "abcd", 4);
  EXPECT_EQ(discardQueueBytes(&q, 4), 0);
  appendQueueBytes(&q, "abcd", 4);
  // Asking for more than the total returns 1, yet the queue is still emptied.
  EXPECT_EQ(discardQueueBytes(&q, 10), 1);
  EXPECT_EQ(q.total, 0);
  EXPECT_EQ(q.chunks.count, 0);
}

// "a\nb\nc\n" gives three one-byte blocks. When the cursor's block is freed, the cursor moves to
// the next block, or to null when none follows.
TEST(ChunkQueue, CursorMovesOnWhenItsBlockIsFreed) {
  ChunkQueue q;
  appendQueueLines(&q, "a\nb\nc\n", 6);
  q.cursor = q.chunks.first;
  QueueChunk* second = q.chunks.first->next;
  discardQueueBytes(&q, 1);
  EXPECT_EQ(q.cursor, second);
  q.cursor = q.chunks.last;
  discardQueueBytes(&q, 2);
  EXPECT_EQ(q.cursor, nullptr);
}

// Builds a queue whose blocks hold exactly the given byte strings.
void fillBlocks(ChunkQueue* q, const std::vector<std::string>& blocks) {
  // Blocks are made with appendChunk and filled directly, bypassing the splitting in the append
  // functions. This lets line ends sit at block boundaries and lets blocks be empty.
  for (const auto& s : blocks) {
    QueueChunk* b = appendChunk(&q->chunks);
    std::memcpy(b->data, s.data(), s.size());
    b->used = static_cast<int>(s.size());
    b->data[b->used] = 0;
    q->total += b->used;
  }
}

TEST(ChunkQueue, TakeLineTable) {
  struct Take {
    std::string line;
    int complete;
  };
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    int max;
    std::vector<Take> takes;
    std::string left;
  };
  // max counts the NUL, so 391 returns at most 390 bytes. LF then CR is two ends here, but a CR
  // ending one block followed by an LF starting the next is one end. A line with no end, or one
  // longer than the room, comes back with complete 0 and is consumed. In the "line end beyond the
  // room" row, the end then comes alone as an empty complete line.
  const Case cases[] = {
      {"crlf then partial", {"abc\r\nde"}, 391, {{"abc", 1}, {"de", 0}}, ""},
      {"lone lf and lone cr", {"a\nb\rc\r\n"}, 391, {{"a", 1}, {"b", 1}, {"c", 1}}, ""},
      {"lf cr is two ends", {"a\n\rb\n"}, 391, {{"a", 1}, {"", 1}, {"b", 1}}, ""},
      {"cr at block end, lf at next start", {"abc\r", "\nxyz\n"}, 391, {{"abc", 1}, {"xyz", 1}}, ""},
      {"cr at block end, other byte next", {"abc\r", "xyz\n"}, 391, {{"abc", 1}, {"xyz", 1}}, ""},
      {"line across blocks", {"ab", "cd\r\nz"}, 391, {{"abcd", 1}}, "z"},
      {"no end, longer than max", {std::string(500, 'q')}, 391, {{std::string(390, 'q'), 0}},
       std::string(110, 'q')},
      {"line end beyond the room", {"abcdef\r\n"}, 4, {{"abc", 0}, {"def", 0}, {"", 1}}, ""},
      {"empty front block", {"", "hi\n"}, 391, {{"hi", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkQueue q;
    fillBlocks(&q, c.blocks);
    for (const auto& t : c.takes) {
      // The '#' fill shows whether a terminator was written.
      std::vector<char> dst(c.max, '#');
      int complete = -1;
      int n = takeQueueLine(&q, dst.data(), c.max, &complete);
      EXPECT_EQ(n, static_cast<int>(t.line.size()));
      EXPECT_EQ(std::string(dst.data()), t.line);
      EXPECT_EQ(complete, t.complete);
    }
    EXPECT_EQ(contents(q), c.left);
    EXPECT_EQ(q.total, static_cast<int>(c.left.size()));
  }
}

// On an empty queue the call returns 0, clears complete and leaves dst an empty string. A null
// flag pointer is accepted, and taking the only line frees its block.
TEST(ChunkQueue, TakeLineOnEmptyQueueAndWithoutFlag) {
  ChunkQueue q;
  char dst[8] = "junk";
  int complete = 7;
  EXPECT_EQ(takeQueueLine(&q, dst, sizeof dst, &complete), 0);
  EXPECT_EQ(complete, 0);
  EXPECT_EQ(dst[0], 0);
  appendQueueBytes(&q, "ok\n", 3);
  EXPECT_EQ(takeQueueLine(&q, dst, sizeof dst, nullptr), 2);
  EXPECT_STREQ(dst, "ok");
  EXPECT_EQ(q.chunks.count, 0);
}

TEST(ChunkQueue, CopyIsDeepAndIndependent) {
  ChunkQueue src;
  appendQueueLines(&src, "first\nsecond\nthird", 18);
  ChunkQueue dst;
  appendQueueBytes(&dst, "old", 3);
  dst.cursor = dst.chunks.first;
  // Copying replaces dst's old bytes, resets its cursor and rebuilds src's block layout in new
  // blocks.
  EXPECT_EQ(copyChunkQueue(&dst, &src), 0);
  expectShape(dst, {{5, 1}, {6, 1}, {5, 0}});
  EXPECT_EQ(dst.total, src.total);
  EXPECT_EQ(dst.cursor, nullptr);
  for (QueueChunk *a = src.chunks.first, *b = dst.chunks.first; a; a = a->next, b = b->next) EXPECT_NE(a, b);

  // Consuming from the copy leaves src's blocks, total and contents as they were.
  char line[64];
  takeQueueLine(&dst, line, sizeof line, nullptr);
  discardQueueBytes(&dst, 100);
  EXPECT_EQ(dst.total, 0);
  expectShape(src, {{5, 1}, {6, 1}, {5, 0}});
  EXPECT_EQ(contents(src), "firstsecondthird");
  EXPECT_EQ(src.total, 16);
}

TEST(ChunkQueue, MoveAppendsEverythingAndEmptiesTheSource) {
  ChunkQueue src, dst;
  std::string big(2 * kChunkSize + 10, 'x');
  big[kChunkSize] = 'y';
  appendQueueBytes(&src, big.data(), static_cast<int>(big.size()));
  discardQueueBytes(&src, 3);  // a front block that no longer starts full
  appendQueueBytes(&dst, "head", 4);
  // The result is the count moved. Moving a queue into itself, or from the now empty src, returns
  // 0.
  EXPECT_EQ(moveQueueBytes(&dst, &src), static_cast<int>(big.size()) - 3);
  EXPECT_EQ(src.total, 0);
  EXPECT_EQ(src.chunks.first, nullptr);
  EXPECT_EQ(contents(dst), "head" + big.substr(3));
  EXPECT_EQ(moveQueueBytes(&dst, &dst), 0);
  EXPECT_EQ(moveQueueBytes(&dst, &src), 0);
}

TEST(ChunkQueue, InitEmptiesAndBlockOperations) {
  ChunkQueue q;
  appendQueueBytes(&q, "abc", 3);
  q.cursor = q.chunks.first;
  // initChunkQueue drops the blocks, the total and the cursor.
  initChunkQueue(&q);
  EXPECT_EQ(q.total, 0);
  EXPECT_EQ(q.cursor, nullptr);
  EXPECT_EQ(q.chunks.count, 0);

  QueueChunk* a = appendChunk(&q.chunks);
  QueueChunk* c = appendChunk(&q.chunks);
  // insertChunkAfter places a block after the given one and, after the last, moves last.
  // insertFirstChunk adds one at the front, and a null anchor returns null.
  QueueChunk* b = insertChunkAfter(&q.chunks, a);
  QueueChunk* d = insertChunkAfter(&q.chunks, c);  // after the last = append
  QueueChunk* z = insertFirstChunk(&q.chunks);
  EXPECT_EQ(insertChunkAfter(&q.chunks, nullptr), nullptr);
  EXPECT_EQ(q.chunks.count, 5);
  const QueueChunk* order[] = {z, a, b, c, d};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(listAt(q.chunks, i), order[i]);
  EXPECT_EQ(q.chunks.last, d);
  // A new block is empty, open and terminated.
  EXPECT_EQ(b->used, 0);
  EXPECT_EQ(b->lineClosed, 0);
  EXPECT_EQ(b->data[0], 0);

  // Removing null returns 1. Removing a block returns 0, after which listAt finds c at index 2.
  EXPECT_EQ(removeChunk(&q.chunks, nullptr), 1);
  EXPECT_EQ(removeChunk(&q.chunks, b), 0);
  EXPECT_EQ(q.chunks.cacheCount, -1);
  EXPECT_EQ(listAt(q.chunks, 2), c);
  clearChunkQueue(&q.chunks);
  EXPECT_EQ(q.chunks.count, 0);
  EXPECT_EQ(q.chunks.first, nullptr);
  EXPECT_EQ(q.chunks.cacheCount, -1);
}

}  // namespace
}  // namespace ornix
