/*
 * Sets up and tears down one server's configuration root. Init empties the domains and listeners,
 * readies a closed owner-only log and creates the server instance. Release frees the instance
 * before closing the log and clearing listeners and domains.
 */
#include "server/engine/server_config.h"

#include "foundation/log_writer.h"
#include "server/engine/server_instance.h"

namespace ornix {

ServerConfig* initServerConfig(ServerConfig* config) {
  listReset(config->domains);
  config->listeners = {};
  initBufferedFile(&config->logFile, "");
  config->logFile.ownerOnly = true;  // the log names accounts, addresses and paths
  config->logEnabled = 0;
  config->instance = initFtpServerInstance(logMessage, 0, new ServerInstance);
  // Points into the instance, so it is valid only until releaseServerConfig deletes that instance.
  config->logHook = &config->instance->logHook;
  return config;
}

void releaseServerConfig(ServerConfig* config) {
  if (config->instance) {
    releaseFtpServerInstance(config->instance);
    delete config->instance;
    config->instance = nullptr;
  }
  releaseBufferedFile(&config->logFile);
  clearListenerList(&config->listeners);
  clearDomainList(config);
}

int clearDomainList(ServerConfig* config) {
  clearDomains(config);
  return 0;
}

}  // namespace ornix
