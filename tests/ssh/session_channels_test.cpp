// The channel layer: channel opens, requests and the session's mode, data in
// both directions within the windows, and what ends the session.
#include "ssh/session_channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/chunk_queue.h"
#include "ssh/server_state.h"
#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::be32;
using test::plainPacket;
using test::str;
using test::u32;

std::string msg(uint8_t type) { return std::string(1, static_cast<char>(type)); }
std::vector<std::string> plainPayloads(const std::string& out) { return test::packetPayloads(out); }

void ignoreLog(const char*, int, int, uintptr_t) {}

// A logged-in session without keys, talked to in plain packets.
class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    installSessionChannels();
    sshSessionInit(&session_, ignoreLog, 0);
    session_.state = SshStateSession;
    session_.authenticated = 1;
  }
  // A fresh logged-in session, for each case of a table.
  void reset() {
    sshSessionRelease(&session_);
    SetUp();
  }
  void TearDown() override {
    sshSessionRelease(&session_);
    setSshChannelLayer(nullptr);
  }
  std::vector<std::string> exchange(const std::string& payload) {
    const std::string packet = plainPacket(payload);
    sshFeedReceived(&session_, packet.data(), static_cast<int>(packet.size()));
    return output();
  }
  std::vector<std::string> output() {
    std::string out;
    char buffer[kSshIoSlice];
    int n;
    while ((n = sshReadTransportOutput(&session_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return plainPayloads(out);
  }
  std::vector<std::string> open(uint32_t sender, uint32_t window = 0x100000, uint32_t maxPacket = 0x8000,
                                const std::string& type = "session") {
    return exchange(msg(SshMsgChannelOpen) + str(type) + u32(sender) + u32(window) + u32(maxPacket));
  }
  std::vector<std::string> request(uint32_t id, const std::string& type, const std::string& fields,
                                   bool wantReply = true) {
    return exchange(msg(SshMsgChannelRequest) + u32(id) + str(type) + char(wantReply ? 1 : 0) + fields);
  }
  std::string data(uint32_t id, const std::string& bytes) { return msg(SshMsgChannelData) + u32(id) + str(bytes); }
  SessionChannel* channel(uint32_t id) { return findSessionChannel(&session_, id); }
  std::string takeIn() {
    std::string in(static_cast<size_t>(session_.channelDataIn.total), '\0');
    takeQueueBytes(&session_.channelDataIn, in.data(), static_cast<int>(in.size()));
    return in;
  }
  void expectClosed(const std::vector<std::string>& answers) {
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], 1);  // DISCONNECT
    EXPECT_EQ(be32(answers[0], 1), 2u);
    EXPECT_EQ(session_.state, SshStateClosed);
    EXPECT_EQ(session_.error, SshErrProtocol);
  }
  // An open channel 0 started with the "sftp" subsystem; the client's window and packet size as given.
  void startSftp(uint32_t window, uint32_t maxPacket) {
    open(5, window, maxPacket);
    request(0, "subsystem", str("sftp"));
  }

  SshSession session_;
};

TEST_F(Channels, OpensAreNumberedByPositionAndOtherTypesRefused) {
  const std::string confirm = msg(SshMsgChannelOpenConfirmation);
  EXPECT_EQ(open(7), std::vector<std::string>{confirm + u32(7) + u32(0) + u32(0) + u32(32768)});
  EXPECT_EQ(open(9, 1, 1, "SESSION"), std::vector<std::string>{confirm + u32(9) + u32(1) + u32(0) + u32(32768)});
  EXPECT_EQ(open(3, 1, 1, "direct-tcpip"),
            std::vector<std::string>{msg(SshMsgChannelOpenFailure) + u32(3) + u32(1) + str("open failed") + str("")});
  session_.compat.quirks |= kQuirkShortChannelOpenFailure;
  EXPECT_EQ(open(4, 1, 1, "x11"), std::vector<std::string>{msg(SshMsgChannelOpenFailure) + u32(4) + u32(1)});
  EXPECT_EQ(session_.channels.count, 2);
  EXPECT_EQ(session_.state, SshStateSession);
  EXPECT_EQ(channel(1)->peerId, 9u);
  EXPECT_EQ(channel(2), nullptr);
}

TEST_F(Channels, OpenBeforeLoginEndsTheSession) {
  session_.authenticated = 0;
  expectClosed(open(1));
}

