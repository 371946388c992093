// What every protocol front end shares: the dispatch of a connection's calls by
// its mode, the receive sink and send source that link a connection's socket
// I/O with its Session's queues and transfer file, and the Events view of what
// the worker recorded for the current call.
//
// onControlConnectionEvent and onDataConnectionEvent (declared in
// worker_thread.h) are defined here: the dispatch is the one place that knows
// every front end; a front end includes this header and never another's.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "server/engine/connection.h"

namespace ornix {

// The network events, their error codes and the signal bits the worker handed
// to this call of the front end.
struct Events {
  uint32_t bits;
  const int* codes;
  uint32_t signals;

  explicit Events(const Connection* c)
      : bits(c->networkEvents.networkEvents), codes(c->networkEvents.errorCode), signals(c->handledSignals) {}
  bool has(uint32_t event, int bit) const { return (bits & event) && codes[bit] == 0; }
  bool readable() const { return has(plat::net::kFdRead, plat::net::kFdReadBit); }
  bool writable() const { return has(plat::net::kFdWrite, plat::net::kFdWriteBit); }
  bool accepting() const { return has(plat::net::kFdAccept, plat::net::kFdAcceptBit); }
  bool closed() const { return bits & plat::net::kFdClose; }
  bool closedCleanly() const { return has(plat::net::kFdClose, plat::net::kFdCloseBit); }
  bool connectFailed() const { return (bits & plat::net::kFdConnect) && codes[plat::net::kFdConnectBit] != 0; }
  bool signal(uint32_t bit) const { return signals & bit; }
};

// Moves received bytes into the Session: into an upload's file when one runs,
// else the receive queue (a data connection keeps nothing). 0 on success, 1 when
// the upload's file could not be written.
int deliverToSession(Connection* connection, const char* data, int length);
// Fills buffer from the Session: the send queue first, then the download's file.
// The byte count (> 0), 0 when there is nothing more, -1 when the file could not be read.
int takeFromSession(Connection* connection, char* buffer, int capacity);

// The installed receive sink: deliverToSession, asking the caller to stop when a
// write failed. 0 to go on; 1 to stop.
int receiveSink(Connection* connection, const char* data, int length);
// The installed send source: 0 with *length > 0 bytes, 1 with *length 0 when
// there is nothing more (end of the queue and file, or a read failure).
int sendSource(Connection* connection, char* buffer, int* length, int capacity);
// The request check of line protocols (FTP commands, Telnet input): true unless
// the receive queue ends with a line end (an empty queue: the layer below, TLS,
// holds part of a record).
bool lineUnfinished(Connection* connection);
// A new connection's start: installs receiveSink, sendSource and lineUnfinished
// (a front end of another protocol replaces it) and empties both sides of its Session.
void attachSessionQueues(Connection* connection);

}  // namespace ornix
