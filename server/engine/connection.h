// One socket of the server with everything that travels with it: overlapped
// receive and send with their 8192-byte buffers, the signal bits through which
// other threads wake its worker, the receive sink and send source that link it
// to its Session, and its TLS or SSH session.
//
// Everything here runs on the thread that owns the connection (its worker, or
// the listening thread while it prepares an accepted connection), except
// signalConnection, which any thread may call. Completion routines run inside
// the owner's alertable wait. Results: 0 for success, 1 for failure, unless
// the comment says otherwise.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "server/engine/session.h"
#include "server/engine/tls_adapter.h"

namespace ornix {

struct Connection;
struct WorkerThread;
struct SshSession;  // the SSH engine's per-connection object
struct LoginCheck;  // a login check running off the worker (login_checks.h)

constexpr int kIoBufferSize = 8192;
// Channel bytes gathered per SSH step (a full packet for common clients), and
// about what is sealed ahead of the socket.
constexpr int kSshPumpStep = 0x8000;
// FTP data connections move files: larger pieces mean fewer system calls and
// completions per byte (and not 64 KiB: a send of exactly that leaves a runt
// segment behind on loopback).
constexpr int kDataIoBufferSize = 262144;
constexpr int kPeerAddressTextSize = 65;
constexpr int kHostTextSize = 67;                 // 66 characters and the terminator
// After a receive of at least kIoBufferSize bytes that ended inside a request, the
// next one is posted at once and the front end is woken only when nothing more
// came within this time.
constexpr uint32_t kProbeMilliseconds = 20;
// A run of back-to-back receives ends, and wakes the front end, once the
// receive queue holds more than this, so a client that never pauses cannot
// grow memory without bound.
constexpr int kReceiveRunQueueLimit = 65536;
// How long the answer to a failed password waits: guessing is slowed to one try a
// second per connection, while the worker serves its other connections meanwhile.
constexpr std::chrono::milliseconds kFailedLoginDelay{1000};

// Signal bits, set by any thread with signalConnection.
enum SignalBits : uint32_t {
  SignalIoReady = 0x01,
  SignalStart = 0x02,
  SignalIdleTimeout = 0x04,
  SignalPartner = 0x08,
  SignalDataDone = 0x10,
  SignalShellOutput = 0x20,
  SignalShellEnded = 0x40,
};

// Where received bytes go: 0 to go on, 1 to stop the delivery now (what was not
// delivered stays in the TLS or SSH session). May be called with length 0.
using ReceiveSink = int (*)(Connection* connection, const char* data, int length);
// Where bytes to send come from: 0 when it produced *length > 0 bytes, 1 when none.
using SendSource = int (*)(Connection* connection, char* buffer, int* length, int capacity);
// Whether the bytes delivered so far end inside a request whose rest is still to
// come (true) or on a request's end (false), as the front end reads its protocol.
using RequestCheck = bool (*)(Connection* connection);
// A protocol front end: called by the worker with an activity code; returns a HandlerResult.
using FrontEndHandler = int (*)(Connection* connection, int activity);

// The overlapped block of one outstanding operation and the link to its connection.
struct ConnectionOverlapped {
  Connection* owner = nullptr;
};

struct IoBuffer {
  uint32_t length = 0;
  char* data = nullptr;                   // capacity bytes
  uint32_t capacity = 0;                  // kIoBufferSize, or kDataIoBufferSize for data connections
};

struct Connection {
  int32_t isDataConnection = 0;
  LogHook logHook;
  Connection* next = nullptr;
  plat::net::NetworkEvents networkEvents;   // of the last collection
  uint32_t pendingSignals = 0;              // set since the last collection
  uint32_t handledSignals = 0;              // of the current front-end call
  plat::CriticalSection signalLock;         // both bit sets and the reset of networkEvent
  ReceiveSink receiveSink = nullptr;
  SendSource sendSource = nullptr;
  // Asked after a large receive; none: a request may always be unfinished.
  RequestCheck requestUnfinished = nullptr;
  char peerAddressText[kPeerAddressTextSize] = {};
  char hostText[kHostTextSize] = {};
  uint32_t port = 0;
  Domain* domain = nullptr;                 // borrowed
  plat::net::SocketHandle socket;           // null when closed
  sockaddr_in peerAddress = {};
  plat::EventHandle networkEvent;           // the event the worker waits on
  ConnectionOverlapped receiveOverlapped;
  IoBuffer receiveBuffer;
  ConnectionOverlapped sendOverlapped;
  IoBuffer sendBuffer;
  Connection* partner = nullptr;            // FTP control <-> data
  int32_t frontEndState = 0;
  Session session;
  std::atomic<long> idleTimeout{0};         // seconds, 0 = none; written by other threads
  int32_t idleCounter = 0;                  // ticks since the last activity
  // Set by a front end whose client may send bytes that are no activity (FTP's empty
  // lines): the idle count then restarts only when something is sent, not at every
  // receive and front-end call.
  int32_t idleRestartsOnSend = 0;
  // Set by a front end that saw the peer's clean close (its FIN, reported once) while it
  // still owes replies to what came before it: the session ends once they are out.
  int32_t peerFinished = 0;
  int32_t receivePending = 0;
  int32_t sendPending = 0;
  WorkerThread* deferredFreeOwner = nullptr;  // frees it once its I/O has completed
  // When the receive posted after a full one is given up; none while no probe runs.
  std::chrono::steady_clock::time_point probeDeadline{};
  // While the answer to a login is held: when a failed login's delay ends, and the front
  // end's result of the call that failed, acted on then; time_point::max() while a login
  // check runs (its answer ends the hold). Meanwhile nothing is sent or received and the
  // front end is not called (delayLoginAnswer, startLoginCheck).
  std::chrono::steady_clock::time_point loginDelayEnd{};
  int32_t delayedResult = 0;
  std::shared_ptr<LoginCheck> loginCheck;   // the one running, if any
  // When set, the worker closes the connection once this passes, whatever it keeps
  // sending: the login of FTP, Telnet and SSH, a web request (armDeadline).
  std::chrono::steady_clock::time_point deadline{};
  SslSession* tlsSession = nullptr;         // owned; modes 2 and 6
  SshSession* sshSession = nullptr;         // owned; mode 3
  int32_t mode = ConnectionModePlain;
  SslContext* tlsContext = nullptr;         // owned; listeners with a certificate
  SSL_CTX* sslCtx = nullptr;                // the context new TLS sessions come from; holds a reference
};

// ---- the SSH engine seam ------------------------------------------------------------
//
// The SSH session object is linked in by the SSH engine through setSshEngine.
// Until then no SSH session can be made: SSH listeners fail to start with the
// missing-host-key error, and attachSshSession leaves the connection without one.
struct SshEngine {
  SshSession* (*create)(LogCallback callback, uintptr_t userData);  // a new, initialised session
  void (*release)(SshSession* session);                             // releases and frees it
  // Loads one host-key file into the session: 0 when a key was loaded.
  int (*loadHostKeyFile)(const char* path, SshSession* session, const char* passPhrase);
  void (*copyHostKeys)(SshSession* to, SshSession* from);
  void (*setAuthCallback)(SshSession* session, SshAuthCallback callback, void* context);
  SshAuthCallback (*authCallback)(SshSession* session);
  void (*feedReceived)(SshSession* session, const void* data, int length);  // runs the state machine
  int (*readChannelData)(SshSession* session, void* buffer, int max);      // bytes taken
  void (*appendChannelDataOut)(SshSession* session, const void* data, int length);
  void (*serverStep)(SshSession* session);
  int (*transportOutputPending)(SshSession* session);                      // bytes waiting
  int (*readTransportOutput)(SshSession* session, void* buffer, int max);  // bytes taken
  int (*sessionMode)(SshSession* session);                                 // SshSessionMode
  // 1 when the bytes fed so far end inside a packet, 0 on a packet's end.
  int (*inputUnfinished)(SshSession* session);
};
void setSshEngine(const SshEngine* engine);
const SshEngine* sshEngine();  // null until set

// ---- life and signals -----------------------------------------------------------------

void initConnection(Connection* connection);
// Closes the socket and frees what the connection owns. Only when no I/O is outstanding.
void releaseConnection(Connection* connection);
int signalConnection(Connection* connection, uint32_t bits);  // any thread; 0
// Takes the recorded network events (resetting networkEvent) and moves the pending
// signal bits to handledSignals, in one step under signalLock.
void collectConnectionEvents(Connection* connection);
int selectNetworkEvents(Connection* connection, uint32_t bits);  // 0
int disarmNetworkEvents(Connection* connection);                 // 0
// Gives a connection that has no I/O outstanding buffers of capacity bytes each. 0.
int resizeIoBuffers(Connection* connection, int capacity);
// The connection now holds its own reference on context (null drops it).
void setConnectionSslCtx(Connection* connection, SSL_CTX* context);

// ---- socket helpers ---------------------------------------------------------------------

// A new socket in place of the connection's; null on failure. A data connection's is
// taken from the descriptors of accounts' requests (plat::DescriptorUse::Request).
plat::net::SocketHandle openConnectionSocket(Connection* connection);
plat::net::SocketHandle attachAcceptedSocket(const sockaddr_in& peer, plat::net::SocketHandle socket,
                                             Connection* connection);
int closeConnectionSocket(Connection* connection);  // 0
// Sets hostText (cut to 66 characters).
void setConnectionHostText(Connection* connection, const char* text);
int resolveConnectionAddress(Connection* connection);
// Why a socket could not listen: the system's error and whether binding failed.
struct ListenFailure {
  int code = 0;
  bool bindStep = false;
};
// Binds the socket to the connection's host and port and listens on it: 0, or 1 with
// failure set and nothing logged (a caller that tries many ports logs once).
int listenConnectionSocket(Connection* connection, ListenFailure* failure);
// Logs why the connection's socket could not listen ("Could not listen on address: ...", level 3).
void logListenFailure(Connection* connection, const ListenFailure& failure);
int connectConnectionSocket(Connection* connection);
// The dotted local address of the socket, or an empty text. Returns output (65 bytes).
char* getLocalAddressText(Connection* connection, char* output);
// Acknowledges what the peer sent now rather than by the delayed ACK, for a peer that
// holds its next small write (Nagle) until then while this side has nothing to answer.
void acknowledgeAtOnce(Connection* connection);

// ---- protocol hand-offs -----------------------------------------------------------------

// A TLS context for AUTH TLS from the key and certificate; 0 when it loaded, 1 when it
// did not (the connection is then left without one, so AUTH TLS is refused).
int createAuthTlsContext(Connection* connection, const char* keyPath, const char* certificatePath,
                         const char* passPhrase);
int attachTlsSession(Connection* connection, int mode);  // 0
int attachSshSession(Connection* connection);            // 0, 1 when the SSH engine is not linked in
int pushQueuedBytesToTls(ChunkQueue* receiveQueue, Connection* connection);  // 0
// 0 when the server side of the handshake finished or waits for data; 1 when there is
// no TLS session or the handshake failed. Starts no I/O.
int stepTlsHandshake(Connection* connection);

// ---- I/O ------------------------------------------------------------------------------------

int startReceive(Connection* connection, int disarmFirst);  // 0 posted, 1 failed
int startSend(Connection* connection, int disarmFirst);     // 0 posted, 1 nothing to send or failed
void onReceiveComplete(uint32_t error, uint32_t count, void* overlapped, uint32_t flags);
void onSendComplete(uint32_t error, uint32_t count, void* overlapped, uint32_t flags);
// 1 when unread bytes wait on the socket now (a zero-time look).
int probeForMoreData(Connection* connection);
// True while a probe runs: the receive posted after a full one, with its deadline.
inline bool probeArmed(const Connection* connection) {
  return connection->probeDeadline != std::chrono::steady_clock::time_point{};
}
// The owner's call once the probe deadline has passed: the outstanding receive is
// withdrawn and the front end woken, unless data came meanwhile (its completion
// then goes on as usual). 0.
int endProbe(Connection* connection);

// ---- failed logins and deadlines ------------------------------------------------------------

// True while the connection's login answer is held: a failed login's delay runs, or a
// login check has not been answered yet.
inline bool loginDelayRunning(const Connection* connection) {
  return connection->loginDelayEnd != std::chrono::steady_clock::time_point{};
}
// Holds the connection's answer until kFailedLoginDelay after from (now unless given),
// or, when that has passed (the check waited or took long), until the next whole
// multiple of it after from: its worker sends nothing, posts no receive and calls no
// front end until then, then acts on the front end's result (a send when the failure
// came from a completion, as SSH's do). A delay that runs already is not lengthened.
void delayLoginAnswer(Connection* connection,
                      std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now());
// Arms the deadline after the given time from now, unless one is armed already.
void armDeadline(Connection* connection, std::chrono::steady_clock::duration after);
inline void clearDeadline(Connection* connection) { connection->deadline = {}; }
// Whether the connection's protocol logs its client in (FTP, Telnet, SSH): such a
// connection must do so within its idle time-out.
bool connectionNeedsLogin(const Connection* connection);

// ---- the list of a worker or of the listeners --------------------------------------------

struct ConnectionList {
  Connection* head = nullptr;
  Connection* tail = nullptr;
  int32_t count = 0;
};

// A new, initialised connection at the end of the list.
Connection* appendConnection(ConnectionList* list);
// Appends a connection made elsewhere (an accepted one), unchanged.
void appendPreparedConnection(ConnectionList* list, Connection* connection);
// Unlinks only; 1 when it is not in the list.
int unlinkConnection(ConnectionList* list, Connection* connection);
// Unlinks, releases and frees; 1 when it is not in the list.
int removeConnection(ConnectionList* list, Connection* connection);
void clearConnectionList(ConnectionList* list);
bool containsConnection(const ConnectionList* list, const Connection* connection);
// Releases and frees a connection that is in no list.
void freeConnection(Connection* connection);

}  // namespace ornix
