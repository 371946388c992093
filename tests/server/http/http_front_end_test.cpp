// The HTTP front end driven the way its worker drives it: the test plays the
// socket layer (received bytes land in the receive queue, a send drains the send
// queue) and sets the collected network events and signals for each call.
#include "server/http/http_front_end.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/address_filter.h"
#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/password_hash.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/net_server.h"
#include "server/engine/worker_thread.h"
#include "server/http/web_login.h"
#include "tests/server/loopback_port.h"
#include "tests/server/server_test_support.h"

namespace ornix {
namespace {

namespace net = plat::net;
namespace fs = std::filesystem;

constexpr uint32_t kRead = net::kFdRead;
constexpr uint32_t kClose = net::kFdClose;

const std::string kLinkResponse11 =
    "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: text/html\r\nContent-Length: 145\r\n\r\n" +
    std::string(kWebLinkPage);

class HttpFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_ = addDomain(&root_, "web", 1, "", 80, ProtocolHttp);
    addAccount(domain_, "bob", test_support::hashOf("right").c_str(), "/srv/bob", 0x44)->enabled = 1;
    c_ = new Connection;
    initConnection(c_);
    c_->domain = domain_;
    c_->mode = ConnectionModeHttp;
    // Web files come from the current folder: an empty one.
    folder_ = std::make_unique<test_support::CurrentFolder>("ornix_http");
  }
  void TearDown() override {
    freeConnection(c_);
    folder_.reset();
  }

  int call(uint32_t events, uint32_t signals = 0) {
    c_->networkEvents = {};
    c_->networkEvents.networkEvents = events;
    c_->handledSignals = signals;
    return onHttpEvent(c_);
  }
  void arrive(const std::string& bytes) {
    appendQueueBytes(&c_->session.receiveQueue, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::string takeSent() {
    std::string out(static_cast<size_t>(c_->session.sendQueue.total), '\0');
    takeQueueBytes(&c_->session.sendQueue, out.data(), static_cast<int>(out.size()));
    return out;
  }
  // More bytes arriving once the handler has asked to receive: the result after
  // the receive run ended.
  int receiveMore(const std::string& bytes) {
    EXPECT_EQ(call(kRead), HandlerResultReceive);
    arrive(bytes);
    return call(0, SignalIoReady);
  }
  // A new connection whose first request bytes arrive with its start: the
  // result after the receive run ended.
  int startWith(const std::string& request) {
    EXPECT_EQ(call(kRead, SignalStart), HandlerResultReceive);
    EXPECT_EQ(c_->frontEndState, HttpStateReceive);
    arrive(request);
    return call(0, SignalIoReady);
  }

  // A new connection's request arriving in pieces of pieceSize bytes, each
  // receive run ending before the next piece: the front end's last result and
  // what it queued.
  std::pair<int, std::string> serveInPieces(const std::string& request, size_t pieceSize) {
    TearDown();
    SetUp();
    int result = startWith(request.substr(0, pieceSize));
    for (size_t at = pieceSize; result == HandlerResultWait && at < request.size(); at += pieceSize)
      result = receiveMore(request.substr(at, pieceSize));
    return {result, takeSent()};
  }

  DomainRoot root_;
  Domain* domain_ = nullptr;
  Connection* c_ = nullptr;
  std::unique_ptr<test_support::CurrentFolder> folder_;
};

const std::string kTooLarge11 = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\n\r\n";

// A GET whose header section (request line and header lines with their line
// ends) has lines header lines and bytes bytes in all.
std::string getWithHeaderSection(int lines, int bytes, const char* version = "HTTP/1.1") {
  std::string request = std::string("GET / ") + version + "\r\n";
  const int perLine = (bytes - static_cast<int>(request.size())) / lines;
  for (int i = 0; i < lines; ++i) {
    const int length = i == lines - 1 ? bytes - static_cast<int>(request.size()) : perLine;
    request += "X: " + std::string(static_cast<size_t>(length - 5), 'x') + "\r\n";
  }
  return request + "\r\n";
}

TEST_F(HttpFrontEnd, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    const char* request;
    const char* statusLine;
    const char* connection;
    int afterSend;  // what the front end does once the response is out
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", "Keep-Alive", HandlerResultWait},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "Close", HandlerResultClose},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "Close", HandlerResultClose},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.0 200 OK", "Keep-Alive", HandlerResultWait},
      // Only the first Connection header counts.
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "Keep-Alive",
       HandlerResultWait},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    TearDown();
    SetUp();
    ASSERT_EQ(startWith(tc.request), HandlerResultSend);
    EXPECT_EQ(c_->frontEndState, HttpStateSend);
    const std::string sent = takeSent();
    EXPECT_EQ(sent.rfind(std::string(tc.statusLine) + "\r\nConnection: " + tc.connection + "\r\n", 0), 0u) << sent;
    EXPECT_EQ(call(0, SignalIoReady), tc.afterSend);
    if (tc.afterSend == HandlerResultWait) {
      // The next request on the same connection is served too.
      EXPECT_EQ(c_->frontEndState, HttpStateWait);
      EXPECT_EQ(receiveMore("GET / HTTP/1.1\r\n\r\n"), HandlerResultSend);
      EXPECT_EQ(takeSent(), kLinkResponse11);
    } else {
      EXPECT_EQ(c_->frontEndState, HttpStateDone);
    }
  }
}

