// The FTP control front end driven the way its worker drives it: the test plays the
// socket layer (received bytes land in the receive queue, a send drains the send queue)
// and sets the collected network events and signals for each call.
#include "server/ftp/ftp_front_end.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/worker_thread.h"

namespace ornix {
namespace {

namespace net = plat::net;

constexpr uint32_t kRead = net::kFdRead;
constexpr uint32_t kClose = net::kFdClose;

class FtpControl : public ::testing::Test {
 protected:
  void SetUp() override {
    initDomain(&domain_);
    domain_.protocol = ProtocolFtp;
    c_ = new Connection;
    initConnection(c_);
    c_->domain = &domain_;
    c_->mode = ConnectionModePlain;
    ASSERT_EQ(call(0, SignalStart), HandlerResultSend);
    takeSent();  // the greeting
  }
  void TearDown() override {
    freeConnection(c_);
    releaseDomain(&domain_);
  }

  int call(uint32_t events, uint32_t signals = SignalIoReady, int closeCode = 0) {
    c_->networkEvents = {};
    c_->networkEvents.networkEvents = events;
    c_->networkEvents.errorCode[net::kFdCloseBit] = closeCode;
    c_->handledSignals = signals;
    return onFtpControlEvent(c_);
  }
  std::string takeSent() {
    std::string out(static_cast<size_t>(c_->session.sendQueue.total), '\0');
    takeQueueBytes(&c_->session.sendQueue, out.data(), static_cast<int>(out.size()));
    return out;
  }
  // Bytes that came in one receive run; the results and replies of the calls that follow
  // (each reply sent before the next call, events given with each) up to the first
  // result that is no send.
  int serve(const std::string& bytes, uint32_t events, std::string* replies, int closeCode = 0) {
    EXPECT_EQ(call(kRead), HandlerResultReceive);
    appendQueueBytes(&c_->session.receiveQueue, bytes.data(), static_cast<int>(bytes.size()));
    int result;
    while ((result = call(events, SignalIoReady, closeCode)) == HandlerResultSend) *replies += takeSent();
    return result;
  }

