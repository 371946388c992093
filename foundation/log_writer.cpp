#include "foundation/log_writer.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/sync.h"

namespace ornix {

namespace {

std::atomic<BufferedFile*> activeLog{nullptr};

// Created on first use and never destroyed: threads that log during or after
// the server's stop (or during static destruction) still find a valid lock.
plat::CriticalSection& LogLock() {
  static plat::CriticalSection* lock = new plat::CriticalSection;
  return *lock;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Length of the closing line end of text (CR LF, CR or LF), 0 when none.
size_t closingEndLength(const char* text, size_t n) {
  if (n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') return 2;
  if (n >= 1 && (text[n - 1] == '\r' || text[n - 1] == '\n')) return 1;
  return 0;
}

// "NOTE: " for 1, "WARN: " for 2, "ERROR:" for any other level.
const char* logLevelTag(int level) {
  switch (level) {
    case LogLevelNote: return "NOTE: ";
    case LogLevelWarn: return "WARN: ";
    default: return "ERROR:";
  }
}

// text with its inner control characters escaped as \xNN (see the header).
std::string escapeLogText(const char* text) {
  size_t n = std::strlen(text);
  size_t body = n - closingEndLength(text, n);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < body; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (isControl(c)) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out.append(text + body, n - body);
  return out;
}

}  // namespace

void logThroughHook(const LogHook* hook, const char* text, int level, int flag) {
  if (hook && hook->enabled == 1 && hook->callback) hook->callback(text, level, flag, hook->userData);
}

void logMessage(const char* text, int level, int /*flag*/, uintptr_t /*userData*/) {
  if (!activeLog.load(std::memory_order_acquire)) return;
  std::lock_guard<plat::CriticalSection> guard(LogLock());
  // Read again under the lock: endLogging may have detached the file meanwhile.
  BufferedFile* file = activeLog.load(std::memory_order_relaxed);
  if (!file) return;

  plat::LocalTime t = plat::getLocalTime();
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%d/%d/%d %d:%d:%d ", t.month, t.day, t.year, t.hour,
                        t.minute, t.second);
  std::string body = escapeLogText(text ? text : "");

  // One write per line: a roll-over then comes between whole lines, and the line
  // that crossed the roll-over size is the last line kept.
  std::string whole(stamp, static_cast<size_t>(n));
  whole.append(logLevelTag(level), kLogTagSize);
  whole += body;
  if (closingEndLength(whole.data(), whole.size()) == 0) whole += "\r\n";
  writeFileBytes(file, whole.data(), static_cast<int>(whole.size()));
}

void beginLogging(BufferedFile* file) {
  std::lock_guard<plat::CriticalSection> guard(LogLock());
  activeLog.store(file, std::memory_order_release);
}

void endLogging() {
  std::lock_guard<plat::CriticalSection> guard(LogLock());
  activeLog.store(nullptr, std::memory_order_release);
}

BufferedFile* activeLogFile() { return activeLog.load(std::memory_order_acquire); }

}  // namespace ornix
