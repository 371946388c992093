#include "foundation/buffered_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace ornix {

namespace {

constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;

bool isOpen(const BufferedFile* file) { return file->handle != plat::kInvalidFile; }

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

void copyPath(BufferedFile* file, const char* path) {
  size_t n = path ? std::strlen(path) : 0;
  if (n >= sizeof file->path) n = 0;  // too long: refused, see the header
  std::memcpy(file->path, path ? path : "", n);
  file->path[n] = 0;
}

bool validOrigin(int method, plat::SeekOrigin* origin) {
  switch (method) {
    case 0: *origin = plat::SeekOrigin::Begin; return true;
    case 1: *origin = plat::SeekOrigin::Current; return true;
    case 2: *origin = plat::SeekOrigin::End; return true;
    default: return false;
  }
}

// A 64-bit size as the 32-bit current size; too large or unknown reads as all bits set.
uint32_t sizeForRollOver(int64_t size) {
  if (size < 0 || size > static_cast<int64_t>(kUnknownSize)) return kUnknownSize;
  return static_cast<uint32_t>(size);
}

bool ensureReadAhead(BufferedFile* file) {
  if (!file->readAhead) {
    file->readAhead = new (std::nothrow) char[kReadAheadSize + 1];
    if (!file->readAhead) return false;
    file->buffered = 0;
    file->readAhead[0] = 0;
  }
  return true;
}

void emptyReadAhead(BufferedFile* file) {
  file->buffered = 0;
  if (file->readAhead) file->readAhead[0] = 0;
}

// Reads up to count bytes, continuing after short reads; the number read, or -1
// when the first read failed.
int64_t readFully(plat::FileHandle handle, char* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    int64_t n = plat::readFileHandle(handle, buffer + done, static_cast<size_t>(count - done));
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Where the kept part of a roll-over starts in tail, the last bytes of the file: a
// line's start, so no line is kept cut. With the byte before the cut at tail[0]
// (cutInside), that is just after the first line end; a tail that is one line
// cut at its start keeps nothing. The whole file (cutInside false) starts at 0.
int64_t keptLineStart(const char* tail, int64_t count, bool cutInside) {
  if (!cutInside) return 0;
  int64_t i = 0;
  while (i < count && !isLineEnd(tail[i])) ++i;
  if (i == count) return count;
  if (tail[i] == '\r' && i + 1 < count && tail[i + 1] == '\n') ++i;
  return i + 1;
}

// Once the current size has passed the limit, the file is recreated holding a
// notice and the whole lines of the tail of its old content, so a log never grows
// without bound and its most recent lines survive.
void rollOverFile(BufferedFile* file) {
  if (file->currentSize <= file->rollOverSize) return;

  int64_t keep = file->rollOverSize / 2;
  if (keep > kRollOverKeepMax) keep = kRollOverKeepMax;
  emptyReadAhead(file);

  // Never seek before the start: a file shorter than keep is kept whole. Otherwise
  // the byte before the cut is read too, to tell whether the cut fell on a line start.
  int64_t size = plat::fileHandleSize(file->handle);
  if (size >= 0 && size < keep) keep = size;
  const bool cutInside = size < 0 || size > keep;
  const int64_t span = keep + (cutInside ? 1 : 0);
  std::unique_ptr<char[]> tail(new (std::nothrow) char[span > 0 ? span : 1]);
  int64_t tailCount = -1;
  if (tail && plat::seekFileHandle(file->handle, -span, plat::SeekOrigin::End) >= 0)
    tailCount = readFully(file->handle, tail.get(), span);
  const int64_t start = tailCount > 0 ? keptLineStart(tail.get(), tailCount, cutInside) : 0;

  uint32_t saved = file->rollOverSize;
  file->rollOverSize = 0;  // the writes below must not roll again
  file->currentSize = 0;
  openFile(file, FileModeCreate);

  char notice[80];
  std::snprintf(notice, sizeof notice, "Rolled file (rollover size was set to %d bytes)",
                static_cast<int32_t>(saved));
  writeFileLine(file, notice);
  if (tailCount > start) writeFileBytes(file, tail.get() + start, static_cast<int>(tailCount - start));

  file->rollOverSize = saved;
  file->currentSize = sizeForRollOver(isOpen(file) ? plat::fileHandleSize(file->handle) : -1);
}

}  // namespace

BufferedFile* initBufferedFile(BufferedFile* file, const char* path) {
  copyPath(file, path);
  file->handle = plat::kInvalidFile;
  file->appendFlag = 0;
  file->rollOverSize = 0;
  file->currentSize = 0;
  ensureReadAhead(file);
  emptyReadAhead(file);
  return file;
}

void releaseBufferedFile(BufferedFile* file) {
  closeFile(file);
  delete[] file->readAhead;
  file->readAhead = nullptr;
  file->buffered = 0;
}

int setFilePath(BufferedFile* file, const char* path) {
  closeFile(file);
  copyPath(file, path);
  return 0;
}

int openFile(BufferedFile* file, int mode) {
  closeFile(file);
  file->appendFlag = 0;
  plat::FileOpen how;
  switch (mode) {
    case FileModeRead: how = plat::FileOpen::ReadExisting; break;
    case FileModeCreate: how = plat::FileOpen::CreateAlways; break;
    case FileModeAppend: how = plat::FileOpen::OpenAlways; break;
    default: return -1;
  }
  if (file->path[0] == 0) return -1;
  file->handle = plat::openFileHandle(file->path, how,
                                      file->ownerOnly ? plat::kFileModeOwnerOnly : plat::kFileModeShared);
  if (!isOpen(file)) return -1;
  if (file->ownerOnly) plat::restrictFileHandleToOwner(file->handle);
  file->appendFlag = mode == FileModeAppend ? 1 : 0;
  if (file->rollOverSize != 0)
    file->currentSize = mode == FileModeAppend ? sizeForRollOver(plat::fileHandleSize(file->handle)) : 0;
  return 0;
}

int closeFile(BufferedFile* file) {
  if (isOpen(file)) {
    plat::closeFileHandle(file->handle);
    file->handle = plat::kInvalidFile;
  }
  emptyReadAhead(file);
  return 0;
}

int readFileBytes(BufferedFile* file, void* buffer, int count) {
  if (!buffer || !isOpen(file) || count < 0) return -1;
  int64_t n = plat::readFileHandle(file->handle, buffer, static_cast<size_t>(count));
  return n < 0 ? -1 : static_cast<int>(n);
}

int writeFileBytes(BufferedFile* file, const void* data, int count) {
  if (!data || !isOpen(file) || count < 0) return -1;
  if (file->appendFlag) {
    if (plat::seekFileHandle(file->handle, 0, plat::SeekOrigin::End) < 0) return -1;
    file->appendFlag = 0;
  }
  int64_t n = plat::writeFileHandle(file->handle, data, static_cast<size_t>(count));
  if (n < 0) return -1;
  if (file->rollOverSize != 0) {
    // Saturates, so an unknown or huge size still rolls at the next write.
    uint64_t grown = static_cast<uint64_t>(file->currentSize) + static_cast<uint64_t>(n);
    file->currentSize = grown > kUnknownSize ? kUnknownSize : static_cast<uint32_t>(grown);
    rollOverFile(file);
  }
  return static_cast<int>(n);
}

int writeFileLine(BufferedFile* file, const char* text) {
  if (!text) return -1;
  size_t n = std::strlen(text);
  bool failed = false;
  int result = 0;
  if (n > 0) {
    result = writeFileBytes(file, text, static_cast<int>(n));
    failed = result < 0;
  }
  if (n == 0 || !isLineEnd(text[n - 1])) {
    result = writeFileBytes(file, "\r\n", 2);
    failed = failed || result < 0;
  }
  return failed ? -1 : result;
}

int seekFile(BufferedFile* file, int method, int32_t distance) {
  if (!isOpen(file)) return -1;
  plat::SeekOrigin origin;
  if (!validOrigin(method, &origin)) return -1;
  int64_t move = distance;
  if (origin == plat::SeekOrigin::Current) move -= file->buffered;
  emptyReadAhead(file);
  int64_t pos = plat::seekFileHandle(file->handle, move, origin);
  if (pos < 0) return -1;
  return static_cast<int>(static_cast<uint32_t>(pos));
}

int64_t seekFile64(BufferedFile* file, int64_t distance, int method) {
  if (!isOpen(file)) return -1;
  plat::SeekOrigin origin;
  if (!validOrigin(method, &origin)) return -1;
  if (origin == plat::SeekOrigin::Current && file->buffered > 0) {
    int64_t here = plat::seekFileHandle(file->handle, 0, plat::SeekOrigin::Current);
    if (here >= 0 && here - file->buffered + distance >= 0) distance -= file->buffered;
  }
  emptyReadAhead(file);
  return plat::seekFileHandle(file->handle, distance, origin);
}

int64_t getRemainingBytes(BufferedFile* file) {
  if (!isOpen(file)) return -1;
  int64_t size = plat::fileHandleSize(file->handle);
  int64_t pos = plat::seekFileHandle(file->handle, 0, plat::SeekOrigin::Current);
  if (size < 0 || pos < 0) return -1;
  return size - (pos - file->buffered);
}

int64_t queryFileSize(BufferedFile* file) {
  if (!isOpen(file)) return -1;
  return plat::fileHandleSize(file->handle);
}

int setFileWriteTime(BufferedFile* file, uint64_t fileTime) {
  if (!isOpen(file)) return 0;
  return plat::setFileHandleWriteTime(file->handle, fileTime) ? 1 : 0;
}

bool readFileLine(BufferedFile* file, char* line, int limit) {
  if (!line) return false;
  line[0] = 0;
  if (limit < 0 || !ensureReadAhead(file)) return false;
  char* buf = file->readAhead;

  auto findEnd = [&]() {
    int i = 0;
    while (i < file->buffered && !isLineEnd(buf[i])) ++i;
    return i;
  };
  auto consume = [&](int n) {
    std::memmove(buf, buf + n, file->buffered - n);
    file->buffered -= n;
    buf[file->buffered] = 0;
  };

  int end = findEnd();
  if (end == file->buffered && file->buffered < kReadAheadSize && isOpen(file)) {
    int64_t n = plat::readFileHandle(file->handle, buf + file->buffered,
                                     static_cast<size_t>(kReadAheadSize - file->buffered));
    if (n > 0) file->buffered += static_cast<int32_t>(n);
    buf[file->buffered] = 0;
    end = findEnd();
  }

  if (end < file->buffered) {
    // A line end as the last buffered byte: look one byte ahead so that a two-byte
    // end is seen whole. The byte is held aside, because a full read-ahead has no
    // room for it; it goes back into the buffer once the line has been taken out.
    char extra = 0;
    bool haveExtra = false;
    if (end == file->buffered - 1 && isOpen(file)) {
      haveExtra = plat::readFileHandle(file->handle, &extra, 1) == 1;
    }
    if (end > limit) {
      std::memcpy(line, buf, limit);
      line[limit] = 0;
      consume(limit + 1);  // the byte after the cut is dropped
    } else {
      std::memcpy(line, buf, end);
      line[end] = 0;
      char other = buf[end] == '\r' ? '\n' : '\r';
      int endLength = 1;
      if (end + 1 < file->buffered) {
        if (buf[end + 1] == other) endLength = 2;
      } else if (haveExtra && extra == other) {
        endLength = 2;
        haveExtra = false;
      }
      consume(end + endLength > file->buffered ? file->buffered : end + endLength);
    }
    if (haveExtra) {
      buf[file->buffered++] = extra;
      buf[file->buffered] = 0;
    }
    return true;
  }

  if (file->buffered >= limit + 1) {
    std::memcpy(line, buf, limit);
    line[limit] = 0;
    consume(limit);
    return true;
  }
  if (file->buffered > 0) {
    std::memcpy(line, buf, file->buffered);
    line[file->buffered] = 0;
    consume(file->buffered);
    return true;
  }
  return false;
}

char* formatUnsigned64(uint64_t value, char* buffer, int base) {
  if (base < 2 || base > 36) {
    buffer[0] = 0;
    return buffer;
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  int n = 0;
  do {
    buffer[n++] = kDigits[value % static_cast<unsigned>(base)];
    value /= static_cast<unsigned>(base);
  } while (value != 0);
  buffer[n] = 0;
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    char t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
  return buffer;
}

int adoptFileHandle(BufferedFile* file, plat::FileHandle handle) {
  if (handle == plat::kInvalidFile) return -1;
  closeFile(file);
  file->handle = handle;
  file->appendFlag = 0;
  return 0;
}

}  // namespace ornix
