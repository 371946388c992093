// The log writer and the log hook through which every server object logs.
//
// A line is "M/D/YYYY h:m:s " (local time, no leading zeros), a six-byte level
// tag ("NOTE: ", "WARN: ", "ERROR:"), the text, and CR LF unless the text ends
// with CR or LF. Control characters inside the text (anything below 0x20 and
// 0x7F, except the closing CR LF, CR or LF) are written as \xNN with two
// uppercase hex digits, so text that came from a client cannot forge lines.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/buffered_file.h"

namespace ornix {

enum LogLevel { LogLevelNote = 1, LogLevelWarn = 2, LogLevelError = 3 };

constexpr int kLogTagSize = 6;

using LogCallback = void (*)(const char* text, int level, int flag, uintptr_t userData);

// Leading member of every server object that logs.
struct LogHook {
  int32_t enabled = 0;                 // 1 = messages are passed on
  LogCallback callback = nullptr;
  uintptr_t userData = 0;
};

// Calls the hook's callback when it is enabled (1) and set; otherwise nothing.
void logThroughHook(const LogHook* hook, const char* text, int level, int flag);

// The log-hook callback of the server: one stamped, tagged line per call, written
// whole under the process-wide log lock. Does nothing while no file is attached;
// write failures are ignored. A null text counts as empty.
void logMessage(const char* text, int level, int flag, uintptr_t userData);

// Start and end of the log's life (used by startServing / stopServing). The log
// lock lives as long as the process, so a thread may log at any time.
// beginLogging attaches file (null = log nothing); endLogging detaches it. Both
// take the lock, so once endLogging returns no thread writes to the file any more
// and its owner may close it; later lines are dropped.
void beginLogging(BufferedFile* file);
void endLogging();
BufferedFile* activeLogFile();

}  // namespace ornix
