#include "server/http/http_front_end.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/buffered_file.h"
#include "foundation/chunk_queue.h"
#include "foundation/text_fields.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/front_end_dispatch.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/http/web_login.h"

namespace ornix {

namespace {

HttpHeaderList* headerListOf(Session* session) {
  if (session->releaseExtension != releaseHttpHeaderList) return nullptr;
  return static_cast<HttpHeaderList*>(session->extension);
}

// The request line's path with every "%" followed by two hexadecimal digits
// replaced by their byte; at most kHttpPathSize bytes.
std::string decodePath(const char* text, size_t length) {
  std::string path;
  for (size_t i = 0; i < length && path.size() < static_cast<size_t>(kHttpPathSize); ++i) {
    if (text[i] == '%' && i + 2 < length && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      path += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      path += text[i];
    }
  }
  return path;
}

// The value of a decimal header; -1 when it is beyond every request this server takes.
long parseContentLength(const char* value) {
  long length = 0;
  for (const char* p = value; *p >= '0' && *p <= '9'; ++p) {
    length = length * 10 + (*p - '0');
    if (length > kHttpMaxRequestBytes) return -1;
  }
  return length;
}

// Keeps only the first length bytes of the queue.
void truncateQueue(ChunkQueue* queue, int length) {
  if (queue->total <= length) return;
  std::vector<char> kept(static_cast<size_t>(length));
  const int taken = takeQueueBytes(queue, kept.data(), length);
  initChunkQueue(queue);
  if (taken > 0) appendQueueBytes(queue, kept.data(), taken);
}

// Frees the copy of the receive queue and the request's headers on every way out.
struct ParseScope {
  ChunkQueue copy;
  HttpHeaderList* headers;
  ~ParseScope() { clearHttpHeaderList(headers); }
};

// What the front of the receive queue holds.
enum class RequestScan { Incomplete, Complete, Refused };

struct RequestHead {
  bool lineRead = false;  // a whole request line was taken
  std::string method;
  std::string path;
  std::string version;
  long contentLength = 0;
};

// Reads the request line and the headers from queue (a copy of the receive queue,
// consumed as it is read) into head, and the headers into headers unless that is
// null. Complete once the headers have ended and the body is in: what is left of
// queue. Refused for a request line too long to keep or a body beyond every request.
RequestScan scanRequest(ChunkQueue* queue, RequestHead* head, HttpHeaderList* headers) {
  // Empty lines before the request line are allowed (a client may end its
  // previous body with an extra line end): skip them.
  char line[kHttpLineRoom + 1] = {};
  int complete = 0;
  int lineLength = 0;
  do {
    lineLength = takeQueueLine(queue, line, sizeof line, &complete);
  } while (complete && lineLength == 0);
  if (!complete && lineLength >= kHttpLineRoom) return RequestScan::Refused;
  if (!complete || lineLength < 3) return RequestScan::Incomplete;
  head->lineRead = true;
  // Request line: method, blanks, path, blanks, version text.
  const char* p = line;
  const char* end = line + lineLength;
  while (p < end && *p != ' ') {
    if (head->method.size() < static_cast<size_t>(kHttpMethodSize)) head->method += *p;
    ++p;
  }
  while (p < end && *p == ' ') ++p;
  const char* pathStart = p;
  while (p < end && *p != ' ') ++p;
  head->path = decodePath(pathStart, static_cast<size_t>(p - pathStart));
  while (p < end && *p == ' ') ++p;
  head->version.assign(p, std::min<size_t>(static_cast<size_t>(end - p), kHttpVersionTextSize));

  bool headersEnded = false;
  for (;;) {
    char header[kHttpLineRoom + 1] = {};
    int headerComplete = 0;
    int headerLength = takeQueueLine(queue, header, sizeof header, &headerComplete);
    // Browsers send long Cookie and User-Agent lines: a line too long to keep is
    // dropped up to its end (its bytes still count against the request limit).
    bool overLong = false;
    while (!headerComplete && headerLength >= kHttpLineRoom) {
      overLong = true;
      headerLength = takeQueueLine(queue, header, sizeof header, &headerComplete);
    }
    if (!headerComplete) break;
    if (overLong) continue;
    if (headerLength == 0) {
      headersEnded = true;
      break;
    }
    HttpHeader entry;
    const char* h = header;
    const char* headerEnd = header + headerLength;
    int n = 0;
    while (h < headerEnd && *h != ' ' && *h != ':') {
      if (n < kHttpHeaderNameSize) entry.name[n++] = *h;
      ++h;
    }
    while (h < headerEnd && (*h == ' ' || *h == ':')) ++h;
    n = 0;
    while (h < headerEnd && n < kHttpHeaderValueSize) entry.value[n++] = *h++;
    if (strcasecmp(entry.name, "Content-Length") == 0) {
      head->contentLength = parseContentLength(entry.value);
      if (head->contentLength < 0) return RequestScan::Refused;
    }
    if (headers) listAppend(*headers, new HttpHeader(entry));
  }
  if (!headersEnded || queue->total < head->contentLength) return RequestScan::Incomplete;
  return RequestScan::Complete;
}

// The receive queue ends inside a request: its line, headers or body are still short.
bool requestUnfinished(Connection* c) {
  ChunkQueue copy;
  copyChunkQueue(&copy, &c->session.receiveQueue);
  RequestHead head;
  return scanRequest(&copy, &head, nullptr) == RequestScan::Incomplete &&
         c->session.receiveQueue.total <= kHttpMaxRequestBytes;
}

// A request not complete this long after its first byte is closed, however it trickles in.
constexpr std::chrono::seconds kHttpRequestDeadline{60};

int parse(Connection* c) {
  Session* s = &c->session;
  const int result = parseHttpRequest(s, c->domain, c);
  if (result == HttpParseIncomplete) {
    armDeadline(c, kHttpRequestDeadline);
    c->frontEndState = HttpStateWait;
    return HandlerResultWait;
  }
  clearDeadline(c);
  // Whatever followed the request, a pipelined second request too, is dropped.
  resetReceiveSide(s);
  if (result == HttpParseQueued) {
    c->frontEndState = HttpStateSend;
    if (s->downloadFile && openFile(s->downloadFile, FileModeRead) != 0) {
      c->frontEndState = HttpStateDone;
      return HandlerResultClose;
    }
    return HandlerResultSend;
  }
  c->frontEndState = HttpStateDone;
  return HandlerResultClose;
}

}  // namespace

void clearHttpHeaderList(HttpHeaderList* list) {
  if (list) listDeleteAll(*list);
}

void releaseHttpHeaderList(void* list) {
  auto* headers = static_cast<HttpHeaderList*>(list);
  clearHttpHeaderList(headers);
  delete headers;
}

void sendHttpBadRequest(int versionCode, Session* session) {
  const char* text = versionCode == HttpVersion11   ? "HTTP/1.1 400 Bad Request\r\n\r\n"
                     : versionCode == HttpVersion10 ? "HTTP/1.0 400 Bad Request\r\n\r\n"
                                                    : nullptr;
  if (text) appendQueueBytes(&session->sendQueue, text, static_cast<int>(std::strlen(text)));
}

int parseHttpRequest(Session* session, Domain* domain, Connection* connection) {
  HttpHeaderList ownHeaders;
  HttpHeaderList* attached = headerListOf(session);
  ParseScope scope{{}, attached ? attached : &ownHeaders};
  clearHttpHeaderList(scope.headers);
  ChunkQueue* copy = &scope.copy;
  copyChunkQueue(copy, &session->receiveQueue);
  RequestHead head;
  const RequestScan scan = scanRequest(copy, &head, scope.headers);
  if (head.lineRead) resetSendSide(session);
  if (scan == RequestScan::Refused) return HttpParseClose;
  // Too much without a complete request: cut the client off rather than keep growing.
  if (scan == RequestScan::Incomplete)
    return session->receiveQueue.total > kHttpMaxRequestBytes ? HttpParseClose : HttpParseIncomplete;
  // Complete: the body stays at the front of the receive queue, alone.
  discardQueueBytes(&session->receiveQueue, session->receiveQueue.total - copy->total);
  truncateQueue(&session->receiveQueue, static_cast<int>(head.contentLength));

  int versionCode = HttpVersion11;
  if (strncasecmp(head.version.c_str(), "HTTP/1.", 7) != 0) {
    versionCode = HttpVersionNone;
    session->keepConnection = 0;
  } else if (head.version.size() > 7 && head.version[7] == '0') {
    versionCode = HttpVersion10;
    session->keepConnection = 0;
  } else {
    session->keepConnection = 1;
  }
  for (HttpHeader* h = scope.headers->first; h; h = h->next) {
    if (strcasecmp(h->name, "Connection") != 0) continue;
    if (versionCode == HttpVersion11) {
      if (strncasecmp(h->value, "Close", 5) == 0) session->keepConnection = 0;
    } else if (strncasecmp(h->value, "Keep-Alive", 10) == 0) {
      session->keepConnection = 1;
    }
    break;
  }

  if (strcasecmp(head.method.c_str(), "GET") == 0) {
    handleScgiRequest(session, head.path.c_str(), versionCode, domain, connection, 0);
  } else if (strcasecmp(head.method.c_str(), "POST") == 0) {
    handleScgiRequest(session, head.path.c_str(), versionCode, domain, connection, 1);
  } else {
    sendHttpBadRequest(versionCode, session);
    // The answer carries no length: only the close tells the client where it ends.
    session->keepConnection = 0;
  }
  return HttpParseQueued;
}

int onHttpEvent(Connection* connection) {
  Connection* c = connection;
  Session* s = &c->session;
  const Events e(c);
  const bool readable = e.readable();
  const bool closed = e.closed();
  const bool idle = e.signal(SignalIdleTimeout);
  const bool ioReady = e.signal(SignalIoReady);

  switch (c->frontEndState) {
    case HttpStateNew:
      attachSessionQueues(c);
      c->requestUnfinished = requestUnfinished;
      if (s->extension && s->releaseExtension) s->releaseExtension(s->extension);
      s->extension = new HttpHeaderList;
      s->releaseExtension = releaseHttpHeaderList;
      // A new connection whose first bytes have not arrived yet waits for them.
      if (readable && !closed && !idle) {
        c->frontEndState = HttpStateReceive;
        return HandlerResultReceive;
      }
      if (closed || idle) {
        c->frontEndState = HttpStateDone;
        return HandlerResultClose;
      }
      c->frontEndState = HttpStateWait;
      return HandlerResultWait;

    case HttpStateWait:
      if (readable && !closed && !idle) {
        c->frontEndState = HttpStateReceive;
        return HandlerResultReceive;
      }
      c->frontEndState = HttpStateDone;
      return HandlerResultClose;

    case HttpStateReceive:
      if (readable) {
        if (s->receiveQueue.total > kHttpMaxRequestBytes) {
          c->frontEndState = HttpStateDone;
          return HandlerResultClose;
        }
        return HandlerResultReceive;
      }
      if (!ioReady || idle || closed) {
        c->frontEndState = HttpStateDone;
        return HandlerResultClose;
      }
      return parse(c);

    case HttpStateSend:
      if (idle || closed) {
        c->frontEndState = HttpStateDone;
        return HandlerResultClose;
      }
      if (readable) {
        c->frontEndState = HttpStateReceive;
        return HandlerResultReceive;
      }
      if (s->receiveQueue.total > 0) return parse(c);
      if (s->keepConnection == 1) {
        c->frontEndState = HttpStateWait;
        return HandlerResultWait;
      }
      c->frontEndState = HttpStateDone;
      return HandlerResultClose;

    case HttpStateDone:
      return HandlerResultClose;

    default:
      return 0;
  }
}

}  // namespace ornix
