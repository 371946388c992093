/*
 * Runs each SSH connection as a state machine kept in the connection's frontEndState. It is called
 * once per worker event and returns a HandlerResult that tells the worker to send, receive, wait
 * or close. The start state hooks the session channel sink and source into the connection, then
 * waits until the engine reports shell or SFTP mode. In SFTP mode it cycles through Idle,
 * Receiving and WaitingInput and hands each queued request to handleSftpRequest. Most states first
 * set frontEndState to Closed, so any path that returns without choosing a new state leaves the
 * connection closed.
 */
#include "server/ssh_front_end.h"

#include "foundation/config_model.h"
#include "platform/socket.h"
#include "server/connection.h"
#include "server/ftp_front_end.h"
#include "server/session.h"
#include "server/sftp.h"
#include "server/worker_thread.h"
#include "ssh/session_channels.h"
#include "ssh/ssh_session.h"

namespace ornix {

namespace net = plat::net;

namespace {

// What the worker recorded for this call.
struct Events {
  uint32_t bits;
  const int* codes;
  uint32_t signals;

  explicit Events(const Connection* c)
      : bits(c->networkEvents.networkEvents), codes(c->networkEvents.errorCode), signals(c->handledSignals) {}
  // A read event that carries an error code does not count as readable.
  bool readable() const { return (bits & net::kFdRead) && codes[net::kFdReadBit] == 0; }
  bool closed() const { return bits & net::kFdClose; }
  bool signal(uint32_t bit) const { return signals & bit; }
};

int32_t domainProtocol(const Connection* c) { return c->domain ? c->domain->protocol : 0; }

int waitForChannelRequest(Connection* c, const Events& e) {
  if (e.signal(SignalIdleTimeout) || e.closed()) {
    c->frontEndState = SshFrontClosed;
    return HandlerResultClose;
  }
  // Until the engine switches mode, incoming bytes are received so the engine can advance; with
  // nothing to read, the worker waits.
  const int fallback = e.readable() ? HandlerResultReceive : HandlerResultWait;
  switch (getSshSessionMode(c)) {
    case SshModeShell:
      // No shell program is offered: the request ends the connection as a
      // shell that cannot be started does.
      c->frontEndState = domainProtocol(c) == ProtocolSftp ? SshFrontClosed : SshFrontShellClosed;
      return HandlerResultClose;
    case SshModeSftp:
      // A shell-only domain refuses the SFTP subsystem by closing.
      if (domainProtocol(c) == ProtocolSshShell) {
        c->frontEndState = SshFrontClosed;
        return HandlerResultClose;
      }
      c->frontEndState = SshFrontIdle;
      return HandlerResultSend;
    default:
      return fallback;
  }
}

int handleRequest(Connection* c) {
  // A result of 1 means the request is incomplete and 2 means it was handled; any other result
  // closes the connection.
  switch (handleSftpRequest(&c->session, c->domain, c)) {
    case 1:
      c->frontEndState = SshFrontWaitingInput;
      return HandlerResultWait;
    case 2:
      c->frontEndState = SshFrontIdle;
      return HandlerResultSend;
    default:
      return HandlerResultClose;
  }
}

}  // namespace

int onSshSessionEvent(Connection* c) {
  const Events e(c);
  Session* s = &c->session;
  switch (c->frontEndState) {
    case SshFrontStart:
      installSessionChannels();
      c->receiveSink = receiveSink;
      c->sendSource = sendSource;
      resetReceiveSide(s);
      resetSendSide(s);
      // Closed is set before the check, so a call without SignalStart closes.
      c->frontEndState = SshFrontClosed;
      if (!e.signal(SignalStart)) return HandlerResultClose;
      c->frontEndState = SshFrontWaitChannel;
      return HandlerResultSend;  // carries the engine's identification line

    case SshFrontWaitChannel:
      return waitForChannelRequest(c, e);

    case SshFrontIdle:
      c->frontEndState = SshFrontClosed;
      if (e.signal(SignalIdleTimeout) || e.closed()) return HandlerResultClose;
      if (e.readable()) {
        c->frontEndState = SshFrontReceiving;
        return HandlerResultReceive;
      }
      // Queued bytes are handled before keepConnection is checked, so data that has already been
      // received is still served.
      if (s->receiveQueue.total > 0) return handleRequest(c);
      // With nothing queued, a session whose keepConnection is not 1 closes instead of waiting.
      if (s->keepConnection != 1) return HandlerResultClose;
      c->frontEndState = SshFrontWaitingInput;
      return HandlerResultWait;

    case SshFrontReceiving:
      c->frontEndState = SshFrontClosed;
      if (e.readable()) {
        // More data is readable, so the state stays Receiving until nothing is left to read.
        c->frontEndState = SshFrontReceiving;
        return HandlerResultReceive;
      }
      // A request is parsed only when SignalIoReady came without a timeout or a close.
      if (!e.signal(SignalIoReady) || e.signal(SignalIdleTimeout) || e.closed()) return HandlerResultClose;
      return handleRequest(c);

    case SshFrontWaitingInput:
      c->frontEndState = SshFrontClosed;
      // The wait ends well only with readable data; a timeout, a close or an empty wake-up closes
      // the connection.
      if (!e.readable() || e.closed() || e.signal(SignalIdleTimeout)) return HandlerResultClose;
      c->frontEndState = SshFrontReceiving;
      return HandlerResultReceive;

    default:
      return 0;
  }
}

}  // namespace ornix
