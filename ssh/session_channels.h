// The channel layer of the session state: "session" channels opened by the
// client, their channel requests, the session's mode (shell or SFTP) that
// tells the server what runs behind the channel, and the flow of channel data
// within both sides' windows (RFC 4254, sections 5 and 6).
//
// A connection carries one session: once a channel has started a shell or a
// subsystem, "pty-req", "shell" and "subsystem" on any other channel are
// refused (CHANNEL_FAILURE when a reply is wanted). The client may open more
// session channels, but they never start: they get no window, their data is
// dropped, and their EOF and CLOSE touch only themselves. A connection holds
// at most kMaxSessionChannels channels; further opens are refused and cost
// nothing kept. A channel that never started is freed once CLOSE has gone
// both ways, and a later open may take its number.
//
// A channel request the server does not serve (an unknown type, agent
// forwarding, "break", "signal", anything but "window-change" on a started
// channel) is refused: CHANNEL_FAILURE when a reply is wanted, else nothing,
// and the session goes on (RFC 4254, section 5.4).
//
// The client's EOF and CLOSE end a channel the standard way: the server
// answers CLOSE with its own CLOSE, and after EOF the server side ends the
// channel (endSessionChannel: "exit-status", EOF, CLOSE) once what runs behind
// it is done. Global requests are refused (REQUEST_FAILURE when a reply is
// wanted), a KEXINIT starts a key re-exchange. A message for a channel number
// the client does not hold open ends the session through sshErrorTail. The
// server opens no channel itself. All work runs inside sshServerStep on the
// connection's thread.
#pragma once

#include <cstdint>

#include "ssh/ssh_session.h"

namespace ornix {

enum SshChannelMessage : uint8_t {
  SshMsgGlobalRequest = 80,
  SshMsgRequestSuccess = 81,
  SshMsgRequestFailure = 82,
  SshMsgChannelOpen = 90,
  SshMsgChannelOpenConfirmation = 91,
  SshMsgChannelOpenFailure = 92,
  SshMsgChannelWindowAdjust = 93,
  SshMsgChannelData = 94,
  SshMsgChannelExtendedData = 95,
  SshMsgChannelEof = 96,
  SshMsgChannelClose = 97,
  SshMsgChannelRequest = 98,
  SshMsgChannelSuccess = 99,
  SshMsgChannelFailure = 100,
};

// Channel kinds: only started channels carry data.
enum SessionChannelKind : uint32_t { SessionChannelStarted = 4, SessionChannelOpened = 10 };

constexpr uint32_t kChannelWindowSize = 0x20000;      // granted when a channel starts
constexpr uint32_t kChannelMaxPacket = 0x8000;        // announced at open
constexpr int kMaxSessionChannels = 10;               // open at once on one connection (OpenSSH's MaxSessions)
constexpr uint32_t kOpenFailureReason = 1;            // administratively prohibited: not a "session"
constexpr uint32_t kOpenFailureShortage = 4;          // resource shortage: every channel slot is taken
constexpr uint32_t kQuirkShortChannelOpenFailure = 0x20000;  // CHANNEL_OPEN_FAILURE without texts

struct SessionChannel {
  uint32_t kind = SessionChannelOpened;
  uint32_t ownId = 0;          // its slot: position in the session's channel list; the client's recipient id
  uint32_t peerId = 0;         // the client's sender channel
  uint32_t peerWindow = 0;     // bytes the server may still send
  uint32_t peerMaxPacket = 0;  // the client's largest data field
  uint32_t ownWindow = 0;      // bytes the client may still send
  uint32_t ownWindowMax = 0;
  uint32_t consumed = 0;       // received since the last WINDOW_ADJUST
  uint32_t ownMaxPacket = kChannelMaxPacket;
  char channelType[8] = "session";
  int32_t eofReceived = 0;     // the client sends no more data
  int32_t closeReceived = 0;
  int32_t closeSent = 0;       // closed on the server side: nothing more goes out
  int32_t endWanted = 0;       // endSessionChannel was called
  int64_t exitStatus = -1;     // sent as "exit-status" at the end when not negative
};

// The session-state handler: the output pass (window grants, then one
// CHANNEL_DATA per started channel from channelDataOut), then one message.
// 1 when a message was handled, 0 when none was buffered or the session closed.
int sessionChannelsStep(SshSession* session);
// Frees one channel (null: no-op).
void releaseSessionChannel(SessionChannel* channel);
// The channel found by the client's recipient id, or null (also for a freed slot).
SessionChannel* findSessionChannel(SshSession* session, uint32_t id);
// Ends the session's started channels once every byte queued in channelDataOut
// has been sent: "exit-status" with exitStatus, CHANNEL_EOF and CHANNEL_CLOSE,
// sealed by the next output pass. 0 when a started channel was found, else 1.
int endSessionChannel(SshSession* session, uint32_t exitStatus);
// 1 when a started channel exists and every one of them has been ended, else 0.
int sessionChannelsEnded(SshSession* session);
// 1 when a started channel exists and the client has closed every one of them, else 0.
int sessionChannelsClosedByClient(SshSession* session);
// 1 when a channel has started (a "shell" or "subsystem" request succeeded), else 0;
// no other channel of the session can start after that.
int sessionChannelStarted(SshSession* session);
// Installs this layer for every SSH session of the process (idempotent).
void installSessionChannels();

// The first started channel the server has not closed, or null.
SessionChannel* activeSessionChannel(SshSession* session);
// Sends CHANNEL_REQUEST "exit-status" (no reply wanted) with status now; 0, or 254.
int sendChannelExitStatus(SshSession* session, SessionChannel* channel, uint32_t status);
// Ends the channel from the server side: once channelDataOut has gone out,
// "exit-status" with exitStatus (when not negative and the channel started),
// EOF and CLOSE are sent. The output pass does it; run a step afterwards.
void endSessionChannel(SessionChannel* channel, int64_t exitStatus);

}  // namespace ornix