TEST_F(HttpFrontEnd, RequestSplitOverReceivesIsParsedWhenComplete) {
  EXPECT_EQ(startWith("GET / HT"), HandlerResultWait);
  EXPECT_EQ(c_->frontEndState, HttpStateWait);
  EXPECT_EQ(c_->session.receiveQueue.total, 8);
  EXPECT_EQ(c_->session.sendQueue.total, 0);
  EXPECT_EQ(receiveMore("TP/1.1\r\n\r\n"), HandlerResultSend);
  EXPECT_EQ(takeSent(), kLinkResponse11);
}

// A request's deadline runs from its first byte to its end, however the rest trickles
// in; between requests the idle time-out alone counts.
TEST_F(HttpFrontEnd, RequestDeadlineRunsFromTheFirstByteToTheEnd) {
  const auto none = std::chrono::steady_clock::time_point{};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(startWith("GET / HT"), HandlerResultWait);
  ASSERT_NE(c_->deadline, none);
  EXPECT_GE(c_->deadline - before, std::chrono::seconds(60));
  EXPECT_LT(c_->deadline - before, std::chrono::seconds(61));
  const auto armed = c_->deadline;
  EXPECT_EQ(receiveMore("TP/1.1\r\nHost: a\r\n"), HandlerResultWait);
  EXPECT_EQ(c_->deadline, armed);
  EXPECT_EQ(receiveMore("\r\n"), HandlerResultSend);
  EXPECT_EQ(c_->deadline, none);
  takeSent();
  EXPECT_EQ(call(0, SignalIoReady), HandlerResultWait);
  EXPECT_EQ(c_->deadline, none);
}

// What the receive path asks after a full buffer: does the queue end inside a
// request? Only then is the rest waited for before the front end runs.
TEST_F(HttpFrontEnd, RequestCheckTellsWhereARequestEnds) {
  struct Case {
    std::string queued;
    bool unfinished;
  };
  const std::string padding = "X-Pad: " + std::string(300, 'p') + "\r\n";
  const std::string tooManyLines = getWithHeaderSection(kHttpMaxHeaderLines + 1, 2000);
  const Case cases[] = {
      {"GET /scgi? HTTP/1.1\r\n" + padding + "\r\n", false},
      {"GET /scgi? HTTP/1.1\r\n" + padding, true},
      {"GET /scgi? HT", true},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", false},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234", true},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\n", false},  // answered at once
      {"GET /" + std::string(400, 'a') + " HTTP/1.1\r\n", false},             // line too long: refused
      {tooManyLines.substr(0, tooManyLines.size() - 2), false},  // too large: answered before its end
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.queued.substr(0, 60));
    TearDown();
    SetUp();
    ASSERT_EQ(call(kRead, SignalStart), HandlerResultReceive);
    ASSERT_NE(c_->requestUnfinished, nullptr);
    arrive(tc.queued);
    EXPECT_EQ(c_->requestUnfinished(c_), tc.unfinished);
    EXPECT_EQ(c_->session.receiveQueue.total, static_cast<int>(tc.queued.size())) << "the check takes nothing";
  }
}

TEST_F(HttpFrontEnd, PostWaitsForTheWholeBody) {
  EXPECT_EQ(startWith("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n0123456789"), HandlerResultWait);
  EXPECT_EQ(c_->session.sendQueue.total, 0);
  EXPECT_EQ(receiveMore("0123456789"), HandlerResultSend);
  EXPECT_EQ(takeSent(), kLinkResponse11);
}

// The 400 answer has no length, so the client can only see its end when the
// connection closes: it always does, also on a keep-alive connection.
TEST_F(HttpFrontEnd, OtherMethodsGetBadRequestAndClose) {
  struct Case {
    const char* request;
    const char* reply;
    int afterSend;
  };
  const Case cases[] = {
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", HandlerResultClose},
      {"delete /scgi? HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n",
       HandlerResultClose},
      {"PUT / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n", HandlerResultClose},
      {"PUT /\r\n\r\n", "", HandlerResultClose},  // no version: no reply at all
      {"GETS / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n\r\n", HandlerResultClose},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    TearDown();
    SetUp();
    ASSERT_EQ(startWith(tc.request), HandlerResultSend);
    EXPECT_EQ(takeSent(), tc.reply);
    EXPECT_EQ(call(0, SignalIoReady), tc.afterSend);
  }
}

