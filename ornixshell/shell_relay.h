// The shell program's work: a login shell on a pseudo-terminal, its bytes
// carried between the terminal and the server's two pipes until the shell ends
// or the server sets the stop event.
#pragma once

#include <cstddef>

#include "ornixshell/shell_switches.h"

namespace ornix {

constexpr unsigned short kTerminalColumns = 80;
constexpr unsigned short kTerminalRows = 24;
constexpr size_t kRelayQueueLimit = 64 * 1024;   // bytes held per direction before reading stops
constexpr int kDrainQuietMs = 200;               // terminal silence that ends the last output
constexpr int kHangupGraceMs = 1000;             // a hung-up shell's time to end before SIGKILL
constexpr char kDefaultShell[] = "/bin/sh";
constexpr unsigned kTerminalMode = 0600;         // the pseudo-terminal: its user reads and writes, nobody else
constexpr int kRelayFailureStatus = 1;           // the shell could not be started

// Sets every signal's disposition to its default and empties the signal mask
// (async-signal-safe: also between fork and exec).
void restoreDefaultSignals();

// Starts the shell that SHELL names (kDefaultShell when unset or not
// executable) as a login shell and relays until the end. Returns the shell's
// exit status (128 + the signal when a signal ended it), 0 when stopped by
// the event, kRelayFailureStatus when nothing could be started.
int runShellRelay(const ShellSwitches& switches);

}  // namespace ornix
