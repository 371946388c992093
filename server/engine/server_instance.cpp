#include "server/engine/server_instance.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/address_filter.h"
#include "foundation/config_model.h"
#include "platform/descriptor_reserve.h"
#include "platform/file.h"
#include "server/engine/net_server.h"
#include "server/engine/server_config.h"
#include "server/engine/worker_thread.h"
#include "server/paths/configured_paths.h"
#include "server/ssh/ssh_login.h"

namespace ornix {

namespace {

// Instances are built and released on one thread (the start-up thread or the
// panel's UI thread), so the count needs no lock.
int liveInstances = 0;

// The passive data port counter.
struct PassivePortAllocator {
  plat::CriticalSection lock;
  uint32_t nextPort = kFirstPassivePort;

  uint32_t take() {
    std::lock_guard<plat::CriticalSection> guard(lock);
    nextPort = nextPort + 1 > kLastPassivePort ? kFirstPassivePort : nextPort + 1;
    return nextPort;
  }
};
PassivePortAllocator* allocator = nullptr;  // while an instance exists

int listenerKind(int protocol) {
  switch (protocol) {
    case ProtocolFtpsImplicit: return ConnectionModeSsl;
    case ProtocolSsh:
    case ProtocolSshShell:
    case ProtocolSftp: return ConnectionModeSsh;
    case ProtocolTelnet: return ConnectionModeTelnet;
    case ProtocolHttp: return ConnectionModeHttp;
    case ProtocolHttps: return ConnectionModeHttps;
    default: return ConnectionModePlain;
  }
}

// A fresh program folder has no logs/: the configured log folder is made, every
// missing level of it, and the log opened there, so the log the panel names exists.
void openLogInNewFolder(BufferedFile* log) {
  if (log->handle != plat::kInvalidFile || !log->path[0]) return;
  const std::string path = log->path;
  const size_t end = path.find_last_of('/');
  if (end == std::string::npos || end == 0) return;
  for (size_t slash = path.find('/', 1); slash != std::string::npos && slash <= end; slash = path.find('/', slash + 1))
    if (!plat::fileExists(path.substr(0, slash))) plat::createDirectory(path.substr(0, slash));
  openFile(log, FileModeAppend);
}

// The platform's report of a descriptor shortage, once per occasion.
void logDescriptorShortage(const char* text) { logMessage(text, LogLevelWarn, 1, 0); }

}  // namespace

uint32_t takePassivePort() {
  if (allocator) return allocator->take();
  static PassivePortAllocator ownCounter;
  return ownCounter.take();
}

ServerInstance* initFtpServerInstance(LogCallback callback, uintptr_t userData, ServerInstance* instance) {
  instance->logHook = {1, callback, userData};
  instance->netServer = initNetServer(callback, userData);
  if (liveInstances++ == 0) allocator = new PassivePortAllocator;
  return instance;
}

void releaseFtpServerInstance(ServerInstance* instance) {
  if (--liveInstances == 0) {
    delete allocator;
    allocator = nullptr;
  }
  if (instance->netServer) {
    releaseNetServer(instance->netServer);
    instance->netServer = nullptr;
  }
}

ListenerList* buildListeners(ServerConfig* config) {
  clearListenerList(&config->listeners);
  for (Domain* domain = config->domains.first; domain; domain = domain->next) {
    if (domain->enabled != 1) continue;
    ListenerEntry* entry = appendListenerEntry(&config->listeners);
    std::snprintf(entry->address, sizeof entry->address, "%s", domain->listenAddress);
    entry->port = domain->port;
    entry->domain = domain;
    entry->kind = listenerKind(domain->protocol);
    // Every SSH session of the listener asks the server's login callback.
    if (entry->kind == ConnectionModeSsh) entry->sshAuth = authenticateSshUser;
    if (ListForm<KeyFileEntry>* keys = getKeyFileList(domain)) {
      for (KeyFileEntry* key = keys->first; key; key = key->next) {
        KeyFileEntry* copy = appendKeyFileEntry(&entry->keyFiles);
        copy->type = key->type;
        std::memcpy(copy->path, key->path, sizeof copy->path);
        std::memcpy(copy->passPhrase, key->passPhrase, sizeof copy->passPhrase);
      }
    }
  }
  return &config->listeners;
}

int startServing(ServerConfig* config) {
  if (config->logEnabled == 1) openLogInNewFolder(&config->logFile);
  beginLogging(config->logEnabled == 1 ? &config->logFile : nullptr);
  plat::setDescriptorShortageReport(logDescriptorShortage);
  buildListeners(config);
  setConfiguredPathRoot(config);  // what the accounts' renames and deletes keep whole
  NetServer* net = config->instance->netServer;
  registerSshEngine();  // SSH listeners load their host keys through it
  const int result = startListening(net, &config->listeners, checkClientAddress, onControlConnectionEvent,
                                    onDataConnectionEvent, kIdleTimeoutSeconds, 1);
  if (config->logEnabled == 1) {
    const unsigned port = config->domains.first ? config->domains.first->port : 0;
    char line[160];
    if (result == 0) {
      std::snprintf(line, sizeof line, "FTP server started - listening on port %d", port);
      logMessage(line, LogLevelNote, 1, 0);
    } else if (net->errorCode == kNetErrorSslCert) {
      std::snprintf(line, sizeof line, "FTP server could not start at port %d - SSL server cert could not be loaded", port);
      logMessage(line, LogLevelError, 1, 0);
    } else if (net->errorCode == kNetErrorSshHostKey) {
      std::snprintf(line, sizeof line, "FTP server could not start at port %d - SSH host key could not be loaded", port);
      logMessage(line, LogLevelError, 1, 0);
    } else {
      std::snprintf(line, sizeof line, "FTP server could not start - Check if another program is listening at port %d",
                    port);
      logMessage(line, LogLevelError, 1, 0);
    }
  }
  return result;
}

void logOutsideServing(ServerConfig* config, const char* text, int level) {
  if (config->logEnabled != 1) return;
  openLogInNewFolder(&config->logFile);
  beginLogging(&config->logFile);
  logMessage(text, level, 1, 0);
  endLogging();
  closeFile(&config->logFile);
}

int stopServing(ServerConfig* config) {
  const int result = stopListening(config->instance->netServer);
  setConfiguredPathRoot(nullptr);
  if (config->logEnabled == 1) {
    logMessage("FTP server stopped", LogLevelNote, 1, 0);
    // Detach first: no line may reach a file that is being closed.
    endLogging();
    closeFile(&config->logFile);
  }
  return result;
}

}  // namespace ornix
