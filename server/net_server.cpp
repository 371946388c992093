/*
 * Creates and frees a network server's state and validates a listener list before setting the
 * listening flag; nothing here opens sockets, and stopListening only clears the flag.
 */
#include "server/net_server.h"

#include "foundation/config_model.h"

namespace ornix {

NetServer* initNetServer(LogCallback callback, uintptr_t userData) {
  NetServer* server = new NetServer;
  server->logHook = {1, callback, userData};
  return server;
}

void releaseNetServer(NetServer* server) {
  stopListening(server);
  delete server;
}

int startListening(NetServer* server, ListenerList* listeners) {
  server->errorCode = 0;
  int count = 0;
  for (ListenerEntry* entry = listeners->first; entry; entry = entry->next) {
    // A port of 0 or above 65535 fails the whole start with a log line; an empty list fails
    // without one.
    if (entry->port == 0 || entry->port > 65535) {
      logThroughHook(&server->logHook, "A valid port number must be specified for the server to listen", 3, 1);
      return 1;
    }
    ++count;
  }
  if (count == 0) return 1;
  if (count > kMaxListeners) {
    logThroughHook(&server->logHook, "Too many addresses to listen", 3, 1);
    return 1;
  }
  server->listening = 1;
  return 0;
}

int stopListening(NetServer* server) {
  server->listening = 0;
  return 0;
}

}  // namespace ornix
