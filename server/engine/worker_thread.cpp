#include "server/engine/worker_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "server/engine/login_checks.h"
#include "server/engine/tls_adapter.h"

namespace ornix {

namespace {

using Guard = std::lock_guard<plat::CriticalSection>;

// The worker whose thread this is; none on other threads.
thread_local WorkerThread* servingWorker = nullptr;

void logNote(WorkerThread* worker, const char* format, const char* address) {
  char line[128];
  std::snprintf(line, sizeof line, format, address);
  logThroughHook(&worker->logHook, line, LogLevelNote, 1);
}

// Ends c's FTP data connection. The data worker keeps its thread for the next
// transfer (a session of many small files would otherwise start one per file); it
// ends with its worker. A partner that has ended its transfer and closed its socket
// touches nothing of c any more: it is told to close (SignalDataDone), and c goes on
// at once instead of waiting for the data worker. Any other is closed by the data
// worker before this returns.
void releaseDataLink(WorkerThread* worker, Connection* connection, bool partnerMayBeQuiet = false) {
  Connection* partner = connection->partner;
  connection->partner = nullptr;
  if (!worker->dataWorker || !partner) return;
  if (partnerMayBeQuiet && !partner->socket) {
    signalConnection(partner, SignalDataDone);
    return;
  }
  requestDisconnect(worker->dataWorker, partner);
}

// Frees a connection that is in no list. Its shell link is released first, so
// the bridge's threads can no longer call into the connection being freed.
void freeServedConnection(Connection* connection) {
  releaseShellLink(&connection->session.shellLink);
  freeConnection(connection);
}

void freeServedList(ConnectionList* list) {
  for (Connection* c = list->head; c;) {
    Connection* next = c->next;
    freeServedConnection(c);
    c = next;
  }
  *list = {};
}

// Whether a closed connection must stay until its I/O completes or its shell has ended.
bool freeingDeferred(const Connection* connection) {
  return connection->receivePending || connection->sendPending || shellLinkBusy(&connection->session.shellLink);
}

// Closes c; it is freed now, or later: by its last completion when I/O is
// outstanding, or when the signal of its shell's end comes (serveConnection),
// so a shell being stopped never holds the worker up.
void closeWorkerConnection(WorkerThread* worker, Connection* connection) {
  if (!connection->isDataConnection) {
    releaseDataLink(worker, connection);
    logNote(worker, "Connection from %s disconnected", connection->peerAddressText);
  }
  disarmNetworkEvents(connection);
  closeConnectionSocket(connection);
  requestShellStop(&connection->session.shellLink);
  connection->loginDelayEnd = {};  // nothing is answered any more
  if (freeingDeferred(connection)) {
    connection->deferredFreeOwner = worker;
    rebuildWaitArray(worker);
    return;
  }
  {
    Guard guard(worker->lock);
    unlinkConnection(&worker->connections, connection);
  }
  rebuildWaitArray(worker);
  // Freed outside the lock: the listening thread reads the count under it.
  freeServedConnection(connection);
}

// Result 5: a new data connection on the data worker, linked to c as its partner.
void openDataConnection(WorkerThread* worker, Connection* connection) {
  if (!worker->dataWorker) {
    WorkerThread* dataWorker = initWorkerThread(new WorkerThread);
    dataWorker->logHook = {1, worker->logHook.callback, worker->logHook.userData};
    dataWorker->handler = worker->dataHandler;
    worker->dataWorker = dataWorker;
  }
  // Made ready and started before the data worker is woken: one wake-up, and the
  // data worker never sees the connection half set up.
  DataChannelParams* params = getDataChannelParams(&connection->session);
  auto prepare = [&](Connection* data) {
    data->idleTimeout.exchange(connection->idleTimeout.load());
    data->domain = connection->domain;
    setConnectionSslCtx(data, connection->sslCtx);
    resizeIoBuffers(data, kDataIoBufferSize);
    if (params && params->protectData == 1) attachTlsSession(data, ConnectionModeSsl);
    connection->partner = data;
    data->partner = connection;
    if (params) {
      if (DataChannelParams* copy = getDataChannelParams(&data->session)) copyDataChannelParams(copy, params);
    }
    signalConnection(data, SignalStart);
  };
  Connection* data = worker->dataWorker->handler ? addOutgoingConnection(worker->dataWorker, prepare) : nullptr;
  if (!data) {
    // The front end learns of the failed set-up as of a released data link.
    connection->partner = nullptr;
    signalConnection(connection, SignalDataDone);
  }
}

void actOnResult(WorkerThread* worker, Connection* connection, int result) {
  switch (result) {
    case HandlerResultReceive:
      // The receive a probe left outstanding serves this request too; its run
      // ends by waking the front end as any run does.
      if (connection->receivePending) break;
      if (startReceive(connection, 1) != 0) signalConnection(connection, SignalIoReady);
      break;
    case HandlerResultStartTls:
      attachTlsSession(connection, ConnectionModeSsl);
      if (connection->session.receiveQueue.total > 0)
        pushQueuedBytesToTls(&connection->session.receiveQueue, connection);
      stepTlsHandshake(connection);
      [[fallthrough]];
    case HandlerResultSend:
      if (startSend(connection, 1) != 0) signalConnection(connection, SignalIoReady);
      break;
    case HandlerResultClose:
      closeWorkerConnection(worker, connection);
      break;
    case HandlerResultOpenData:
      openDataConnection(worker, connection);
      break;
    case HandlerResultNotifyPartner:
      if (connection->partner) signalConnection(connection->partner, SignalPartner);
      break;
    case HandlerResultReleaseData:
      // The front end releases only after its partner's notice, so the partner is
      // settled and its socket may be looked at.
      releaseDataLink(worker, connection, true);
      signalConnection(connection, SignalDataDone);
      break;
    default:
      break;
  }
}

bool deadlinePassed(const Connection* connection, std::chrono::steady_clock::time_point now) {
  return connection->deadline != std::chrono::steady_clock::time_point{} && connection->deadline <= now;
}

void onTick(WorkerThread* worker) {
  if (worker->dataWorker) plat::setEvent(worker->dataWorker->tickEvent.get());
  const auto now = std::chrono::steady_clock::now();
  Connection* due[kWorkerWaitSlots];
  int dueCount = 0;
  for (int slot = kWorkerControlSlots; slot < worker->usedSlots; ++slot) {
    Connection* connection = worker->waitConnections[slot];
    if (connection->deferredFreeOwner) continue;  // closed, waiting for its I/O
    // A client that left while its login is checked: its socket is not read meanwhile,
    // so its close is looked for here; a queued check is then skipped.
    if (deadlinePassed(connection, now) || loginCheckClientLeft(connection)) {
      due[dueCount++] = connection;
      continue;
    }
    const long timeout = connection->idleTimeout.load();
    if (timeout == 0) continue;
    if (++connection->idleCounter > timeout) {
      connection->idleCounter = 0;
      signalConnection(connection, SignalIdleTimeout);
    }
  }
  // Closed here, not asked: a client that keeps sending must not keep its connection.
  for (int i = 0; i < dueCount; ++i) closeWorkerConnection(worker, due[i]);
}

void serveConnection(WorkerThread* worker, Connection* connection) {
  if (loginDelayRunning(connection)) {
    // Woken by its own I/O before the delay's slot stood in: events and signals
    // stay where they are until the delay ends.
    rebuildWaitArray(worker);
    return;
  }
  collectConnectionEvents(connection);
  if (connection->deferredFreeOwner) {
    // Closed: no front-end call any more. Woken by its shell's end, it is freed
    // unless I/O is still outstanding (the last completion frees it then).
    freeConnectionDeferred(worker, connection);
    return;
  }
  const int activity = (connection->networkEvents.networkEvents != 0 ? ActivityNetwork : 0) |
                       (connection->handledSignals != 0 ? ActivitySignals : 0);
  const int result = worker->handler ? worker->handler(connection, activity) : HandlerResultClose;
  if (!connection->idleRestartsOnSend) connection->idleCounter = 0;
  if (loginDelayRunning(connection)) {
    // A login failed in this call: its answer goes out when the delay ends.
    connection->delayedResult = result;
    rebuildWaitArray(worker);
    return;
  }
  actOnResult(worker, connection, result);
}

// Ends the failed-login delays that are due: the connection waits on its own event
// again, and the front end's result of the failing call is acted on now.
void endDueLoginDelays(WorkerThread* worker) {
  const auto now = std::chrono::steady_clock::now();
  for (int slot = kWorkerControlSlots; slot < worker->usedSlots; ++slot) {
    Connection* connection = worker->waitConnections[slot];
    if (!loginDelayRunning(connection) || connection->loginDelayEnd > now) continue;
    connection->loginDelayEnd = {};
    rebuildWaitArray(worker);
    // May close the connection and rebuild the array: a connection moved into this
    // slot is looked at in the next round.
    actOnResult(worker, connection, connection->delayedResult);
  }
}

// Milliseconds until the first probe deadline or failed-login delay end of the
// worker's connections; kInfinite when neither runs.
uint32_t timeToNextWake(WorkerThread* worker) {
  using namespace std::chrono;
  steady_clock::time_point first = steady_clock::time_point::max();
  for (int slot = kWorkerControlSlots; slot < worker->usedSlots; ++slot) {
    const Connection* connection = worker->waitConnections[slot];
    if (probeArmed(connection)) first = std::min(first, connection->probeDeadline);
    if (loginDelayRunning(connection)) first = std::min(first, connection->loginDelayEnd);
  }
  if (first == steady_clock::time_point::max()) return plat::kInfinite;
  const auto left = duration_cast<milliseconds>(first - steady_clock::now()).count();
  // Rounded up, so the wake-up does not come a moment before the deadline.
  return left < 0 ? 0 : static_cast<uint32_t>(left + 1);
}

void endDueProbes(WorkerThread* worker) {
  const auto now = std::chrono::steady_clock::now();
  for (int slot = kWorkerControlSlots; slot < worker->usedSlots; ++slot) {
    Connection* connection = worker->waitConnections[slot];
    if (probeArmed(connection) && connection->probeDeadline <= now) endProbe(connection);
  }
}

bool anyIoOutstanding(WorkerThread* worker) {
  Guard guard(worker->lock);
  for (Connection* c = worker->connections.head; c; c = c->next)
    if (c->receivePending || c->sendPending) return true;
  return false;
}

// The stop command: every connection ends, the data worker too; then the thread returns.
void stopOwnThread(WorkerThread* worker) {
  ConnectionList ended;
  {
    Guard guard(worker->lock);
    for (Connection* c = worker->connections.head; c; c = c->next) {
      if (!c->isDataConnection && c->socket) {
        releaseDataLink(worker, c);
        logNote(worker, "Connection from %s forcibly disconnected by server", c->peerAddressText);
      }
      disarmNetworkEvents(c);
      closeConnectionSocket(c);
      requestShellStop(&c->session.shellLink);  // every shell ends at once, not one after the other
    }
    if (worker->dataWorker) stopWorkerThread(worker->dataWorker);
    // The closed sockets complete their I/O as aborted, inside this wait.
    while (anyIoOutstanding(worker)) plat::sleepEx(plat::kInfinite, true);
    ended = worker->connections;
    worker->connections = {};
  }
  rebuildWaitArray(worker);
  freeServedList(&ended);
  plat::resetEvent(worker->commandEvent.get());
  releaseOpenSslThread();
  if (WorkerThread* dataWorker = worker->dataWorker) {
    stopWorkerThread(dataWorker);
    releaseWorkerThread(dataWorker);
    delete dataWorker;
    worker->dataWorker = nullptr;
  }
}

}  // namespace

WorkerThread* initWorkerThread(WorkerThread* worker) {
  worker->logHook = {1, nullptr, 0};
  worker->thread.reset();
  worker->connections = {};
  worker->commandTarget = nullptr;
  worker->handler = worker->dataHandler = nullptr;
  worker->dataWorker = nullptr;
  worker->commandEvent = plat::createEvent(false);
  worker->listChangedEvent = plat::createEvent(false);
  worker->tickEvent = plat::createEvent(false);
  worker->commandDoneEvent = plat::createEvent(false);
  worker->delayedSlotEvent = plat::createEvent(false);
  worker->waitEvents[0] = worker->commandEvent.get();
  worker->waitEvents[1] = worker->listChangedEvent.get();
  worker->waitEvents[2] = worker->tickEvent.get();
  for (int i = 0; i < kWorkerWaitSlots; ++i) worker->waitConnections[i] = nullptr;
  worker->usedSlots = kWorkerControlSlots;
  return worker;
}

void releaseWorkerThread(WorkerThread* worker) {
  if (worker->thread && !plat::isThreadRunning(worker->thread)) worker->thread.reset();
  {
    Guard guard(worker->lock);
    freeServedList(&worker->connections);
  }
  for (int i = 0; i < kWorkerWaitSlots; ++i) {
    worker->waitEvents[i] = nullptr;
    worker->waitConnections[i] = nullptr;
  }
  worker->usedSlots = 0;
  worker->commandEvent.reset();
  worker->listChangedEvent.reset();
  worker->tickEvent.reset();
  worker->commandDoneEvent.reset();
  worker->delayedSlotEvent.reset();
}

int getConnectionCount(WorkerThread* worker) {
  Guard guard(worker->lock);
  return worker->connections.count;
}

Connection* addAcceptedConnection(WorkerThread* worker, Connection* connection) {
  {
    Guard guard(worker->lock);
    appendPreparedConnection(&worker->connections, connection);
  }
  if (wakeWorkerThread(worker) != 0) {
    Guard guard(worker->lock);
    unlinkConnection(&worker->connections, connection);
    return nullptr;
  }
  return connection;
}

Connection* addOutgoingConnection(WorkerThread* worker, const std::function<void(Connection*)>& prepare) {
  Connection* connection;
  {
    Guard guard(worker->lock);
    connection = appendConnection(&worker->connections);
    connection->logHook = {1, worker->logHook.callback, worker->logHook.userData};
    connection->isDataConnection = 1;  // its socket is an account's
    openConnectionSocket(connection);
    if (prepare) prepare(connection);
  }
  if (wakeWorkerThread(worker) != 0) {
    Guard guard(worker->lock);
    clearConnectionList(&worker->connections);
    return nullptr;
  }
  return connection;
}

int wakeWorkerThread(WorkerThread* worker) {
  if (plat::isThreadRunning(worker->thread)) {
    plat::setEvent(worker->listChangedEvent.get());
    return 0;
  }
  worker->thread = plat::beginThread(runWorkerThread, worker);
  return worker->thread ? 0 : 1;
}

int freeConnectionDeferred(WorkerThread* worker, Connection* connection) {
  if (freeingDeferred(connection)) return 0;
  int result;
  {
    Guard guard(worker->lock);
    result = unlinkConnection(&worker->connections, connection);
  }
  rebuildWaitArray(worker);
  if (result == 0) freeServedConnection(connection);
  return result;
}

void actOnLateResult(Connection* connection, int result) {
  WorkerThread* worker = servingWorker;
  if (!worker) return;
  if (!connection->idleRestartsOnSend) connection->idleCounter = 0;
  rebuildWaitArray(worker);  // on its own event again, or on the delay's slot
  if (loginDelayRunning(connection)) {
    connection->delayedResult = result;
    return;
  }
  actOnResult(worker, connection, result);
}

int stopWorkerThread(WorkerThread* worker) {
  if (!plat::isThreadRunning(worker->thread)) return 0;
  worker->commandTarget = nullptr;
  plat::setEvent(worker->commandEvent.get());
  // Woken by the thread's end itself: a poll would add its period to every stop.
  while (plat::isThreadRunning(worker->thread)) plat::waitForThread(worker->thread, plat::kInfinite, false);
  return 0;
}

int requestDisconnect(WorkerThread* worker, Connection* connection) {
  if (!plat::isThreadRunning(worker->thread)) return 1;
  plat::resetEvent(worker->commandDoneEvent.get());
  worker->commandTarget = connection;
  plat::setEvent(worker->commandEvent.get());
  // Woken when the command was acted on (or the thread ended), not by a poll:
  // every transfer's end waits here while the data worker serves other sessions.
  plat::Event* const done[] = {worker->commandDoneEvent.get(), plat::threadEndEvent(worker->thread)};
  while (plat::isEventSet(worker->commandEvent.get()) && plat::isThreadRunning(worker->thread))
    plat::waitForEvents(2, done, plat::kInfinite, false);
  return 0;
}

void rebuildWaitArray(WorkerThread* worker) {
  worker->waitEvents[0] = worker->commandEvent.get();
  worker->waitEvents[1] = worker->listChangedEvent.get();
  worker->waitEvents[2] = worker->tickEvent.get();
  int used = kWorkerControlSlots;
  {
    Guard guard(worker->lock);
    for (Connection* c = worker->connections.head; c && used < kWorkerWaitSlots; c = c->next) {
      worker->waitEvents[used] = loginDelayRunning(c) ? worker->delayedSlotEvent.get() : c->networkEvent.get();
      worker->waitConnections[used] = c;
      ++used;
    }
  }
  for (int i = used; i < kWorkerWaitSlots; ++i) {
    worker->waitEvents[i] = nullptr;
    worker->waitConnections[i] = nullptr;
  }
  worker->usedSlots = used;
}

unsigned runWorkerThread(void* argument) {
  WorkerThread* worker = static_cast<WorkerThread*>(argument);
  servingWorker = worker;
  rebuildWaitArray(worker);
  for (;;) {
    // Completions run one round per wait, so commands, new connections and the
    // events of every connection are seen between rounds, however busy one is.
    const uint32_t woken = plat::waitForEvents(static_cast<size_t>(worker->usedSlots), worker->waitEvents,
                                               timeToNextWake(worker), true);
    endDueProbes(worker);
    endDueLoginDelays(worker);
    if (woken == plat::kWaitIoCompletion || woken == plat::kWaitTimeout) continue;
    // The count is read at every step: serving a slot may rebuild the array.
    for (int slot = 0; slot < worker->usedSlots; ++slot) {
      if (!plat::isEventSet(worker->waitEvents[slot])) continue;
      switch (slot) {
        case 0:
          if (!worker->commandTarget) {
            stopOwnThread(worker);
            return 0;
          } else {
            Connection* target = worker->commandTarget;
            bool listed;
            {
              Guard guard(worker->lock);
              listed = containsConnection(&worker->connections, target);
            }
            // A data connection whose transfer ended has closed its socket already.
            if (listed && !target->deferredFreeOwner) closeWorkerConnection(worker, target);
            rebuildWaitArray(worker);
            plat::resetEvent(worker->commandEvent.get());
            plat::setEvent(worker->commandDoneEvent.get());
          }
          break;
        case 1:
          // Reset before the rebuild, so a connection added meanwhile is not missed.
          plat::resetEvent(worker->listChangedEvent.get());
          rebuildWaitArray(worker);
          break;
        case 2:
          plat::resetEvent(worker->tickEvent.get());
          onTick(worker);
          break;
        default:
          serveConnection(worker, worker->waitConnections[slot]);
          break;
      }
    }
    // A wait returns a set event before any completion: a round of completions follows each
    // round of events, so a connection that keeps waking itself (a pattern's listing going
    // on a piece at a time) never holds up the others' I/O.
    plat::sleepEx(0, true);
  }
}

WorkerThread* appendWorkerThread(WorkerList* list) {
  WorkerThread* worker = initWorkerThread(new WorkerThread);
  worker->next = nullptr;
  if (list->tail)
    list->tail->next = worker;
  else
    list->head = worker;
  list->tail = worker;
  ++list->count;
  return worker;
}

int removeWorkerThread(WorkerList* list, WorkerThread* worker) {
  WorkerThread* previous = nullptr;
  for (WorkerThread* w = list->head; w; previous = w, w = w->next) {
    if (w != worker) continue;
    if (previous)
      previous->next = w->next;
    else
      list->head = w->next;
    if (list->tail == w) list->tail = previous;
    --list->count;
    releaseWorkerThread(w);
    delete w;
    return 0;
  }
  return 1;
}

void clearWorkerList(WorkerList* list) {
  for (WorkerThread* w = list->head; w;) {
    WorkerThread* next = w->next;
    releaseWorkerThread(w);
    delete w;
    w = next;
  }
  *list = {};
}

}  // namespace ornix