// Each request on a fresh channel: its answer, whether it starts the channel, the mode after it.
TEST_F(Channels, RequestsOnANewChannel) {
  struct Case {
    std::string type;
    std::string fields;
    uint8_t answer;
    bool starts;
    int32_t mode;
  };
  const std::string ptyFields = str("xterm") + u32(80) + u32(24) + u32(0) + u32(0) + str(std::string("\0", 1));
  const Case cases[] = {
      {"pty-req", ptyFields, SshMsgChannelSuccess, false, SshModeShell},
      {"x11-req", std::string(1, '\0') + str("MIT-MAGIC-COOKIE-1") + str("abcd") + u32(0), SshMsgChannelFailure,
       false, SshModeNone},
      {"env", str("LANG") + str("C"), SshMsgChannelFailure, false, SshModeNone},
      {"window-change", u32(80) + u32(24) + u32(0) + u32(0), SshMsgChannelSuccess, false, SshModeNone},
      {"exec", str("ls -l"), SshMsgChannelFailure, false, SshModeNone},
      {"subsystem", str("scp"), SshMsgChannelFailure, false, SshModeNone},
      {"Subsystem", str("SFTP"), SshMsgChannelSuccess, true, SshModeSftp},
      {"shell", "", SshMsgChannelSuccess, true, SshModeShell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    reset();
    open(5);
    std::vector<std::string> expected;
    if (c.starts) expected.push_back(msg(SshMsgChannelWindowAdjust) + u32(5) + u32(131072));
    expected.push_back(msg(c.answer) + u32(5));
    EXPECT_EQ(request(0, c.type, c.fields), expected);
    EXPECT_EQ(channel(0)->kind, c.starts ? SessionChannelStarted : SessionChannelOpened);
    EXPECT_EQ(channel(0)->ownWindow, c.starts ? 131072u : 0u);
    EXPECT_EQ(session_.mode, c.mode);
    EXPECT_EQ(session_.state, SshStateSession);
    // Without want-reply nothing is answered.
    EXPECT_TRUE(request(0, "window-change", u32(1) + u32(1) + u32(0) + u32(0), false).empty());
  }
}

TEST_F(Channels, WhatEndsTheSession) {
  const std::vector<std::string> closers = {
      msg(SshMsgChannelRequest) + u32(1) + str("shell") + '\1',        // no such channel
      msg(SshMsgChannelRequest) + u32(0) + str("env") + '\1' + str("A"),  // value missing
      msg(SshMsgGlobalRequest),                                          // name missing
      msg(SshMsgChannelEof) + u32(3),                                    // no such channel
      msg(SshMsgChannelClose) + u32(3),
      msg(SshMsgChannelSuccess) + u32(0),
      data(3, "x"),
      msg(20),  // a re-exchange without a common algorithm
  };
  for (size_t i = 0; i < closers.size(); ++i) {
    SCOPED_TRACE(i);
    reset();
    open(5);
    expectClosed(exchange(closers[i]));
  }
}

TEST_F(Channels, GlobalRequestsAreRefusedAndTheSessionGoesOn) {
  open(5);
  EXPECT_EQ(exchange(msg(SshMsgGlobalRequest) + str("keepalive@openssh.com") + '\1'),
            std::vector<std::string>{msg(SshMsgRequestFailure)});
  EXPECT_TRUE(exchange(msg(SshMsgGlobalRequest) + str("keepalive@lag.net") + std::string(1, '\0')).empty());
  EXPECT_EQ(session_.state, SshStateSession);
}

TEST_F(Channels, ChannelsEndTheStandardWay) {
  startSftp(1000, 1000);
  // The client's EOF: the server ends the channel when it is done, after its data.
  EXPECT_TRUE(exchange(msg(SshMsgChannelEof) + u32(0)).empty());
  EXPECT_EQ(channel(0)->eofReceived, 1);
  appendQueueBytes(&session_.channelDataOut, "abc", 3);
  endSessionChannel(channel(0), 0);
  EXPECT_EQ(output(), (std::vector<std::string>{
                          msg(SshMsgChannelData) + u32(5) + str("abc"),
                          msg(SshMsgChannelRequest) + u32(5) + str("exit-status") + std::string(1, '\0') + u32(0),
                          msg(SshMsgChannelEof) + u32(5),
                          msg(SshMsgChannelClose) + u32(5),
                      }));
  EXPECT_EQ(activeSessionChannel(&session_), nullptr);
  EXPECT_TRUE(exchange(msg(SshMsgChannelClose) + u32(0)).empty());  // its CLOSE went out already

  // The client's CLOSE first: answered with CLOSE; nothing more goes out on the channel.
  reset();
  open(6, 1000, 1000);
  request(0, "subsystem", str("sftp"));
  EXPECT_EQ(exchange(msg(SshMsgChannelClose) + u32(0)), std::vector<std::string>{msg(SshMsgChannelClose) + u32(6)});
  appendQueueBytes(&session_.channelDataOut, "late", 4);
  EXPECT_TRUE(exchange(data(0, "ignored")).empty());
  EXPECT_EQ(session_.channelDataIn.total, 0);
  EXPECT_EQ(session_.state, SshStateSession);
  EXPECT_EQ(session_.error, SshErrNone);

  // The status a shell ended with goes out as it is.
  reset();
  open(7, 1000, 1000);
  request(0, "shell", "");
  EXPECT_EQ(sendChannelExitStatus(&session_, channel(0), 3), 0);
  EXPECT_EQ(output(), std::vector<std::string>{msg(SshMsgChannelRequest) + u32(7) + str("exit-status") + std::string(1, '\0') + u32(3)});
}

// Once a shell or the SFTP subsystem runs on one channel, another channel
// (opened before or after the start) gets no terminal, shell or subsystem,
// nothing it sends reaches the session's stream, and its EOF and CLOSE leave
// the running channel as it was.
TEST_F(Channels, ASecondChannelNeverJoinsTheSession) {
  struct Start {
    const char* type;
    std::string fields;
    int32_t mode;
  };
  const Start starts[] = {{"shell", "", SshModeShell}, {"subsystem", str("sftp"), SshModeSftp}};
  const std::string refused = msg(SshMsgChannelFailure) + u32(9);
  const std::string ptyFields = str("xterm") + u32(80) + u32(24) + u32(0) + u32(0) + str("");
  auto req = [](const std::string& type, const std::string& fields, bool wantReply = true) {
    return msg(SshMsgChannelRequest) + u32(1) + str(type) + char(wantReply ? 1 : 0) + fields;
  };
  struct Second {
    const char* what;
    std::string payload;
    std::vector<std::string> answer;
    bool frees = false;  // the second channel is gone afterwards
  };
  const Second seconds[] = {
      {"pty-req", req("pty-req", ptyFields), {refused}},
      {"pty-req without reply", req("pty-req", ptyFields, false), {}},
      {"shell", req("shell", ""), {refused}},
      {"shell without reply", req("shell", "", false), {}},
      {"subsystem sftp", req("subsystem", str("sftp")), {refused}},
      {"data", data(1, "echo B\n"), {}},
      {"eof", msg(SshMsgChannelEof) + u32(1), {}},
      {"close", msg(SshMsgChannelClose) + u32(1), {msg(SshMsgChannelClose) + u32(9)}, true},
  };
  for (const Start& start : starts) {
    for (const Second& second : seconds) {
      for (const bool openedFirst : {false, true}) {
        SCOPED_TRACE(std::string(start.type) + " then " + second.what + (openedFirst ? ", opened first" : ""));
        reset();
        open(5, 1000, 1000);
        if (openedFirst) open(9, 1000, 1000);
        request(0, start.type, start.fields);
        if (!openedFirst) open(9, 1000, 1000);
        EXPECT_EQ(exchange(second.payload), second.answer);
        if (second.frees) {
          EXPECT_EQ(channel(1), nullptr);
          // The number comes back with the next open, which joins nothing either.
          open(9, 1000, 1000);
          EXPECT_EQ(exchange(req("shell", "")), std::vector<std::string>{refused});
        } else {
          // A start attempt after whatever came first is refused too, and data follows it nowhere.
          EXPECT_EQ(exchange(req("shell", "")), std::vector<std::string>{refused});
          EXPECT_TRUE(exchange(data(1, "echo B\n")).empty());
          EXPECT_EQ(channel(1)->kind, SessionChannelOpened);
          EXPECT_EQ(channel(1)->ownWindow, 0u);
        }
        EXPECT_EQ(session_.state, SshStateSession);
        EXPECT_EQ(session_.mode, start.mode);
        EXPECT_EQ(session_.channelDataIn.total, 0);
        // The first channel still carries both ways and is the one the server ends.
        EXPECT_TRUE(exchange(data(0, "A")).empty());
        EXPECT_EQ(takeIn(), "A");
        appendQueueBytes(&session_.channelDataOut, "out", 3);
        EXPECT_EQ(output(), std::vector<std::string>{msg(SshMsgChannelData) + u32(5) + str("out")});
        EXPECT_EQ(activeSessionChannel(&session_), channel(0));
        EXPECT_EQ(channel(0)->eofReceived, 0);
        EXPECT_EQ(sessionChannelsClosedByClient(&session_), 0);
      }
    }
  }
}

TEST_F(Channels, WindowIsGrantedOnlyAsClientDataIsTaken) {
  startSftp(1000, 1000);
  const std::string half(65536, 'h');
  EXPECT_TRUE(exchange(data(0, half)).empty());
  EXPECT_TRUE(exchange(data(0, half)).empty());  // a whole window waits untaken: no grant
  EXPECT_EQ(channel(0)->ownWindow, 0u);
  EXPECT_EQ(takeIn(), half + half);
  EXPECT_EQ(output(), std::vector<std::string>{msg(SshMsgChannelWindowAdjust) + u32(5) + u32(131072)});
}

// A request the server does not serve, on a started channel or a new one, with
// or without want-reply: CHANNEL_FAILURE or nothing, and the channel carries on
// as before (a started one both ways, a new one can still start).
TEST_F(Channels, UnservedRequestsAreRefusedAndTheSessionGoesOn) {
  struct Case {
    const char* type;
    std::string fields;
    bool servedWhenNew;  // served on a channel not yet started, so only the started column applies
  };
  const std::string ptyFields = str("xterm") + u32(80) + u32(24) + u32(0) + u32(0) + str("");
  const Case cases[] = {
      {"auth-agent-req@openssh.com", "", false},
      {"break", u32(1000), false},
      {"signal", str("INT"), false},
      {"xon-xoff", std::string(1, '\1'), false},
      {"keepalive@openssh.com", "", false},
      {"no-such-request@example.com", "\xff\x00 fields it never reads", false},
      {"exit-status", u32(0), false},
      {"subsystem", str("sftp"), true},
      {"shell", "", true},
      {"pty-req", ptyFields, true},
      {"env", str("LANG") + str("C"), false},
      {"exec", str("ls"), false},
      {"x11-req", std::string(1, '\0') + str("MIT-MAGIC-COOKIE-1") + str("abcd") + u32(0), false},
  };
  for (const Case& c : cases) {
    for (const bool started : {false, true}) {
      if (c.servedWhenNew && !started) continue;
      for (const bool wantReply : {false, true}) {
        SCOPED_TRACE(std::string(c.type) + (started ? " on a started channel" : " on a new channel") +
                     (wantReply ? ", reply wanted" : ""));
        reset();
        if (started) {
          startSftp(1000, 1000);
        } else {
          open(5, 1000, 1000);
        }
        const std::vector<std::string> expected =
            wantReply ? std::vector<std::string>{msg(SshMsgChannelFailure) + u32(5)} : std::vector<std::string>{};
        EXPECT_EQ(request(0, c.type, c.fields, wantReply), expected);
        EXPECT_EQ(session_.state, SshStateSession);
        EXPECT_EQ(session_.error, SshErrNone);
        EXPECT_EQ(session_.mode, started ? SshModeSftp : SshModeNone);
        EXPECT_EQ(channel(0)->kind, started ? SessionChannelStarted : SessionChannelOpened);
        if (!started) {
          EXPECT_EQ(request(0, "shell", "").back(), msg(SshMsgChannelSuccess) + u32(5));
        }
        // Served requests are answered as before, and data flows both ways.
        EXPECT_EQ(request(0, "window-change", u32(1) + u32(2) + u32(3) + u32(4)),
                  std::vector<std::string>{msg(SshMsgChannelSuccess) + u32(5)});
        EXPECT_TRUE(exchange(data(0, "in")).empty());
        EXPECT_EQ(takeIn(), "in");
        appendQueueBytes(&session_.channelDataOut, "out", 3);
        EXPECT_EQ(output(), std::vector<std::string>{msg(SshMsgChannelData) + u32(5) + str("out")});
      }
    }
  }
}

// Of a flood of opens only kMaxSessionChannels are confirmed; the rest are
// refused and leave nothing behind. A channel closed both ways frees its slot
// and number for the next open; the started one keeps its slot.
TEST_F(Channels, AConnectionHoldsAtMostTenChannels) {
  const std::string refusal = u32(4) + str("too many channels") + str("");
  int confirmed = 0;
  for (uint32_t sender = 1000; sender < 3000; ++sender) {
    const std::vector<std::string> answer = open(sender);
    ASSERT_EQ(answer.size(), 1u);
    if (answer[0][0] == static_cast<char>(SshMsgChannelOpenConfirmation)) {
      EXPECT_EQ(be32(answer[0], 5), static_cast<uint32_t>(confirmed)) << "numbered by slot";
      ++confirmed;
    } else {
      EXPECT_EQ(answer[0], msg(SshMsgChannelOpenFailure) + u32(sender) + refusal);
    }
  }
  EXPECT_EQ(confirmed, kMaxSessionChannels);
  EXPECT_EQ(kMaxSessionChannels, 10);
  EXPECT_EQ(session_.channels.count, kMaxSessionChannels);
  EXPECT_EQ(session_.state, SshStateSession);

  request(0, "shell", "");
  // Closed by the client (after EOF), answered, freed: the next open takes number 3.
  EXPECT_TRUE(exchange(msg(SshMsgChannelEof) + u32(3)).empty());
  EXPECT_EQ(exchange(msg(SshMsgChannelClose) + u32(3)), std::vector<std::string>{msg(SshMsgChannelClose) + u32(1003)});
  EXPECT_EQ(channel(3), nullptr);
  EXPECT_EQ(open(77), std::vector<std::string>{msg(SshMsgChannelOpenConfirmation) + u32(77) + u32(3) + u32(0) +
                                               u32(32768)});
  EXPECT_EQ(channel(3)->peerId, 77u);
  EXPECT_EQ(open(78), std::vector<std::string>{msg(SshMsgChannelOpenFailure) + u32(78) + refusal});
  // Opened and closed over and over, one slot serves them all.
  for (uint32_t sender = 200; sender < 220; ++sender) {
    exchange(msg(SshMsgChannelClose) + u32(3));
    EXPECT_EQ(be32(open(sender).at(0), 5), 3u);
  }
  // The started channel closed by the client keeps its slot; the shell still owns the session.
  EXPECT_EQ(exchange(msg(SshMsgChannelClose) + u32(0)), std::vector<std::string>{msg(SshMsgChannelClose) + u32(1000)});
  EXPECT_EQ(sessionChannelsClosedByClient(&session_), 1);
  EXPECT_EQ(open(79).at(0), msg(SshMsgChannelOpenFailure) + u32(79) + refusal);
  EXPECT_EQ(session_.channels.count, kMaxSessionChannels);
  // A freed number is no longer the client's: a request on it is a protocol error.
  exchange(msg(SshMsgChannelClose) + u32(4));
  expectClosed(request(4, "shell", ""));
}

TEST_F(Channels, IgnoredMessagesKeepTheSession) {
  open(5);
  for (uint8_t type : {uint8_t{50}, uint8_t{81}, uint8_t{82}, uint8_t{95}, uint8_t{100}})
    EXPECT_TRUE(exchange(msg(type) + u32(0)).empty());
  EXPECT_EQ(session_.state, SshStateSession);
}

TEST_F(Channels, ClientDataWithinTheOwnWindow) {
  open(5);
  EXPECT_TRUE(exchange(data(0, "early")).empty());  // not started: ignored
  EXPECT_EQ(session_.channelDataIn.total, 0);
  request(0, "subsystem", str("sftp"));
  EXPECT_TRUE(exchange(data(0, std::string(131073, 'a'))).empty());  // beyond the window: dropped
  EXPECT_EQ(channel(0)->ownWindow, 131072u);
  EXPECT_EQ(channel(0)->consumed, 0u);

  EXPECT_TRUE(exchange(data(0, std::string(65536, 'b'))).empty());
  EXPECT_TRUE(output().empty());  // exactly half left: no grant yet
  EXPECT_EQ(takeIn(), std::string(65536, 'b'));
  EXPECT_EQ(exchange(data(0, "c")), std::vector<std::string>{msg(SshMsgChannelWindowAdjust) + u32(5) + u32(65537)});
  EXPECT_EQ(channel(0)->ownWindow, 131072u);
  EXPECT_EQ(channel(0)->consumed, 0u);
  EXPECT_EQ(takeIn(), "c");
}

TEST_F(Channels, OutputWithinThePeerWindowAndPacketSize) {
  startSftp(50000, 32768);
  const std::string bytes(100000, 'z');
  appendQueueBytes(&session_.channelDataOut, bytes.data(), static_cast<int>(bytes.size()));
  std::vector<std::string> sent = output();
  ASSERT_EQ(sent.size(), 2u);  // one pass per step: 32768, then what is left of the window
  EXPECT_EQ(sent[0], msg(SshMsgChannelData) + u32(5) + str(std::string(32768, 'z')));
  EXPECT_EQ(sent[1], msg(SshMsgChannelData) + u32(5) + str(std::string(50000 - 32768, 'z')));
  EXPECT_EQ(channel(0)->peerWindow, 0u);
  EXPECT_EQ(session_.channelDataOut.total, 50000);

  exchange(msg(SshMsgChannelWindowAdjust) + u32(0) + u32(10));
  EXPECT_EQ(channel(0)->peerWindow, 0u);  // sent at once
  EXPECT_EQ(session_.channelDataOut.total, 49990);
  exchange(msg(SshMsgChannelWindowAdjust) + u32(0) + u32(0xFFFFFFFF));  // the rest goes out
  EXPECT_EQ(session_.channelDataOut.total, 0);
  EXPECT_EQ(channel(0)->peerWindow, 0xFFFFFFFFu - 49990);
  exchange(msg(SshMsgChannelWindowAdjust) + u32(0) + u32(0xFFFFFFFF));
  EXPECT_EQ(channel(0)->peerWindow, 0xFFFFFFFFu);  // never wraps
  exchange(msg(SshMsgChannelWindowAdjust) + u32(9) + u32(1));  // unknown id: ignored
  EXPECT_EQ(session_.state, SshStateSession);
}

TEST_F(Channels, OneDataMessagePerPassAndSaturatingWindow) {
  startSftp(100, 32768);
  exchange(msg(SshMsgChannelWindowAdjust) + u32(0) + u32(0xFFFFFFFF));
  EXPECT_EQ(channel(0)->peerWindow, 0xFFFFFFFFu);
  const std::string bytes(100000, 'q');
  appendQueueBytes(&session_.channelDataOut, bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(sessionChannelsStep(&session_), 0);
  EXPECT_EQ(session_.channelDataOut.total, 67232);
}

TEST_F(Channels, WindowAdjustOnAnUnstartedChannelIsIgnored) {
  open(5, 100, 100);
  exchange(msg(SshMsgChannelWindowAdjust) + u32(0) + u32(50));
  EXPECT_EQ(channel(0)->peerWindow, 100u);
  appendQueueBytes(&session_.channelDataOut, "abc", 3);
  EXPECT_TRUE(output().empty());  // nothing goes out on a channel that has not started
}

TEST_F(Channels, AnEndedChannelSendsItsDataThenItsExitStatus) {
  EXPECT_EQ(endSessionChannel(&session_, 7), 1) << "no channel has started";
  open(5, 10, 32768);
  request(0, "pty-req", str("xterm") + u32(80) + u32(24) + u32(0) + u32(0) + str(""));
  EXPECT_EQ(sessionChannelStarted(&session_), 0) << "a terminal alone starts nothing";
  request(0, "shell", "");
  EXPECT_EQ(sessionChannelStarted(&session_), 1);
  appendQueueBytes(&session_.channelDataOut, std::string(25, 'x').data(), 25);
  EXPECT_EQ(endSessionChannel(&session_, 7), 0);
  std::vector<std::string> sent = output();
  EXPECT_EQ(sessionChannelsEnded(&session_), 0) << "data is still waiting for the window";
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> more = exchange(msg(SshMsgChannelWindowAdjust) + u32(0) + u32(100));
    sent.insert(sent.end(), more.begin(), more.end());
  }
  std::string data;
  size_t at = 0;
  for (; at < sent.size() && sent[at][0] == static_cast<char>(SshMsgChannelData); ++at) data += sent[at].substr(9);
  EXPECT_EQ(data, std::string(25, 'x'));
  ASSERT_EQ(sent.size(), at + 3) << "exit status, EOF and CLOSE once, after the data";
  EXPECT_EQ(sent[at], msg(SshMsgChannelRequest) + u32(5) + str("exit-status") + char(0) + u32(7));
  EXPECT_EQ(sent[at + 1], msg(SshMsgChannelEof) + u32(5));
  EXPECT_EQ(sent[at + 2], msg(SshMsgChannelClose) + u32(5));
  EXPECT_EQ(sessionChannelsEnded(&session_), 1);
  EXPECT_EQ(session_.state, SshStateSession);
}

}  // namespace
}  // namespace ornix
