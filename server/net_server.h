// The network server of one server instance.
//
// For now this holds the listener checks and the state only; accepting and
// serving connections lands with the network engine.
#pragma once

#include <cstdint>

#include "foundation/log_writer.h"

namespace ornix {

struct ListenerList;

constexpr int kMaxListeners = 39;
constexpr int kNetErrorSslCert = 201;
constexpr int kNetErrorSshHostKey = 202;

struct NetServer {
  LogHook logHook;      // leading member
  int32_t listening = 0;
  int32_t errorCode = 0;  // 201, 202 or 0 after a failed start
};

NetServer* initNetServer(LogCallback callback, uintptr_t userData);
void releaseNetServer(NetServer* server);
int startListening(NetServer* server, ListenerList* listeners);  // 0 when listening
int stopListening(NetServer* server);                             // 0

}  // namespace ornix
