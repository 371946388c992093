// The FTP control and data front ends.
//
// onFtpControlEvent runs a plain or TLS control connection: it greets, runs the
// command interpreter and drives the data connection. onFtpDataEvent runs one
// FTP data connection: passive listening or active connecting, one transfer,
// and the completion notice to the control connection. The two run on different threads and talk only through the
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

constexpr int kPassivePortAttempts = 128;  // ports tried for one PASV

// One call of the control connection's state machine; returns a HandlerResult.
int onFtpControlEvent(Connection* connection);
// One call of the data connection's state machine; returns a HandlerResult.
int onFtpDataEvent(Connection* connection);

}  // namespace ornix
