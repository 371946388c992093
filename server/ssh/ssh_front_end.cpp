#include "server/ssh/ssh_front_end.h"

#include <string>

#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/front_end_dispatch.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/shell/shell_bridge.h"
#include "server/ssh/sftp.h"
#include "ssh/packet_layer.h"
#include "ssh/server_state.h"
#include "ssh/session_channels.h"
#include "ssh/ssh_session.h"

namespace ornix {

namespace {

int32_t domainProtocol(const Connection* c) { return c->domain ? c->domain->protocol : 0; }

// ---- the SSH session's end --------------------------------------------------------------

bool sshEnded(const Connection* c) { return c->sshSession && c->sshSession->state == SshStateClosed; }

// An ended SSH session (an error, or the client's DISCONNECT) closes the
// connection as soon as what it queued (its DISCONNECT) has gone out.
int closeEndedSession(Connection* c, const Events& e) {
  c->frontEndState = SshFrontClosed;
  if (e.closed() || e.signal(SignalIdleTimeout)) return HandlerResultClose;
  if (c->sendPending) {
    c->frontEndState = SshFrontWaitChannel;  // the send's completion wakes the front end
    return HandlerResultWait;
  }
  if (c->sshSession->transportOut.total > 0) {
    c->frontEndState = SshFrontWaitChannel;
    return HandlerResultSend;
  }
  return HandlerResultClose;
}

// ---- channel bytes in and out ---------------------------------------------------------------

// True when the receive queue holds one whole SFTP packet (or a length that
// can never be whole, which the handler refuses).
bool wholePacketQueued(ChunkQueue* queue) {
  uint8_t head[4];
  if (peekQueueBytes(queue, head, 4) < 4) return false;
  const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  return length > kSftpMaxPacket || static_cast<uint32_t>(queue->total) - 4 >= length;
}

// True when the receive queue ends inside an SFTP packet, whose rest is then
// still to come; a shell's input is a stream and never waits for more.
bool sftpRequestUnfinished(Connection* c) {
  if (!c->sshSession || c->sshSession->mode != SshModeSftp) return false;
  const ChunkQueue* queue = &c->session.receiveQueue;
  const QueueChunk* block = queue->chunks.first;
  int64_t base = 0;  // the offset of block's first byte
  auto byteAt = [&](int64_t offset, uint8_t* out) {  // offsets only grow
    while (block && offset >= base + block->used) {
      base += block->used;
      block = block->next;
    }
    if (block) *out = static_cast<uint8_t>(block->data[offset - base]);
    return block != nullptr;
  };
  int64_t next = 0;  // where the next packet's length begins
  while (next < queue->total) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t byte = 0;
      if (!byteAt(next + i, &byte)) return true;
      length = (length << 8) | byte;
    }
    if (length > kSftpMaxPacket) return false;  // refused as soon as it is read
    next += 4 + int64_t{length};
  }
  return next > queue->total;
}

bool receiveQueueFull(Session* s) {
  return s->receiveQueue.total > kReceiveRunQueueLimit && wholePacketQueued(&s->receiveQueue);
}

// The client's channel bytes go to the receive queue; once it is full the
// delivery stops and the rest waits in the SSH session, whose channel window
// then holds the client back.
int sshReceiveSink(Connection* c, const char* data, int length) {
  deliverToSession(c, data, length);
  return receiveQueueFull(&c->session) ? 1 : 0;
}

// Takes channel bytes the SSH session still holds until the receive queue is full.
void pullChannelData(Connection* c) {
  SshSession* ssh = c->sshSession;
  if (!ssh || ssh->channelDataIn.total == 0) return;
  char buffer[kSshIoSlice];
  while (ssh->channelDataIn.total > 0 && !receiveQueueFull(&c->session)) {
    const int n = sshReadChannelData(ssh, buffer, sizeof buffer);
    if (n <= 0) break;
    deliverToSession(c, buffer, n);
  }
  sshServerStep(ssh);  // grants the client window for what was taken
}

// Bytes queued for the client: SFTP replies, channel data, sealed packets.
int64_t bytesForClient(const Connection* c) {
  int64_t queued = c->session.sendQueue.total;
  if (const SshSession* ssh = c->sshSession) queued += int64_t{ssh->channelDataOut.total} + ssh->transportOut.total;
  return queued;
}

// No request is taken while the client is not taking the replies: too much
// is queued, or the channel's window is used up; nor while a key exchange
// holds the session's packets back, since held packets count nowhere else.
bool outputBacklogged(Connection* c) {
  if (bytesForClient(c) > kSftpSendBacklog) return true;
  if (c->sshSession && c->sshSession->packets.kexRunning) return true;
  SessionChannel* channel = c->sshSession ? activeSessionChannel(c->sshSession) : nullptr;
  return channel && channel->peerWindow == 0;
}

// Whether a send would move anything now.
bool canSend(const Connection* c) {
  if (c->sendPending) return false;
  const SshSession* ssh = c->sshSession;
  return c->session.sendQueue.total > 0 || (ssh && ssh->transportOut.total > 0);
}

