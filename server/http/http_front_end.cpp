#include "server/http/http_front_end.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether a header's name is wanted, compared without regard to case.
bool isHeaderNamed(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
}

// The digits of a Content-Length value without their leading zeros ("0" for zero),
// blanks around them allowed; empty when the value is anything else.
std::string contentLengthDigits(std::string_view value) {
  size_t begin = 0;
  size_t end = value.size();
  while (begin < end && isBlank(value[begin])) ++begin;
  while (end > begin && isBlank(value[end - 1])) --end;
  if (begin == end) return {};
  for (size_t i = begin; i < end; ++i)
    if (value[i] < '0' || value[i] > '9') return {};
  while (begin + 1 < end && value[begin] == '0') ++begin;
  return std::string(value.substr(begin, end - begin));
}

// The value of decimal digits (0 for none); kHttpMaxBodyBytes + 1 for any greater.
long boundedLength(const std::string& digits) {
  long value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kHttpMaxBodyBytes) return kHttpMaxBodyBytes + 1;
  }
  return value;
}

// Takes one line from queue into line, whatever its length, without its line end:
// false when the queue ends before the line does.
bool takeWholeLine(ChunkQueue* queue, std::string* line) {
  line->clear();
  char piece[kHttpLineRoom + 1];
  for (;;) {
    int complete = 0;
    const int length = takeQueueLine(queue, piece, sizeof piece, &complete);
    line->append(piece, static_cast<size_t>(length));
    if (complete) return true;
    if (length == 0) return false;
  }
}

// Keeps only the first length bytes of the queue.
void truncateQueue(ChunkQueue* queue, int length) {
  if (queue->total <= length) return;
  std::vector<char> kept(static_cast<size_t>(length));
  const int taken = takeQueueBytes(queue, kept.data(), length);
  initChunkQueue(queue);
  if (taken > 0) appendQueueBytes(queue, kept.data(), taken);
}

// Whether the queue holds a byte other than a line end behind its first length
// bytes: the start of a request that will not be read (an extra CR LF after a
// body is not one).
bool bytesBehind(ChunkQueue* queue, int length) {
  if (queue->total <= length) return false;
  std::vector<char> bytes(static_cast<size_t>(queue->total));
  const int copied = peekQueueBytes(queue, bytes.data(), queue->total);
  return std::any_of(bytes.begin() + length, bytes.begin() + std::max(copied, length),
                     [](char c) { return c != '\r' && c != '\n'; });
}

void releaseHttpExchange(void* exchange) { delete static_cast<HttpExchange*>(exchange); }

// Looks at one more byte of the head; false once the scan has nothing more to learn
// (a verdict, or the end of the header section and the LF that may complete its CR).
// The line ends are those takeQueueLine finds: CR LF, a lone CR, a lone LF.
bool scanByte(HttpRequestScan* scan, char c) {
  using Phase = HttpScanPhase;
  const int at = scan->scanned;
  const bool lineEnd = c == '\r' || c == '\n';
  const bool completesCr = scan->afterCr && c == '\n';
  scan->afterCr = false;
  switch (scan->phase) {
    case Phase::HeadersEnded:
      if (completesCr) {
        ++scan->scanned;
        ++scan->headerEnd;
      }
      return false;
    case Phase::BeforeRequest:
      ++scan->scanned;
      if (lineEnd) {
        scan->afterCr = c == '\r';
      } else {
        scan->phase = Phase::RequestLine;
        scan->requestStart = at;
        scan->lineLength = 1;
      }
      return true;
    case Phase::RequestLine:
    case Phase::HeaderLines:
      ++scan->scanned;
      if (completesCr) {
        // The LF of a CR LF: part of the line end already seen.
      } else if (lineEnd) {
        scan->afterCr = c == '\r';
        if (scan->phase == Phase::RequestLine) {
          if (scan->lineLength < 3) {
            scan->phase = Phase::Stalled;
            return false;
          }
          scan->phase = Phase::HeaderLines;
        } else if (scan->lineLength == 0) {
          scan->phase = Phase::HeadersEnded;
          scan->headerEnd = at + 1;
          return scan->afterCr;
        }
        scan->lineLength = 0;
      } else {
        ++scan->lineLength;
        if (scan->phase == Phase::RequestLine && scan->lineLength >= kHttpLineRoom) {
          scan->phase = Phase::Refused;  // a request line too long to keep
          return false;
        }
        if (scan->phase == Phase::HeaderLines && scan->lineLength == 1 &&
            ++scan->headerLines > kHttpMaxHeaderLines) {
          scan->phase = Phase::TooLarge;
          return false;
        }
      }
      if (at + 1 - scan->requestStart > kHttpMaxHeaderBytes) {
        scan->phase = Phase::TooLarge;
        return false;
      }
      return true;
    default:
      return false;
  }
}

