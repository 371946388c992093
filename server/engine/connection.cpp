#include "server/engine/connection.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "server/engine/login_checks.h"
#include "server/engine/worker_thread.h"

namespace ornix {

namespace net = plat::net;

namespace {

constexpr uint32_t kReadAndClose = net::kFdRead | net::kFdClose;

const SshEngine* linkedSshEngine = nullptr;

void logError(Connection* connection, const char* text) {
  logThroughHook(&connection->logHook, text, LogLevelError, 1);
}

// The name a socket failure is reported under: the configured address, or "any".
const char* displayHost(const Connection* connection) {
  return connection->hostText[0] ? connection->hostText : "any";
}

// The IPv4 address to bind or connect to; INADDR_ANY for an empty text.
sockaddr_in targetAddress(const Connection* connection) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(connection->port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (connection->peerAddressText[0]) inet_aton(connection->peerAddressText, &address.sin_addr);
  return address;
}

// Hands the plaintext the TLS session already holds to the sink; 1 when the sink
// asked to stop.
int deliverTlsPlain(Connection* connection) {
  char* buffer = connection->receiveBuffer.data;
  for (;;) {
    const int n = sslReadPlain(connection->tlsSession, buffer, kIoBufferSize);
    if (n <= 0) return 0;
    if (connection->receiveSink && connection->receiveSink(connection, buffer, n) == 1) return 1;
  }
}

// The same for channel data the SSH session holds.
int deliverSshChannelData(Connection* connection) {
  const SshEngine* engine = linkedSshEngine;
  if (!engine || !connection->sshSession) return 0;
  char* buffer = connection->receiveBuffer.data;
  for (;;) {
    // A full sink says so before more is taken: the rest stays within the channel's window.
    if (connection->receiveSink && connection->receiveSink(connection, buffer, 0) == 1) return 1;
    const int n = engine->readChannelData(connection->sshSession, buffer,
                                          std::min(static_cast<int>(connection->receiveBuffer.capacity), kSshPumpStep));
    if (n <= 0) return 0;
    if (connection->receiveSink && connection->receiveSink(connection, buffer, n) == 1) return 1;
  }
}

int deliverHeldData(Connection* connection) {
  switch (connection->mode) {
    case ConnectionModeSsl:
    case ConnectionModeHttps:
      return connection->tlsSession ? deliverTlsPlain(connection) : 0;
    case ConnectionModeSsh:
      return deliverSshChannelData(connection);
    default:
      return 0;
  }
}

// Full TLS records per send at most: a client reads a few records per send more
// cheaply than a whole 256 KiB buffer at once (a loopback download ran faster with 4
// than with 8 or 15; 1 to 3 were level with 4 and cost more sends).
constexpr int kTlsRecordsPerSend = 4;

// Seals the send source's bytes straight into the send buffer and returns how many
// are there to send. Records are sealed only as the network takes them, so a large
// download is never sealed whole into memory. The source fills the session's
// plaintext buffer (a whole file block on data connections) and full records are
// sealed from it while one still fits: a send carries no short record, except one
// into an empty buffer smaller than a record.
int sealTlsIntoSendBuffer(Connection* connection) {
  SslSession* tls = connection->tlsSession;
  const int capacity = static_cast<int>(connection->sendBuffer.capacity);
  sslAttachSendBuffer(tls, connection->sendBuffer.data,
                      std::min(capacity, kTlsRecordsPerSend * (kSslPendingSize + kSslRecordOverhead)));
  for (;;) {
    const int room = sslSendBufferRoom(tls) - kSslRecordOverhead;
    if (tls->failed || room <= 0) break;
    if (tls->pendingLength == 0) {
      int length = 0;
      sslReservePending(tls, std::max(kSslPendingSize, capacity));
      if (!connection->sendSource ||
          connection->sendSource(connection, reinterpret_cast<char*>(tls->pending), &length,
                                 tls->pendingCapacity) == 1 ||
          length <= 0) {
        break;
      }
      sslPendingFilled(tls, length);
    }
    const int piece = std::min(tls->pendingLength, kSslPendingSize);
    if (piece > room && tls->targetLength > 0) break;
    if (sslWritePending(tls, std::min(piece, room)) <= 0) break;  // the TLS layer cannot take more yet
  }
  return sslDetachSendBuffer(tls);
}

void fillSshFromSource(Connection* connection) {
  const SshEngine* engine = linkedSshEngine;
  SshSession* ssh = connection->sshSession;
  if (!engine || !ssh || !connection->sendSource) return;
  char* buffer = connection->sendBuffer.data;
  const int piece = std::min(static_cast<int>(connection->sendBuffer.capacity), kSshPumpStep);
  // A step sends one CHANNEL_DATA; gathering a whole step first fills it to the
  // client's packet size instead of sending one small packet per buffer. Only
  // about one step is sealed ahead of the socket: the client then gets packets
  // in a steady stream as they are sealed, not a whole batch of replies at once.
  int gathered = 0;
  for (;;) {
    if (gathered == 0 && engine->transportOutputPending(ssh) >= kSshPumpStep) return;
    int length = 0;
    const bool more = connection->sendSource(connection, buffer, &length, piece) == 0 && length > 0;
    if (more) {
      engine->appendChannelDataOut(ssh, buffer, length);
      gathered += length;
    }
    if (gathered > 0 && (!more || gathered >= kSshPumpStep)) {
      engine->serverStep(ssh);
      gathered = 0;
    }
    if (!more) return;
  }
}

// Ends a run of I/O: FD_READ and FD_CLOSE watched again, the front end woken.
void endIoRun(Connection* connection) {
  selectNetworkEvents(connection, kReadAndClose);
  signalConnection(connection, SignalIoReady);
}

bool receiveQueueBelowLimit(const Connection* connection) {
  return connection->session.receiveQueue.total <= kReceiveRunQueueLimit;
}

// Whether more bytes of a request are still to come: an SSH packet is half in, or
// the front end reads its queue as ending inside a request. Without the front
// end's answer a request may always go on.
bool requestStillComing(Connection* connection) {
  // Nothing follows a TLS peer's close_notify: an uploading client that waits for ours
  // must not wait for the deadline first.
  if (connection->tlsSession && sslPeerClosed(connection->tlsSession)) return false;
  if (connection->mode == ConnectionModeSsh && linkedSshEngine && connection->sshSession &&
      linkedSshEngine->inputUnfinished(connection->sshSession)) {
    return true;
  }
  return connection->requestUnfinished ? connection->requestUnfinished(connection) : true;
}

}  // namespace

void setSshEngine(const SshEngine* engine) { linkedSshEngine = engine; }

const SshEngine* sshEngine() { return linkedSshEngine; }

// ---- life and signals -----------------------------------------------------------------

void initConnection(Connection* connection) {
  connection->isDataConnection = 0;
  connection->logHook = {1, nullptr, 0};
  connection->next = nullptr;
  connection->networkEvents = {};
  connection->pendingSignals = connection->handledSignals = 0;
  connection->receiveSink = nullptr;
  connection->sendSource = nullptr;
  connection->requestUnfinished = nullptr;
  connection->peerAddressText[0] = 0;
  connection->hostText[0] = 0;
  connection->port = 0;
  connection->domain = nullptr;
  connection->socket.reset();
  connection->peerAddress = {};
  connection->networkEvent = plat::createEvent(false);
  connection->receiveOverlapped.owner = connection;
  connection->sendOverlapped.owner = connection;
  connection->probeDeadline = {};
  connection->loginDelayEnd = {};
  connection->delayedResult = 0;
  connection->deadline = {};
  resizeIoBuffers(connection, kIoBufferSize);
  connection->partner = nullptr;
  connection->frontEndState = 0;
  initSession(&connection->session);
  connection->idleTimeout.store(0);
  connection->idleCounter = 0;
  connection->idleRestartsOnSend = 0;
  connection->receivePending = connection->sendPending = 0;
  connection->deferredFreeOwner = nullptr;
  connection->tlsSession = nullptr;
  connection->sshSession = nullptr;
  connection->mode = ConnectionModePlain;
  connection->tlsContext = nullptr;
  connection->sslCtx = nullptr;
}

void releaseConnection(Connection* connection) {
  closeConnectionSocket(connection);
  connection->networkEvent.reset();
  delete[] connection->receiveBuffer.data;
  delete[] connection->sendBuffer.data;
  connection->receiveBuffer = {};
  connection->sendBuffer = {};
  if (connection->tlsSession) {
    releaseSslSession(connection->tlsSession);
    delete connection->tlsSession;
    connection->tlsSession = nullptr;
  }
  if (connection->sshSession) {
    if (linkedSshEngine) linkedSshEngine->release(connection->sshSession);
    connection->sshSession = nullptr;
  }
  if (connection->tlsContext) {
    releaseSslContext(connection->tlsContext);
    delete connection->tlsContext;
    connection->tlsContext = nullptr;
  }
  setConnectionSslCtx(connection, nullptr);
  releaseSession(&connection->session);
}

int signalConnection(Connection* connection, uint32_t bits) {
  std::lock_guard<plat::CriticalSection> guard(connection->signalLock);
  connection->pendingSignals |= bits;
  plat::setEvent(connection->networkEvent.get());
  return 0;
}

void collectConnectionEvents(Connection* connection) {
  std::lock_guard<plat::CriticalSection> guard(connection->signalLock);
  connection->networkEvents = {};
  if (!connection->socket ||
      net::wsaEnumNetworkEvents(connection->socket, connection->networkEvent.get(), &connection->networkEvents) != 0) {
    connection->networkEvents = {};
    plat::resetEvent(connection->networkEvent.get());
  }
  // A failed TLS session can carry nothing more: once its alert is out, the front
  // end sees the connection as aborted instead of holding it until the idle time-out.
  if (connection->tlsSession && !connection->sendPending && sslFailedAndFlushed(connection->tlsSession)) {
    connection->networkEvents.networkEvents |= net::kFdClose;
    connection->networkEvents.errorCode[net::kFdCloseBit] = net::kWsaeConnAborted;
  }
  connection->handledSignals = connection->pendingSignals;
  connection->pendingSignals = 0;
}

int selectNetworkEvents(Connection* connection, uint32_t bits) {
  if (connection->socket) net::wsaEventSelect(connection->socket, connection->networkEvent, bits);
  return 0;
}

int disarmNetworkEvents(Connection* connection) {
  if (connection->socket) net::wsaEventSelect(connection->socket, nullptr, 0);
  std::lock_guard<plat::CriticalSection> guard(connection->signalLock);
  if (connection->pendingSignals == 0 && plat::isEventSet(connection->networkEvent.get()))
    plat::resetEvent(connection->networkEvent.get());
  return 0;
}

int resizeIoBuffers(Connection* connection, int capacity) {
  for (IoBuffer* buffer : {&connection->receiveBuffer, &connection->sendBuffer}) {
    if (buffer->data && buffer->capacity == static_cast<uint32_t>(capacity)) continue;
    delete[] buffer->data;
    buffer->data = new char[capacity];
    buffer->capacity = buffer->length = static_cast<uint32_t>(capacity);
  }
  return 0;
}

void setConnectionSslCtx(Connection* connection, SSL_CTX* context) {
  if (context) SSL_CTX_up_ref(context);
  SSL_CTX_free(connection->sslCtx);
  connection->sslCtx = context;
}

// ---- socket helpers ---------------------------------------------------------------------

net::SocketHandle openConnectionSocket(Connection* connection) {
  closeConnectionSocket(connection);
  // A data connection serves an account's request: it never takes the server's reserve.
  connection->socket =
      net::createSocket(connection->isDataConnection ? plat::DescriptorUse::Request : plat::DescriptorUse::Server);
  connection->networkEvents = {};
  return connection->socket;
}

net::SocketHandle attachAcceptedSocket(const sockaddr_in& peer, net::SocketHandle socket, Connection* connection) {
  connection->socket = std::move(socket);
  connection->peerAddress = peer;
  if (!inet_ntop(AF_INET, &peer.sin_addr, connection->peerAddressText, sizeof connection->peerAddressText))
    connection->peerAddressText[0] = 0;
  connection->networkEvents = {};
  return connection->socket;
}

int closeConnectionSocket(Connection* connection) {
  if (connection->socket) {
    net::shutdownSocket(connection->socket, net::kSdBoth);
    net::closeSocket(connection->socket);
    connection->socket.reset();
  }
  dropLoginCheck(connection);  // a closed connection gets no answer any more
  connection->networkEvents = {};
  connection->peerAddress = {};
  return 0;
}

void setConnectionHostText(Connection* connection, const char* text) {
  std::snprintf(connection->hostText, sizeof connection->hostText, "%s", text ? text : "");
}

int resolveConnectionAddress(Connection* connection) {
  const char* text = connection->hostText;
  if (!text[0]) {
    connection->peerAddressText[0] = 0;
    return 0;
  }
  in_addr address;
  if (inet_aton(text, &address) &&
      inet_ntop(AF_INET, &address, connection->peerAddressText, sizeof connection->peerAddressText)) {
    return 0;
  }
  // "name@host": only the host is resolved; an at sign in the first position does not count.
  const char* at = std::strrchr(text, '@');
  const char* host = (at && at != text) ? at + 1 : text;
  const int code = net::resolveIpv4(host, &address);
  if (code == 0 &&
      inet_ntop(AF_INET, &address, connection->peerAddressText, sizeof connection->peerAddressText) != nullptr) {
    return 0;
  }
  connection->peerAddressText[0] = 0;
  if (code == net::kWsaeNetDown || code == net::kWsaHostNotFound) {
    logError(connection, "Failed to resolve host. Please check your network connection");
  } else if (code == net::kWsaTryAgain) {
    logError(connection, "Name server is busy. Please try again");
  } else {
    logError(connection, "Failed to resolve host. Please check the host name or your network connection");
  }
  return 1;
}

int listenConnectionSocket(Connection* connection, ListenFailure* failure) {
  connection->peerAddress = targetAddress(connection);
  if (net::bindSocket(connection->socket, connection->peerAddress) != 0) {
    *failure = {net::wsaGetLastError(), true};
    return 1;
  }
  if (net::listenSocket(connection->socket, SOMAXCONN) != 0) {
    *failure = {net::wsaGetLastError(), false};
    return 1;
  }
  return 0;
}

void logListenFailure(Connection* connection, const ListenFailure& failure) {
  char line[200];
  if (failure.code == net::kWsaeAddrInUse) {
    std::snprintf(line, sizeof line,
                  "Could not listen on address: %s and port: %d because the combination is already in use",
                  displayHost(connection), static_cast<int>(connection->port));
  } else if (failure.bindStep && failure.code == net::kWsaeAddrNotAvail) {
    std::snprintf(line, sizeof line, "Could not listen on address: %s because it is invalid", displayHost(connection));
  } else if (failure.code == net::kWsaeAcces) {
    std::snprintf(line, sizeof line,
                  "Could not listen on address: %s and port: %d because the server may not use it (a port below "
                  "1024 needs root)",
                  displayHost(connection), static_cast<int>(connection->port));
  } else {
    std::snprintf(line, sizeof line, "Could not listen on address: %s and port: %d because of socket error %d",
                  displayHost(connection), static_cast<int>(connection->port), failure.code);
  }
  logError(connection, line);
}

int connectConnectionSocket(Connection* connection) {
  connection->peerAddress = targetAddress(connection);
  if (net::connectSocket(connection->socket, connection->peerAddress) == 0) return 0;
  const int code = net::wsaGetLastError();
  if (code == net::kWsaeWouldBlock) return 0;
  if (code == net::kWsaeConnRefused) {
    logError(connection, "Connection attempt was refused");
  } else if (code == net::kWsaeTimedOut) {
    logError(connection, "Connection attempt timed out");
  } else {
    logError(connection, "Connection attempt failed. Check host address, port, and network connection");
  }
  return 1;
}

char* getLocalAddressText(Connection* connection, char* output) {
  output[0] = 0;
  sockaddr_in local = {};
  if (connection->socket && net::getSockName(connection->socket, &local) == 0) {
    if (!inet_ntop(AF_INET, &local.sin_addr, output, kPeerAddressTextSize)) output[0] = 0;
  }
  return output;
}

void acknowledgeAtOnce(Connection* connection) {
  const int on = 1;
  net::setSocketOption(connection->socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// ---- protocol hand-offs -----------------------------------------------------------------

int createAuthTlsContext(Connection* connection, const char* keyPath, const char* certificatePath,
                         const char* passPhrase) {
  SslContext* context = createSslContext(new SslContext);
  if (!context->context || loadKeyAndCertificate(context, certificatePath, keyPath, passPhrase) != 0) {
    releaseSslContext(context);
    delete context;
    char line[200];
    std::snprintf(line, sizeof line,
                  "No SSL certificate and private key could be loaded for AUTH TLS on address: %s and port: %d",
                  displayHost(connection), static_cast<int>(connection->port));
    logError(connection, line);
    return 1;
  }
  if (connection->tlsContext) {
    releaseSslContext(connection->tlsContext);
    delete connection->tlsContext;
  }
  connection->tlsContext = context;
  setConnectionSslCtx(connection, context->context);
  return 0;
}

int attachTlsSession(Connection* connection, int mode) {
  if (connection->sshSession) {
    if (linkedSshEngine) linkedSshEngine->release(connection->sshSession);
    connection->sshSession = nullptr;
  }
  if (!connection->tlsSession) connection->tlsSession = createSslSession(new SslSession, connection->sslCtx);
  connection->mode = mode;
  return 0;
}

int attachSshSession(Connection* connection) {
  if (connection->tlsSession) {
    releaseSslSession(connection->tlsSession);
    delete connection->tlsSession;
    connection->tlsSession = nullptr;
  }
  connection->mode = ConnectionModeSsh;
  if (!connection->sshSession && linkedSshEngine)
    connection->sshSession = linkedSshEngine->create(connection->logHook.callback, connection->logHook.userData);
  return connection->sshSession ? 0 : 1;
}

int pushQueuedBytesToTls(ChunkQueue* receiveQueue, Connection* connection) {
  if (!connection->tlsSession) return 0;
  char piece[kChunkSize];
  while (receiveQueue->total > 0) {
    const int n = takeQueueBytes(receiveQueue, piece, sizeof piece);
    if (n <= 0) break;
    sslFeedSealed(connection->tlsSession, piece, n);
  }
  return 0;
}

int stepTlsHandshake(Connection* connection) {
  if (!connection->tlsSession) return 1;
  return sslAcceptStep(connection->tlsSession);
}

// ---- I/O ------------------------------------------------------------------------------------

int startReceive(Connection* connection, int disarmFirst) {
  if (disarmFirst) disarmNetworkEvents(connection);
  if (net::wsaRecv(connection->socket, connection->receiveBuffer.data, connection->receiveBuffer.capacity,
                   &connection->receiveOverlapped, onReceiveComplete) != 0) {
    // Watch the socket again, or the connection would sleep until its idle time-out.
    selectNetworkEvents(connection, kReadAndClose);
    return 1;
  }
  connection->receivePending = 1;
  return 0;
}

int startSend(Connection* connection, int disarmFirst) {
  if (disarmFirst) disarmNetworkEvents(connection);
  if (loginDelayRunning(connection)) {
    // The answer waits for the delay's end; the worker sends it then.
    selectNetworkEvents(connection, kReadAndClose);
    return 1;
  }
  int length = 0;
  switch (connection->mode) {
    case ConnectionModeSsl:
    case ConnectionModeHttps:
      if (connection->tlsSession) length = sealTlsIntoSendBuffer(connection);
      break;
    case ConnectionModeSsh:
      fillSshFromSource(connection);
      if (linkedSshEngine && connection->sshSession)
        length = linkedSshEngine->readTransportOutput(connection->sshSession, connection->sendBuffer.data,
                                                      static_cast<int>(connection->sendBuffer.capacity));
      break;
    default:
      if (!connection->sendSource ||
          connection->sendSource(connection, connection->sendBuffer.data, &length,
                                 static_cast<int>(connection->sendBuffer.capacity)) == 1) {
        length = 0;
      }
      break;
  }
  if (length <= 0) {
    selectNetworkEvents(connection, kReadAndClose);
    return 1;
  }
  connection->sendBuffer.length = static_cast<uint32_t>(length);
  if (net::wsaSend(connection->socket, connection->sendBuffer.data, connection->sendBuffer.length,
                   &connection->sendOverlapped, onSendComplete) != 0) {
    selectNetworkEvents(connection, kReadAndClose);
    return 1;
  }
  connection->sendPending = 1;
  return 0;
}

void onReceiveComplete(uint32_t error, uint32_t count, void* overlapped, uint32_t) {
  Connection* connection = static_cast<ConnectionOverlapped*>(overlapped)->owner;
  if (!connection->socket) {
    // Closed by its worker while the receive was outstanding.
    connection->receivePending = 0;
    if (!connection->sendPending && connection->deferredFreeOwner)
      freeConnectionDeferred(connection->deferredFreeOwner, connection);
    return;
  }
  connection->receivePending = 0;
  if (!connection->idleRestartsOnSend) connection->idleCounter = 0;
  connection->probeDeadline = {};
  if (error != 0) count = 0;
  char* buffer = connection->receiveBuffer.data;
  int result = 0;
  switch (connection->mode) {
    case ConnectionModeSsl:
    case ConnectionModeHttps:
      if (connection->tlsSession) {
        sslFeedSealed(connection->tlsSession, buffer, static_cast<int>(count));
        result = deliverTlsPlain(connection);
        if (!connection->sendPending && sslHasSealedOutput(connection->tlsSession)) startSend(connection, 1);
      }
      break;
    case ConnectionModeSsh:
      if (linkedSshEngine && connection->sshSession) {
        linkedSshEngine->feedReceived(connection->sshSession, buffer, static_cast<int>(count));
        result = deliverSshChannelData(connection);
        if (!connection->sendPending && linkedSshEngine->transportOutputPending(connection->sshSession) > 0)
          startSend(connection, 1);
      }
      break;
    default:
      if (connection->receiveSink) result = connection->receiveSink(connection, buffer, static_cast<int>(count));
      break;
  }
  // A stream that keeps coming is taken back to back without the front end,
  // until the receive queue reaches its limit. After a receive of at least
  // kIoBufferSize bytes that ended inside a request the next one is posted at once
  // and a deadline armed: the front end is woken when it passes with nothing new
  // (endProbe), while the worker serves its other connections meanwhile. A
  // receive that ended on a request's end leaves the front end nothing to wait
  // for, and a shorter one drained the socket (the front ends keep an incomplete
  // request queued until the rest wakes them): only a zero-time look follows.
  // Nothing more is taken while a failed login's delay runs.
  if (error == 0 && count > 0 && result != 1 && receiveQueueBelowLimit(connection) &&
      !loginDelayRunning(connection)) {
    if (count >= static_cast<uint32_t>(kIoBufferSize) && requestStillComing(connection)) {
      if (startReceive(connection, 0) == 0) {
        connection->probeDeadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeMilliseconds);
        return;
      }
    } else if (probeForMoreData(connection) && startReceive(connection, 0) == 0) {
      return;
    }
  }
  if (connection->sendPending) return;  // the send completion wakes the front end
  endIoRun(connection);
}

void onSendComplete(uint32_t error, uint32_t count, void* overlapped, uint32_t) {
  Connection* connection = static_cast<ConnectionOverlapped*>(overlapped)->owner;
  if (!connection->socket) {
    connection->sendPending = 0;
    if (!connection->receivePending && connection->deferredFreeOwner)
      freeConnectionDeferred(connection->deferredFreeOwner, connection);
    return;
  }
  connection->sendPending = 0;
  connection->idleCounter = 0;
  bool finished = true;
  if (error == 0 && count > 0 && startSend(connection, 0) == 0) finished = false;
  if (connection->receivePending) return;
  // In the middle of a download's send run an FTP data client has nothing to say:
  // what it sends is looked for once the run ends, instead of one poll per block.
  if (!finished && connection->isDataConnection && connection->mode != ConnectionModeSsh) return;
  const int result = deliverHeldData(connection);
  // After a send the probe only looks: the client's next request wakes the
  // worker anyway, and waiting here would delay every reply and every block of
  // a download.
  if (result != 1 && receiveQueueBelowLimit(connection) && !loginDelayRunning(connection) &&
      probeForMoreData(connection)) {
    if (startReceive(connection, 1) == 0) return;
  }
  if (finished) endIoRun(connection);
}

int probeForMoreData(Connection* connection) {
  if (!connection->socket) return 0;
  return net::waitReadable(connection->socket, 0) ? 1 : 0;
}

int endProbe(Connection* connection) {
  connection->probeDeadline = {};
  if (!connection->receivePending || !connection->socket) return 0;
  if (net::cancelReceive(connection->socket) != 0) return 0;  // data came: its completion runs
  connection->receivePending = 0;
  if (connection->sendPending) return 0;  // the send completion wakes the front end
  endIoRun(connection);
  return 0;
}

// ---- failed logins and deadlines ------------------------------------------------------------

void delayLoginAnswer(Connection* connection, std::chrono::steady_clock::time_point from) {
  if (loginDelayRunning(connection)) return;
  const auto now = std::chrono::steady_clock::now();
  auto end = from + kFailedLoginDelay;
  // Whole steps only: how long a check waited and ran (more for a user who exists)
  // never shows in the answer's time, only which step it fell in.
  if (end < now) end += ((now - end) / kFailedLoginDelay + 1) * kFailedLoginDelay;
  connection->loginDelayEnd = end;
  connection->delayedResult = HandlerResultSend;  // what a completion's failure leaves to send
}

void armDeadline(Connection* connection, std::chrono::steady_clock::duration after) {
  if (connection->deadline == std::chrono::steady_clock::time_point{})
    connection->deadline = std::chrono::steady_clock::now() + after;
}

bool connectionNeedsLogin(const Connection* connection) {
  if (connection->isDataConnection) return false;
  switch (connection->mode) {
    case ConnectionModePlain:
    case ConnectionModeSsl:
    case ConnectionModeSsh:
    case ConnectionModeTelnet:
      return true;
    default:
      return false;
  }
}

// ---- lists ------------------------------------------------------------------------------------

Connection* appendConnection(ConnectionList* list) {
  Connection* connection = new Connection;
  initConnection(connection);
  appendPreparedConnection(list, connection);
  return connection;
}

void appendPreparedConnection(ConnectionList* list, Connection* connection) {
  connection->next = nullptr;
  if (list->tail)
    list->tail->next = connection;
  else
    list->head = connection;
  list->tail = connection;
  ++list->count;
}

int unlinkConnection(ConnectionList* list, Connection* connection) {
  Connection* previous = nullptr;
  for (Connection* c = list->head; c; previous = c, c = c->next) {
    if (c != connection) continue;
    if (previous)
      previous->next = c->next;
    else
      list->head = c->next;
    if (list->tail == c) list->tail = previous;
    c->next = nullptr;
    --list->count;
    return 0;
  }
  return 1;
}

int removeConnection(ConnectionList* list, Connection* connection) {
  if (unlinkConnection(list, connection) != 0) return 1;
  freeConnection(connection);
  return 0;
}

void clearConnectionList(ConnectionList* list) {
  for (Connection* c = list->head; c;) {
    Connection* next = c->next;
    freeConnection(c);
    c = next;
  }
  *list = {};
}

bool containsConnection(const ConnectionList* list, const Connection* connection) {
  for (const Connection* c = list->head; c; c = c->next)
    if (c == connection) return true;
  return false;
}

void freeConnection(Connection* connection) {
  releaseConnection(connection);
  delete connection;
}

}  // namespace ornix