// The shell ended by itself: its last output goes out, then the channel ends
// with the shell's exit status, then the connection closes once the client has
// closed the channel too.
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
    // The client answers the channel's end with its own CLOSE and then leaves
    // (OpenSSH with a DISCONNECT): closing before that would cut its goodbye short
    // and cost it the exit status.
    if (sshEnded(c) || (sessionChannelsClosedByClient(ssh) && !e.readable())) {
      c->frontEndState = SshFrontShellClosed;
      return HandlerResultClose;
    }
    if (e.readable() && !c->receivePending) return HandlerResultReceive;
    return HandlerResultWait;
  }
  if (!c->sendPending && (s->sendQueue.total > 0 || engine->transportOutputPending(ssh) > 0))
    return HandlerResultSend;
  // Window adjustments from the client let the rest go out.
  if (e.readable() && !c->receivePending) return HandlerResultReceive;
  return HandlerResultWait;
}

// Text for the client's standard error: CHANNEL_EXTENDED_DATA of type 1 on
// the active channel, within its window (it is a line, far below any packet limit).
void sendChannelStderr(SshSession* ssh, const std::string& text) {
  constexpr uint32_t kExtendedDataStderr = 1;
  SessionChannel* channel = ssh ? activeSessionChannel(ssh) : nullptr;
  const auto length = static_cast<uint32_t>(text.size());
  if (!channel || channel->peerWindow < length || channel->peerMaxPacket < length) return;
  packetBegin(&ssh->packets, SshMsgChannelExtendedData);
  packetPutU32(&ssh->packets, channel->peerId);
  packetPutU32(&ssh->packets, kExtendedDataStderr);
  packetPutCString(&ssh->packets, text.c_str());
  channel->peerWindow -= length;
  packetSend(&ssh->links);
}

int startShell(Connection* c, const Events& e) {
  Session* s = &c->session;
  if (startAccountShell(c, s->account, nullptr, 1) == 0) {
    c->frontEndState = SshFrontShellRunning;
    return HandlerResultSend;
  }
  // The client learns why its shell did not come (OpenSSH prints it and exits
  // with the status) instead of seeing the connection drop.
  ChunkQueue bridgeText;
  takeShellOutput(&bridgeText, &s->shellLink);
  if (!c->sshSession || !sshEngine()) {
    c->frontEndState = SshFrontShellClosed;
    return HandlerResultClose;
  }
  sendChannelStderr(c->sshSession, std::string("Unable to start ") + kShellProgramName + "\r\n");
  endSessionChannel(c->sshSession, kShellStartFailedStatus);
  sshServerStep(c->sshSession);
  c->frontEndState = SshFrontShellEnding;
  return endShellChannel(c, e);
}

// True once the client has closed the shell's own channel: it is the one
// channel that started, so closing any other channel (refused a shell or
// subsystem by the engine) leaves the shell running.
bool shellChannelClosed(const Connection* c) {
  if (!c->sshSession) return false;
  for (const ChannelNode* node = c->sshSession->channels.first; node; node = node->next) {
    const SessionChannel* channel = node->channel;
    if (channel && channel->kind == SessionChannelStarted && channel->closeReceived) return true;
  }
  return false;
}

// State 207: the answer to the client's CLOSE goes out, then the connection closes.
int closeAfterChannel(Connection* c, const Events& e) {
  const SshEngine* engine = sshEngine();
  if (e.closed() || e.signal(SignalIdleTimeout) || !c->sshSession || !engine) {
    c->frontEndState = SshFrontShellClosed;
    return HandlerResultClose;
  }
  if (c->sendPending) return HandlerResultWait;
  if (engine->transportOutputPending(c->sshSession) > 0) return HandlerResultSend;
  c->frontEndState = SshFrontShellClosed;
  return HandlerResultClose;
}

// The client closed the shell's channel: the shell is stopped as at a
// disconnect and nothing more goes to the channel. The connection ends too,
// so a later session channel can never be handed this shell.
int endClosedShellChannel(Connection* c, const Events& e) {
  Session* s = &c->session;
  stopShellProcess(&s->shellLink);
  initChunkQueue(&s->receiveQueue);
  initChunkQueue(&s->sendQueue);
  initChunkQueue(&c->sshSession->channelDataOut);
  c->frontEndState = SshFrontChannelClosed;
  return closeAfterChannel(c, e);
}