TEST_F(HttpFrontEnd, MethodsAreCaseInsensitiveAndVersionlessGetsBodyOnly) {
  ASSERT_EQ(startWith("get /\r\n\r\n"), HandlerResultSend);
  EXPECT_EQ(takeSent(), kWebLinkPage);
  EXPECT_EQ(call(0, SignalIoReady), HandlerResultClose);
}

TEST_F(HttpFrontEnd, PercentEscapesInThePath) {
  struct Case {
    const char* path;
    bool loginPage;  // else the link page
  };
  const Case cases[] = {
      {"/scgi%3F", true},          // %3F is the question mark
      {"%2Fscgi%3f", true},        // lower-case digits too
      {"/scgi%?", false},          // a lone % stays, so "scgi?" is not there
      {"/scgi%3?", false},         // one hex digit is not an escape
      {"/scgi?", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    TearDown();
    SetUp();
    ASSERT_EQ(startWith(std::string("GET ") + tc.path + " HTTP/1.1\r\n\r\n"), HandlerResultSend);
    const std::string sent = takeSent();
    const std::string body = tc.loginPage ? kWebLoginPage : kWebLinkPage;
    EXPECT_EQ(sent.substr(sent.size() - body.size()), body);
  }
}

// Requests are not pipelined: bytes behind a request are dropped, and its answer
// says so with the close, so the client never waits for an answer that will not come.
TEST_F(HttpFrontEnd, BytesBehindARequestCloseTheConnectionAfterItsAnswer) {
  const std::string closing =
      "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: text/html\r\nContent-Length: 145\r\n\r\n" +
      std::string(kWebLinkPage);
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  struct Case {
    std::string request;
    std::string sent;
    int afterSend;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\nGET /scgi? HTTP/1.1\r\n\r\n", closing, HandlerResultClose},
      {"GET / HTTP/1.1\r\n\r\nG", closing, HandlerResultClose},
      {post + "d", closing, HandlerResultClose},  // a body longer than its length
      // Nothing but line ends behind a body is no request: the connection is kept.
      {post + "\r\n", kLinkResponse11, HandlerResultWait},
      {post, kLinkResponse11, HandlerResultWait},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    TearDown();
    SetUp();
    ASSERT_EQ(startWith(tc.request), HandlerResultSend);
    EXPECT_EQ(takeSent(), tc.sent);
    EXPECT_EQ(c_->session.receiveQueue.total, 0);
    EXPECT_EQ(call(0, SignalIoReady), tc.afterSend);
    EXPECT_EQ(c_->session.sendQueue.total, 0);
  }
}

// The client's half-close after a whole request (the health check's `printf ... | nc -N`)
// still gets the answer, then the close; a partial request goes with the connection,
// and a reset connection is answered no more.
TEST_F(HttpFrontEnd, ARequestBeforeTheHalfCloseIsAnswered) {
  const std::string closing =
      "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: text/html\r\nContent-Length: 145\r\n\r\n" +
      std::string(kWebLinkPage);
  struct Case {
    std::string request;
    int closeCode;  // of the FD_CLOSE that comes with the end of the receive run
    int result;
    std::string sent;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 0, HandlerResultSend, kLinkResponse11},
      {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, HandlerResultSend, closing},
      {"GET / HTTP/1.1\r\nHost", 0, HandlerResultClose, ""},
      {"GET / HTTP/1.1\r\n\r\n", net::kWsaeConnReset, HandlerResultClose, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request + " " + std::to_string(tc.closeCode));
    TearDown();
    SetUp();
    ASSERT_EQ(call(kRead, SignalStart), HandlerResultReceive);
    arrive(tc.request);
    c_->networkEvents = {};
    c_->networkEvents.networkEvents = kClose;
    c_->networkEvents.errorCode[net::kFdCloseBit] = tc.closeCode;
    c_->handledSignals = SignalIoReady;
    EXPECT_EQ(onHttpEvent(c_), tc.result);
    EXPECT_EQ(takeSent(), tc.sent);
    // Once the answer is out, the client's close ends the connection.
    if (tc.result == HandlerResultSend) {
      EXPECT_EQ(call(kClose, SignalIoReady), HandlerResultClose);
    }
  }
}

