// The network server of one server instance: turns listener entries into
// listening sockets, accepts on one listening thread, checks each client
// address, prepares the connection for its protocol and hands it to the
// least-loaded worker; a tick thread drives the workers' idle time-out.
// Results: 0 for success, 1 for failure, unless the comment says otherwise.
#pragma once

#include <cstdint>

#include "foundation/log_writer.h"
#include "platform/sync.h"
#include "server/engine/connection.h"
#include "server/engine/worker_thread.h"

namespace ornix {

struct ListenerList;

// 39 accept events and the stop event fill the 40 wait slots.
constexpr int kMaxListeners = 39;
constexpr int kListenWaitSlots = 40;
constexpr int kNetErrorSslCert = 201;
constexpr int kNetErrorSshHostKey = 202;
constexpr uint32_t kTickMilliseconds = 1000;
constexpr uint32_t kStartPollMs = 5;

// 1 admits the client (IPv4 address in network order), 0 refuses it.
using ClientAddressCheck = int (*)(uint32_t address, Domain* domain);

struct NetServer {
  LogHook logHook;                            // leading member
  ConnectionList listeners;                   // owned; one per listener entry while listening
  WorkerList workers;                         // owned
  plat::CriticalSection lock;                 // guards workers
  plat::ThreadHandle listenThread;
  plat::EventHandle stopEvent;                // wait slot 0 of the listening thread
  plat::Event* waitEvents[kListenWaitSlots] = {};
  Connection* waitConnections[kListenWaitSlots] = {};
  int32_t usedSlots = 0;
  plat::EventHandle readyEvent;               // every socket listens
  ClientAddressCheck clientCheck = nullptr;
  FrontEndHandler controlHandler = nullptr;
  FrontEndHandler dataHandler = nullptr;
  uint32_t idleTimeout = 0;                   // seconds, given to every accepted connection
  int32_t startSignal = 0;                    // 1: accepted connections get SignalStart
  plat::ThreadHandle tickThread;
  int32_t errorCode = 0;                      // 201, 202 or 0 after a failed start
};

// A new server with its tick thread running.
NetServer* initNetServer(LogCallback callback, uintptr_t userData);
// Stops listening, ends the tick thread and frees the server.
void releaseNetServer(NetServer* server);
// 0 once every listener listens; 1 otherwise, with the server reset (no listener,
// no handler left) and errorCode 201 or 202 for a missing certificate or host key.
int startListening(NetServer* server, ListenerList* listeners, ClientAddressCheck check,
                   FrontEndHandler controlHandler, FrontEndHandler dataHandler, uint32_t idleTimeout,
                   int startSignal);
// Ends the listening thread with every worker and connection; 0.
int stopListening(NetServer* server);
// The worker that took the connection, or null (the caller then releases it).
WorkerThread* assignConnection(NetServer* server, Connection* connection);
int resetNetServer(NetServer* server);  // 0
unsigned tickThread(void* server);
unsigned listenThread(void* server);
int getWorkerCount(NetServer* server);  // under the lock

}  // namespace ornix
