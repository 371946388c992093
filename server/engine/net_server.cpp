/*
 * Starts and stops a server's set of TCP listeners and hands each accepted connection to a worker
 * thread. startListening validates the configured entries, prepares each listener (TLS context,
 * SSH host keys or AUTH TLS context), then starts listenThread and polls until that thread signals
 * ready or ends. listenThread waits on the wait slots, where slot 0 is the stop event and each
 * later slot is one listener's network event, and accepts one client per signalled listener.
 * assignConnection picks or creates a worker under server->lock, and tickThread sets every
 * worker's tick event under that same lock. The required order is initNetServer, then
 * startListening or stopListening any number of times, then releaseNetServer.
 */
#include "server/engine/net_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/config_model.h"
#include "platform/file.h"
#include "server/engine/process_life.h"
#include "server/engine/tls_adapter.h"

namespace ornix {

namespace net = plat::net;

namespace {

using Guard = std::lock_guard<plat::CriticalSection>;

// Set by the first network server of the process; cleared by the release of one.
std::atomic<bool> networkStarted{false};

void logError(NetServer* server, const char* text) { logThroughHook(&server->logHook, text, LogLevelError, 1); }

// A listener that cannot start names itself and the cause, beside the general
// line of its failure, so the administrator knows which server to mend.
void logListenerFailure(NetServer* server, const char* address, uint32_t port, const std::string& cause) {
  // An empty address is shown as "any": address "" and port 21 give "Could not listen on address:
  // any and port: 21 because ...".
  const std::string line = "Could not listen on address: " + std::string(address[0] ? address : "any") +
                           " and port: " + std::to_string(port) + " because " + cause;
  logError(server, line.c_str());
}

// "path: the system's reason" when a key or certificate file cannot be read, else "".
std::string unreadableFile(const char* path) {
  const std::string native = plat::toNativePath(path);
  if (native.empty()) return "no file is named";
  // The file is opened only to test that it can be read and is closed at once. An empty result
  // means the cause lies in its content.
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return native + ": " + std::strerror(errno);
  ::close(fd);
  return std::string();
}

// The last key-file entry of the type, or null.
KeyFileEntry* lastKeyFile(ListenerEntry* entry, int type) {
  KeyFileEntry* found = nullptr;
  // The walk always goes to the end, so when a listener has two entries of a type, the later one
  // wins.
  for (KeyFileEntry* key = entry->keyFiles.first; key; key = key->next)
    if (key->type == type) found = key;
  return found;
}

// Ends a failed start: no listener and no handler are left behind.
int failStart(NetServer* server, int errorCode) {
  // The prepared listeners are freed before the handlers and wait slots are reset. errorCode is
  // set last, because the reset leaves it alone. The result is always 1, so callers can return it
  // directly.
  clearConnectionList(&server->listeners);
  resetNetServer(server);
  server->errorCode = errorCode;
  return 1;
}

// Implicit TLS: the certificate and key must load, or nobody could connect.
// *cause tells why they did not.
bool prepareTlsListener(Connection* listener, ListenerEntry* entry, std::string* cause) {
  KeyFileEntry* key = lastKeyFile(entry, KeyTypeSslKey);
  KeyFileEntry* certificate = lastKeyFile(entry, KeyTypeSslCertificate);
  if (!key || !certificate) {
    *cause = "no SSL certificate and private key are configured for it";
    return false;
  }
  // The context is created here. On failure it is released and deleted; on success the listener
  // owns it through tlsContext.
  SslContext* context = createSslContext(new SslContext);
  if (!context->context || loadKeyAndCertificate(context, certificate->path, key->path, key->passPhrase) != 0) {
    releaseSslContext(context);
    delete context;
    // The cause is looked for in this order: an unreadable certificate file, then an unreadable
    // key file, then bad content or a wrong pass phrase. A path that serves as both key and
    // certificate is named once.
    std::string problem = unreadableFile(certificate->path);
    if (problem.empty()) problem = unreadableFile(key->path);
    if (problem.empty()) {
      problem = plat::toNativePath(certificate->path);
      if (std::strcmp(key->path, certificate->path) != 0) problem += " with " + plat::toNativePath(key->path);
      problem += ": not a certificate with its private key (PEM or PKCS#12), or a wrong pass phrase";
    }
    *cause = "its SSL certificate could not be loaded - " + problem;
    return false;
  }
  listener->tlsContext = context;
  setConnectionSslCtx(listener, context->context);
  attachTlsSession(listener, entry->kind);
  return true;
}

// SSH: at least one host key must load. *cause tells why none did.
bool prepareSshListener(Connection* listener, ListenerEntry* entry, std::string* cause) {
  const SshEngine* engine = sshEngine();
  if (!engine || attachSshSession(listener) != 0) {
    *cause = "its SSH session could not be set up";
    return false;
  }
  // The listener's session keeps the auth callback, and prepareAcceptedConnection copies it to
  // each accepted SSH connection.
  engine->setAuthCallback(listener->sshSession, entry->sshAuth, listener);
  bool loaded = false;
  std::string problems;
  // Every host-key entry is tried. One loaded key is enough for success, even when the others
  // failed.
  for (KeyFileEntry* key = entry->keyFiles.first; key; key = key->next) {
    if (key->type != KeyTypeSshHost) continue;
    if (engine->loadHostKeyFile(key->path, listener->sshSession, key->passPhrase) == 0) {
      loaded = true;
    } else {
      std::string problem = unreadableFile(key->path);
      if (problem.empty())
        problem = plat::toNativePath(key->path) + ": not an RSA or DSA private key in PEM form, or a wrong pass phrase";
      problems += (problems.empty() ? "" : "; ") + problem;
    }
  }
  *cause = problems.empty() ? "no SSH host key is configured for it" : "no SSH host key could be loaded - " + problems;
  return loaded;
}

// A port of 0 or above 65535 is refused. The unsigned type rules out negative ports.
bool validPort(uint32_t port) { return port > 0 && port <= 65535; }

// Sets an accepted connection up completely for its listener's protocol.
Connection* prepareAcceptedConnection(NetServer* server, Connection* listener, const sockaddr_in& peer,
                                      net::SocketHandle socket) {
  Connection* connection = new Connection;
  initConnection(connection);
  // The connection logs through the server's own callback and user data.
  connection->logHook = {1, server->logHook.callback, server->logHook.userData};
  attachAcceptedSocket(peer, std::move(socket), connection);
  // Every reply is written whole: Nagle would only hold a short reply back until
  // the client's delayed ACK of the previous one (40 ms after each FTP transfer).
  const int noDelay = 1;
  // A failure to set this option is ignored, and the connection still works.
  net::setSocketOption(connection->socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  connection->domain = listener->domain;
  setConnectionSslCtx(connection, listener->sslCtx);
  // TLS modes get a TLS session in the listener's mode. SSH gets the listener's host keys and auth
  // callback, with the connection as the callback's argument; when attachSshSession fails, the
  // connection is still returned. Plain FTP keeps the mode that initConnection gave it.
  switch (listener->mode) {
    case ConnectionModeSsl:
    case ConnectionModeHttps:
      attachTlsSession(connection, listener->mode);
      break;
    case ConnectionModeSsh:
      if (attachSshSession(connection) == 0) {
        const SshEngine* engine = sshEngine();
        engine->copyHostKeys(connection->sshSession, listener->sshSession);
        engine->setAuthCallback(connection->sshSession, engine->authCallback(listener->sshSession), connection);
      }
      break;
    case ConnectionModeTelnet:
    case ConnectionModeHttp:
      connection->mode = listener->mode;
      break;
    default:
      break;
  }
  // Only the value 1 of startSignal sends SignalStart to a new connection.
  if (server->startSignal == 1) signalConnection(connection, SignalStart);
  selectNetworkEvents(connection, net::kFdRead | net::kFdClose);
  return connection;
}

void acceptOne(NetServer* server, Connection* listener) {
  // Events are collected first. Nothing is accepted unless the accept bit is set with no error
  // code. Each wake accepts at most one socket.
  collectConnectionEvents(listener);
  const net::NetworkEvents& events = listener->networkEvents;
  if (!(events.networkEvents & net::kFdAccept) || events.errorCode[net::kFdAcceptBit] != 0) return;
  sockaddr_in peer = {};
  net::SocketHandle socket = net::acceptSocket(listener->socket, &peer);
  if (!socket) return;
  // When no clientCheck is set, every client is refused.
  if (!server->clientCheck || server->clientCheck(peer.sin_addr.s_addr, listener->domain) == 0) {
    // Refused: closed without a single byte.
    net::shutdownSocket(socket, net::kSdBoth);
    net::closeSocket(socket);
    return;
  }
  Connection* connection = prepareAcceptedConnection(server, listener, peer, std::move(socket));
  // When no worker takes the connection, the connection is freed here, so nothing is left behind.
  if (!assignConnection(server, connection)) {
    logError(server, "Could not assign connection to thread - insufficient system resources");
    freeConnection(connection);
  }
}

// The stop event: listeners closed, every worker stopped and freed.
void stopListenThread(NetServer* server) {
  // Listeners are disarmed before their sockets close, so no event arrives for a closed socket.
  for (Connection* listener = server->listeners.head; listener; listener = listener->next) {
    disarmNetworkEvents(listener);
    closeConnectionSocket(listener);
  }
  clearConnectionList(&server->listeners);
  {
    // Workers are stopped and freed under the lock that tickThread holds while it sets their tick
    // events.
    Guard guard(server->lock);
    for (WorkerThread* worker = server->workers.head; worker; worker = worker->next) stopWorkerThread(worker);
    clearWorkerList(&server->workers);
  }
  // The stop event is reset so that the next listening thread does not stop at once.
  plat::resetEvent(server->stopEvent.get());
  releaseOpenSslThread();
}

}  // namespace

NetServer* initNetServer(LogCallback callback, uintptr_t userData) {
  NetServer* server = new NetServer;
  server->logHook = {1, callback, userData};
  // The exchange lets only the first server of the process start the network layer.
  if (!networkStarted.exchange(true)) net::wsaStartup();
  server->stopEvent = plat::createEvent(false);
  server->waitEvents[0] = server->stopEvent.get();
  server->usedSlots = 1;
  server->readyEvent = plat::createEvent(false);
  // The tick thread runs from here until releaseNetServer stops it with an APC.
  server->tickThread = plat::beginThread(tickThread, server);
  return server;
}

void releaseNetServer(NetServer* server) {
  // Listening stops first, which waits for the listening thread, before the tick thread is woken
  // by the APC and joined.
  stopListening(server);
  if (server->tickThread) {
    plat::queueUserApc(stopApc, server->tickThread, 0);
    plat::waitForThread(server->tickThread, plat::kInfinite);
    server->tickThread.reset();
  }
  server->stopEvent.reset();
  server->readyEvent.reset();
  // The listening thread's handle is dropped only when that thread is no longer running.
  if (server->listenThread && !plat::isThreadRunning(server->listenThread)) server->listenThread.reset();
  // The network layer is cleaned up once, by whichever release clears the flag.
  if (networkStarted.exchange(false)) net::wsaCleanup();
  clearWorkerList(&server->workers);
  clearConnectionList(&server->listeners);
  delete server;
}

unsigned tickThread(void* argument) {
  NetServer* server = static_cast<NetServer*>(argument);
  for (;;) {
    // The alertable sleep ends with kWaitIoCompletion only when an APC ran, which is the stop sent
    // by releaseNetServer. Any other wake is a tick.
    if (plat::sleepEx(kTickMilliseconds, true) == plat::kWaitIoCompletion) return 0;
    Guard guard(server->lock);
    for (WorkerThread* worker = server->workers.head; worker; worker = worker->next)
      plat::setEvent(worker->tickEvent.get());
  }
}

// Clears the handlers and every wait slot except slot 0, which keeps the stop event. Listeners,
// workers and errorCode are left as they are.
int resetNetServer(NetServer* server) {
  server->clientCheck = nullptr;
  server->controlHandler = nullptr;
  server->dataHandler = nullptr;
  server->waitEvents[0] = server->stopEvent.get();
  for (int i = 1; i < kListenWaitSlots; ++i) {
    server->waitEvents[i] = nullptr;
    server->waitConnections[i] = nullptr;
  }
  server->usedSlots = 1;
  return 0;
}

int startListening(NetServer* server, ListenerList* listeners, ClientAddressCheck check,
                   FrontEndHandler controlHandler, FrontEndHandler dataHandler, uint32_t idleTimeout,
                   int startSignal) {
  // OpenSSL is set up and any earlier listening is stopped before the new handlers are stored.
  server->errorCode = 0;
  setupOpenSsl();
  stopListening(server);
  server->clientCheck = check;
  server->controlHandler = controlHandler;
  server->dataHandler = dataHandler;
  server->idleTimeout = idleTimeout;
  server->startSignal = startSignal;

  int count = 0;
  bool portsValid = true;
  // Every entry is checked before failing, so each bad port is logged, not only the first.
  for (ListenerEntry* entry = listeners ? listeners->first : nullptr; entry; entry = entry->next) {
    ++count;
    if (validPort(entry->port)) continue;
    portsValid = false;
    logListenerFailure(server, entry->address, entry->port, "the port is not between 1 and 65535");
  }
  if (count == 0) logError(server, "No server of the configuration is enabled, so there is nothing to listen on");
  // With no entries at all, both lines are logged.
  if (count == 0 || !portsValid) {
    logError(server, "A valid port number must be specified for the server to listen");
    return failStart(server, 0);
  }
  if (count > kMaxListeners) {
    logError(server, "Too many addresses to listen");
    return failStart(server, 0);
  }

  // Listeners are appended and prepared in configuration order. The first one that fails ends the
  // start, and failStart frees all of them.
  for (ListenerEntry* entry = listeners->first; entry; entry = entry->next) {
    Connection* listener = appendConnection(&server->listeners);
    listener->logHook = {1, server->logHook.callback, server->logHook.userData};
    setConnectionHostText(listener, entry->address);
    listener->port = entry->port;
    listener->domain = entry->domain;
    std::string cause;
    switch (entry->kind) {
      case ConnectionModeSsl:
      case ConnectionModeHttps:
        if (!prepareTlsListener(listener, entry, &cause)) {
          logListenerFailure(server, entry->address, entry->port, cause);
          logError(server, "No SSL certificate and private key could be loaded");
          return failStart(server, kNetErrorSslCert);
        }
        break;
      case ConnectionModeSsh:
        if (!prepareSshListener(listener, entry, &cause)) {
          logListenerFailure(server, entry->address, entry->port, cause);
          logError(server, "No SSH private key (rsa or dsa) could be loaded");
          return failStart(server, kNetErrorSshHostKey);
        }
        break;
      case ConnectionModePlain:
      case ConnectionModeTelnet:
      case ConnectionModeHttp: {
        // With a certificate, accepted FTP connections may switch to TLS with AUTH;
        // one that does not load leaves AUTH TLS refused. Telnet, HTTP and FTP
        // without TLS never switch, so their default certificate entries are not
        // even read (a missing file would log a needless error at every start).
        const bool authTlsUsable = entry->kind == ConnectionModePlain &&
                                   !(entry->domain && entry->domain->protocol == ProtocolFtpNoTls);
        KeyFileEntry* key = lastKeyFile(entry, KeyTypeSslKey);
        KeyFileEntry* certificate = lastKeyFile(entry, KeyTypeSslCertificate);
        if (authTlsUsable && key && certificate)
          createAuthTlsContext(listener, key->path, certificate->path, key->passPhrase);
        // Plain FTP keeps its default mode; Telnet and HTTP take their kind.
        if (entry->kind != ConnectionModePlain) listener->mode = entry->kind;
        break;
      }
      default:
        break;
    }
    if (resolveConnectionAddress(listener) != 0) {
      logListenerFailure(server, entry->address, entry->port, "its address cannot be resolved");
      return failStart(server, 0);
    }
  }

  // A listening thread is started only when none runs. readyEvent is reset beforehand so that a
  // stale signal does not count.
  if (!plat::isThreadRunning(server->listenThread)) {
    server->listenThread.reset();
    plat::resetEvent(server->readyEvent.get());
    server->listenThread = plat::beginThread(listenThread, server);
    if (!server->listenThread) {
      logError(server, "Could not setup listening thread - insufficient system resources");
      return failStart(server, 0);
    }
  }
  // Polls every kStartPollMs until the thread either sets readyEvent or ends. readyEvent is then
  // reset for the next start.
  while (!plat::isEventSet(server->readyEvent.get())) {
    if (!plat::isThreadRunning(server->listenThread)) {
      // A bind or listen failure, logged by the listening thread, which freed the listeners.
      return failStart(server, 0);
    }
    plat::sleepEx(kStartPollMs, false);
  }
  plat::resetEvent(server->readyEvent.get());
  return 0;
}

int stopListening(NetServer* server) {
  // stopListenThread resets the stop event itself once the listening thread has seen it. The call
  // also works when nothing is listening.
  if (plat::isThreadRunning(server->listenThread)) {
    plat::setEvent(server->stopEvent.get());
    while (plat::isThreadRunning(server->listenThread)) plat::sleepEx(kStartPollMs, false);
  }
  resetNetServer(server);
  return 0;
}

unsigned listenThread(void* argument) {
  NetServer* server = static_cast<NetServer*>(argument);
  server->waitEvents[0] = server->stopEvent.get();
  server->usedSlots = 1;
  // Each listener's slot is filled before its socket opens. When any listener fails, all listeners
  // are freed, readyEvent is never set, and startListening sees the thread end.
  for (Connection* listener = server->listeners.head; listener; listener = listener->next) {
    server->waitEvents[server->usedSlots] = listener->networkEvent.get();
    server->waitConnections[server->usedSlots] = listener;
    ++server->usedSlots;
    bool listening = openConnectionSocket(listener) != nullptr;
    if (!listening) {
      logListenerFailure(server, listener->hostText, listener->port,
                         "no socket could be opened (error " + std::to_string(net::wsaGetLastError()) + ")");
    } else {
      ListenFailure failure;
      listening = listenConnectionSocket(listener, &failure) == 0;
      if (!listening) logListenFailure(listener, failure);
    }
    if (!listening) {
      clearConnectionList(&server->listeners);
      releaseOpenSslThread();
      return 1;
    }
    selectNetworkEvents(listener, net::kFdAccept);
  }
  // Set only once every listener is listening.
  plat::setEvent(server->readyEvent.get());

  for (;;) {
    const uint32_t woken =
        plat::waitForEvents(static_cast<size_t>(server->usedSlots), server->waitEvents, plat::kInfinite, true);
    if (woken == plat::kWaitIoCompletion) continue;
    // Every signalled slot is served in order. Slot 0, the stop event, comes first and ends the
    // thread before any accept.
    for (int slot = 0; slot < server->usedSlots; ++slot) {
      if (!plat::isEventSet(server->waitEvents[slot])) continue;
      if (slot == 0) {
        stopListenThread(server);
        return 0;
      }
      acceptOne(server, server->waitConnections[slot]);
    }
  }
}

WorkerThread* assignConnection(NetServer* server, Connection* connection) {
  WorkerThread* chosen = nullptr;
  {
    Guard guard(server->lock);
    WorkerThread* best = nullptr;
    // bestCount starts at kWorkerWaitSlots, so a worker is chosen only when it has fewer
    // connections than that.
    int bestCount = kWorkerWaitSlots;
    for (WorkerThread* worker = server->workers.head; worker;) {
      WorkerThread* next = worker->next;
      const int count = getConnectionCount(worker);
      if (count >= kMaxConnectionsPerWorker) {
        // full
      } else if (count < bestCount) {
        best = worker;
        bestCount = count;
      } else if (count == 0) {
        // Of the empty workers only the first is kept.
        stopWorkerThread(worker);
        removeWorkerThread(&server->workers, worker);
      }
      worker = next;
    }
    // A new worker is added unless the best worker's count is below the number of workers times
    // factor. With a data handler and 2 workers, a best count of 3 is chosen (3 < 4), but a best
    // count of 4 starts a third worker.
    const int factor = server->dataHandler ? 2 : 1;
    if (best && bestCount < server->workers.count * factor) {
      chosen = best;
    } else {
      chosen = appendWorkerThread(&server->workers);
      chosen->logHook = {1, server->logHook.callback, server->logHook.userData};
      chosen->handler = server->controlHandler;
      chosen->dataHandler = server->dataHandler;
    }
  }
  // The time-out is stored atomically, and a deadline is armed only for a connection that still
  // needs a login.
  connection->idleTimeout.exchange(static_cast<long>(server->idleTimeout));
  // Whatever the client keeps sending, it logs in within the idle time-out or is closed.
  if (server->idleTimeout > 0 && connectionNeedsLogin(connection))
    armDeadline(connection, std::chrono::seconds(server->idleTimeout));
  // A null result tells acceptOne to free the connection.
  if (!addAcceptedConnection(chosen, connection)) return nullptr;
  return chosen;
}

int getWorkerCount(NetServer* server) {
  Guard guard(server->lock);
  return server->workers.count;
}

}  // namespace ornix