// A header name followed by blanks before its colon, a header line without a colon,
// or one that opens with a blank or tab (a folded line) is no header: the request is
// answered 400 and closed, never read as if the name stood alone or the line were
// not there, whatever the header and however the request arrives.
TEST_F(HttpFrontEnd, MalformedHeaderNamesAreRefused) {
  const std::string login = "POST /scgi?sid=0&pid=dologin HTTP/1.1\r\n";
  const std::string body = "fd=Ym9iCnJpZ2h0";
  const std::string lines[] = {
      "Content-Length : 15",       "Content-Length\t: 15",         "Content-Length 15",
      "Transfer-Encoding\t: chunked", "Transfer-Encoding : chunked", "Host : a",
      "Connection\t: close",       "X Y: z",                       "Accept",
  };
  std::vector<std::string> requests;
  for (const std::string& line : lines)
    requests.push_back(login + "Content-Length: 15\r\n" + line + "\r\n\r\n" + body);
  // Folded lines: alone after another header, right after the request line, a tab or a blank alone.
  const std::string folded[] = {
      "Host: a\r\n Content-Length: 15\r\n",         " Content-Length: 15\r\n",
      "\tHost: a\r\nContent-Length: 15\r\n",         "Content-Length: 15\r\nHost: a\r\n\tb\r\n",
      "Content-Length: 15\r\nHost: a\r\n \r\n",
  };
  for (const std::string& headers : folded) requests.push_back(login + headers + "\r\n" + body);
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const auto whole = serveInPieces(request, request.size());
    EXPECT_EQ(whole, std::make_pair(static_cast<int>(HandlerResultSend), std::string("HTTP/1.1 400 Bad Request\r\n\r\n")));
    EXPECT_EQ(c_->frontEndState, HttpStateDone);
    EXPECT_EQ(call(0, SignalIoReady), HandlerResultClose);
    EXPECT_EQ(serveInPieces(request, 1), whole) << "one byte at a time";
  }
}

TEST_F(HttpFrontEnd, OverlongRequestLineClosesWithoutReply) {
  const std::string line389 = "GET /" + std::string(375, 'a') + " HTTP/1.1";
  ASSERT_EQ(line389.size(), 389u);
  ASSERT_EQ(startWith(line389 + "\r\n\r\n"), HandlerResultSend);
  EXPECT_EQ(takeSent(), kLinkResponse11);

  TearDown();
  SetUp();
  EXPECT_EQ(startWith("GET /" + std::string(376, 'a') + " HTTP/1.1\r\n\r\n"), HandlerResultClose);
  EXPECT_EQ(c_->frontEndState, HttpStateDone);
  EXPECT_EQ(c_->session.sendQueue.total, 0);
}

// A body is taken only when its length is told once, as a number, within the limit;
// any doubt is answered (400, 413, 501) and closed as soon as the header section is
// in, without waiting for the body, however the request is cut into receives.
TEST_F(HttpFrontEnd, BodyLengthIsTakenOnlyWhenNothingLeavesItInDoubt) {
  const std::string login = "POST /scgi?sid=0&pid=dologin HTTP/1.1\r\n";
  const std::string body = "fd=Ym9iCnJpZ2h0";  // bob, right: 15 bytes
  const std::string loggedIn = "Content-Length: 36\r\n\r\n" + std::string(kWebPlaceholderPage);
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const std::string tooLarge = "HTTP/1.1 413 Payload Too Large\r\nConnection: Close\r\n\r\n";
  const std::string notImplemented = "HTTP/1.1 501 Not Implemented\r\nConnection: Close\r\n\r\n";
  const std::string limit = std::to_string(kHttpMaxBodyBytes);
  struct Case {
    std::string request;
    std::string sent;  // the end of the 200 answer when served, else the whole answer
    bool served = false;
  };
  const Case cases[] = {
      // Taken: one value, also repeated, with blanks or leading zeros, on a line of any length.
      {login + "Content-Length: 15\r\n\r\n" + body, loggedIn, true},
      {login + "Content-Length: 15\r\ncontent-length:\t015 \r\n\r\n" + body, loggedIn, true},
      {login + "Content-Length: " + std::string(400, '0') + "15\r\n\r\n" + body, loggedIn, true},
      {login + "X-Pad: " + std::string(383, 'p') + "\r\nContent-Length: 15\r\n\r\n" + body, loggedIn, true},
      {"GET / HTTP/1.1\r\nContent-Length: " + limit + "\r\n\r\n" + std::string(kHttpMaxBodyBytes, 'b'),
       kLinkResponse11, true},
      // Not one number.
      {login + "Content-Length: 15\r\nContent-Length: 50\r\n\r\n" + body, bad},
      {login + "Content-Length: -1\r\n\r\n" + body, bad},
      {login + "Content-Length: 15, 15\r\n\r\n" + body, bad},
      {login + "Content-Length: +15\r\n\r\n" + body, bad},
      {login + "Content-Length:\r\n\r\n" + body, bad},
      {login + "Content-Length: 1\r\n 5\r\n\r\n" + body, bad},  // continued on the next line
      {login + "Content-Length: 1000000000000\r\nContent-Length: 15\r\n\r\n" + body, bad},
      // Too long: answered before any of the body came.
      {login + "Content-Length: 1000000000000\r\n\r\n", tooLarge},
      {login + "Content-Length: " + std::to_string(kHttpMaxBodyBytes + 1) + "\r\n\r\n", tooLarge},
      {login + "Content-Length: 99999999999999999999999\r\n\r\n", tooLarge},
      {"POST / HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 20000\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large\r\nConnection: Close\r\n\r\n"},
      // No transfer coding is read, whatever it is.
      {login + "Transfer-Encoding: chunked\r\n\r\nf\r\n" + body + "\r\n0\r\n\r\n", notImplemented},
      {login + "Content-Length: 15\r\ntransfer-encoding: identity\r\n\r\n" + body, notImplemented},
      {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", notImplemented},
      {"GET /\r\nTransfer-Encoding: chunked\r\n\r\n", ""},  // no version: closed without a reply
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 120));
    const auto whole = serveInPieces(tc.request, tc.request.size());
    EXPECT_EQ(whole.first, tc.sent.empty() ? HandlerResultClose : HandlerResultSend);
    if (tc.served) {
      EXPECT_EQ(whole.second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << whole.second;
      EXPECT_EQ(whole.second.substr(whole.second.size() - std::min(whole.second.size(), tc.sent.size())), tc.sent);
      EXPECT_EQ(c_->frontEndState, HttpStateSend);
    } else {
      EXPECT_EQ(whole.second, tc.sent);
      EXPECT_EQ(c_->frontEndState, HttpStateDone);
      EXPECT_EQ(call(kRead, SignalIoReady), HandlerResultClose) << "what the client still sends keeps it open";
    }
    EXPECT_EQ(serveInPieces(tc.request, 1), whole) << "one byte at a time";
  }
}

