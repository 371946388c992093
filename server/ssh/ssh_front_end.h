// The SSH session front end: runs every SSH connection (mode 3) once the SSH
// engine has logged the user in and the client has asked for a shell or for
// the "sftp" subsystem. The channel's bytes arrive in the Session's receive
// queue (the connection layer moves them out of the SSH session through the
// receive sink) and the Session's send queue goes back into the channel
// through the send source; in SFTP mode the SFTP handler works between the two.
//
// Remote shells are not offered by this server: a shell request ends the
// connection as when the shell program cannot be started.
#pragma once

#include <cstdint>

namespace ornix {

struct Connection;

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
};

// Called for every event of an SSH connection; returns a HandlerResult (0 in a
// state it does not know or once closed).
int onSshSessionEvent(Connection* connection);

}  // namespace ornix
