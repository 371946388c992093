// Transfer staging: a download read in blocks and handed out in socket-sized pieces,
// an upload gathered into block writes, both byte for byte the file.
#include "foundation/transfer_buffer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

constexpr int kPiece = 8192;  // what a socket buffer takes at a time

class TransferBufferTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path_ = (folder_ / "file.bin").string();
    initBufferedFile(&file_, path_.c_str());
  }
  void TearDown() override {
    releaseTransferBuffer(&transfer_);
    releaseBufferedFile(&file_);
    TempFolderTest::TearDown();
  }
  void writeRaw(const std::string& bytes) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes; }
  std::string readRaw() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
  BufferedFile file_;
  TransferBuffer transfer_;
};

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return s;
}

TEST_F(TransferBufferTest, DownloadReadsWholeBlocksAndHandsOutPieces) {
  const std::string content = pattern(3 * kTransferBlockSize + 1000);
  writeRaw(content);
  ASSERT_EQ(openFile(&file_, FileModeRead), 0);
  std::string sent;
  std::string piece(kTransferBlockSize + 5, '\0');
  // The first piece reads one block; the rest of it waits staged, counted as unsent.
  int n = readTransferBytes(&transfer_, &file_, piece.data(), kPiece);
  ASSERT_EQ(n, kPiece);
  sent.append(piece.data(), n);
  EXPECT_EQ(getRemainingBytes(&file_), static_cast<int64_t>(content.size()) - kTransferBlockSize);
  EXPECT_EQ(stagedTransferBytes(&transfer_), kTransferBlockSize - kPiece);
  // Pieces of any size, a buffer larger than a block among them, until the end.
  const int capacities[] = {1, 1000, kPiece, kTransferBlockSize + 5, 77};
  for (int i = 0; (n = readTransferBytes(&transfer_, &file_, piece.data(), capacities[i % 5])) > 0; ++i)
    sent.append(piece.data(), n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(stagedTransferBytes(&transfer_), 0);
  EXPECT_EQ(sent, content);
}

TEST_F(TransferBufferTest, UploadWritesWholeBlocksAndTheRestOnFlush) {
  writeRaw("kept:");
  ASSERT_EQ(openFile(&file_, FileModeAppend), 0);
  const std::string content = pattern(2 * kTransferBlockSize + 12345);
  size_t at = 0;
  const size_t sizes[] = {kPiece, 1, kTransferBlockSize + 3, 500, kPiece};
  for (int i = 0; at < content.size(); ++i) {
    const int n = static_cast<int>(std::min(sizes[i % 5], content.size() - at));
    ASSERT_EQ(writeTransferBytes(&transfer_, &file_, content.data() + at, n), n);
    at += n;
    // Only whole blocks reach the file before the flush.
    EXPECT_EQ((readRaw().size() - 5) % kTransferBlockSize, 0u) << at;
  }
  EXPECT_EQ(flushTransferBytes(&transfer_, &file_), 0);
  EXPECT_EQ(flushTransferBytes(&transfer_, &file_), 0);  // nothing left: writes nothing
  closeFile(&file_);
  EXPECT_EQ(readRaw(), "kept:" + content);
}

TEST_F(TransferBufferTest, AFailedWriteIsReportedAtTheFlushAtTheLatest) {
  writeRaw("read only");
  ASSERT_EQ(openFile(&file_, FileModeRead), 0);
  const std::string bytes = pattern(100);
  EXPECT_EQ(writeTransferBytes(&transfer_, &file_, bytes.data(), 100), 100);  // staged only
  EXPECT_EQ(flushTransferBytes(&transfer_, &file_), -1);
  const std::string block = pattern(kTransferBlockSize);
  EXPECT_EQ(writeTransferBytes(&transfer_, &file_, block.data(), kTransferBlockSize), -1);
  EXPECT_EQ(readRaw(), "read only");
}

}  // namespace
}  // namespace ornix
