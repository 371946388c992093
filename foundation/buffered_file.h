// The one file abstraction: a handle with its path, a read-ahead buffer for
// text lines, an append switch and an optional roll-over size.
// Results: 0 or a count for success, -1 for failure. One thread at a time.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace ornix {

constexpr int kFilePathSize = 392;      // 391 characters and the terminator
constexpr int kReadAheadSize = 8192;
constexpr uint32_t kRollOverKeepMax = 1024000;

enum FileMode { FileModeRead = 1, FileModeCreate = 2, FileModeAppend = 3 };

struct BufferedFile {
  char path[kFilePathSize] = {};
  char* readAhead = nullptr;            // kReadAheadSize + 1 bytes
  int32_t buffered = 0;                 // read-ahead bytes not yet consumed
  plat::FileHandle handle = plat::kInvalidFile;
  int32_t appendFlag = 0;               // 1 until the first write of an append open
  uint32_t rollOverSize = 0;            // 0 = never rolls
  uint32_t currentSize = 0;
};

BufferedFile* initBufferedFile(BufferedFile* file, const char* path);
void releaseBufferedFile(BufferedFile* file);
int setFilePath(BufferedFile* file, const char* path);
int openFile(BufferedFile* file, int mode);
int closeFile(BufferedFile* file);
int readFileBytes(BufferedFile* file, void* buffer, int count);
int writeFileBytes(BufferedFile* file, const void* data, int count);
int writeFileLine(BufferedFile* file, const char* text);
int seekFile(BufferedFile* file, int method, int32_t distance);      // method: plat::SeekOrigin as int
int64_t seekFile64(BufferedFile* file, int64_t distance, int method);
int64_t getRemainingBytes(BufferedFile* file);
int64_t queryFileSize(BufferedFile* file);
int setFileWriteTime(BufferedFile* file, uint64_t fileTime);         // non-zero for success
bool readFileLine(BufferedFile* file, char* line, int limit);        // true when a line was produced
char* formatUnsigned64(uint64_t value, char* buffer, int base);

}  // namespace ornix
