// Stand-in front ends until the protocol front ends are linked in: every
// connection is closed at its first call, without a byte sent.
#include "server/worker_thread.h"

namespace ornix {

int onControlConnectionEvent(Connection*, int) { return HandlerResultClose; }

int onDataConnectionEvent(Connection*, int) { return HandlerResultClose; }

}  // namespace ornix