// Moves the scan over the bytes of queue it has not looked at yet.
void advanceScan(HttpRequestScan* scan, const ChunkQueue* queue) {
  // Past the header section only an LF completing its last CR is still looked for.
  const bool open = scan->phase < HttpScanPhase::HeadersEnded ||
                    (scan->phase == HttpScanPhase::HeadersEnded && scan->afterCr);
  if (!open) return;
  int skip = scan->scanned;
  for (const QueueChunk* block = queue->chunks.first; block; block = block->next) {
    if (skip >= block->used) {
      skip -= block->used;
      continue;
    }
    for (int i = skip; i < block->used; ++i) {
      ++scan->bytesExamined;
      if (!scanByte(scan, block->data[i])) return;
    }
    skip = 0;
  }
}

// Reads the request line and the header lines from queue (the header section alone,
// consumed as it is read) into head, and the headers into headers unless that is null.
// The body's length is taken only when nothing leaves it in doubt: else head->refusal
// says the answer.
void parseRequestHead(ChunkQueue* queue, HttpRequestHead* head, HttpHeaderList* headers) {
  // Empty lines before the request line are allowed (a client may end its
  // previous body with an extra line end): skip them.
  std::string line;
  bool complete = false;
  do {
    complete = takeWholeLine(queue, &line);
  } while (complete && line.empty());
  // Request line: method, blanks, path, blanks, version text.
  const char* p = line.data();
  const char* end = p + line.size();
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

  bool transferCoding = false;
  bool badLength = false;
  bool badName = false;  // a header line without a colon, with blanks in its name, or folded
  std::string length;    // the digits of the first Content-Length
  while (takeWholeLine(queue, &line) && !line.empty()) {
    // "Content-Length : 3" must not pass for a length, nor "Transfer-Encoding\t: chunked"
    // go unseen: a line with blanks before its colon, or without one, is no header. That
    // takes in a line opening with a blank or tab, which would continue the one before it
    // (obsolete line folding, never read here), right after the request line too.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find_first_of(" \t") < colon) badName = true;
    const size_t nameEnd = std::min(line.find_first_of(" :"), line.size());
    const size_t valueStart = std::min(line.find_first_not_of(" :", nameEnd), line.size());
    const std::string_view name(line.data(), nameEnd);
    const std::string_view value = std::string_view(line).substr(valueStart);
    if (isHeaderNamed(name, "Content-Length")) {
      const std::string digits = contentLengthDigits(value);
      if (digits.empty() || (!length.empty() && digits != length)) badLength = true;
      if (length.empty()) length = digits;
    } else if (isHeaderNamed(name, "Transfer-Encoding")) {
      transferCoding = true;
    }
    // Browsers send long Cookie and User-Agent lines: a line too long to keep is
    // looked at above but not kept (its bytes still count against the header limit).
    if (!headers || line.size() >= static_cast<size_t>(kHttpLineRoom)) continue;
    auto* entry = new HttpHeader;
    copyFixedText(entry->name, sizeof entry->name, name);
    copyFixedText(entry->value, sizeof entry->value, value);
    listAppend(*headers, entry);
  }
  if (badName) {
    head->refusal = HttpBadRequest;
  } else if (transferCoding) {
    head->refusal = HttpNotImplemented;
  } else if (badLength) {
    head->refusal = HttpBadRequest;
  } else if ((head->contentLength = boundedLength(length)) > kHttpMaxBodyBytes) {
    head->refusal = HttpPayloadTooLarge;
  }
}

