// The server program's life: command line, service and console modes, and
// the one routine that runs the server from start to stop.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"
#include "platform/service_manager.h"
#include "platform/sync.h"

namespace ornix {

constexpr const char* kServiceName = "OrnixVelmora";
constexpr const char* kServiceDisplayName = "Ornix Velmora Service";
constexpr const char* kStopEventName = "OrnixVelmora_event_";
constexpr const char* kSettingsFileName = "ornixd.cfg";
constexpr const char* kLogFileName = "ornixd.log";
constexpr int kProgramPathMax = 390;       // longest program path the verbs accept
constexpr uint32_t kStartWaitHint = 7000;  // ms
constexpr int kRemovePolls = 100;          // polls while a removed service stops
constexpr int kRemovePollMs = 100;

struct ServerConfig;

int handleCommandLine(int argc, char** argv);   // the process exit code
int installService(int automatic);              // 0 success, 1 failure
int removeService();                            // 0 success, 1 failure
int runServiceOrConsole(int debug);             // 0, or 1 when the server could not start
void serviceMain(int argc, char** argv);
void handleServiceControl(uint32_t control);
bool handleConsoleControl(uint32_t ctrlType);   // false once the stop request is queued
void stopApc(uintptr_t parameter);
// Runs the server until a stop is asked for: 0; 1 when it could not start (no
// listener started, or startRefusal, when not empty, is logged as the reason
// it does not try).
int runServer(int serviceMode, plat::NamedEventHandle stopEvent, const std::string& startRefusal = "");
int openLogFile(const char* folder, ServerConfig* config, uint32_t rollOverOn, uint32_t rollOverSize);  // 0

}  // namespace ornix
