// Worker threads: one thread serves up to 37 connections through one
// alertable wait on their events plus three control events (command, list
// changed, tick). A connection's protocol front end is called with an
// activity code and its result says what to do next. Overlapped receives and
// sends complete inside the same wait, so a connection is only ever touched by
// its own worker. Each worker creates, on first need, a data worker for its
// FTP data connections. Results: 0 for success, 1 for failure, unless the
// comment says otherwise.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/log_writer.h"
#include "platform/sync.h"
#include "server/engine/connection.h"

namespace ornix {

// 3 control events and 37 connection events fill the 40 wait slots.
constexpr int kMaxConnectionsPerWorker = 37;
constexpr int kWorkerWaitSlots = 40;
constexpr int kWorkerControlSlots = 3;
constexpr uint32_t kCommandPollMs = 5;

enum Activity { ActivityNone = 0, ActivityNetwork = 1, ActivitySignals = 2, ActivityBoth = 3 };

enum HandlerResult {
  HandlerResultWait = 1,
  HandlerResultReceive = 2,
  HandlerResultSend = 3,
  HandlerResultClose = 4,
  HandlerResultOpenData = 5,
  HandlerResultNotifyPartner = 6,
  HandlerResultReleaseData = 7,
  HandlerResultStartTls = 8,
};

// The front ends the server instance hands to the network server: the control
// handler of every accepted connection and the data handler of FTP data connections
// (both in front_end_dispatch.cpp).
int onControlConnectionEvent(Connection* connection, int activity);
int onDataConnectionEvent(Connection* connection, int activity);

struct WorkerThread {
  LogHook logHook;
  WorkerThread* next = nullptr;
  plat::ThreadHandle thread;                 // null until first started
  plat::EventHandle commandEvent;            // act on commandTarget
  plat::EventHandle listChangedEvent;        // rebuild the wait array
  plat::EventHandle tickEvent;               // once a second
  plat::EventHandle commandDoneEvent;        // set once a disconnect command was acted on
  // Never set: waited on in the slot of a connection whose failed login's delay runs,
  // so what comes for it meanwhile waits in its own event until the delay ends.
  plat::EventHandle delayedSlotEvent;
  plat::Event* waitEvents[kWorkerWaitSlots] = {};
  Connection* waitConnections[kWorkerWaitSlots] = {};
  int32_t usedSlots = 0;
  ConnectionList connections;                // owned
  plat::CriticalSection lock;                // guards connections
  FrontEndHandler handler = nullptr;
  FrontEndHandler dataHandler = nullptr;     // for this worker's data worker; none in a data worker
  Connection* commandTarget = nullptr;       // none means stop
  WorkerThread* dataWorker = nullptr;        // touched by the worker's own thread only
};

WorkerThread* initWorkerThread(WorkerThread* worker);
// Closes the events, frees the remaining connections. The thread must have ended.
void releaseWorkerThread(WorkerThread* worker);
int getConnectionCount(WorkerThread* worker);  // under the lock
// Appends a connection the listening thread prepared completely and wakes the worker;
// null when the thread cannot be started (the connection is then not kept).
Connection* addAcceptedConnection(WorkerThread* worker, Connection* connection);
// A new FTP data connection with a new, unconnected socket (null when none could be
// had), made ready by prepare (when given) before it is listed and the thread woken;
// null when the thread cannot start.
Connection* addOutgoingConnection(WorkerThread* worker, const std::function<void(Connection*)>& prepare = {});
int wakeWorkerThread(WorkerThread* worker);  // 0, 1 when the thread could not be started
// From a completion routine, or once a closed connection's shell has ended: removes
// and frees the connection unless I/O is outstanding or its shell is still being
// ended (0 then, and a later call frees it); 1 when it was not listed.
int freeConnectionDeferred(WorkerThread* worker, Connection* connection);
// On a worker's thread, for a result a front end gives outside its worker's call (a
// login check's answer): acted on now, or held with the login answer while that is
// held. Nothing on a thread that is no worker.
void actOnLateResult(Connection* connection, int result);
int stopWorkerThread(WorkerThread* worker);                          // 0 once the thread has ended
int requestDisconnect(WorkerThread* worker, Connection* connection); // 0, 1 when the thread does not run
void rebuildWaitArray(WorkerThread* worker);
unsigned runWorkerThread(void* worker);  // the thread routine; 0 when stopped

// The worker list of a network server.
struct WorkerList {
  WorkerThread* head = nullptr;
  WorkerThread* tail = nullptr;
  int32_t count = 0;
};

// A new, initialised worker at the end of the list.
WorkerThread* appendWorkerThread(WorkerList* list);
// Unlinks, releases and frees one (its thread must have ended); 1 when it is not listed.
int removeWorkerThread(WorkerList* list, WorkerThread* worker);
void clearWorkerList(WorkerList* list);

}  // namespace ornix