TEST_F(HttpFrontEnd, LongHeaderLinesAndLeadingEmptyLinesAreSkipped) {
  const std::string cookie = "Cookie: " + std::string(992, 'c');
  const std::string cases[] = {
      "GET / HTTP/1.1\r\n" + cookie + "\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nUser-Agent: " + std::string(378, 'u') + "\r\n\r\n",  // exactly 390 characters
      "GET / HTTP/1.1\r\n" + cookie + "\n" + cookie + "\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "\r\n\n\r\nGET / HTTP/1.1\r\n" + cookie + "\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 40));
    TearDown();
    SetUp();
    ASSERT_EQ(startWith(request), HandlerResultSend);
    EXPECT_EQ(takeSent(), kLinkResponse11);
  }

  // A long line split over receives waits for its end; a body after it is still found.
  TearDown();
  SetUp();
  const std::string post = "POST /scgi?pid=nothing HTTP/1.1\r\n" + cookie + "\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(startWith(post.substr(0, 600)), HandlerResultWait);
  EXPECT_EQ(c_->session.sendQueue.total, 0);
  EXPECT_EQ(receiveMore(post.substr(600, post.size() - 603)), HandlerResultWait)
      << "the Content-Length after the long line was lost";
  ASSERT_EQ(receiveMore("abc"), HandlerResultSend);
  const std::string sent = takeSent();
  EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find(kWebLoginPage), std::string::npos);
}

// A client that keeps sending header lines gets 431 once the header section is
// over its bounds; one whose request never completes is cut off at the request
// limit. Either way nothing more is taken in.
TEST_F(HttpFrontEnd, EndlessHeadersAreCutOff) {
  struct Case {
    const char* opening;
    std::string filler;
    const std::string& reply;
    int limit;  // bytes at most taken in before the end
  };
  const std::string none;
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n", "X-Filler: " + std::string(10, 'x') + "\r\n", kTooLarge11, 16 + 22 * (kHttpMaxHeaderLines + 1)},
      {"GET / HTTP/1.1\r\n", "Cookie: " + std::string(2000, 'c') + "\r\n", kTooLarge11, kHttpMaxHeaderBytes + 2010},
      {"ab\r\n", "X-Filler: " + std::string(100, 'x') + "\r\n", none, kHttpMaxRequestBytes + 112},  // never complete
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.filler.substr(0, 12));
    TearDown();
    SetUp();
    EXPECT_EQ(startWith(tc.opening), HandlerResultWait);
    int result = HandlerResultWait;
    int taken = static_cast<int>(strlen(tc.opening));
    while (result == HandlerResultWait && taken <= kHttpMaxRequestBytes + static_cast<int>(tc.filler.size())) {
      ASSERT_EQ(call(kRead), HandlerResultReceive);
      arrive(tc.filler);
      taken += static_cast<int>(tc.filler.size());
      result = call(kRead);  // more keeps coming
      if (result == HandlerResultReceive) result = call(0, SignalIoReady);
    }
    EXPECT_LE(taken, tc.limit);
    EXPECT_EQ(result, tc.reply.empty() ? HandlerResultClose : HandlerResultSend);
    EXPECT_EQ(takeSent(), tc.reply);
    EXPECT_EQ(c_->frontEndState, HttpStateDone);
    EXPECT_EQ(call(kRead, SignalIoReady), HandlerResultClose) << "what the client still sends keeps it open";
  }
}

