// The HTTP and HTTPS front end: a small state machine that receives one request
// at a time, splits it into request line, headers and body, lets the web login
// interface build the response in the session's send queue, sends it and keeps
// the connection for the next request when the client asked for keep-alive and
// sent nothing behind the request (requests are not pipelined: bytes behind one
// make its answer say "Connection: Close" and end the connection).
// Only GET and POST are served; any other method gets 400. A header line without
// a colon or with blanks before it gets 400 and the close. A request is read as
// it arrives, each call looking only at its new bytes; a header section beyond its
// bounds gets 431. A body is taken only when its length is told once, as a number
// (Content-Length, no Transfer-Encoding) and within kHttpMaxBodyBytes: otherwise
// the request gets 400, 501 or 413 as soon as its header section is in, and the
// connection is closed.
//
// Runs on the connection's worker thread only; no lock is taken here. For HTTPS
// the TLS layer below has already decrypted what reaches the receive queue.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/list_form.h"
#include "server/http/web_login.h"

namespace ornix {

struct Connection;
struct Domain;
struct Session;

// Front-end states of an HTTP connection.
enum HttpState {
  HttpStateNew = 0,
  HttpStateReceive = 225,  // a receive is posted; waiting for the request bytes
  HttpStateSend = 226,     // a response is being sent
  HttpStateWait = 227,     // waiting for the next request, or for the rest of one
  HttpStateDone = 228,     // closing
};

// Version codes of a request line.
enum HttpVersion {
  HttpVersionNone = 9,  // the version text does not begin with "HTTP/1."
  HttpVersion10 = 10,   // "HTTP/1.0"
  HttpVersion11 = 11,   // any other "HTTP/1." version
};

// parseHttpRequest results.
enum HttpParseResult {
  HttpParseIncomplete = 1,
  HttpParseQueued = 2,  // a response is in the send queue
  HttpParseClose = 3,   // close without a reply
  HttpParseQueuedLast = 4,  // a response is in the send queue; close once it is sent
};

// Status codes of the answers to a request that is not served; each closes its connection.
enum HttpRefusal {
  HttpServed = 0,
  HttpBadRequest = 400,            // a Content-Length that is not one number, or a malformed header line
  HttpPayloadTooLarge = 413,       // a body longer than kHttpMaxBodyBytes
  HttpHeaderFieldsTooLarge = 431,  // a header section beyond its bounds
  HttpNotImplemented = 501,        // a Transfer-Encoding: no coding is read
};

constexpr int kHttpLineRoom = 390;         // a request line this long ends the connection
constexpr int kHttpMethodSize = 7;         // characters kept of the method
constexpr int kHttpPathSize = 256;         // bytes kept of the decoded path
constexpr int kHttpVersionTextSize = 128;  // characters kept of the version text
constexpr int kHttpHeaderNameSize = 32;
constexpr int kHttpHeaderValueSize = 128;
// Bound on what the receive queue may hold without a complete request (or a
// verdict on one); a client that sends more is cut off without a reply instead
// of growing memory without end.
constexpr int kHttpMaxRequestBytes = 65536;
// The longest body taken: the login form needs a few hundred bytes. A longer one
// is answered 413 once its Content-Length is in, without waiting for it.
constexpr int kHttpMaxBodyBytes = 16384;
// Bounds on a request's header section, as common web servers set them; beyond
// either the request is answered 431 and the connection closed. Lines are the
// header lines (the request line not counted); bytes are those of the request
// line and the header lines with their line ends (the empty line after them not
// counted).
constexpr int kHttpMaxHeaderLines = 100;
constexpr int kHttpMaxHeaderBytes = 16384;

struct HttpHeader {
  char name[kHttpHeaderNameSize + 1] = {};
  char value[kHttpHeaderValueSize + 1] = {};
  HttpHeader* prev = nullptr;
  HttpHeader* next = nullptr;
};
using HttpHeaderList = ListForm<HttpHeader>;

// How far the search for the end of a request's header section has come. Each
// call looks only at the bytes that arrived since the last one.
enum class HttpScanPhase : int8_t {
  BeforeRequest,  // only empty lines so far
  RequestLine,
  HeaderLines,
  HeadersEnded,   // the empty line came: the body (if any) follows
  Stalled,        // a request line under 3 characters: the request never completes
  Refused,        // close without a reply
  TooLarge,       // answer 431 and close
};

struct HttpRequestScan {
  HttpScanPhase phase = HttpScanPhase::BeforeRequest;
  bool afterCr = false;       // the last byte looked at was a CR ending a line
  int32_t scanned = 0;        // bytes of the receive queue looked at
  int32_t requestStart = 0;   // where the request line begins
  int32_t lineLength = 0;     // characters of the line being read
  int32_t headerLines = 0;
  int32_t headerEnd = 0;      // bytes up to the end of the empty line, once it came
  int64_t bytesExamined = 0;  // by the scan and the parse of the head: linear in the request
};

// The request line and what the headers tell; parsed once, when the header section is in.
struct HttpRequestHead {
  bool parsed = false;
  std::string method;
  std::string path;
  std::string version;
  long contentLength = 0;
  int refusal = HttpServed;  // an HttpRefusal: the answer it gets instead of being served
};

// What an HTTP connection keeps between calls, as its session's extension: the
// request being gathered (its receive queue is emptied only by this front end,
// when a request has been taken, so the scan stays in step with it) and the
// web-session id its login was given, which ends with the connection.
struct HttpExchange {
  HttpHeaderList headers;
  HttpRequestScan scan;
  HttpRequestHead head;
  char webSessionId[kWebSessionIdSize] = {};

  HttpExchange() = default;
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  ~HttpExchange();  // frees the headers and removes webSessionId from the session table
};

// The handler of an HTTP or HTTPS connection (reads the collected network events
// and handled signals): a HandlerResult; 0 in a state it does not know.
int onHttpEvent(Connection* connection);
// Parses the request at the front of the session's receive queue and, once it is
// complete, queues the response: an HttpParseResult. An incomplete request leaves
// the receive queue untouched. The session's HttpExchange is attached on first use.
int parseHttpRequest(Session* session, Domain* domain, Connection* connection);
// Appends the 400 answer for version codes 10 and 11; nothing for 9.
void sendHttpBadRequest(int versionCode, Session* session);
// Appends the answer of an HttpRefusal (400 as sendHttpBadRequest, the others with
// "Connection: Close") for version codes 10 and 11; nothing for 9.
void sendHttpRefusal(int status, int versionCode, Session* session);
// Frees every header entry and the index cache.
void clearHttpHeaderList(HttpHeaderList* list);
// Clears and frees a heap HttpHeaderList.
void releaseHttpHeaderList(void* list);
// Gives the session a new HttpExchange as its extension, releasing the one it had: the exchange.
HttpExchange* attachHttpExchange(Session* session);
// The session's HttpExchange, or nullptr when it has none.
HttpExchange* httpExchangeOf(Session* session);

}  // namespace ornix
