#include "server/ssh/ssh_front_end.h"

#include "foundation/config_model.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/front_end_dispatch.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/shell/shell_bridge.h"
#include "server/ssh/sftp.h"
#include "ssh/session_channels.h"
#include "ssh/ssh_session.h"

namespace ornix {

namespace {

int32_t domainProtocol(const Connection* c) { return c->domain ? c->domain->protocol : 0; }

int startShell(Connection* c) {
  if (startAccountShell(c, c->session.account, nullptr, 1) != 0) {
    c->frontEndState = SshFrontShellClosed;
    return HandlerResultClose;
  }
  c->frontEndState = SshFrontShellRunning;
  return HandlerResultSend;
}

// The shell ended by itself: its last output goes out, then the channel ends
// with the shell's exit status, then the connection closes.
int endShellChannel(Connection* c, const Events& e) {
  Session* s = &c->session;
  SshSession* ssh = c->sshSession;
  const SshEngine* engine = sshEngine();
  if (e.signal(SignalIdleTimeout) || e.closed() || !ssh || !engine) {
    c->frontEndState = SshFrontShellClosed;
    return HandlerResultClose;
  }
  initChunkQueue(&s->receiveQueue);  // nobody reads input any more
  if (queuedForClient(c) < kShellSendLimit) takeShellOutput(&s->sendQueue, &s->shellLink);
  if (s->sendQueue.total == 0 && pendingShellOutput(&s->shellLink) == 0 && !sessionChannelsEnded(ssh)) {
    const int status = shellExitStatus(&s->shellLink);
    endSessionChannel(ssh, static_cast<uint32_t>(status < 0 ? 255 : status));
    engine->serverStep(ssh);
  }
  const bool sending = c->sendPending || s->sendQueue.total > 0 || engine->transportOutputPending(ssh) > 0;
  if (sessionChannelsEnded(ssh) && !sending) {
    c->frontEndState = SshFrontShellClosed;
    return HandlerResultClose;
  }
  if (!c->sendPending && (s->sendQueue.total > 0 || engine->transportOutputPending(ssh) > 0))
    return HandlerResultSend;
  // Window adjustments from the client let the rest go out.
  if (e.readable() && !c->receivePending) return HandlerResultReceive;
  return HandlerResultWait;
}

int waitForChannelRequest(Connection* c, const Events& e) {
  if (e.signal(SignalIdleTimeout) || e.closed()) {
    c->frontEndState = SshFrontClosed;
    return HandlerResultClose;
  }
  const int fallback = e.readable() ? HandlerResultReceive : HandlerResultWait;
  // The mode counts once a channel has started: "pty-req" alone names a mode
  // before the client has asked for a shell or a subsystem.
  if (!c->sshSession || !sessionChannelStarted(c->sshSession)) return fallback;
  switch (getSshSessionMode(c)) {
    case SshModeShell:
      if (domainProtocol(c) == ProtocolSftp) {
        c->frontEndState = SshFrontClosed;
        return HandlerResultClose;
      }
      return startShell(c);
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

    case SshFrontShellRunning: {
      bool ended = false;
      const int result = stepShellSession(c, &ended);
      if (ended) {
        c->frontEndState = SshFrontShellEnding;
        return endShellChannel(c, e);
      }
      if (result == HandlerResultClose) c->frontEndState = SshFrontShellClosed;
      return result;
    }

    case SshFrontShellEnding:
      return endShellChannel(c, e);

    default:
      return 0;
  }
}

}  // namespace ornix