// However a request is cut into receives it is parsed as when it came whole: the
// end of its header section (CR LF, LF or CR line ends, also split between two
// receives), its limits, and the body after it.
TEST_F(HttpFrontEnd, RequestInPiecesIsParsedAsWhole) {
  const std::string login = "fd=Ym9iCnJpZ2h0";  // bob, right
  const std::string loggedIn = "Content-Length: 36\r\n\r\n" + std::string(kWebPlaceholderPage);
  const std::string cookie = "Cookie: " + std::string(992, 'c');
  struct Case {
    std::string request;
    int result;
    std::string sent;  // its start; whole for the 431
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", HandlerResultSend, kLinkResponse11},
      {"GET / HTTP/1.1\nHost: a\n\n", HandlerResultSend, kLinkResponse11},
      {"GET / HTTP/1.1\rHost: a\r\r", HandlerResultSend, kLinkResponse11},
      {"\r\n\nGET / HTTP/1.1\r\n" + cookie + "\r\nHost: a\r\n\r\n", HandlerResultSend, kLinkResponse11},
      {"POST /scgi?sid=0&pid=dologin HTTP/1.1\r\nContent-Length: 15\r\n\r\n" + login, HandlerResultSend, loggedIn},
      {"POST /scgi?sid=0&pid=dologin HTTP/1.1\nContent-Length: 15\n\n" + login, HandlerResultSend, loggedIn},
      // A lone CR ends the header section; the body follows at once.
      {"POST /scgi?sid=0&pid=dologin HTTP/1.1\r\nContent-Length: 15\r\n\r" + login, HandlerResultSend, loggedIn},
      // At the limits, and one over each.
      {getWithHeaderSection(kHttpMaxHeaderLines, kHttpMaxHeaderBytes), HandlerResultSend, kLinkResponse11},
      {getWithHeaderSection(kHttpMaxHeaderLines + 1, 2000), HandlerResultSend, kTooLarge11},
      {getWithHeaderSection(kHttpMaxHeaderLines, kHttpMaxHeaderBytes + 1), HandlerResultSend, kTooLarge11},
      {getWithHeaderSection(20, kHttpMaxHeaderBytes + 1, "HTTP/1.0"), HandlerResultSend,
       "HTTP/1.0 431 Request Header Fields Too Large\r\nConnection: Close\r\n\r\n"},
      {getWithHeaderSection(kHttpMaxHeaderLines + 1, 2000, ""), HandlerResultClose, ""},  // no version: no reply
      {"GET /" + std::string(376, 'a') + " HTTP/1.1\r\n\r\n", HandlerResultClose, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 40));
    const auto whole = serveInPieces(tc.request, tc.request.size());
    EXPECT_EQ(whole.first, tc.result);
    if (tc.sent.empty() || tc.sent.rfind("HTTP/", 0) == 0) {
      EXPECT_EQ(whole.second, tc.sent);
    } else {
      EXPECT_EQ(whole.second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << whole.second;
      EXPECT_EQ(whole.second.substr(whole.second.size() - std::min(whole.second.size(), tc.sent.size())), tc.sent);
    }
    EXPECT_EQ(serveInPieces(tc.request, 1), whole) << "one byte at a time";
    EXPECT_EQ(serveInPieces(tc.request, 7), whole) << "seven bytes at a time";
  }
}

// Each byte of a request is looked at about once however it is cut into receives:
// a header trickled a byte at a time costs no more than when it came whole.
TEST_F(HttpFrontEnd, TrickledRequestIsLookedAtOnce) {
  const std::string head = getWithHeaderSection(kHttpMaxHeaderLines, kHttpMaxHeaderBytes);
  const std::string post = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kHttpMaxBodyBytes) + "\r\n\r\n";
  struct Case {
    std::string request;
    int examinedAtMost;
  };
  const Case cases[] = {
      {head, 2 * static_cast<int>(head.size())},                                  // the scan, then one parse
      {post + std::string(kHttpMaxBodyBytes, 'b'), 2 * static_cast<int>(post.size()) + 1},  // the body is not looked at
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request.substr(0, 20));
    TearDown();
    SetUp();
    // All but the last two bytes one at a time (a lone CR may already end the headers).
    ASSERT_EQ(startWith(tc.request.substr(0, 1)), HandlerResultWait);
    for (size_t at = 1; at + 2 < tc.request.size(); ++at) ASSERT_EQ(receiveMore(tc.request.substr(at, 1)), HandlerResultWait);
    EXPECT_LE(httpExchangeOf(&c_->session)->scan.bytesExamined, tc.examinedAtMost);
    EXPECT_EQ(receiveMore(tc.request.substr(tc.request.size() - 2)), HandlerResultSend);
    EXPECT_EQ(takeSent(), kLinkResponse11);
  }
}

