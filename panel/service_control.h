// Starting, stopping and watching the server, and its start type.
//
// On the NT road the server is the service "OrnixVelmora" of the service
// manager; on the 9x road it is the program "ornixd" beside the panel, whose
// running state is the named event it holds, and automatic start is the
// "RunServices" value. No function waits for the server, except the two
// bounded polls at the end. Results as noted: 1 yes / 0 no for the queries,
// 0 done / 1 failed for the requests and setters.
#pragma once

#include <cstdint>
#include <string>

namespace ornix {

constexpr const char* kServerServiceName = "OrnixVelmora";
constexpr const char* kServerEventName = "OrnixVelmora_event_";
constexpr const char* kServerProgramName = "ornixd";
constexpr size_t kServerProgramPathMax = 390;

// Polling of the panel's Start, Stop and restart: every 100 ms, for at most
// about 30 seconds, so a server that never settles cannot hang the window.
constexpr uint32_t kServerPollIntervalMs = 100;
constexpr uint32_t kServerWaitLimitMs = 30000;

int isServerInstalled();   // 1 when there is a server to start (on the 9x road, always)
int isServerRunning();     // 1 when the server runs
int isServerStopped();     // 1 when it has stopped (0 for a missing service, or one starting or stopping)
// 0 when the start was requested; otherwise why (when given) receives what
// failed, e.g. "the program /opt/ornix/ornixd could not be run: Permission denied".
int requestServerStart(std::string* why = nullptr);
int requestServerStop();   // 0 when the stop was requested
int isAutoStart();         // 1 when the server starts with the machine
int setAutoStart();        // 0 when the start type is automatic (also when it was already)
int setManualStart();      // 0 when the start type is manual (also when it was already)

// The server program beside the running panel; empty when its path would be
// longer than kServerProgramPathMax.
std::string serverProgramPath();

// Poll isServerRunning / isServerStopped every kServerPollIntervalMs, sleeping
// the calling thread in between, until it answers 1 or limitMs have passed.
// True when the state was reached.
bool waitForServerRunning(uint32_t limitMs = kServerWaitLimitMs);
bool waitForServerStopped(uint32_t limitMs = kServerWaitLimitMs);

}  // namespace ornix
