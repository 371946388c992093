// Sockets with the Windows Sockets 2 behaviour the network engine relies on.
//
// Every socket is a non-blocking, close-on-exec IPv4 TCP socket behind a
// shared handle; no socket has a thread or a buffer of its own. Readiness
// (epoll, edge-triggered) of a socket that is selected or connecting is served
// by one process-wide poller thread, started by the first socket (or by the
// selecting thread when that thread serves sockets of its own, see below),
// until a thread posts a receive or a send on the socket: from then on that thread's own waits (waitForEvents, sleepEx,
// waitForThread, alertable or not) serve it, so arriving data wakes only the
// thread that runs the completion. Such a thread records its sockets'
// network events when it next waits; a thread that polls them otherwise
// (isEventSet in a loop around a plain sleep) sees nothing new.
//
// Event selection: wsaEventSelect binds a set of network events (kFdRead ...)
// to a manual-reset event. A recorded network event sets that event and stays
// recorded, with its error code, until wsaEnumNetworkEvents takes it. Windows'
// re-enabling rules hold: FD_READ is recorded once until a receive is posted,
// recvSocket is called or the socket is selected again; FD_ACCEPT once until
// acceptSocket; FD_WRITE when a connect succeeds, for an accepted socket, at
// selection when sending is possible, and after sendSocket failed with
// kWsaeWouldBlock once sending is possible again; FD_CONNECT once with the
// outcome of connectSocket (and again at a later selection of FD_CONNECT on
// the connected socket); FD_CLOSE once per selection when the peer closed
// (error 0) or reset (kWsaeConnReset) the connection and no unread byte
// remains. Nothing is recorded again without a new cause, so a waiting thread
// never spins.
//
// Overlapped I/O: at most one receive and one send may be outstanding per
// socket. Its completion routine always runs later, as an APC inside an
// alertable wait of the thread that posted it (never inside the posting call,
// even when the data is already there). The poster's buffer must stay valid
// until then. Closing a socket completes what is outstanding with
// kWsaOperationAborted and 0 bytes.
//
// Results: functions returning int give 0 (or a count) on success and
// kSocketError on failure; functions returning a handle give kInvalidSocket on
// failure. After a failure wsaGetLastError() holds the Windows Sockets code
// (per thread). A closed or empty handle fails with kWsaeNotSock.
//
// Any thread may call any function on any socket; each call is atomic with
// respect to the others and to the poller.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/descriptor_reserve.h"
#include "platform/sync.h"

