// The Telnet front end: a few Telnet options negotiated, a login name and a
// password asked for, the user logged in, then the shell program run through
// the shell bridge with the client's keystrokes passed to it and its output
// passed back. Telnet sends the password in the clear.
#pragma once

#include <cstdint>

#include "server/engine/session.h"

namespace ornix {

struct Connection;

constexpr int kTelnetLineMax = 391;        // a login or password line of this length or more closes
constexpr int kTelnetMaxFailedLogins = 3;

// States of the front end (the connection's frontEndState).
enum TelnetFrontEndState : int32_t {
  TelnetFrontStart = 0,
  TelnetFrontLogin = 201,
  TelnetFrontPassword = 202,
  TelnetFrontClosing = 203,     // the last message is being sent
  TelnetFrontShell = 204,
  TelnetFrontClosed = 205,
  TelnetFrontDraining = 206,    // the shell ended or could not start: what is queued goes out, then the close
};

// Called for every event of a Telnet connection; returns a HandlerResult (0 once closed).
int onTelnetEvent(Connection* connection);
// Removes Telnet commands (every one read as three bytes, also across calls) and
// 0 bytes from the n bytes of text in place, answering each complete command
// through answerTelnetOption; terminates the kept bytes and returns their number.
// heldNul (when given) is set when a 0 byte was removed that does not open the
// text (one that does is the rest of a CR NUL line end): such a line cannot be a
// login name or password.
int filterTelnetInput(char* text, TelnetOptionTable* table, int n, bool* heldNul = nullptr);
// Answers one complete three-byte command by appending to the table's answers:
// a pending row's answer once, else IAC DONT x for IAC DO x and IAC WILL x.
void answerTelnetOption(const uint8_t* command, TelnetOptionTable* table);

}  // namespace ornix