int waitForChannelRequest(Connection* c, const Events& e) {
  if (e.signal(SignalIdleTimeout) || e.closed()) {
    c->frontEndState = SshFrontClosed;
    return HandlerResultClose;
  }
  const int fallback = e.readable() ? HandlerResultReceive : HandlerResultWait;
  // The mode counts once a channel has started: "pty-req" alone names a mode
  // before the client has asked for a shell or a subsystem.
  if (!c->sshSession || !sessionChannelStarted(c->sshSession)) {
    // In the handshake the client (Nagle on, as OpenSSH without a terminal) holds a
    // message back until its previous one is acknowledged: KEXDH_INIT after KEXINIT and
    // SERVICE_REQUEST after NEWKEYS would each wait some 40 ms for the delayed ACK.
    acknowledgeAtOnce(c);
    return fallback;
  }
  switch (getSshSessionMode(c)) {
    case SshModeShell:
      if (domainProtocol(c) == ProtocolSftp) {
        c->frontEndState = SshFrontClosed;
        return HandlerResultClose;
      }
      return startShell(c, e);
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

// No whole request is queued: the channel ends once the client has said EOF,
// otherwise the loop waits for input (after sending what is due).
int awaitRequest(Connection* c) {
  SshSession* ssh = c->sshSession;
  SessionChannel* channel = ssh ? activeSessionChannel(ssh) : nullptr;
  if (channel && channel->eofReceived && ssh->channelDataIn.total == 0) {
    // Whatever is queued for the client goes out before the end.
    endSessionChannel(channel, 0);
    sshServerStep(ssh);
  }
  if (canSend(c)) {
    c->frontEndState = SshFrontIdle;
    return HandlerResultSend;
  }
  c->frontEndState = SshFrontWaitingInput;
  return HandlerResultWait;
}

// True while the SFTP session has a file open: a transfer is under way.
bool fileOpen(const Session* s) {
  for (const SftpHandle* h = s->sftpHandles.first; h; h = h->next)
    if (h->kind == SftpKindFile) return true;
  return false;
}

// Large socket buffers while a file is open, the small ones otherwise, so an
// idle session holds little. Changed only while no socket operation uses them.
void fitIoBuffers(Connection* c) {
  if (c->sendPending || c->receivePending) return;
  const int wanted = fileOpen(&c->session) ? kSftpTransferIoSize : kIoBufferSize;
  if (c->sendBuffer.capacity != static_cast<uint32_t>(wanted)) resizeIoBuffers(c, wanted);
}

// Answers the queued requests until none is whole, the client is not taking
// the replies, or a batch's worth of output waits; one send run then carries
// the whole batch instead of one wake-up per request.
int handleRequest(Connection* c) {
  int answered = 0;
  for (;;) {
    if (!wholePacketQueued(&c->session.receiveQueue)) pullChannelData(c);
    // Taken up again when a send completes or the client widens the window.
    if (outputBacklogged(c) || bytesForClient(c) >= kSftpBatchOutput) break;
    const int result = handleSftpRequest(&c->session, c->domain, c);
    if (result == 1) {
      if (answered > 0) break;
      fitIoBuffers(c);
      return awaitRequest(c);
    }
    if (result != 2) return HandlerResultClose;
    ++answered;
  }
  fitIoBuffers(c);
  c->frontEndState = SshFrontIdle;
  return canSend(c) ? HandlerResultSend : HandlerResultWait;
}

}  // namespace

int onSshSessionEvent(Connection* c) {
  const Events e(c);
  Session* s = &c->session;
  switch (c->frontEndState) {
    case SshFrontStart:
      installSessionChannels();
      attachSessionQueues(c);
      c->receiveSink = sshReceiveSink;  // the SSH engine reads the socket's bytes first
      c->requestUnfinished = sftpRequestUnfinished;
      c->frontEndState = SshFrontClosed;
      if (!e.signal(SignalStart)) return HandlerResultClose;
      c->frontEndState = SshFrontWaitChannel;
      return HandlerResultSend;  // carries the engine's identification line

    case SshFrontWaitChannel:
      if (sshEnded(c)) return closeEndedSession(c, e);
      return waitForChannelRequest(c, e);

    case SshFrontIdle:
      c->frontEndState = SshFrontClosed;
      if (sshEnded(c)) return closeEndedSession(c, e);
      if (e.signal(SignalIdleTimeout) || e.closed()) return HandlerResultClose;
      if (e.readable()) {
        c->frontEndState = SshFrontReceiving;
        return HandlerResultReceive;
      }
      if (s->receiveQueue.total > 0 || (c->sshSession && c->sshSession->channelDataIn.total > 0))
        return handleRequest(c);
      if (s->keepConnection != 1) return HandlerResultClose;
      return awaitRequest(c);

    case SshFrontReceiving:
      c->frontEndState = SshFrontClosed;
      if (sshEnded(c)) return closeEndedSession(c, e);
      if (e.readable()) {
        c->frontEndState = SshFrontReceiving;
        return HandlerResultReceive;
      }
      if (!e.signal(SignalIoReady) || e.signal(SignalIdleTimeout) || e.closed()) return HandlerResultClose;
      return handleRequest(c);

    case SshFrontWaitingInput:
      c->frontEndState = SshFrontClosed;
      if (sshEnded(c)) return closeEndedSession(c, e);
      if (!e.readable() || e.closed() || e.signal(SignalIdleTimeout)) return HandlerResultClose;
      c->frontEndState = SshFrontReceiving;
      return HandlerResultReceive;

    case SshFrontShellRunning: {
      if (shellChannelClosed(c)) return endClosedShellChannel(c, e);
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

    case SshFrontChannelClosed:
      return closeAfterChannel(c, e);

    default:
      return 0;
  }
}

}  // namespace ornix