namespace plat::net {

class Socket;
using SocketHandle = std::shared_ptr<Socket>;
inline constexpr std::nullptr_t kInvalidSocket = nullptr;
constexpr int kSocketError = -1;

// ---- network events ------------------------------------------------------------

constexpr uint32_t kFdRead = 0x01;
constexpr uint32_t kFdWrite = 0x02;
constexpr uint32_t kFdAccept = 0x08;
constexpr uint32_t kFdConnect = 0x10;
constexpr uint32_t kFdClose = 0x20;
// Index of each event's error code in NetworkEvents::errorCode.
constexpr int kFdReadBit = 0;
constexpr int kFdWriteBit = 1;
constexpr int kFdAcceptBit = 3;
constexpr int kFdConnectBit = 4;
constexpr int kFdCloseBit = 5;
constexpr int kFdMaxEvents = 10;

// What wsaEnumNetworkEvents hands back: the recorded events and, for each
// event bit, its error code (0 = success).
struct NetworkEvents {
  uint32_t networkEvents = 0;
  int errorCode[kFdMaxEvents] = {};
};

// ---- error codes (the Windows Sockets values) -------------------------------------

constexpr int kWsaOperationAborted = 995;    // I/O ended by closing the socket
constexpr int kWsaeIntr = 10004;
constexpr int kWsaeAcces = 10013;
constexpr int kWsaeFault = 10014;
constexpr int kWsaeInval = 10022;
constexpr int kWsaeMFile = 10024;            // no descriptor left
constexpr int kWsaeWouldBlock = 10035;       // also: non-blocking connect under way
constexpr int kWsaeAlready = 10037;          // a connect is already under way
constexpr int kWsaeNotSock = 10038;          // closed or empty handle
constexpr int kWsaeMsgSize = 10040;
constexpr int kWsaeNoProtoOpt = 10042;
constexpr int kWsaeOpNotSupp = 10045;
constexpr int kWsaeAfNoSupport = 10047;
constexpr int kWsaeAddrInUse = 10048;
constexpr int kWsaeAddrNotAvail = 10049;
constexpr int kWsaeNetDown = 10050;
constexpr int kWsaeNetUnreach = 10051;
constexpr int kWsaeConnAborted = 10053;
constexpr int kWsaeConnReset = 10054;
constexpr int kWsaeNoBufs = 10055;
constexpr int kWsaeIsConn = 10056;
constexpr int kWsaeNotConn = 10057;
constexpr int kWsaeShutdown = 10058;         // that direction was shut down here
constexpr int kWsaeTimedOut = 10060;
constexpr int kWsaeConnRefused = 10061;
constexpr int kWsaeHostDown = 10064;
constexpr int kWsaeHostUnreach = 10065;
constexpr int kWsaSysCallFailure = 10107;    // any system error without a closer code
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;
constexpr int kWsaNoData = 11004;

int wsaGetLastError();                      // the calling thread's last error code
void wsaSetLastError(int code);

// ---- start-up -------------------------------------------------------------------------

// Starts the poller when it does not run yet (sockets start it too). 0, or the
// error code when it cannot start.
int wsaStartup();
// 0. The poller serves the process until it ends, since sockets of other
// owners may still be open.
int wsaCleanup();

// ---- plain calls ------------------------------------------------------------------------

// A new IPv4 stream socket, non-blocking and close-on-exec, for use (an account's
// socket only below its threshold, else kInvalidSocket with kWsaeMFile).
SocketHandle createSocket(DescriptorUse use = DescriptorUse::Server);
// Binds to the address; sets SO_REUSEADDR first, so lingering connections of
// an earlier listener do not block the port, while a port another socket
// listens on still fails with kWsaeAddrInUse. 0 or kSocketError.
int bindSocket(const SocketHandle& socket, const sockaddr_in& address);
// Starts listening (backlog as given; SOMAXCONN for the maximum). 0 or kSocketError.
int listenSocket(const SocketHandle& socket, int backlog);
// Takes one pending connection; peer (may be null) receives its address. As on
// Windows the new socket inherits the listener's event selection (event and
// mask) until it is selected anew. kInvalidSocket with kWsaeWouldBlock when
// none is pending. Re-enables FD_ACCEPT. A connection taken for an account's use
// (DescriptorUse) beyond its threshold is closed: kInvalidSocket with kWsaeMFile.
// Without a descriptor to take it, a connection stays pending and FD_ACCEPT comes
// again only after a pause (kWsaeMFile), so the caller never spins on it.
SocketHandle acceptSocket(const SocketHandle& listener, sockaddr_in* peer,
                          DescriptorUse use = DescriptorUse::Server);
// Starts a connect: 0 when connected at once, else kSocketError with
// kWsaeWouldBlock while it is under way (FD_CONNECT reports the outcome with
// its error code, FD_WRITE follows a success) or with the failure's code.
int connectSocket(const SocketHandle& socket, const sockaddr_in& address);
constexpr int kSdReceive = 0;
constexpr int kSdSend = 1;
constexpr int kSdBoth = 2;
// Shuts one or both directions down. Outstanding I/O of a shut direction stays
// outstanding until the socket is closed; new I/O there fails with
// kWsaeShutdown. 0 or kSocketError.
int shutdownSocket(const SocketHandle& socket, int how);
// Leaves the poller, closes the descriptor, and completes outstanding I/O with
// kWsaOperationAborted by APC to each poster. The handle then refers to a
// closed socket. 0 or kSocketError (kWsaeNotSock when already closed).
int closeSocket(const SocketHandle& socket);
int getSockName(const SocketHandle& socket, sockaddr_in* address);  // 0 or kSocketError
int getPeerName(const SocketHandle& socket, sockaddr_in* address);  // 0 or kSocketError
// setsockopt with the system's levels and names (SO_LINGER, SO_SNDBUF,
// TCP_NODELAY ...). 0 or kSocketError.
int setSocketOption(const SocketHandle& socket, int level, int name, const void* value, socklen_t length);

// Immediate receive: the count (0 at the end of the stream) or kSocketError
// (kWsaeWouldBlock when nothing is there). Re-enables FD_READ.
int recvSocket(const SocketHandle& socket, char* buffer, int length);
// Immediate send of what fits (never raises SIGPIPE): the count or
// kSocketError; kWsaeWouldBlock re-enables FD_WRITE.
int sendSocket(const SocketHandle& socket, const char* buffer, int length);

// Waits without running APCs (a plain poll) until unread bytes are there or
// the time runs out. True when bytes can be read; false on time-out, at the end
// of the stream or on a reset (no byte will come; FD_CLOSE tells which). With
// time 0 it answers from what is known: after a receive or look that found the
// socket empty, bytes count once their arrival has been served.
bool waitReadable(const SocketHandle& socket, uint32_t milliseconds);
// True when the peer of a connected socket has closed or reset its side, whether or
// not unread bytes remain; nothing is taken and no event is recorded. False for a
// null or closed handle and while the connection stands.
bool peerHasLeft(const SocketHandle& socket);

// Resolves a host name or dotted address to its first IPv4 address
// (getaddrinfo). 0, or the resolver's code (kWsaHostNotFound, kWsaTryAgain,
// kWsaNoRecovery, kWsaNoData ...), which is also the last error.
int resolveIpv4(const char* host, in_addr* address);

// ---- event selection ---------------------------------------------------------------------

// Replaces the socket's selection: the events in mask are recorded on event
// (mask 0 switches the selection off; event may then be null). Clears what
// was recorded, re-enables every event and records at once what already holds
// (data waiting as waitReadable with time 0 knows it, a pending connection, a
// closed connection, sending possible).
// 0 or kSocketError.
int wsaEventSelect(const SocketHandle& socket, const EventHandle& event, uint32_t mask);
// In one step: copies the recorded events and codes into out, clears them and
// resets eventToReset (may be null). 0 or kSocketError.
int wsaEnumNetworkEvents(const SocketHandle& socket, Event* eventToReset, NetworkEvents* out);

// ---- overlapped I/O ------------------------------------------------------------------------

// Runs in the poster's alertable wait: error 0 or a code above, the bytes
// moved, the overlapped pointer given when posting, flags 0.
using CompletionRoutine = void (*)(uint32_t error, uint32_t bytes, void* overlapped, uint32_t flags);

// Posts a receive of up to length (> 0) bytes into buffer. It completes with 1
// to length bytes, with 0 at the end of the stream, or with an error. 0 when
// posted (the routine will run), kSocketError otherwise (kWsaeInval when a
// receive is already outstanding). Re-enables FD_READ.
int wsaRecv(const SocketHandle& socket, char* buffer, uint32_t length, void* overlapped, CompletionRoutine routine);
// Withdraws the outstanding receive while it has taken nothing: 0 when it was
// withdrawn (its routine will not run), kSocketError with kWsaeInval when no
// receive was outstanding or it has completed already (its routine runs as
// usual). The caller's way to stop waiting for more data without a close.
int cancelReceive(const SocketHandle& socket);
// Posts a send of length bytes. It completes only once every byte is written
// (bytes = length), or with an error. 0 or kSocketError as for wsaRecv.
int wsaSend(const SocketHandle& socket, const char* buffer, uint32_t length, void* overlapped,
            CompletionRoutine routine);

}  // namespace plat::net
