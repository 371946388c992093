// The FTP control and data front ends, and the receive sink and send source
// that link every connection's socket I/O with its Session.
//
// onControlConnectionEvent (declared in worker_thread.h) runs every accepted
// connection: plain and TLS connections through the FTP control state machine,
// which greets, runs the command interpreter and drives the data connection.
// onDataConnectionEvent runs one FTP data connection: passive listening or
// active connecting, one transfer, and the completion notice to the control
// connection. The two run on different threads and talk only through the
// partner link, the partner-notice and data-done signal bits and the partner's
// data-channel parameters.
#pragma once

#include <cstdint>

namespace ornix {

struct Connection;

// Control states.
enum FtpControlState {
  FtpControlStart = 0,
  FtpControlIdle = 101,
  FtpControlReceiving = 102,
  FtpControlWaitingInput = 103,
  FtpControlClosing = 104,
  FtpControlDataSetup = 105,
  FtpControlSetupFailed = 106,
  FtpControlTransfer = 107,
  FtpControlTransferDone = 108,
  FtpControlStartTls = 109,
};

// Data states.
enum FtpDataState {
  FtpDataNew = 0,
  FtpDataReady = 110,
  FtpDataSetupFailed = 111,
  FtpDataRestart = 112,       // set by the control connection to reuse the data connection
  FtpDataConnecting = 113,
  FtpDataTransfer = 114,
  FtpDataDone = 115,
};

constexpr uint32_t kFirstPassivePortNumber = 10000;
constexpr uint32_t kLastPassivePortNumber = 32000;
constexpr int kPassivePortAttempts = 128;

// Where received bytes go: into an upload's file when one runs, else the receive
// queue (a data connection has no requests, so it keeps nothing). 0 to go on; 1
// once an upload's file could not be written (the transfer then fails).
int receiveSink(Connection* connection, const char* data, int length);
// Where bytes to send come from: the send queue first, then the download's file.
// 0 with *length > 0 bytes, 1 with *length 0 when there is nothing more.
int sendSource(Connection* connection, char* buffer, int* length, int capacity);

// The next port of the process-wide passive port counter: 10001, ..., 32000, 10000, ...
uint32_t takePassivePort();

}  // namespace ornix
