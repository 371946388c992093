#include "server/ssh/ssh_front_end.h"

#include "foundation/config_model.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/front_end_dispatch.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/ssh/sftp.h"
#include "ssh/session_channels.h"
#include "ssh/ssh_session.h"

namespace ornix {

namespace {

int32_t domainProtocol(const Connection* c) { return c->domain ? c->domain->protocol : 0; }

int waitForChannelRequest(Connection* c, const Events& e) {
  if (e.signal(SignalIdleTimeout) || e.closed()) {
    c->frontEndState = SshFrontClosed;
    return HandlerResultClose;
  }
  const int fallback = e.readable() ? HandlerResultReceive : HandlerResultWait;
  switch (getSshSessionMode(c)) {
    case SshModeShell:
      // No shell program is offered: the request ends the connection as a
      // shell that cannot be started does.
      c->frontEndState = domainProtocol(c) == ProtocolSftp ? SshFrontClosed : SshFrontShellClosed;
      return HandlerResultClose;
    case SshModeSftp:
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
      if (s->receiveQueue.total > 0) return handleRequest(c);
      if (s->keepConnection != 1) return HandlerResultClose;
      c->frontEndState = SshFrontWaitingInput;
      return HandlerResultWait;

    case SshFrontReceiving:
      c->frontEndState = SshFrontClosed;
      if (e.readable()) {
        c->frontEndState = SshFrontReceiving;
        return HandlerResultReceive;
      }
      if (!e.signal(SignalIoReady) || e.signal(SignalIdleTimeout) || e.closed()) return HandlerResultClose;
      return handleRequest(c);

    case SshFrontWaitingInput:
      c->frontEndState = SshFrontClosed;
      if (!e.readable() || e.closed() || e.signal(SignalIdleTimeout)) return HandlerResultClose;
      c->frontEndState = SshFrontReceiving;
      return HandlerResultReceive;

    default:
      return 0;
  }
}

}  // namespace ornix
