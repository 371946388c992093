#include "ssh/session_channels.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/chunk_queue.h"
#include "ssh/packet_layer.h"
#include "ssh/server_state.h"
#include "ssh/wire_buffer.h"

namespace ornix {

namespace {

// A string field of the incoming message, wiped when released.
struct FieldString {
  char* text = nullptr;
  uint32_t length = 0;
  FieldString() = default;
  FieldString(const FieldString&) = delete;
  FieldString& operator=(const FieldString&) = delete;
  ~FieldString() { wireFreeString(text, length); }
  bool read(SshSession* session) {
    wireFreeString(text, length);
    length = 0;
    text = wireGetString(&session->packets.incomingPacket, &length);
    return text != nullptr;
  }
  // Case-insensitive comparison of the whole field (an embedded NUL never matches).
  bool is(const char* name) const {
    return text && length == std::strlen(name) && strncasecmp(text, name, length) == 0;
  }
};

uint32_t getU32(SshSession* session) { return packetGetU32(&session->packets); }

// Reads count string fields that are not used; false when one is missing.
bool skipStrings(SshSession* session, int count) {
  FieldString field;
  for (int i = 0; i < count; ++i)
    if (!field.read(session)) return false;
  return true;
}

void skipU32(SshSession* session, int count) {
  for (int i = 0; i < count; ++i) getU32(session);
}

bool sendMessage(SshSession* session) { return packetSend(&session->links) == 0; }

bool sendWindowAdjust(SshSession* session, const SessionChannel* channel, uint32_t n) {
  packetBegin(&session->packets, SshMsgChannelWindowAdjust);
  packetPutU32(&session->packets, channel->peerId);
  packetPutU32(&session->packets, n);
  return sendMessage(session);
}

bool sendChannelMessage(SshSession* session, const SessionChannel* channel, uint8_t type) {
  packetBegin(&session->packets, type);
  packetPutU32(&session->packets, channel->peerId);
  return sendMessage(session);
}

// The server's side of the channel's end: exit status, EOF, CLOSE.
bool sendChannelEnd(SshSession* session, SessionChannel* channel) {
  channel->closeSent = 1;
  if (channel->exitStatus >= 0 && channel->kind == SessionChannelStarted &&
      sendChannelExitStatus(session, channel, static_cast<uint32_t>(channel->exitStatus)) != 0)
    return false;
  return sendChannelMessage(session, channel, SshMsgChannelEof) &&
         sendChannelMessage(session, channel, SshMsgChannelClose);
}

// Window grants and one CHANNEL_DATA for every started channel; false when sealing failed.
bool outputPass(SshSession* session) {
  for (ChannelNode* node = session->channels.first; node; node = node->next) {
    SessionChannel* channel = node->channel;
    if (!channel || channel->closeSent) continue;
    if (channel->endWanted && session->channelDataOut.total == 0) {
      if (!sendChannelEnd(session, channel)) return false;
      continue;
    }
    if (channel->kind != SessionChannelStarted) continue;
    // Space is granted only while the client's data is being taken away, so
    // a client cannot queue more than about two windows on the server.
    if (channel->ownWindow < channel->ownWindowMax / 2 && channel->consumed > 0 &&
        static_cast<int64_t>(session->channelDataIn.total) < channel->ownWindowMax) {
      if (!sendWindowAdjust(session, channel, channel->consumed)) return false;
      channel->ownWindow += channel->consumed;
      channel->consumed = 0;
    }
    const uint32_t queued = static_cast<uint32_t>(std::max(session->channelDataOut.total, 0));
    const uint32_t n = std::min({queued, channel->peerWindow, channel->peerMaxPacket});
    if (n == 0) continue;
    // The bytes go from the queue straight into the message being built.
    packetBegin(&session->packets, SshMsgChannelData);
    packetPutU32(&session->packets, channel->peerId);
    packetPutU32(&session->packets, n);
    WireBuffer* message = &session->packets.outgoingPacket;
    const int taken = takeQueueBytes(&session->channelDataOut, wireReserve(message, n), static_cast<int>(n));
    channel->peerWindow -= n;
    if (static_cast<uint32_t>(taken) != n) return false;  // the queue held less than it counted
    if (!sendMessage(session)) return false;
  }
  return true;
}

// CHANNEL_OPEN_FAILURE; the texts are left out for a client with the short-form quirk.
bool refuseOpen(SshSession* session, uint32_t sender, uint32_t reason, const char* text) {
  packetBegin(&session->packets, SshMsgChannelOpenFailure);
  packetPutU32(&session->packets, sender);
  packetPutU32(&session->packets, reason);
  if (!(session->compat.quirks & kQuirkShortChannelOpenFailure)) {
    packetPutCString(&session->packets, text);
    packetPutCString(&session->packets, "");
  }
  return sendMessage(session);
}

// The first free slot (a node without a channel), a new one while fewer than
// kMaxSessionChannels exist, else null; *position gets its position.
ChannelNode* freeChannelSlot(SshSession* session, uint32_t* position) {
  uint32_t at = 0;
  for (ChannelNode* node = session->channels.first; node; node = node->next, ++at) {
    if (!node->channel) {
      *position = at;
      return node;
    }
  }
  if (session->channels.count >= kMaxSessionChannels) return nullptr;
  *position = at;
  return appendChannelNode(session);
}

bool openChannel(SshSession* session) {
  FieldString type;
  if (!session->authenticated || !type.read(session)) return false;
  const uint32_t sender = getU32(session);
  const uint32_t window = getU32(session);
  const uint32_t maxPacket = getU32(session);
  if (!type.is("session")) return refuseOpen(session, sender, kOpenFailureReason, "open failed");
  uint32_t slot = 0;
  ChannelNode* node = freeChannelSlot(session, &slot);
  if (!node) return refuseOpen(session, sender, kOpenFailureShortage, "too many channels");
  auto* channel = new SessionChannel;
  channel->ownId = slot;
  channel->peerId = sender;
  channel->peerWindow = window;
  channel->peerMaxPacket = maxPacket;
  attachChannel(node, channel);
  packetBegin(&session->packets, SshMsgChannelOpenConfirmation);
  packetPutU32(&session->packets, channel->peerId);
  packetPutU32(&session->packets, channel->ownId);
  packetPutU32(&session->packets, channel->ownWindow);
  packetPutU32(&session->packets, channel->ownMaxPacket);
  return sendMessage(session);
}

bool startChannel(SshSession* session, SessionChannel* channel, int32_t mode) {
  channel->kind = SessionChannelStarted;
  channel->ownWindow = kChannelWindowSize;
  channel->ownWindowMax = kChannelWindowSize;
  session->mode = mode;
  return sendWindowAdjust(session, channel, kChannelWindowSize);
}

enum RequestOutcome { RequestSucceeded, RequestFailed, RequestFatal };

// Serves one request; a request not served is refused with its fields left
// unread (they do not matter), and the session goes on.
RequestOutcome serveRequest(SshSession* session, SessionChannel* channel, const FieldString& type) {
  if (type.is("window-change")) {
    skipU32(session, 4);
    return RequestSucceeded;
  }
  // What runs on a started channel is fixed: no second terminal or subsystem,
  // and neither agent forwarding, "break" nor "signal" is served.
  if (channel->kind == SessionChannelStarted) return RequestFailed;
  // Only one channel ever starts: the connection has one shell or SFTP stream,
  // and a second channel must neither feed it nor change the session's mode.
  const bool taken = sessionChannelStarted(session) != 0;
  if (type.is("pty-req")) {
    if (!skipStrings(session, 1)) return RequestFatal;
    skipU32(session, 4);
    if (!skipStrings(session, 1)) return RequestFatal;
    if (taken) return RequestFailed;
    session->mode = SshModeShell;
    return RequestSucceeded;
  }
  if (type.is("x11-req")) {
    packetGetByte(&session->packets);
    if (!skipStrings(session, 2)) return RequestFatal;
    getU32(session);
    return RequestFailed;
  }
  if (type.is("env")) return skipStrings(session, 2) ? RequestFailed : RequestFatal;
  if (type.is("shell")) {
    if (taken) return RequestFailed;
    return startChannel(session, channel, SshModeShell) ? RequestSucceeded : RequestFatal;
  }
  if (type.is("exec")) {
    // Commands are not run: the client learns so at once instead of waiting on
    // a channel that never starts.
    return skipStrings(session, 1) ? RequestFailed : RequestFatal;
  }
  if (type.is("subsystem")) {
    FieldString name;
    if (!name.read(session)) return RequestFatal;
    if (!name.is("sftp") || taken) return RequestFailed;
    return startChannel(session, channel, SshModeSftp) ? RequestSucceeded : RequestFatal;
  }
  return RequestFailed;
}

bool channelRequest(SshSession* session) {
  const uint32_t id = getU32(session);
  FieldString type;
  if (!type.read(session)) return false;
  const uint8_t wantReply = packetGetByte(&session->packets);
  SessionChannel* channel = findSessionChannel(session, id);
  if (!channel) return false;
  const RequestOutcome outcome = serveRequest(session, channel, type);
  if (outcome == RequestFatal) return false;
  if (!wantReply) return true;
  packetBegin(&session->packets, outcome == RequestSucceeded ? SshMsgChannelSuccess : SshMsgChannelFailure);
  packetPutU32(&session->packets, channel->peerId);
  return sendMessage(session);
}

void windowAdjust(SshSession* session) {
  const uint32_t id = getU32(session);
  const uint32_t n = getU32(session);
  SessionChannel* channel = findSessionChannel(session, id);
  if (!channel || channel->kind != SessionChannelStarted) return;
  channel->peerWindow = n > UINT32_MAX - channel->peerWindow ? UINT32_MAX : channel->peerWindow + n;
}

bool channelData(SshSession* session) {
  SessionChannel* channel = findSessionChannel(session, getU32(session));
  if (!channel) return false;
  // Only the session's own channel feeds channelDataIn; the others were granted
  // no window, so what they send anyway is dropped.
  if (channel->kind != SessionChannelStarted || channel->closeSent) return true;
  // The payload goes from the packet straight into the queue, without a string copy.
  WireBuffer* packet = &session->packets.incomingPacket;
  if (wireLength(packet) < 4) return false;
  const uint32_t length = wireGetU32(packet);
  if (length > kWireMaxString || wireLength(packet) < length) return false;
  const uint8_t* data = wirePtr(packet);
  wireConsume(packet, length);
  // Data beyond the window the client was granted is dropped whole.
  if (length > channel->ownWindow) return true;
  channel->ownWindow -= length;
  channel->consumed += length;
  if (length > 0) appendQueueBytes(&session->channelDataIn, data, static_cast<int>(length));
  return true;
}

// The client's EOF: it sends no more; the server side ends the channel when done.
bool channelEof(SshSession* session) {
  SessionChannel* channel = findSessionChannel(session, getU32(session));
  if (!channel) return false;
  channel->eofReceived = 1;
  return true;
}

// The client's CLOSE: answered with the server's own CLOSE unless that went
// out already. A channel that never started is then done with and its slot
// freed; the started one stays, since the server side reads its end.
bool channelClose(SshSession* session) {
  const uint32_t id = getU32(session);
  SessionChannel* channel = findSessionChannel(session, id);
  if (!channel) return false;
  channel->closeReceived = 1;
  if (!channel->closeSent) {
    channel->closeSent = 1;
    if (!sendChannelMessage(session, channel, SshMsgChannelClose)) return false;
  }
  if (channel->kind != SessionChannelStarted) attachChannel(findChannelNode(session, static_cast<int>(id)), nullptr);
  return true;
}

// No global request is served (RFC 4254, section 4): refused when a reply is wanted.
bool globalRequest(SshSession* session) {
  FieldString name;
  if (!name.read(session)) return false;
  if (!packetGetByte(&session->packets)) return true;
  packetBegin(&session->packets, SshMsgRequestFailure);
  return sendMessage(session);
}

const SshChannelLayer kSessionChannelLayer{sessionChannelsStep, releaseSessionChannel};

}  // namespace

SessionChannel* findSessionChannel(SshSession* session, uint32_t id) {
  if (id > static_cast<uint32_t>(INT_MAX)) return nullptr;
  ChannelNode* node = findChannelNode(session, static_cast<int>(id));
  return node ? node->channel : nullptr;
}

int sessionChannelsStep(SshSession* session) {
  if (!outputPass(session)) {
    sshErrorTail(session);
    return 0;
  }
  const int type = sshNextMessage(session);
  if (type == 0) return 0;
  bool ok = false;
  switch (type) {
    case SshMsgChannelOpen:
      ok = openChannel(session);
      break;
    case SshMsgChannelRequest:
      ok = channelRequest(session);
      break;
    case SshMsgChannelWindowAdjust:
      windowAdjust(session);
      ok = true;
      break;
    case SshMsgChannelData:
      ok = channelData(session);
      break;
    case SshMsgChannelEof:
      ok = channelEof(session);
      break;
    case SshMsgChannelClose:
      ok = channelClose(session);
      break;
    case SshMsgGlobalRequest:
      ok = globalRequest(session);
      break;
    case SshMsgKexInit:
      // The exchange runs in the key-exchange states; the channels wait until NEWKEYS.
      return sshStartRekey(session);
    case SshMsgUserAuthRequest:
    case SshMsgRequestSuccess:
    case SshMsgRequestFailure:
    case SshMsgChannelExtendedData:
    case SshMsgChannelFailure:
      ok = true;
      break;
    default:
      break;
  }
  if (!ok) {
    sshErrorTail(session);
    return 0;
  }
  sshPumpPackets(session);
  return 1;
}

int endSessionChannel(SshSession* session, uint32_t exitStatus) {
  SessionChannel* channel = activeSessionChannel(session);
  if (!channel) return 1;
  endSessionChannel(channel, exitStatus);
  return 0;
}

namespace {

// 1 when a started channel exists and every started channel has flag set, else 0.
int everyStartedChannel(SshSession* session, int32_t SessionChannel::*flag) {
  int started = 0;
  for (ChannelNode* node = session->channels.first; node; node = node->next) {
    SessionChannel* channel = node->channel;
    if (!channel || channel->kind != SessionChannelStarted) continue;
    if (!(channel->*flag)) return 0;
    started = 1;
  }
  return started;
}

}  // namespace

int sessionChannelsEnded(SshSession* session) { return everyStartedChannel(session, &SessionChannel::closeSent); }

int sessionChannelsClosedByClient(SshSession* session) {
  return everyStartedChannel(session, &SessionChannel::closeReceived);
}

int sessionChannelStarted(SshSession* session) {
  for (ChannelNode* node = session->channels.first; node; node = node->next)
    if (node->channel && node->channel->kind == SessionChannelStarted) return 1;
  return 0;
}

void releaseSessionChannel(SessionChannel* channel) { delete channel; }

SessionChannel* activeSessionChannel(SshSession* session) {
  for (ChannelNode* node = session->channels.first; node; node = node->next)
    if (node->channel && node->channel->kind == SessionChannelStarted && !node->channel->closeSent)
      return node->channel;
  return nullptr;
}

int sendChannelExitStatus(SshSession* session, SessionChannel* channel, uint32_t status) {
  packetBegin(&session->packets, SshMsgChannelRequest);
  packetPutU32(&session->packets, channel->peerId);
  packetPutCString(&session->packets, "exit-status");
  packetPutByte(&session->packets, 0);
  packetPutU32(&session->packets, status);
  return packetSend(&session->links);
}

void endSessionChannel(SessionChannel* channel, int64_t exitStatus) {
  if (!channel || channel->endWanted) return;
  channel->endWanted = 1;
  channel->exitStatus = exitStatus;
}

void installSessionChannels() { setSshChannelLayer(&kSessionChannelLayer); }

}  // namespace ornix
