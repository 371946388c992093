// The SSH session front end: runs every SSH connection (mode 3) once the SSH
// engine has logged the user in and the client has asked for a shell or for
// the "sftp" subsystem. The channel's bytes arrive in the Session's receive
// queue (the connection layer moves them out of the SSH session through the
// receive sink) and the Session's send queue goes back into the channel
// through the send source; in SFTP mode the SFTP handler works between the two.
//
// A shell request starts the shell program through the shell bridge; when the
// shell ends by itself the channel ends with its exit status before the close.
// A shell that cannot start says so on the channel's standard error and ends it
// with exit status 1. A client that closes the shell's channel ends the shell
// as a disconnect does, and the connection with it.
//
// The SFTP loop takes requests only while the client takes the replies, and
// the client's channel bytes are taken from the SSH session only while the
// receive queue has room, so a client that never reads holds little memory.
// Once the SSH session has ended (an error, or the client's DISCONNECT) the
// connection closes as soon as the last queued packet has gone out.
#pragma once

#include <cstdint>

namespace ornix {

struct Connection;

// Bytes queued for the client (replies, channel data, sealed packets) beyond
// which the SFTP loop takes no further request until they drain.
constexpr int64_t kSftpSendBacklog = 1 << 20;
// Reply bytes the SFTP loop queues per wake-up before the connection's send
// run takes them, instead of one wake-up per reply.
constexpr int64_t kSftpBatchOutput = 256 * 1024;
// Socket buffer size of an SFTP session while it has a file open (fewer,
// larger sends and receives); without one it keeps the engine's small buffers.
constexpr int kSftpTransferIoSize = 128 * 1024;

// States of the front end (the connection's frontEndState).
enum SshFrontEndState : int32_t {
  SshFrontStart = 0,
  SshFrontIdle = 101,           // SFTP: look for the next request
  SshFrontReceiving = 102,      // SFTP: a receive was asked for
  SshFrontWaitingInput = 103,   // SFTP: a request is incomplete
  SshFrontClosed = 104,
  SshFrontWaitChannel = 117,    // logged in or not yet; no shell or subsystem asked for
  SshFrontShellRunning = 204,
  SshFrontShellClosed = 205,
  SshFrontShellEnding = 206,    // the shell ended: its last output, then the channel's end
  SshFrontChannelClosed = 207,  // the client closed the shell's channel: the answer goes out, then the close
};

// The exit status a shell channel ends with when the shell could not be started.
constexpr uint32_t kShellStartFailedStatus = 1;

// Called for every event of an SSH connection; returns a HandlerResult (0 in a
// state it does not know or once closed).
int onSshSessionEvent(Connection* connection);

}  // namespace ornix