// Parses the head of the request at the front of the receive queue, once: the
// first length bytes (the header section, or as much of it as came).
void parseHeadOnce(HttpExchange* x, ChunkQueue* receiveQueue, int length) {
  if (x->head.parsed) return;
  std::string bytes(static_cast<size_t>(length), '\0');
  peekQueueBytes(receiveQueue, bytes.data(), length);
  ChunkQueue queue;
  appendQueueBytes(&queue, bytes.data(), length);
  x->scan.bytesExamined += length;
  clearHttpHeaderList(&x->headers);
  x->head = {};
  x->head.parsed = true;
  parseRequestHead(&queue, &x->head, &x->headers);
}

// The request has been taken from the receive queue: the next one is scanned afresh.
void startNextRequest(HttpExchange* x) {
  clearHttpHeaderList(&x->headers);
  x->scan = {};
  x->head = {};
}

// What the front of the receive queue holds.
enum class RequestState {
  Incomplete,
  Complete,
  Refused,   // close without a reply
  Rejected,  // answer with refusalOf and close
};

// The HttpRefusal of the request at the front of the receive queue, as far as it is known.
int refusalOf(const HttpExchange* x) {
  return x->scan.phase == HttpScanPhase::TooLarge ? HttpHeaderFieldsTooLarge : x->head.refusal;
}

// Brings the scan up to date with the receive queue and says where the request stands.
RequestState requestState(Session* s, HttpExchange* x) {
  ChunkQueue* queue = &s->receiveQueue;
  // Emptied behind the front end's back (not in normal running): start again.
  if (x->scan.scanned > queue->total) startNextRequest(x);
  advanceScan(&x->scan, queue);
  switch (x->scan.phase) {
    case HttpScanPhase::Refused:
      return RequestState::Refused;
    case HttpScanPhase::TooLarge:
      return RequestState::Rejected;
    case HttpScanPhase::HeadersEnded:
      // The verdict on the body comes with the header section, before any of the body is waited for.
      parseHeadOnce(x, queue, x->scan.headerEnd);
      if (x->head.refusal != HttpServed) return RequestState::Rejected;
      if (queue->total - x->scan.headerEnd >= x->head.contentLength) return RequestState::Complete;
      break;
    default:
      break;
  }
  // Too much without a complete request: cut the client off rather than keep growing.
  return queue->total > kHttpMaxRequestBytes ? RequestState::Refused : RequestState::Incomplete;
}

// The receive queue ends inside a request: its line, headers or body are still short.
bool requestUnfinished(Connection* c) {
  HttpExchange* x = httpExchangeOf(&c->session);
  return !x || requestState(&c->session, x) == RequestState::Incomplete;
}

int versionCodeOf(const std::string& version) {
  if (strncasecmp(version.c_str(), "HTTP/1.", 7) != 0) return HttpVersionNone;
  return version.size() > 7 && version[7] == '0' ? HttpVersion10 : HttpVersion11;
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
  // Sent, then closed whatever the client still sends.
  return result == HttpParseQueuedLast ? HandlerResultSend : HandlerResultClose;
}

// A request already known to be refused or rejected is dealt with at once,
// without taking in more of it.
bool verdictReached(Connection* c) {
  HttpExchange* x = httpExchangeOf(&c->session);
  if (!x) return false;
  const RequestState state = requestState(&c->session, x);
  return state == RequestState::Refused || state == RequestState::Rejected;
}

}  // namespace

HttpExchange::~HttpExchange() {
  clearHttpHeaderList(&headers);
  // The id stood for this connection's login, which ends with it.
  endWebSession(webSessionId);
}

HttpExchange* attachHttpExchange(Session* session) {
  if (session->extension && session->releaseExtension) session->releaseExtension(session->extension);
  auto* exchange = new HttpExchange;
  session->extension = exchange;
  session->releaseExtension = releaseHttpExchange;
  return exchange;
}

