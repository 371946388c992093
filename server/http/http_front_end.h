// The HTTP and HTTPS front end: a small state machine that receives one request
// at a time, splits it into request line, headers and body, lets the web login
// interface build the response in the session's send queue, sends it and keeps
// the connection for the next request when the client asked for keep-alive.
// Only GET and POST are served; any other method gets 400.
//
// Runs on the connection's worker thread only; no lock is taken here. For HTTPS
// the TLS layer below has already decrypted what reaches the receive queue.
#pragma once

#include <cstdint>

#include "foundation/list_form.h"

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
};

constexpr int kHttpLineRoom = 390;         // a request line this long ends the connection
constexpr int kHttpMethodSize = 7;         // characters kept of the method
constexpr int kHttpPathSize = 256;         // bytes kept of the decoded path
constexpr int kHttpVersionTextSize = 128;  // characters kept of the version text
constexpr int kHttpHeaderNameSize = 32;
constexpr int kHttpHeaderValueSize = 128;
// Bound on what one request (line, headers and body) may hold in the receive
// queue; a client that sends more, or announces a longer body, is cut off
// without a reply instead of growing memory without end.
constexpr int kHttpMaxRequestBytes = 65536;

struct HttpHeader {
  char name[kHttpHeaderNameSize + 1] = {};
  char value[kHttpHeaderValueSize + 1] = {};
  HttpHeader* prev = nullptr;
  HttpHeader* next = nullptr;
};
using HttpHeaderList = ListForm<HttpHeader>;

// The handler of an HTTP or HTTPS connection (reads the collected network events
// and handled signals): a HandlerResult; 0 in a state it does not know.
int onHttpEvent(Connection* connection);
// Parses the request at the front of the session's receive queue and, once it is
// complete, queues the response: an HttpParseResult. An incomplete request leaves
// the receive queue untouched.
int parseHttpRequest(Session* session, Domain* domain, Connection* connection);
// Appends the 400 answer for version codes 10 and 11; nothing for 9.
void sendHttpBadRequest(int versionCode, Session* session);
// Frees every header entry and the index cache.
void clearHttpHeaderList(HttpHeaderList* list);
// Clears and frees a heap HttpHeaderList; the session's releaseExtension for it.
void releaseHttpHeaderList(void* list);

}  // namespace ornix
