// Dispatch of connection calls by mode, and the shared receive sink and send source.
#include "server/engine/front_end_dispatch.h"

#include "foundation/buffered_file.h"
#include "foundation/chunk_queue.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/ftp/ftp_front_end.h"
#include "server/http/http_front_end.h"
#include "server/shell/telnet_front_end.h"
#include "server/ssh/ssh_front_end.h"

namespace ornix {

// A length of 0 or less returns 0 and changes nothing. A running upload takes every byte, and a
// short write returns 1. Without an upload, a data connection's bytes are dropped, and a control
// connection's bytes are appended to its receive queue.
int deliverToSession(Connection* connection, const char* data, int length) {
  if (length <= 0) return 0;
  Session* s = &connection->session;
  if (s->uploadFile) return writeFileBytes(s->uploadFile, data, length) == length ? 0 : 1;
  if (!connection->isDataConnection) appendQueueBytes(&s->receiveQueue, data, length);
  return 0;
}

int takeFromSession(Connection* connection, char* buffer, int capacity) {
  Session* s = &connection->session;
  // Queued bytes always go out before any bytes of the download file, so replies already queued
  // precede file data.
  if (s->sendQueue.total > 0) return takeQueueBytes(&s->sendQueue, buffer, capacity);
  if (!s->downloadFile) return 0;
  // A null buffer with a download open yields -1, which is treated like a read failure.
  const int count = buffer ? readFileBytes(s->downloadFile, buffer, capacity) : -1;
  return count < 0 ? -1 : count;
}

int receiveSink(Connection* connection, const char* data, int length) {
  return deliverToSession(connection, data, length);
}

int sendSource(Connection* connection, char* buffer, int* length, int capacity) {
  // The count -1 and the count 0 both give *length 0 and the result 1, so the caller cannot tell a
  // read failure from the end.
  const int count = takeFromSession(connection, buffer, capacity);
  *length = count > 0 ? count : 0;
  return count > 0 ? 0 : 1;
}

bool lineUnfinished(Connection* connection) {
  const QueueChunk* last = connection->session.receiveQueue.chunks.last;
  // Only the last byte of the last chunk is checked: a queue ending in "USER a\r" counts as a
  // finished line.
  if (!last || last->used <= 0) return true;  // nothing came through: the layer below holds a part
  const char end = last->data[last->used - 1];
  return end != '\n' && end != '\r';
}

void attachSessionQueues(Connection* connection) {
  connection->receiveSink = receiveSink;
  connection->sendSource = sendSource;
  connection->requestUnfinished = lineUnfinished;
  // The sink, source and request check are installed first, then both sides of the Session are
  // emptied.
  resetReceiveSide(&connection->session);
  resetSendSide(&connection->session);
}

int onControlConnectionEvent(Connection* connection, int /*activity*/) {
  switch (connection->mode) {
    case ConnectionModePlain:
    case ConnectionModeSsl:
      // Plain and TLS FTP both go to the FTP control handler. A mode outside this switch closes
      // the connection.
      return onFtpControlEvent(connection);
    case ConnectionModeHttp:
    case ConnectionModeHttps:
      return onHttpEvent(connection);
    case ConnectionModeSsh:
      return onSshSessionEvent(connection);
    case ConnectionModeTelnet:
      return onTelnetEvent(connection);
    default:
      return HandlerResultClose;
  }
}

// Every data connection goes to the FTP data handler, whatever its mode.
int onDataConnectionEvent(Connection* connection, int /*activity*/) { return onFtpDataEvent(connection); }

}  // namespace ornix
