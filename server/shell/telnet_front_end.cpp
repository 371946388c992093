// The Telnet front end: option answers, the login dialogue and the shell.
#include "server/shell/telnet_front_end.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "platform/socket.h"
#include "server/engine/authentication.h"
#include "server/engine/connection.h"
#include "server/engine/front_end_dispatch.h"
#include "server/engine/login_checks.h"
#include "server/engine/worker_thread.h"
#include "server/shell/shell_bridge.h"

namespace ornix {

namespace {

constexpr char kLoginPrompt[] = "\r\nlogin: ";
constexpr char kPasswordPrompt[] = "\r\nPassword: ";
constexpr char kLoginIncorrect[] = "\r\nLogin incorrect\r\n\r\nPassword: ";
constexpr char kTooManyFailures[] = "\r\nToo many failed login attempts\r\n";
constexpr char kUnableToStart[] = "\r\nUnable to start ";

void queueText(ChunkQueue* queue, const char* text) {
  appendQueueBytes(queue, text, static_cast<int>(std::strlen(text)));
}

// The password's bytes are wiped wherever they were held.
struct LineBuffer {
  char text[kTelnetLineMax] = {};
  ~LineBuffer() { OPENSSL_cleanse(text, sizeof text); }
};

// One line taken from a copy of the receive queue. complete: a line end was
// found; consumed: the bytes it took from the queue, line end included.
struct QueuedLine {
  LineBuffer line;
  int length = 0;
  int complete = 0;
  int consumed = 0;
};

void peekLine(ChunkQueue* receiveQueue, QueuedLine* out) {
  ChunkQueue copy;
  copyChunkQueue(&copy, receiveQueue);
  out->length = takeQueueLine(&copy, out->line.text, kTelnetLineMax, &out->complete);
  out->consumed = receiveQueue->total - copy.total;
}

// A line that reached the limit without a line end can never be completed.
bool lineTooLong(const Session* s, const QueuedLine& taken) {
  return !taken.complete && s->receiveQueue.total >= kTelnetLineMax;
}

// Echoes what of the login line has not been echoed yet; true when anything was.
bool echoLoginLine(Session* s, const char* line, int length) {
  if (length <= s->telnetEchoed) return false;
  appendQueueBytes(&s->sendQueue, line + s->telnetEchoed, length - s->telnetEchoed);
  s->telnetEchoed = length;
  return true;
}

int closeTelnet(Connection* c) {
  c->frontEndState = TelnetFrontClosed;
  return HandlerResultClose;
}

// The common start of states 201 and 202: 0 with the first queued line in
// taken, else the handler result to give. After the client's half-close the
// lines it sent before are still answered; a partial one goes with the connection.
int nextLine(Connection* c, const Events& e, QueuedLine* taken) {
  Session* s = &c->session;
  if (e.signal(SignalIdleTimeout) || (e.closed() && !e.closedCleanly())) return closeTelnet(c);
  if (e.readable()) return HandlerResultReceive;
  if (s->receiveQueue.total == 0) return e.closed() ? closeTelnet(c) : HandlerResultWait;
  peekLine(&s->receiveQueue, taken);
  if (lineTooLong(s, *taken) || (e.closed() && !taken->complete)) return closeTelnet(c);
  return 0;
}

int login(Connection* c, const Events& e) {
  Session* s = &c->session;
  QueuedLine taken;
  if (const int result = nextLine(c, e, &taken)) return result;
  if (!taken.complete) {
    // Echo the name while it is typed; options are answered once, for the whole line.
    TelnetOptionTable scratch;
    initTelnetOptionTable(&scratch);
    const int length = filterTelnetInput(taken.line.text, &scratch, taken.length);
    clearTelnetOptionList(&scratch.options);
    return echoLoginLine(s, taken.line.text, length) ? HandlerResultSend : HandlerResultWait;
  }
  bool heldNul = false;
  const int length = filterTelnetInput(taken.line.text, &s->telnetOptions, taken.length, &heldNul);
  if (length == 0) return closeTelnet(c);  // an empty login ends the connection
  discardQueueBytes(&s->receiveQueue, taken.consumed);
  // A name with a 0 byte in it names nobody: the password is asked for all the
  // same and refused, as for an unknown name.
  setLoginName(s, heldNul ? nullptr : taken.line.text);
  echoLoginLine(s, taken.line.text, length);
  moveQueueBytes(&s->sendQueue, &s->telnetOptions.answers);
  queueText(&s->sendQueue, kPasswordPrompt);
  c->frontEndState = TelnetFrontPassword;
  return HandlerResultSend;
}

// Sends what is queued, then closes: the shell's last output, or the message
// that it could not start. Input that comes meanwhile is read and dropped, so
// none is left unread at the close (which would reset the connection).
int drain(Connection* c, const Events& e) {
  Session* s = &c->session;
  if (e.signal(SignalIdleTimeout) || e.closed()) return closeTelnet(c);
  initChunkQueue(&s->receiveQueue);
  if (queuedForClient(c) < kShellSendLimit) takeShellOutput(&s->sendQueue, &s->shellLink);
  if (!c->sendPending && s->sendQueue.total > 0) return HandlerResultSend;
  if (!c->sendPending && pendingShellOutput(&s->shellLink) == 0) return closeTelnet(c);
  if (e.readable() && !c->receivePending) return HandlerResultReceive;
  return HandlerResultWait;
}

int startShell(Connection* c, Account* account) {
  Session* s = &c->session;
  if (startAccountShell(c, account, s->userName.get(), 0) != 0) {
    // The bridge's own text ends in a bare LF; the client gets a Telnet line.
    ChunkQueue bridgeText;
    takeShellOutput(&bridgeText, &s->shellLink);
    queueText(&s->sendQueue, kUnableToStart);
    queueText(&s->sendQueue, kShellProgramName);
    queueText(&s->sendQueue, "\r\n");
    c->frontEndState = TelnetFrontDraining;
    return HandlerResultSend;
  }
  // The 0 byte of a CR NUL line end is no keystroke for the shell.
  char first = 1;
  if (peekQueueBytes(&s->receiveQueue, &first, 1) == 1 && first == 0) discardQueueBytes(&s->receiveQueue, 1);
  c->frontEndState = TelnetFrontShell;
  return moveQueueBytes(&s->sendQueue, &s->telnetOptions.answers) > 0 ? HandlerResultSend : HandlerResultWait;
}

// The password's answer once the login is decided: the shell, or another try.
int answerPassword(Connection* c, Account* account) {
  Session* s = &c->session;
  s->account = account;
  if (account) return startShell(c, account);
  if (++s->telnetFailedLogins < kTelnetMaxFailedLogins) {
    queueText(&s->sendQueue, kLoginIncorrect);
    return HandlerResultSend;
  }
  queueText(&s->sendQueue, kTooManyFailures);
  c->frontEndState = TelnetFrontClosing;
  return HandlerResultSend;
}

int password(Connection* c, const Events& e) {
  Session* s = &c->session;
  QueuedLine taken;
  if (const int result = nextLine(c, e, &taken)) return result;
  if (!taken.complete) return HandlerResultWait;
  bool heldNul = false;
  const int length = filterTelnetInput(taken.line.text, &s->telnetOptions, taken.length, &heldNul);
  discardQueueBytes(&s->receiveQueue, taken.consumed);
  // Enter alone is a failed attempt like a wrong password, and so is a password
  // with a 0 byte in it or one for a refused name: neither is checked at all.
  const bool checked = length > 0 && !heldNul && s->userName;
  Account* account =
      checked ? authenticateUser(c->domain, s->userName.get(), c, taken.line.text, nullptr, answerPassword) : nullptr;
  return loginCheckRunning(c) ? HandlerResultWait : answerPassword(c, account);
}

}  // namespace

int filterTelnetInput(char* text, TelnetOptionTable* table, int n, bool* heldNul) {
  auto* bytes = reinterpret_cast<uint8_t*>(text);
  int at = 0;
  if (heldNul) *heldNul = false;
  if (table->partialMissing > 0) {
    const int taken = n < table->partialMissing ? n : table->partialMissing;
    std::memcpy(table->partialCommand + (3 - table->partialMissing), bytes, static_cast<size_t>(taken));
    table->partialMissing -= taken;
    at = taken;
    if (table->partialMissing == 0) answerTelnetOption(table->partialCommand, table);
  }
  int kept = 0;
  while (at < n) {
    const uint8_t b = bytes[at];
    if (b == kTelnetIac) {
      const int taken = n - at < 3 ? n - at : 3;
      std::memcpy(table->partialCommand, bytes + at, static_cast<size_t>(taken));
      table->partialMissing = 3 - taken;
      if (table->partialMissing == 0) answerTelnetOption(table->partialCommand, table);
      at += taken;
      continue;
    }
    if (b != 0)
      bytes[kept++] = b;
    else if (heldNul && at > 0)
      *heldNul = true;
    ++at;
  }
  bytes[kept] = 0;
  return kept;
}

void answerTelnetOption(const uint8_t* command, TelnetOptionTable* table) {
  for (TelnetOptionRow* row = table->options.first; row; row = row->next) {
    if (std::memcmp(row->request, command, 3) != 0) continue;
    if (row->pending == 1) {
      row->pending = 0;
      appendQueueBytes(&table->answers, row->answer, 3);
    }
    return;
  }
  if (command[1] == kTelnetDo || command[1] == kTelnetWill) {
    const uint8_t refusal[3] = {kTelnetIac, kTelnetDont, command[2]};
    appendQueueBytes(&table->answers, refusal, 3);
  }
}

int onTelnetEvent(Connection* c) {
  const Events e(c);
  Session* s = &c->session;
  switch (c->frontEndState) {
    case TelnetFrontStart:
      attachSessionQueues(c);
      c->frontEndState = TelnetFrontClosed;
      if (!e.signal(SignalStart)) return HandlerResultClose;
      moveQueueBytes(&s->sendQueue, &s->telnetOptions.answers);  // WILL ECHO, WILL SUPPRESS-GO-AHEAD
      queueText(&s->sendQueue, kLoginPrompt);
      c->frontEndState = TelnetFrontLogin;
      return HandlerResultSend;
    case TelnetFrontLogin:
      return login(c, e);
    case TelnetFrontPassword:
      return password(c, e);
    case TelnetFrontClosing:
      return closeTelnet(c);
    case TelnetFrontShell: {
      bool ended = false;
      const int result = stepShellSession(c, &ended);
      if (ended) {
        // Everything the shell wrote goes out before the close.
        c->frontEndState = TelnetFrontDraining;
        return drain(c, e);
      }
      if (result == HandlerResultClose) c->frontEndState = TelnetFrontClosed;
      return result;
    }
    case TelnetFrontDraining:
      return drain(c, e);
    default:
      return 0;
  }
}

}  // namespace ornix