TEST_F(HttpFrontEnd, IncompleteFirstLinesWait) {
  for (const char* bytes : {"ab\r\n", "\r\n", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    SCOPED_TRACE(bytes);
    TearDown();
    SetUp();
    EXPECT_EQ(startWith(bytes), HandlerResultWait);
    EXPECT_EQ(c_->session.sendQueue.total, 0);
    EXPECT_EQ(c_->session.receiveQueue.total, static_cast<int>(strlen(bytes)));
  }
}

TEST_F(HttpFrontEnd, StartWithoutBytesWaitsThenClosesOnCloseOrIdle) {
  EXPECT_EQ(call(0, SignalStart), HandlerResultWait);
  EXPECT_EQ(c_->frontEndState, HttpStateWait);
  EXPECT_EQ(c_->receiveSink != nullptr && c_->sendSource != nullptr, true);
  EXPECT_EQ(call(kClose), HandlerResultClose);
  EXPECT_EQ(c_->frontEndState, HttpStateDone);

  c_->frontEndState = HttpStateWait;
  EXPECT_EQ(call(kRead, SignalIdleTimeout), HandlerResultClose);
  c_->frontEndState = HttpStateReceive;
  EXPECT_EQ(call(0, SignalIoReady | SignalIdleTimeout), HandlerResultClose);
  c_->frontEndState = HttpStateReceive;
  EXPECT_EQ(call(0, 0), HandlerResultClose);  // a receive run that failed
  c_->frontEndState = 12345;
  EXPECT_EQ(call(kRead, SignalIoReady), 0);
}

TEST_F(HttpFrontEnd, StaticFileThatCannotBeOpenedClosesWithoutSending) {
  // Nothing named base64.js in the web folder.
  EXPECT_EQ(startWith("GET /scgi?pid=base64.js HTTP/1.1\r\n\r\n"), HandlerResultClose);
  EXPECT_EQ(c_->frontEndState, HttpStateDone);
}

TEST_F(HttpFrontEnd, StaticFileIsSentAfterTheHeaders) {
  const std::string script(10000, 's');
  {
    FILE* f = fopen("base64.js", "wb");
    ASSERT_NE(f, nullptr);
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
  }
  ASSERT_EQ(startWith("GET /scgi?pid=base64.js HTTP/1.1\r\n\r\n"), HandlerResultSend);
  // What the socket layer would send: the queue, then the file, through the send source.
  std::string sent;
  char buffer[kIoBufferSize];
  int length = 0;
  while (c_->sendSource(c_, buffer, &length, kIoBufferSize) == 0) sent.append(buffer, static_cast<size_t>(length));
  EXPECT_EQ(sent,
            "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: application/x-javascript\r\n"
            "Content-Length: 10000\r\n\r\n" + script);
  EXPECT_EQ(call(0, SignalIoReady), HandlerResultWait);
}

// ---- over real sockets, with real clients --------------------------------------------------

int webFrontEnd(Connection* connection, int /*activity*/) { return onHttpEvent(connection); }

void ignoreLog(const char*, int, int, uintptr_t) {}

using ornix::test_support::freePort;

// The standard output of a shell command (bounded by the timeout the command carries).
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A blocking loopback client with a receive time limit.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit = {10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Reads until count bytes came, the peer closed, or the time limit passed.
  std::string receive(size_t count) {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer closed the connection (within the time limit).
  bool closedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class HttpOverSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = std::make_unique<test_support::CurrentFolder>("ornix_http_net");
    folder_ = current_->path();
    std::ofstream("base64.js") << "function encode(s) { return btoa(s); }\n";
    std::ofstream("style.css") << "body { color: black; }\n";
    ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-keyout key.pem -out cert.pem >/dev/null 2>&1"),
              0);

    char hash[kPasswordHashBufferSize] = "right";
    ASSERT_EQ(hashPassword(hash, 5), kPasswordHashLength);
    server_ = initNetServer(ignoreLog, 0);
    port_ = freePort();
    tlsPort_ = freePort();
    for (int tls = 0; tls < 2; ++tls) {
      Domain* domain = addDomain(&root_, tls ? "https" : "http", 1, "127.0.0.1", tls ? tlsPort_ : port_,
                                 tls ? ProtocolHttps : ProtocolHttp);
      addAccount(domain, "bob", hash, folder_.c_str(), 0x44)->enabled = 1;
      ListenerEntry* entry = appendListenerEntry(&listeners_);
      std::snprintf(entry->address, sizeof entry->address, "127.0.0.1");
      entry->port = domain->port;
      entry->domain = domain;
      entry->kind = tls ? ConnectionModeHttps : ConnectionModeHttp;
      if (tls) test_support::addTlsKeyFiles(&entry->keyFiles, folder_);
    }
    ASSERT_EQ(startListening(server_, &listeners_, checkClientAddress, webFrontEnd, webFrontEnd, 300, 1), 0);
  }
  void TearDown() override {
    releaseNetServer(server_);
    clearListenerList(&listeners_);
    clearDomains(&root_);
    current_.reset();
  }
  std::string url(const char* path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? tlsPort_ : port_) + path;
  }
  std::string curl(const std::string& arguments) {
    return run("timeout 30 curl -s -k -m 10 -D - " + arguments + " 2>/dev/null");
  }

  DomainRoot root_;
  ListenerList listeners_;
  NetServer* server_ = nullptr;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  std::unique_ptr<test_support::CurrentFolder> current_;
  fs::path folder_;
};

