// The log writer and the log hook through which every server object logs.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/buffered_file.h"

namespace ornix {

enum LogLevel { LogLevelNote = 1, LogLevelWarn = 2, LogLevelError = 3 };

using LogCallback = void (*)(const char* text, int level, int flag, uintptr_t userData);

// Leading member of every server object that logs.
struct LogHook {
  int32_t enabled = 0;                 // 1 = messages are passed on
  LogCallback callback = nullptr;
  uintptr_t userData = 0;
};

// Calls the hook's callback when it is enabled (1) and set; otherwise nothing.
void logThroughHook(const LogHook* hook, const char* text, int level, int flag);

// The log-hook callback of the server: one stamped, tagged line per call.
void logMessage(const char* text, int level, int flag, uintptr_t userData);

// Start and end of the log's life (used by startServing / stopServing).
// beginLogging sets up the lock and points the writer at file (null = log nothing);
// endLogging detaches the file so that later lines are dropped.
void beginLogging(BufferedFile* file);
void endLogging();
BufferedFile* activeLogFile();

}  // namespace ornix