  Domain domain_;
  Connection* c_ = nullptr;
};

std::string times(int count, const std::string& text) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

const std::string kOk = "200 Command okay\r\n";
const std::string kRefused = "530 Not logged in\r\n";

// Each complete line of a receive gets its reply, in order, one reply at a time; what
// ends the session ends it once its reply is out. After the client's half-close the
// lines before it are still answered and a partial one goes; a reset is answered no more.
TEST_F(FtpControl, EveryQueuedCommandIsAnsweredInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t events;  // with every call after the receive
    int closeCode;
    std::string replies;
    int result;
    int leftQueued;
  };
  const Case cases[] = {
      {"together", "NOOP\r\nNOOP\r\nNOOP\r\n", 0, 0, times(3, kOk), HandlerResultWait, 0},
      {"short lines skipped, partial kept", "NOOP\r\n\r\nx\n\rNOOP\r\nNO", 0, 0, times(2, kOk), HandlerResultWait,
       2},
      {"QUIT ends it", "NOOP\r\nQUIT\r\nNOOP\r\n", 0, 0, kOk + "221 Service closing control connection\r\n",
       HandlerResultClose, 6},
      {"refusals before login", times(25, "PWD\r\n"), 0, 0, times(20, kRefused), HandlerResultClose, 25},
      {"half-close", "NOOP\r\nNOOP\r\n", kClose, 0, times(2, kOk), HandlerResultClose, 0},
      {"half-close, partial line", "NOOP\r\nNOOP\r\nNO", kClose, 0, times(2, kOk), HandlerResultClose, 2},
      {"reset", "NOOP\r\nNOOP\r\n", kClose, net::kWsaeConnReset, "", HandlerResultClose, 12},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    std::string replies;
    EXPECT_EQ(serve(tc.bytes, tc.events, &replies, tc.closeCode), tc.result);
    EXPECT_EQ(replies, tc.closeCode ? "" : tc.replies);
    EXPECT_EQ(c_->session.receiveQueue.total, tc.leftQueued);
  }
}

// The next command waits while a reply is still going out, and input is read only while
// the receive queue has room: a client that never reads is held back by TCP.
TEST_F(FtpControl, OwedRepliesAndAFullQueueHoldInputBack) {
  const std::string noop = "NOOP\r\n";
  appendQueueBytes(&c_->session.receiveQueue, noop.data(), static_cast<int>(noop.size()));
  c_->sendPending = 1;
  EXPECT_EQ(call(0, 0), HandlerResultWait);
  EXPECT_EQ(c_->session.sendQueue.total, 0);
  c_->sendPending = 0;
  EXPECT_EQ(call(0), HandlerResultSend);
  EXPECT_EQ(takeSent(), kOk);

  const std::string flood = times(kReceiveRunQueueLimit / static_cast<int>(noop.size()) + 1, noop);
  appendQueueBytes(&c_->session.receiveQueue, flood.data(), static_cast<int>(flood.size()));
  EXPECT_EQ(call(kRead), HandlerResultSend) << "read on with a full queue";
  EXPECT_EQ(takeSent(), kOk);
  EXPECT_EQ(call(kRead), HandlerResultReceive) << "room again";
}

// The reply codes of what was sent, in order.
std::string codesOf(const std::string& replies) {
  std::string out;
  for (size_t at = 0, end; (end = replies.find("\r\n", at)) != std::string::npos; at = end + 2)
    out += replies.substr(at, 3) + " ";
  return out;
}

// A FIN while a data connection is set up or a transfer runs is reported once: it is kept,
// the reply that ends that step and every queued command are answered, then the session
// ends. A transfer whose data connection was never made is given up at once. A reset ends
// the session at once.
TEST_F(FtpControl, AFinDuringADataStepWaitsForTheRepliesOwed) {
  struct Case {
    const char* name;
    int state;
    int closeCode;
    int firstResult;    // of the call that sees the close
    std::string codes;  // of what is sent after it, before the close
  };
  const Case cases[] = {
      {"set-up failed", FtpControlDataSetup, 0, HandlerResultWait, "550 200 "},
      {"transfer done", FtpControlTransferDone, 0, HandlerResultWait, "200 "},
      {"transfer never connected", FtpControlTransfer, 0, HandlerResultReleaseData, "426 200 "},
      {"reset", FtpControlTransfer, net::kWsaeConnReset, HandlerResultClose, ""},
  };
  const std::string noop = "NOOP\r\n";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    c_->frontEndState = tc.state;
    appendQueueBytes(&c_->session.receiveQueue, noop.data(), static_cast<int>(noop.size()));
    EXPECT_EQ(call(kClose, 0, tc.closeCode), tc.firstResult);
    if (tc.firstResult == HandlerResultClose) continue;
    // The step ends (the worker's data-done); the close is not reported again.
    std::string replies;
    int result = call(0, SignalDataDone);
    for (; result == HandlerResultSend; result = call(0)) replies += takeSent();
    EXPECT_EQ(result, HandlerResultClose);
    EXPECT_EQ(codesOf(replies), tc.codes);
  }
}

// Plaintext behind AUTH TLS came before the client saw the reply: it never runs as a
// command of the protected session.
TEST_F(FtpControl, NothingBehindAuthRunsAfterTheHandshake) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  setConnectionSslCtx(c_, context);
  SSL_CTX_free(context);
  EXPECT_EQ(call(kRead), HandlerResultReceive);
  const std::string bytes = "AUTH TLS\r\nUSER bob\r\n";
  appendQueueBytes(&c_->session.receiveQueue, bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(call(0), HandlerResultSend);
  EXPECT_EQ(takeSent().substr(0, 4), "234 ");
  EXPECT_EQ(c_->session.receiveQueue.total, 0);
  EXPECT_EQ(call(0), HandlerResultStartTls);
}

}  // namespace
}  // namespace ornix