TEST_F(HttpOverSockets, CurlOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    EXPECT_EQ(curl("'" + url("/", tls) + "'"), kLinkResponse11);
    const std::string login = curl("'" + url("/scgi?", tls) + "'");
    EXPECT_EQ(login.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << login;
    EXPECT_NE(login.find("Content-Length: 879\r\n"), std::string::npos);
    EXPECT_EQ(login.substr(login.size() - 879), kWebLoginPage);

    const std::string script = curl("'" + url("/scgi?pid=base64.js", tls) + "'");
    EXPECT_NE(script.find("Content-Type: application/x-javascript\r\n"), std::string::npos) << script;
    EXPECT_NE(script.find("function encode(s)"), std::string::npos);

    const std::string loggedIn = curl("--data 'fd=Ym9iCnJpZ2h0' '" + url("/scgi?sid=0&pid=dologin", tls) + "'");
    EXPECT_NE(loggedIn.find("Content-Length: 36\r\n"), std::string::npos) << loggedIn;
    EXPECT_EQ(loggedIn.substr(loggedIn.size() - 36), kWebPlaceholderPage);
    EXPECT_EQ(curl("--data 'fd=Ym9iCndyb25n' '" + url("/scgi?sid=0&pid=dologin", tls) + "'"),
              "HTTP/1.1 404 Not Found\r\nConnection: Close\r\n\r\n");
    EXPECT_EQ(curl("-X PUT '" + url("/", tls) + "'"), "HTTP/1.1 400 Bad Request\r\n\r\n");
  }
}

TEST_F(HttpOverSockets, PythonHttpClient) {
  const std::string script =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port_) + ", timeout=10)\n"
      "out = []\n"
      "c.request('GET', '/'); r = c.getresponse(); out.append('%d %d' % (r.status, len(r.read())))\n"
      "sock = c.sock\n"
      "c.request('POST', '/scgi?sid=0&pid=dologin', body='fd=Ym9iCnJpZ2h0'); r = c.getresponse()\n"
      "out.append('%d %s %s' % (r.status, r.getheader('Connection'), r.read().decode()))\n"
      "out.append('same' if c.sock is sock else 'reopened')\n"
      "c.request('DELETE', '/'); r = c.getresponse(); out.append('%d %s' % (r.status, r.read()))\n"
      "print('|'.join(out))\n";
  std::ofstream("client.py") << script;
  EXPECT_EQ(run("timeout 30 python3 client.py 2>&1"),
            "200 145|200 Keep-Alive <html><body>server ftp</body></html>|same|400 b''\n");
}

TEST_F(HttpOverSockets, KeepAliveAndCloseOnOneSocket) {
  Client client(port_);
  ASSERT_TRUE(client.connected());
  for (int round = 0; round < 3; ++round) {
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.receive(kLinkResponse11.size()), kLinkResponse11);
  }
  // Sent in two pieces, with a pause between them.
  client.send("GET / HTTP/1.0\r\n");
  usleep(100 * 1000);
  client.send("\r\n");
  const std::string closing = client.receive(1000);
  EXPECT_EQ(closing.rfind("HTTP/1.0 200 OK\r\nConnection: Close\r\n", 0), 0u) << closing;
  EXPECT_EQ(closing.substr(closing.size() - 145), kWebLinkPage);

  // A static file that cannot be opened: closed without a byte.
  fs::remove("base64.js");
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  silent.send("GET /scgi?pid=base64.js HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(silent.closedByPeer());
}

}  // namespace
}  // namespace ornix
