// The Telnet front end's option handling: commands removed from typed text,
// also when split over inputs, and each answered as the option table says; and
// its login dialogue driven as its worker drives it.
#include "server/shell/telnet_front_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/worker_thread.h"
#include "tests/server/server_test_support.h"

namespace ornix {
namespace {

std::string answersOf(TelnetOptionTable* table) {
  std::string text(static_cast<size_t>(table->answers.total), '\0');
  takeQueueBytes(&table->answers, text.data(), table->answers.total);
  return text;
}

// Filters the pieces one after the other with one table; returns the kept text.
std::string filterPieces(TelnetOptionTable* table, const std::vector<std::string>& pieces) {
  std::string kept;
  for (std::string piece : pieces) {
    piece.push_back('\0');  // room for the terminator
    const int n = filterTelnetInput(piece.data(), table, static_cast<int>(piece.size()) - 1);
    EXPECT_EQ(piece[static_cast<size_t>(n)], '\0');
    kept.append(piece.data(), static_cast<size_t>(n));
  }
  return kept;
}

TEST(TelnetFrontEndTest, FilteringKeepsTextAndAnswersCommands) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::string kept, answers;
  } cases[] = {
      {"plain text", {"bob"}, "bob", ""},
      {"0 bytes dropped", {"b\0o\0b"s}, "bob", ""},
      {"terminal type, once", {"\xff\xfb\x18" "a\xff\xfb\x18"}, "a", "\xff\xfe\x18"},
      {"echo and suppress go-ahead", {"\xff\xfd\x01\xff\xfb\x03\xff\xfd\x03"}, "", "\xff\xfb\x01\xff\xfd\x03\xff\xfb\x03"},
      {"speed and environments", {"\xff\xfb\x20\xff\xfb\x27\xff\xfb\x24"}, "", "\xff\xfe\x20\xff\xfe\x27\xff\xfe\x24"},
      {"window size refused both ways", {"\xff\xfb\x1f\xff\xfd\x1f"}, "", "\xff\xfe\x1f\xff\xfe\x1f"},
      {"WONT and DONT unanswered", {"\xff\xfc\x01\xff\xfe\x03x"}, "x", ""},
      {"a command split over three inputs", {"a\xff", "\xfb", "\x18" "b"}, "ab", "\xff\xfe\x18"},
      {"a command split after two bytes", {"\xff\xfd", "\x01" "c"}, "c", "\xff\xfb\x01"},
      {"IAC IAC read as a command", {"\xff\xff" "ab"}, "b", ""},
      {"backspace kept", {"bo\bx"}, "bo\bx", ""},
  };
  for (const auto& c : cases) {
    TelnetOptionTable table;
    initTelnetOptionTable(&table);
    initChunkQueue(&table.answers);  // leave out the greeting
    EXPECT_EQ(filterPieces(&table, c.pieces), c.kept) << c.what;
    EXPECT_EQ(answersOf(&table), c.answers) << c.what;
    clearTelnetOptionList(&table.options);
  }
}

TEST(TelnetFrontEndTest, ZeroBytesInsideALineAreReported) {
  using namespace std::string_literals;
  const struct {
    std::string line;
    bool held;
  } cases[] = {
      {"s3cret"s, false},
      {"s3cret\0"s, true},             // would otherwise log in with "s3cret"
      {"s3\0cret"s, true},
      {"\0s3cret"s, false},            // the rest of the CR NUL that ended the line before
      {"\xff\xfb\0s3cret"s, false},     // IAC WILL 0 (binary): the 0 is an option, not text
  };
  for (const auto& c : cases) {
    TelnetOptionTable table;
    initTelnetOptionTable(&table);
    std::string text = c.line + '\0';
    bool held = !c.held;
    const int n = filterTelnetInput(text.data(), &table, static_cast<int>(c.line.size()), &held);
    EXPECT_EQ(held, c.held) << c.line.size();
    EXPECT_EQ(std::string(text.data(), static_cast<size_t>(n)), "s3cret");
    clearTelnetOptionList(&table.options);
  }
}

TEST(TelnetFrontEndTest, FreshTableGreetsWithEchoAndSuppressGoAhead) {
  TelnetOptionTable table;
  initTelnetOptionTable(&table);
  EXPECT_EQ(answersOf(&table), "\xff\xfb\x01\xff\xfb\x03");
  clearTelnetOptionList(&table.options);
}

// A name and a password sent before the client's half-close are both answered (the
// failed login's answer after its delay), then the connection closes; a partial
// line before the half-close is dropped with the connection.
TEST(TelnetFrontEndTest, LinesBeforeTheHalfCloseAreAnswered) {
  struct Case {
    std::string bytes;
    std::vector<int> results;  // of the calls after the receive, each with FD_CLOSE
  };
  const Case cases[] = {
      {"bob\r\nwrong\r\n", {HandlerResultSend, HandlerResultSend, HandlerResultClose}},
      {"bob\r\nwro", {HandlerResultSend, HandlerResultClose}},
      {"bo", {HandlerResultClose}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    DomainRoot root;
    Domain* domain = addDomain(&root, "telnet", 1, "", 23, ProtocolTelnet);
    addAccount(domain, "bob", test_support::hashOf("right").c_str(), "/nonexistent", 0x44)->enabled = 1;
    Connection* c = new Connection;
    initConnection(c);
    c->domain = domain;
    c->mode = ConnectionModeTelnet;
    auto call = [c](uint32_t events, uint32_t signals) {
      c->networkEvents = {};
      c->networkEvents.networkEvents = events;
      c->handledSignals = signals;
      const int result = onTelnetEvent(c);
      initChunkQueue(&c->session.sendQueue);  // sent
      return result;
    };
    ASSERT_EQ(call(0, SignalStart), HandlerResultSend);
    ASSERT_EQ(call(plat::net::kFdRead, SignalIoReady), HandlerResultReceive);
    appendQueueBytes(&c->session.receiveQueue, tc.bytes.data(), static_cast<int>(tc.bytes.size()));
    std::vector<int> results;
    do {
      results.push_back(call(plat::net::kFdClose, SignalIoReady));
      c->loginDelayEnd = {};  // the worker holds a failed login's answer; here it is due at once
    } while (results.back() == HandlerResultSend && results.size() < 5);
    EXPECT_EQ(results, tc.results);
    freeConnection(c);
  }
}

}  // namespace
}  // namespace ornix
