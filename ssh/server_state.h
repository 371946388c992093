// The server side of an SSH 2 connection above the packet layer: the
// identification exchange, the key exchange driven through its states, the
// "ssh-userauth" service, "password" and "publickey" logins through the
// session's SshAuthCallback, then the channel layer (ssh_session.h seam).
//
// Every protocol failure after the identification exchange ends the same way
// (sshErrorTail): DISCONNECT reason 2 "disconnecting", the log line "An error
// occured during key exchange" at level 103, error 4, state closed. A bad
// identification line only logs, sets its error and closes (nothing is sent).
// The client may re-key in the session state; the server never starts one.
#pragma once

#include <cstdint>
#include <string>

#include "ssh/peer_compat.h"
#include "ssh/ssh_session.h"

namespace ornix {

constexpr int kIdLineStoreMax = 1025;     // characters of one line kept while scanning
constexpr int kIdLineMax = 255;           // longest identification line accepted
constexpr int kMaxUserAuthRequests = 4;   // the fifth request ends the connection
constexpr int kVersionFieldMax = 390;     // longer version fields count as empty
constexpr int kPeerTextLinesLogged = 5;   // lines before the identification line that are logged
constexpr int kPeerTextLinesMax = 50;     // then the connection is refused ...
constexpr int kPeerTextBytesMax = 16384;  // ... or after this many bytes of such lines

// Quirk bits acted on here.
constexpr uint32_t kQuirkUserAuthServiceName = 0x2;  // signed data names "ssh-userauth"
constexpr uint32_t kQuirkBareSessionId = 0x10;       // signed data: session id without length
constexpr uint32_t kQuirkNoPublicKeyAlgName = 0x20;  // request and signed data without algorithm name
constexpr uint32_t kQuirkScanner = 0x800;
constexpr uint32_t kQuirkNoAes = 0x1000;
constexpr uint32_t kQuirkProbe = 0x400000;

enum SshUserAuthMessage : uint8_t {
  SshMsgServiceRequest = 5,
  SshMsgServiceAccept = 6,
  SshMsgUserAuthRequest = 50,
  SshMsgUserAuthFailure = 51,
  SshMsgUserAuthSuccess = 52,
  SshMsgUserAuthPkOk = 60,
};

// Runs the state machine over everything buffered; the outcome is in the
// session's state, error, mode and queues.
void sshServerStep(SshSession* session);
// The answer to the login request that waits for it (state SshStateUserAuthWait):
// success and the session state (accepted 1), or failure and the next request; then
// the state machine runs over what is buffered. Nothing in any other state.
void sshAnswerUserAuth(SshSession* session, int accepted);

// Judges the client's identification line: 0 accepted (SSH-2 framing set),
// else the SshError set on the session (and logged).
int checkClientVersion(SshSession* session, const char* line);
// Quirk flags of the first matching known-software row; unchanged when none matches.
void compatFromVersion(const char* softwareVersion, PeerCompat* compat);
// The cipher list without names starting with "aes" for quirk 0x1000, else unchanged.
std::string compatFilterCiphers(const PeerCompat* compat, const std::string& ciphers);

// ---- helpers for the channel layer ------------------------------------------------------

// Moves sealed output to transportOut and all of transportIn into the packet layer.
void sshPumpPackets(SshSession* session);
// Pumps, then the next message: 0 none buffered, 254 fatal, else its type.
int sshNextMessage(SshSession* session);
// DISCONNECT, pump, log, error 4, state closed; after the client's own
// DISCONNECT only the state closed (no answer, no log line, error unchanged).
void sshErrorTail(SshSession* session);
// A KEXINIT (current incoming message) in the session state: stores it, answers
// with ours and runs the exchange again; the state returns to the session at
// NEWKEYS and the session identifier stays that of the first exchange.
// 1 when the exchange started, 0 after the error tail.
int sshStartRekey(SshSession* session);

}  // namespace ornix
