// The one file abstraction: a handle with its path, a read-ahead buffer for
// text lines, an append switch and an optional roll-over size.
// Results: 0 or a count for success, -1 for failure. One thread at a time.
//
// Opens are plain POSIX opens: Linux has no share modes, so "others may read
// but not write" is not enforced; other writers are simply not expected.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace ornix {

constexpr int kFilePathSize = 392;      // 391 characters and the terminator
constexpr int kReadAheadSize = 8192;    // data bytes; the block has one more for the terminator
constexpr uint32_t kRollOverKeepMax = 1024000;

enum FileMode { FileModeRead = 1, FileModeCreate = 2, FileModeAppend = 3 };

struct BufferedFile {
  char path[kFilePathSize] = {};
  char* readAhead = nullptr;            // kReadAheadSize + 1 bytes
  int32_t buffered = 0;                 // read-ahead bytes not yet consumed
  plat::FileHandle handle = plat::kInvalidFile;
  int32_t appendFlag = 0;               // 1 until the first write of an append open
  uint32_t rollOverSize = 0;            // 0 = never rolls
  uint32_t currentSize = 0;             // compared with rollOverSize; all bits set = unknown
  bool ownerOnly = false;               // opens make the file readable and writable by its owner only
};

// Sets up a fresh record: path copied, closed, counters 0, read-ahead allocated. Returns file.
// A path longer than 391 characters is refused (the path stays empty, so opens fail)
// rather than cut, which could name another file.
BufferedFile* initBufferedFile(BufferedFile* file, const char* path);
// Closes a handle left open and frees the read-ahead buffer.
void releaseBufferedFile(BufferedFile* file);
// Closes the file when open, then takes the new path (refused like initBufferedFile). Returns 0.
int setFilePath(BufferedFile* file, const char* path);
// Opens with a FileMode after closing any open handle; 0, or -1 for an empty path,
// a bad mode or a failed open (the record is then closed). With ownerOnly, a file
// the open creates is mode 0600, and one of this process's user found open to
// group or others loses those permissions.
int openFile(BufferedFile* file, int mode);
// Closes the handle when open and empties the read-ahead buffer. Returns 0.
int closeFile(BufferedFile* file);
// Reads straight from the handle (not the read-ahead): bytes read, 0 at end, -1 on failure.
int readFileBytes(BufferedFile* file, void* buffer, int count);
// Writes count bytes (the first write of an append open goes to the end), then runs
// the roll-over rule: bytes written or -1. A roll-over recreates the file with the
// notice line and the whole lines within its last rollOverSize / 2 bytes (at most
// kRollOverKeepMax).
int writeFileBytes(BufferedFile* file, const void* data, int count);
// Writes text, then CR LF unless text ends with CR or LF (an empty text writes CR LF):
// the result of the last write, or -1 when text is missing or any of the writes failed.
int writeFileLine(BufferedFile* file, const char* text);
// Moves the position (method: plat::SeekOrigin as int); the Current origin counts from
// the logical position (read-ahead given back). Empties the read-ahead.
// The new position's low 32 bits, or -1.
int seekFile(BufferedFile* file, int method, int32_t distance);
// The same with 64-bit positions: the new position or -1.
int64_t seekFile64(BufferedFile* file, int64_t distance, int method);
// File size minus the logical position; -1 when closed or on failure.
int64_t getRemainingBytes(BufferedFile* file);
// File size, or -1 when closed or on failure.
int64_t queryFileSize(BufferedFile* file);
// Sets the last-write time (FILETIME units), other times untouched: non-zero for success.
int setFileWriteTime(BufferedFile* file, uint64_t fileTime);
// Reads the next text line (ended by CR, LF, CR LF or LF CR; the last needs no end) into
// line, which holds limit + 1 bytes; longer lines are cut at limit and their next byte is
// dropped. True when a line was produced, false at end of file.
bool readFileLine(BufferedFile* file, char* line, int limit);
// Writes value in base 2..36 (digits, then lowercase letters), at least one digit, into
// buffer (65 bytes suffice); an empty text for another base. Returns buffer.
char* formatUnsigned64(uint64_t value, char* buffer, int base);

// Takes handle, a descriptor opened elsewhere, as the file's open handle after closing
// any open one; the path stays as it is. 0, or -1 for an invalid handle (nothing changed).
int adoptFileHandle(BufferedFile* file, plat::FileHandle handle);

}  // namespace ornix
