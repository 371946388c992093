// The server instance of one configuration root, its listener entries, and
// the two routines that start and stop serving with their log lines.
#pragma once

#include <cstdint>

#include "foundation/log_writer.h"
#include "platform/sync.h"

namespace ornix {

struct NetServer;
struct ServerConfig;
struct ListenerList;

constexpr uint32_t kIdleTimeoutSeconds = 300;
constexpr uint32_t kFirstPassivePort = 10000;  // the counter's start; the first port given is 10001
constexpr uint32_t kLastPassivePort = 32000;

struct ServerInstance {
  LogHook logHook;                 // leading member: every Domain logs through it
  NetServer* netServer = nullptr;  // owned
};

// The next port of the process-wide passive port counter: 10001, ..., 32000, 10000, ...
// The counter is shared by every server instance, created with the first and freed
// with the last; a front end driven without an instance counts on its own.
uint32_t takePassivePort();

ServerInstance* initFtpServerInstance(LogCallback callback, uintptr_t userData, ServerInstance* instance);
void releaseFtpServerInstance(ServerInstance* instance);
ListenerList* buildListeners(ServerConfig* config);
int startServing(ServerConfig* config);  // 0 when the network server started
int stopServing(ServerConfig* config);   // the result of stopListening (0)
// Writes one line to the config's log, when logging is on, while its listeners
// do not run (a start refused before them, a verb): the log is opened for it
// and closed again.
void logOutsideServing(ServerConfig* config, const char* text, int level);

}  // namespace ornix
