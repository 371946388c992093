// The configuration root of one server: domains, listeners, the server
// instance with its network server, and the log file.
#pragma once

#include <cstdint>

#include "foundation/buffered_file.h"
#include "foundation/config_model.h"

namespace ornix {

struct ServerInstance;

struct ServerConfig : DomainRoot {
  ListenerList listeners;              // rebuilt by buildListeners at each start
  ServerInstance* instance = nullptr;  // owned
  BufferedFile logFile;                // "ornixd.log"; closed until openLogFile
  int32_t logEnabled = 0;              // 1 once openLogFile has run
};

ServerConfig* initServerConfig(ServerConfig* config);
void releaseServerConfig(ServerConfig* config);
int clearDomainList(ServerConfig* config);  // 0

}  // namespace ornix