HttpExchange* httpExchangeOf(Session* session) {
  if (session->releaseExtension != releaseHttpExchange) return nullptr;
  return static_cast<HttpExchange*>(session->extension);
}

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

void sendHttpRefusal(int status, int versionCode, Session* session) {
  if (status == HttpBadRequest) return sendHttpBadRequest(versionCode, session);
  if (versionCode != HttpVersion11 && versionCode != HttpVersion10) return;
  const char* reason = status == HttpPayloadTooLarge        ? "Payload Too Large"
                       : status == HttpHeaderFieldsTooLarge ? "Request Header Fields Too Large"
                                                            : "Not Implemented";
  const std::string text = std::string(versionCode == HttpVersion11 ? "HTTP/1.1 " : "HTTP/1.0 ") +
                           std::to_string(status) + " " + reason + "\r\nConnection: Close\r\n\r\n";
  appendQueueBytes(&session->sendQueue, text.data(), static_cast<int>(text.size()));
}

int parseHttpRequest(Session* session, Domain* domain, Connection* connection) {
  HttpExchange* x = httpExchangeOf(session);
  if (!x) x = attachHttpExchange(session);
  const RequestState state = requestState(session, x);
  const HttpScanPhase phase = x->scan.phase;
  if (phase == HttpScanPhase::HeaderLines || phase == HttpScanPhase::HeadersEnded || phase == HttpScanPhase::TooLarge)
    resetSendSide(session);  // the request line is in
  if (state == RequestState::Incomplete) return HttpParseIncomplete;
  if (state == RequestState::Refused) {
    startNextRequest(x);
    return HttpParseClose;
  }
  if (state == RequestState::Rejected) {
    // Of an unfinished header section only the request line is wanted: for the version of the answer.
    parseHeadOnce(x, &session->receiveQueue, std::min(x->scan.scanned, session->receiveQueue.total));
    sendHttpRefusal(refusalOf(x), versionCodeOf(x->head.version), session);
    session->keepConnection = 0;
    startNextRequest(x);
    return session->sendQueue.total > 0 ? HttpParseQueuedLast : HttpParseClose;
  }
  // Complete: the body stays at the front of the receive queue, alone.
  discardQueueBytes(&session->receiveQueue, x->scan.headerEnd);
  // Requests are not pipelined: whatever follows this one is dropped, so the
  // answer tells the client the connection closes, rather than leaving it to wait.
  const bool pipelined = bytesBehind(&session->receiveQueue, static_cast<int>(x->head.contentLength));
  truncateQueue(&session->receiveQueue, static_cast<int>(x->head.contentLength));
  const HttpRequestHead head = std::move(x->head);

  const int versionCode = versionCodeOf(head.version);
  session->keepConnection = versionCode == HttpVersion11 ? 1 : 0;
  for (HttpHeader* h = x->headers.first; h; h = h->next) {
    if (strcasecmp(h->name, "Connection") != 0) continue;
    if (versionCode == HttpVersion11) {
      if (strncasecmp(h->value, "Close", 5) == 0) session->keepConnection = 0;
    } else if (strncasecmp(h->value, "Keep-Alive", 10) == 0) {
      session->keepConnection = 1;
    }
    break;
  }
  if (pipelined) session->keepConnection = 0;
  startNextRequest(x);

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
      attachHttpExchange(s);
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
        if (verdictReached(c)) return parse(c);
        if (s->receiveQueue.total > kHttpMaxRequestBytes) {
          c->frontEndState = HttpStateDone;
          return HandlerResultClose;
        }
        return HandlerResultReceive;
      }
      // A request complete before the client's half-close is answered; a partial one
      // waits in vain and goes with the connection.
      if (!ioReady || idle || (closed && !e.closedCleanly())) {
        c->frontEndState = HttpStateDone;
        return HandlerResultClose;
      }
      if (const int result = parse(c); !closed || result != HandlerResultWait) return result;
      c->frontEndState = HttpStateDone;
      return HandlerResultClose;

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
