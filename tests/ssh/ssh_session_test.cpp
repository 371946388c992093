// The SSH session object and the server state machine: identification
// exchange, the error tail, real clients (paramiko, OpenSSH) through key
// exchange and password / public-key logins, and the key-file readers.
#include "ssh/ssh_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ssh/key_files.h"
#include "ssh/key_record.h"
#include "ssh/server_state.h"
#include "ssh/session_channels.h"
#include "ssh_test_support.h"

namespace ornix {
namespace {

// One call of the log callback as recorded: the text it passed and its level.
struct LoggedLine {
  std::string text;
  int level;
};

// This is the log callback for every test session. userData carries the address of a
// std::vector<LoggedLine>, and each call appends a copy of the text with its level. Every call in
// this suite is expected to pass flag 1.
void collectLine(const char* text, int level, int flag, uintptr_t userData) {
  EXPECT_EQ(flag, 1);
  reinterpret_cast<std::vector<LoggedLine>*>(userData)->push_back({text, level});
}

// One RSA host key for the whole suite (key generation is the slow part).
EVP_PKEY* sharedHostKey() {
  // The key is built on the first call only, because a function-local static is initialised once,
  // so every test gets the same 2048-bit key. Each hand-over to a session or key record first
  // takes EVP_PKEY_up_ref, which leaves the static's own reference in place for later tests.
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  return key;
}

using test::be32;
using test::Key;
using test::plainPacket;
using test::str;
using test::u32;

// A session with a log collector and, unless told otherwise, the shared host key.
struct TestSession {
  std::vector<LoggedLine> lines;
  SshSession session;
  // The session keeps the address of lines as its log context, so a TestSession must stay where it
  // was built. A copy would log into the original's vector.
  explicit TestSession(bool withHostKey = true) {
    sshSessionInit(&session, collectLine, reinterpret_cast<uintptr_t>(&lines));
    if (withHostKey) {
      // An extra reference is taken for the session, leaving the static's own reference for later
      // tests.
      EVP_PKEY_up_ref(sharedHostKey());
      appendHostKey(&session, sharedHostKey(), nullptr);
    }
  }
  // Hands the bytes to the session's receive path in one call. The size is narrowed to int, and
  // the test inputs stay well inside that range.
  void feed(const std::string& bytes) { sshFeedReceived(&session, bytes.data(), static_cast<int>(bytes.size())); }
  // Drains everything the session has to send, one kSshIoSlice at a time, until a read returns 0
  // or less. The first call on a fresh session also runs its first step, which is what produces
  // the identification line.
  std::string output() {
    std::string out;
    char buffer[kSshIoSlice];
    int n;
    while ((n = sshReadTransportOutput(&session, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  // True when any recorded line matches both the exact text and the level.
  bool logged(const std::string& text, int level) const {
    for (const LoggedLine& line : lines)
      if (line.text == text && line.level == level) return true;
    return false;
  }
};

// Payloads of the unencrypted packets that follow the identification line.
std::vector<std::string> plainPayloads(const std::string& out) {
  // The first CRLF ends the server's identification line, and packets are parsed from just after
  // it. Output already stripped of that line has no CRLF to find, so callers that drained it
  // prepend one.
  const size_t at = out.find("\r\n");
  if (at == std::string::npos) return {};
  return test::packetPayloads(out, at + 2);
}

// With a host key, the first output is exactly the identification line and the host-key offer is
// ssh-rsa. With none, the first step fails, sends nothing, closes the session and logs the reason
// at error level.
TEST(SshSession, FirstStepSendsIdentificationOrFailsWithoutHostKey) {
  TestSession s;
  EXPECT_EQ(s.output(), "SSH-2.0-OrnixSSH_1.0\r\n");
  EXPECT_EQ(s.session.state, SshStateReadVersion);
  EXPECT_EQ(s.session.proposal[KexProposalHostKey], "ssh-rsa");
  // Reading channel data also runs a step; nothing more is sent without input.
  char buffer[16];
  // Returns 0: no channel data exists before login, and the extra step finds no input to act on.
  EXPECT_EQ(sshReadChannelData(&s.session, buffer, sizeof buffer), 0);
  EXPECT_EQ(s.output(), "");

  // No host key is appended here, so the step that would send the identification fails instead.
  TestSession none(false);
  EXPECT_EQ(none.output(), "");
  EXPECT_EQ(none.session.error, SshErrNoHostKey);
  EXPECT_EQ(none.session.state, SshStateClosed);
  EXPECT_TRUE(none.logged("At least one rsa or dsa private key must be provided", LogLevelSshError));
}

TEST(SshSession, IdentificationLinesAreJudged) {
  struct Case {
    const char* line;
    int error;
    uint32_t quirks;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2", 0, 0},
      {"SSH-1.99-x", 0, 0},
      {"ssh-2.0-x", 0, 0},
      {"SSH-1.5-x", SshErrClientTooOld, 0},
      {"SSH-3.0-x", SshErrClientIdFormat, 0},
      {"SSH-2.0", SshErrClientIdFormat, 0},
      {"SSH-2.0-Probe-x", SshErrProbe, 0x400000},
      {"SSH-2.0-SSH_Version_Mapper", SshErrScan, 0x800},
      {"SSH-2.0-OpenSSH_2.5.2p2 some comments", 0, 0x120c000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TestSession s;
    // Called directly with a line that has no line ending, bypassing the receive path.
    EXPECT_EQ(checkClientVersion(&s.session, c.line), c.error);
    EXPECT_EQ(s.session.compat.quirks, c.quirks);
    EXPECT_EQ(s.session.compat.ssh2Framing, c.error == 0 ? 1 : 0);
    if (c.error) {
      // sshMessageTexts is indexed by the error code, so the logged text must be that code's
      // entry.
      EXPECT_TRUE(s.logged(sshMessageTexts[c.error], LogLevelSshError));
      EXPECT_EQ(s.session.state, SshStateClosed);
    }
  }
  // With quirk bit 0x1000 set, compatFilterCiphers keeps 3des-cbc and the lysator rijndael-cbc
  // name and drops aes128-cbc and aes256-ctr, keeping the list's order. With no quirks the list
  // comes back unchanged.
  PeerCompat old;
  old.quirks = 0x1000;
  EXPECT_EQ(compatFilterCiphers(&old, "aes128-cbc,3des-cbc,rijndael-cbc@lysator.liu.se,aes256-ctr"),
            "3des-cbc,rijndael-cbc@lysator.liu.se");
  PeerCompat current;
  EXPECT_EQ(compatFilterCiphers(&current, "aes128-cbc,3des-cbc"), "aes128-cbc,3des-cbc");
}

// Lines before the identification are logged one by one at peer-text level, a blank line as an
// empty string. A line split over two feeds waits in ReadVersion until its line end arrives.
TEST(SshSession, TextBeforeIdentificationIsLoggedAndSplitLinesWait) {
  TestSession s;
  // Drains the identification so that later output holds only packets.
  s.output();
  s.feed("hello there\r\n\r\nSSH-2.0-Te");
  EXPECT_EQ(s.session.state, SshStateReadVersion);
  s.feed("st_1.0\r\n");
  EXPECT_EQ(s.session.state, SshStateKexInit);
  EXPECT_STREQ(s.session.peerId, "SSH-2.0-Test_1.0");
  EXPECT_STREQ(s.session.ownId, "SSH-2.0-OrnixSSH_1.0");
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].text, "hello there");
  EXPECT_EQ(s.lines[0].level, LogLevelSshPeerText);
  EXPECT_EQ(s.lines[1].text, "");
  // Our KEXINIT went out right after the client's line was accepted.
  std::vector<std::string> packets = plainPayloads(s.output().insert(0, "\r\n"));
  ASSERT_EQ(packets.size(), 1u);
  // Message number 20 is KEXINIT, the only packet sent so far.
  EXPECT_EQ(packets[0][0], 20);

  // The first line is 8 + 248 = 256 characters before its newline, one over the limit. The second
  // is 1026 bytes with no line end at all, so the limit trips before any newline is seen.
  for (const std::string& tooLong : {"SSH-2.0-" + std::string(248, 'a') + "\n", std::string(1026, 'x')}) {
    TestSession t;
    t.output();
    t.feed(tooLong);
    EXPECT_EQ(t.session.error, SshErrClientIdTooLong);
    EXPECT_EQ(t.output(), "");  // nothing is sent for a bad identification
  }
  TestSession fits;  // 255 characters are accepted
  fits.feed("SSH-2.0-" + std::string(247, 'a') + "\n");
  EXPECT_EQ(fits.session.state, SshStateKexInit);
}

// Whether the bytes fed so far end inside a packet: the receive path waits for
// the rest only then.
TEST(SshSession, InputEndsInsideOrOnAPacket) {
  // sshInputUnfinished reports 1 while buffered bytes stop partway through an identification line
  // or a packet, and 0 when they end on a boundary. A fresh session reports 0.
  TestSession s;
  s.output();
  EXPECT_EQ(sshInputUnfinished(&s.session), 0);
  // An IGNORE message (type 2) carrying a 40-byte string, framed in the clear. Its bytes are fed
  // in slices below.
  const std::string ignore = plainPacket(std::string(1, '\x02') + str(std::string(40, 'i')));
  struct Piece {
    std::string bytes;
    int unfinished;
    const char* why;
  };
  // The pieces are fed in order to one session. 5 bytes are short of the first block, 5 + 10 = 15
  // bytes cover it and more, and the rest completes the packet. Then a second whole packet arrives
  // with the first 8 bytes of a third, and the last piece completes the third.
  const Piece pieces[] = {
      {"SSH-2.0-Te", 1, "half an identification line"},
      {"st_1.0\r\n", 0, "the line's end"},
      {ignore.substr(0, 5), 1, "less than the first block"},
      {ignore.substr(5, 10), 1, "the first block and some"},
      {ignore.substr(15), 0, "the packet's end"},
      {ignore + ignore.substr(0, 8), 1, "a packet and the next one's first block"},
      {ignore.substr(8), 0, "both packets whole"},
  };
  for (const Piece& piece : pieces) {
    s.feed(piece.bytes);
    EXPECT_EQ(sshInputUnfinished(&s.session), piece.unfinished) << piece.why;
  }
  // IGNORE messages are consumed without moving the key exchange on, so the state is still
  // KexInit.
  EXPECT_EQ(s.session.state, SshStateKexInit);
}

TEST(SshSession, TextBeforeIdentificationIsBounded) {
  struct Case {
    std::string line;
    int linesToClose;
  };
  // Short lines end the connection at the 50th; long ones once 16 KiB have come.
  const Case cases[] = {{"chatter\r\n", 50}, {std::string(1000, 'x') + "\n", 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    TestSession s;
    s.output();
    // All but the closing line leave the session waiting.
    for (int i = 1; i < c.linesToClose; ++i) s.feed(c.line);
    EXPECT_EQ(s.session.state, SshStateReadVersion);
    // The closing line arrives together with a valid identification, and the bound still ends the
    // connection before that identification is taken.
    s.feed(c.line + "SSH-2.0-Late_1.0\r\n");
    EXPECT_EQ(s.session.state, SshStateClosed);
    EXPECT_EQ(s.session.error, SshErrClientIdTooLong);
    EXPECT_EQ(s.output(), "");
    int peerLines = 0;
    for (const LoggedLine& line : s.lines) peerLines += line.level == LogLevelSshPeerText;
    EXPECT_EQ(peerLines, 5) << "only the first lines are logged";
  }
}

// 64 bytes of 0xff after a good identification make the session fail with a protocol error. Its
// output still carries the identification and the KEXINIT it had queued, followed by a DISCONNECT.
TEST(SshSession, GarbageAfterIdentificationEndsWithTheErrorTail) {
  TestSession s;
  s.feed("SSH-2.0-Test_1.0\r\n" + std::string(64, '\xff'));
  EXPECT_EQ(s.session.state, SshStateClosed);
  EXPECT_EQ(s.session.error, SshErrProtocol);
  EXPECT_TRUE(s.logged("An error occured during key exchange", LogLevelSshError));
  std::string out = s.output();
  std::vector<std::string> packets = plainPayloads(out);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0][0], 20);  // KEXINIT
  const std::string& disconnect = packets[1];
  // DISCONNECT layout: type byte 1, reason code 2 as a uint32 at offset 1, the description's
  // length at offsets 5 to 8 and its text from offset 9. 9 + 13 = 22 bytes cover the word checked.
  ASSERT_GE(disconnect.size(), 22u);
  EXPECT_EQ(disconnect[0], 1);
  EXPECT_EQ(be32(disconnect, 1), 2u);
  EXPECT_EQ(disconnect.substr(9, 13), "disconnecting");
  // A closed session reads and sends nothing more.
  s.feed("SSH-2.0-again\r\n");
  EXPECT_EQ(s.output(), "");
  // The error line is still the only log entry; the identification fed after closing is not even
  // logged as peer text.
  EXPECT_EQ(s.lines.size(), 1u);
}

// One recorded call of testAuth: method kind, user, password (empty when null), the query flag,
// and whether the offered key equals the policy's key.
struct AuthCall {
  int kind;
  std::string user;
  std::string password;
  int query;
  bool keyMatches;
};

// What testAuth accepts: user alice with this password, or with a key equal to key. calls keeps
// every call in order.
struct AuthPolicy {
  std::string password = "secret";
  KeyRecord* key = nullptr;  // the one accepted key
  std::vector<AuthCall> calls;
};

// Auth callback used by every fixture here. It records the call before judging, so refused calls
// are counted too. It returns 0 to accept and 1 to refuse: any user but alice is refused, a
// password must equal the policy's, and a key must compare equal through keyRecordEqual.
int testAuth(void* context, int kind, const char* user, const char* password, KeyRecord* key, int query) {
  AuthPolicy* policy = static_cast<AuthPolicy*>(context);
  const bool keyMatches = key && policy->key && keyRecordEqual(key, policy->key) == 1;
  policy->calls.push_back({kind, user, password ? password : "", query, keyMatches});
  if (std::string(user) != "alice") return 1;
  if (kind == SshAuthPassword) return policy->password == password ? 0 : 1;
  return keyMatches ? 0 : 1;
}

// ---- user authentication, driven in the clear --------------------------------------------
//
// Before any NEWKEYS the packet layer frames without cipher or MAC, so a
// session put straight into the service state can be talked to in plain packets.

const std::string kSessionId(20, '\x42');

// The payload is a DISCONNECT: type 1, reason 11, description bye and an empty language tag. A
// client's DISCONNECT closes the session with no error, no reply and no error log.
TEST(SshSession, ClientDisconnectEndsQuietly) {
  TestSession s;
  s.feed("SSH-2.0-Test_1.0\r\n");
  s.output();
  const std::string disconnect = std::string(1, '\1') + u32(11) + u32(3) + "bye" + u32(0);
  s.feed(plainPacket(disconnect));
  EXPECT_EQ(s.session.state, SshStateClosed);
  EXPECT_EQ(s.session.error, SshErrNone);
  EXPECT_EQ(s.output(), "") << "no DISCONNECT in answer";
  EXPECT_FALSE(s.logged("An error occured during key exchange", LogLevelSshError));
}

// Fixture that skips key exchange. The session is put straight into the service state with a
// session id and the callback, so user-auth messages can be sent as plain packets.
class UserAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY_up_ref(sharedHostKey());
    // A reference is taken first so that the record built here holds its own, leaving the shared
    // key's static reference in place.
    key_.reset(keyRecordFromKey(sharedHostKey()));
    uint8_t* blob = nullptr;
    uint32_t length = 0;
    // The wire blob is copied into blob_ and the malloc'd buffer is freed. Requests embed blob_ as
    // the offered public key.
    ASSERT_GT(keyRecordToBlob(key_.get(), &blob, &length), 0u);
    blob_.assign(reinterpret_cast<char*>(blob), length);
    std::free(blob);
    // Only the session id is filled in; it is the value that public-key signatures must cover.
    s_.session.kex = new KexContext;
    s_.session.kex->sessionId.assign(reinterpret_cast<const uint8_t*>(kSessionId.data()), kSessionId.size());
    // Set by hand, so the next message the session expects is a service request.
    s_.session.state = SshStateService;
    s_.session.authCallback = testAuth;
    s_.session.authContext = &policy_;
    policy_.key = key_.get();
  }
  // Sends one message and returns the types of the answers (first bytes of their payloads).
  std::vector<std::string> exchange(const std::string& payload) {
    s_.feed(plainPacket(payload));
    // The fixture never sent an identification, so a CRLF is prepended for plainPayloads to skip.
    return plainPayloads("\r\n" + s_.output());
  }
  // Builds a USERAUTH_REQUEST (type 50): user, service and method as length-prefixed strings, then
  // the method-specific fields in rest.
  std::string request(const std::string& user, const std::string& method, const std::string& rest,
                      const std::string& service = "ssh-connection") {
    return std::string(1, '\x32') + str(user) + str(service) + str(method) + rest;
  }
  // A "publickey" request signed over what the server must rebuild (name as cut).
  std::string signedRequest(const std::string& user, const std::string& signedUser, bool corrupt) {
    // The TRUE flag, algorithm name and blob make up the signed form of the request, shared by the
    // sent message and the signed data.
    const std::string tail = std::string(1, '\x01') + str("ssh-rsa") + str(blob_);
    // The signed data repeats the request with the session id in front, but with signedUser in
    // place of the user actually sent. A test can thereby sign either the full name or the name
    // the server cuts it to.
    const std::string data =
        str(kSessionId) + '\x32' + str(signedUser) + str("ssh-connection") + str("publickey") + tail;
    uint8_t* signature = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(rsaSignBlob(key_.get(), &signature, &length, reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size()), &s_.session.compat),
              0);
    std::string sig(reinterpret_cast<char*>(signature), length);
    std::free(signature);
    // Flipping one bit of the last signature byte leaves the framing intact, so only verification
    // fails.
    if (corrupt) sig[sig.size() - 1] ^= 1;
    return request(user, "publickey", tail + str(sig));
  }

  TestSession s_;
  AuthPolicy policy_;
  Key key_;
  std::string blob_;
};

// Requests are counted through one session. The password change, none, bob's query and alice's
// query make four, so the password login that would succeed is the fifth and ends the connection
// before the callback sees it.
TEST_F(UserAuth, FailuresQueriesAndTheFifthRequest) {
  ASSERT_EQ(exchange(std::string(1, '\x05') + str("ssh-userauth")),
            std::vector<std::string>{std::string(1, '\x06') + str("ssh-userauth")});
  // USERAUTH_FAILURE (51) listing publickey,password, with partial success false.
  const std::string failure = std::string(1, '\x33') + str("publickey,password") + '\0';
  // A password change is refused without asking; so is an unknown method.
  EXPECT_EQ(exchange(request("alice", "password", std::string(1, '\x01') + str("secret") + str("new"))),
            std::vector<std::string>{failure});
  EXPECT_EQ(exchange(request("alice", "none", "")), std::vector<std::string>{failure});
  EXPECT_TRUE(policy_.calls.empty());
  // A query for a key the callback refuses fails; one it accepts gets PK_OK alone.
  EXPECT_EQ(exchange(request("bob", "publickey", std::string(1, '\0') + str("ssh-rsa") + str(blob_))),
            std::vector<std::string>{failure});
  const std::string query = std::string(1, '\0') + str("ssh-rsa") + str(blob_);
  EXPECT_EQ(exchange(request("alice", "publickey", query, "SSH-CONNECTION")),
            std::vector<std::string>{std::string(1, '\x3c') + str("ssh-rsa") + str(blob_)});
  // Two calls, bob then alice, the second flagged as a query. A PK_OK does not log the user in.
  ASSERT_EQ(policy_.calls.size(), 2u);
  EXPECT_EQ(policy_.calls[1].query, 1);
  EXPECT_EQ(s_.session.authenticated, 0);
  // The fifth request ends the connection.
  std::vector<std::string> answers = exchange(request("alice", "password", std::string(1, '\0') + str("secret")));
  ASSERT_EQ(answers.size(), 1u);
  // The only answer is a DISCONNECT (type 1).
  EXPECT_EQ(answers[0][0], 1);
  EXPECT_EQ(s_.session.error, SshErrProtocol);
  EXPECT_EQ(policy_.calls.size(), 2u);
}

// A user name or password containing a NUL byte fails before the callback is asked, wherever the
// NUL sits. That includes a key login whose signature is valid for the part of the name before the
// NUL.
TEST_F(UserAuth, NulInNameOrPasswordFailsWithoutAsking) {
  exchange(std::string(1, '\x05') + str("ssh-userauth"));
  const std::string failure = std::string(1, '\x33') + str("publickey,password") + '\0';
  const std::string nul(1, '\0');
  const std::string query = nul + str("ssh-rsa") + str(blob_);
  struct Case {
    std::string request;
    const char* why;
  };
  const Case cases[] = {
      {request("alice", "password", nul + str("secret" + nul + "x")), "the password, then a NUL and more"},
      {request("alice", "password", nul + str("secret" + nul)), "the password and a NUL"},
      {request("alice" + nul + "zz", "password", nul + str("secret")), "the name, a NUL and more"},
      {request("alice" + nul, "publickey", query), "a key query for the name and a NUL"},
      {signedRequest("alice" + nul + "zz", "alice", false), "a key login signed over the name before the NUL"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.why);
    s_.session.userAuthRequests = 0;  // each case as a first request, not counting towards the fifth
    EXPECT_EQ(exchange(tc.request), std::vector<std::string>{failure});
    EXPECT_TRUE(policy_.calls.empty());
    EXPECT_EQ(s_.session.authenticated, 0);
  }
  // The same session takes the name and password as text.
  EXPECT_EQ(exchange(request("alice", "password", nul + str("secret"))), std::vector<std::string>{std::string(1, '\x34')});
}

// A successful signed login moves the session to SshStateSession. The callback is asked once,
// after verification, with the cut name and query 0.
TEST_F(UserAuth, SignedKeyLoginThenTheSessionState) {
  exchange(std::string(1, '\x05') + str("ssh-userauth"));
  const std::string failure = std::string(1, '\x33') + str("publickey,password") + '\0';
  // A bad signature fails without the callback; the signature covers the name as cut.
  EXPECT_EQ(exchange(signedRequest("alice:x", "alice", true)), std::vector<std::string>{failure});
  EXPECT_EQ(exchange(signedRequest("alice:x", "alice:x", false)), std::vector<std::string>{failure});
  EXPECT_TRUE(policy_.calls.empty());
  EXPECT_EQ(exchange(signedRequest("alice:x", "alice", false)), std::vector<std::string>{std::string(1, '\x34')});
  ASSERT_EQ(policy_.calls.size(), 1u);
  EXPECT_EQ(policy_.calls[0].query, 0);
  EXPECT_EQ(policy_.calls[0].user, "alice");
  EXPECT_EQ(s_.session.state, SshStateSession);
  // After success: a further login request is ignored, a channel is refused, a global request ends it.
  EXPECT_TRUE(exchange(request("alice", "password", std::string(1, '\0') + str("secret"))).empty());
  // CHANNEL_OPEN (90) for direct-tcpip with sender channel 7 and window and packet sizes of 1000.
  // Here it gets OPEN_FAILURE (92) addressed to channel 7, with reason 1, the text open failed and
  // an empty language.
  EXPECT_EQ(exchange(std::string(1, '\x5a') + str("direct-tcpip") + u32(7) + u32(1000) + u32(1000)),
            std::vector<std::string>{std::string(1, '\x5c') + u32(7) + u32(1) + str("open failed") + str("")});
  // GLOBAL_REQUEST (80) with want-reply false. The answer is a DISCONNECT and the session closes.
  std::vector<std::string> answers = exchange(std::string(1, '\x50') + str("keepalive@openssh.com") + '\0');
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], 1);
  EXPECT_EQ(s_.session.state, SshStateClosed);
}

// What an installed channel layer sees: every message after the login, and
// every channel when it is replaced or the session ends.
struct SeamRecord {
  // Message types seamStep pulled, in order.
  std::vector<int> types;
  // Channels handed to seamRelease, in order of release.
  std::vector<void*> released;
};
// Global because the layer's functions get no context pointer. It is set and cleared by the test
// that installs the layer.
SeamRecord* seamRecord = nullptr;
// Step function of the recording layer. It takes the next message with sshNextMessage and returns
// 0 when none is waiting; otherwise it records the type and returns 1 without answering.
int seamStep(SshSession* session) {
  const int type = sshNextMessage(session);
  if (type == 0) return 0;
  seamRecord->types.push_back(type);
  return 1;
}
void seamRelease(SessionChannel* channel) { seamRecord->released.push_back(channel); }

// After login, messages go to the installed layer, so the CHANNEL_OPEN gets no answer and is
// recorded as type 90. Channel nodes are numbered from 0 in append order. Attaching to an occupied
// node releases the old channel, and releasing the session releases the rest in node order:
// channel 2 in node 0, then channel 1.
TEST_F(UserAuth, SessionStateGoesToTheInstalledChannelLayer) {
  SeamRecord record;
  seamRecord = &record;
  const SshChannelLayer layer{seamStep, seamRelease};
  setSshChannelLayer(&layer);
  exchange(std::string(1, '\x05') + str("ssh-userauth"));
  exchange(signedRequest("alice", "alice", false));
  ASSERT_EQ(s_.session.state, SshStateSession);
  EXPECT_TRUE(exchange(std::string(1, '\x5a') + str("session") + u32(0) + u32(1000) + u32(1000)).empty());
  EXPECT_EQ(record.types, std::vector<int>{90});

  // Three ints serve only as distinct addresses; the recording layer never dereferences them.
  int channels[3] = {};
  auto channel = [&](int i) { return reinterpret_cast<SessionChannel*>(&channels[i]); };
  attachChannel(appendChannelNode(&s_.session), channel(0));
  attachChannel(appendChannelNode(&s_.session), channel(1));
  ASSERT_NE(findChannelNode(&s_.session, 1), nullptr);
  EXPECT_EQ(findChannelNode(&s_.session, 1)->channel, channel(1));
  EXPECT_EQ(findChannelNode(&s_.session, 2), nullptr);
  EXPECT_EQ(findChannelNode(&s_.session, -1), nullptr);
  attachChannel(findChannelNode(&s_.session, 0), channel(2));  // the old one is released first
  EXPECT_EQ(record.released, std::vector<void*>{channel(0)});
  sshSessionRelease(&s_.session);
  EXPECT_EQ(record.released, (std::vector<void*>{channel(0), channel(2), channel(1)}));
  // setSshChannelLayer takes no session, so the layer reaches beyond this one. It and the record
  // pointer are cleared before the test's locals go away.
  setSshChannelLayer(nullptr);
  seamRecord = nullptr;
}

// Before login the only service accepted is ssh-userauth. Asking for ssh-connection gets a
// DISCONNECT, a protocol error and the error log line.
TEST_F(UserAuth, OnlyTheUserAuthServiceIsAccepted) {
  std::vector<std::string> answers = exchange(std::string(1, '\x05') + str("ssh-connection"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], 1);
  EXPECT_EQ(s_.session.error, SshErrProtocol);
  EXPECT_TRUE(s_.logged("An error occured during key exchange", LogLevelSshError));
}

// Repeated service requests for ssh-userauth are accepted again while not logged in, keeping the
// connection in the user-auth state. Any other service before login, or ssh-userauth after it,
// ends the connection.
TEST_F(UserAuth, ServiceRequestsBeforeAndAfterLogin) {
  const std::string userauth = std::string(1, '\x05') + str("ssh-userauth");
  const std::string accept = std::string(1, '\x06') + str("ssh-userauth");
  const std::string failure = std::string(1, '\x33') + str("publickey,password") + '\0';
  const std::string wrong = request("alice", "password", std::string(1, '\0') + str("wrong"));
  const std::string right = request("alice", "password", std::string(1, '\0') + str("secret"));
  struct Case {
    const char* why;
    std::vector<std::string> sent;  // after the first service request
    std::vector<std::string> lastAnswers;
    int state;
  };
  const Case cases[] = {
      {"asked again before every attempt, as paramiko does", {wrong, userauth, userauth, right}, {"\x34"},
       SshStateSession},
      {"asked again after a failed attempt", {wrong, userauth}, {accept}, SshStateUserAuth},
      {"another service before login", {wrong, std::string(1, '\x05') + str("ssh-connection")}, {"\x01"},
       SshStateClosed},
      {"the service again after login", {right, userauth}, {"\x01"}, SshStateClosed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.why);
    s_.session.state = SshStateService;  // each case on a connection just past its key exchange
    s_.session.error = SshErrNone;
    s_.session.authenticated = 0;
    s_.session.userAuthRequests = 0;
    // Each case starts with a first service request answered by SERVICE_ACCEPT (6).
    ASSERT_EQ(exchange(userauth), std::vector<std::string>{accept});
    std::vector<std::string> answers;
    for (const std::string& message : tc.sent) {
      answers = exchange(message);
      // The last message's answers are checked after the loop. Each earlier one must draw exactly
      // FAILURE, SUCCESS or ACCEPT, as the message calls for.
      if (&message == &tc.sent.back()) break;
      EXPECT_EQ(answers, std::vector<std::string>{message == wrong ? failure : message == right ? "\x34" : accept});
    }
    ASSERT_EQ(answers.size(), tc.lastAnswers.size());
    // Only the message types are compared for the last answers.
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i][0], tc.lastAnswers[i][0]);
    EXPECT_EQ(s_.session.state, tc.state);
  }
}

// The client's KEXINIT in the clear, with the first-packet-follows flag.
std::string clientKexInit(const std::string& methods, bool guessFollows) {
  // Layout: type 20 and a 16-byte cookie. Then ten name-lists: the caller's kex methods, host key
  // ssh-rsa, aes128-ctr and hmac-sha1 each way, no compression and empty languages. Last come the
  // guess flag and a zero reserved word.
  std::string payload(1, '\x14');
  payload += std::string(16, '\x07');
  for (const std::string& list : {methods, std::string("ssh-rsa"), std::string("aes128-ctr"), std::string("aes128-ctr"),
                                  std::string("hmac-sha1"), std::string("hmac-sha1"), std::string("none"),
                                  std::string("none"), std::string(), std::string()})
    payload += str(list);
  payload += static_cast<char>(guessFollows ? 1 : 0);
  return payload + u32(0);
}

// A guessed packet follows KEXINIT in the first two cases. In the first, group14 ends up chosen,
// yet the packet after KEXINIT is skipped unread. In the second, the client's first method is
// group-exchange and no skip happens. With no guess the session goes straight on.
TEST(SshSession, OnlyAWrongKexGuessDropsTheNextMessage) {
  struct Case {
    const char* methods;
    bool guess;
    int stateAfterKexInit;
  } cases[] = {
      {"diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1", true, SshStateSkipGuess},
      {"diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1", true, SshStateKexReply},
      {"diffie-hellman-group14-sha1", false, SshStateKexReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.methods);
    TestSession s;
    s.feed("SSH-2.0-Test_1.0\r\n" + plainPacket(clientKexInit(c.methods, c.guess)));
    EXPECT_EQ(s.session.state, c.stateAfterKexInit);
    if (c.stateAfterKexInit != SshStateSkipGuess) continue;
    // A packet numbered 30 (KEXDH_INIT) with a junk body. Skipping it leaves no error and moves
    // the session to KexReply.
    s.feed(plainPacket(std::string(1, '\x1e') + "garbage"));  // the guessed packet: dropped unread
    EXPECT_EQ(s.session.state, SshStateKexReply);
    EXPECT_EQ(s.session.error, SshErrNone);
    EXPECT_EQ(s.session.kex->kexKind, KexKindGroup14);
  }
}

// ---- real clients --------------------------------------------------------------------------

// Runs the session over fd until the client goes away, the session has closed
// and flushed, or 30 seconds pass; the client's channel data is collected in received.
void serve(SshSession* session, int fd, std::string* received = nullptr) {
  // Each round drains channel data when wanted and sends all pending output before checking for
  // closure, so a final DISCONNECT still reaches the client. It then waits for input within the
  // time left and feeds what arrives. A failed write, end of file, read error or timeout ends
  // serving.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[kSshIoSlice];
  for (;;) {
    int n;
    while (received && (n = sshReadChannelData(session, buffer, sizeof buffer)) > 0)
      received->append(buffer, static_cast<size_t>(n));
    while ((n = sshReadTransportOutput(session, buffer, sizeof buffer)) > 0)
      if (!test::writeAll(fd, buffer, static_cast<size_t>(n))) return;
    if (session->state == SshStateClosed) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The poll timeout is the time left to the deadline, in milliseconds.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    sshFeedReceived(session, buffer, static_cast<int>(got));
  }
}

// pclose waits for the client process, after its whole standard output has been read.
std::string readAllAndClose(FILE* pipe) {
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// Client script. Its arguments are the socket fd, the kex method, the mode (password, rsa, or
// anything else for a DSS key), the user and the secret. Signatures are limited to plain ssh-rsa,
// and every outcome is printed as a line the tests search for.
const char* kParamikoClient = R"(
import socket, sys, paramiko
fd, kex, mode, user, secret = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
t = paramiko.Transport(socket.socket(fileno=fd), disabled_algorithms={'pubkeys': ['rsa-sha2-512', 'rsa-sha2-256']})
o = t.get_security_options()
o.kex, o.key_types = [kex], ['ssh-rsa']
try:
    t.start_client(timeout=10)
    if mode == 'password':  # secret: the passwords tried in turn on this connection
        for password in secret.split(','):
            try:
                t.auth_password(user, password)
                break
            except paramiko.AuthenticationException:
                print('refused', password)
    else:
        cls = paramiko.RSAKey if mode == 'rsa' else paramiko.DSSKey
        t.auth_publickey(user, cls.from_private_key_file(secret))
    print('authenticated', t.is_authenticated())
    try:
        if t.is_authenticated():
            t.open_session(timeout=5)
            print('channel opened')
    except paramiko.ChannelException as e:
        print('channel refused', e.code)
except Exception as e:
    print('error', type(e).__name__, e)
sys.stdout.flush()
t.close()
)";

// Channel data across a key re-exchange the client starts, then a global request.
const char* kParamikoRekeyClient = R"(
import socket, sys, paramiko
t = paramiko.Transport(socket.socket(fileno=int(sys.argv[1])))
t.get_security_options().kex = [sys.argv[2]]
try:
    t.start_client(timeout=10)
    t.auth_password('alice', 'secret')
    c = t.open_session(timeout=5)
    c.invoke_subsystem('sftp')
    c.sendall(b'A' * 300000)
    t.renegotiate_keys()
    c.sendall(b'B' * 300000)
    print('global', t.global_request('nothing@example.com', wait=True))
    c.close()
except Exception as e:
    print('error', type(e).__name__, e)
sys.stdout.flush()
t.close()
)";

// Runs real clients in child processes against a session served in this process over a socket.
// Keys and scripts are made once per suite in a temporary directory.
class RealClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    // Each key's public half is later read from the same path plus .pub.
    for (const char* type : {"rsa", "dsa"}) test::sshKeygen(type, dir_->file(type));
    test::writeFile(dir_->file("client.py"), std::string(kParamikoClient));
    test::writeFile(dir_->file("rekey.py"), std::string(kParamikoRekeyClient));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // An accepted connection's session: host keys shared from a listener session
  // that is released before the connection runs.
  void makeSession() {
    // A throwaway session loads both key files with no pass phrase, where a return of 0 means
    // loaded. The connection's session then gets its host keys through copyHostKeys, so it offers
    // ssh-rsa and ssh-dss.
    SshSession listener;
    sshSessionInit(&listener, nullptr, 0);
    ASSERT_EQ(loadHostKeyFile(dir_->file("rsa").c_str(), &listener, ""), 0);
    ASSERT_EQ(loadHostKeyFile(dir_->file("dsa").c_str(), &listener, ""), 0);
    sshSessionInit(&session_, collectLine, reinterpret_cast<uintptr_t>(&lines_));
    copyHostKeys(&listener.hostKeys, &session_);
    session_.authCallback = testAuth;
    session_.authContext = &policy_;
  }

  std::string runParamiko(const char* kex, const char* mode, const char* user, const std::string& secret) {
    // The user is single-quoted for the shell; the kex, mode and secret go in unquoted.
    return runScript("client.py", std::string(kex) + " " + mode + " '" + user + "' " + secret);
  }
  // Runs a client script on one end of a socket pair (its number first in the arguments), serving the other.
  std::string runScript(const char* script, const std::string& arguments, std::string* received = nullptr) {
    // sv[0] is the server end, made close-on-exec so the client cannot inherit it. sv[1] is
    // inherited by the python child and closed here right after popen, so the server sees end of
    // file once the client exits.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    // timeout 30 bounds the client, as serve's own deadline bounds the server.
    const std::string command = "timeout 30 /usr/bin/python3 " + dir_->file(script) + " " +
                                std::to_string(sv[1]) + " " + arguments;
    FILE* client = popen(command.c_str(), "r");
    close(sv[1]);
    if (!client) {
      close(sv[0]);
      return "no client";
    }
    serve(&session_, sv[0], received);
    close(sv[0]);
    // The client's output is read only after serving ends; pclose then reaps it.
    return readAllAndClose(client);
  }

  static test::TempDir* dir_;
  std::vector<LoggedLine> lines_;
  SshSession session_;
  AuthPolicy policy_;
};
test::TempDir* RealClients::dir_ = nullptr;

// Exit status is 0 only when python3 can import paramiko.
bool paramikoAvailable() {
  return test::runCommand("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1").status == 0;
}

// On the first connection, a wrong password alone leaves the session unauthenticated in the
// user-auth state. On the second, fresh session, the name alice:extra reaches the callback as
// alice. The callback sees wrong twice and then secret, after which login succeeds and the channel
// is refused with code 1.
TEST_F(RealClients, ParamikoPasswordLoginBadThenGood) {
  if (!paramikoAvailable()) GTEST_SKIP() << "python3-paramiko is not installed";
  makeSession();
  std::string out = runParamiko("diffie-hellman-group14-sha1", "password", "alice", "wrong");
  EXPECT_NE(out.find("refused wrong"), std::string::npos) << out;
  EXPECT_NE(out.find("authenticated False"), std::string::npos) << out;
  EXPECT_EQ(session_.authenticated, 0);
  EXPECT_EQ(session_.state, SshStateUserAuth);

  // Released before makeSession initializes the same object again.
  sshSessionRelease(&session_);
  makeSession();
  // paramiko asks for the service again before each attempt: the retry goes on
  // on the same connection. The user name is cut at its first colon before the
  // callback sees it.
  out = runParamiko("diffie-hellman-group-exchange-sha1", "password", "alice:extra", "wrong,secret");
  EXPECT_NE(out.find("refused wrong"), std::string::npos) << out;
  EXPECT_NE(out.find("authenticated True"), std::string::npos) << out;
  EXPECT_NE(out.find("channel refused 1"), std::string::npos) << out;
  ASSERT_EQ(policy_.calls.size(), 3u);
  EXPECT_EQ(policy_.calls[0].kind, SshAuthPassword);
  EXPECT_EQ(policy_.calls[0].user, "alice");
  EXPECT_EQ(policy_.calls[0].password, "wrong");
  EXPECT_EQ(policy_.calls[0].query, 0);
  EXPECT_EQ(policy_.calls[1].password, "wrong");
  EXPECT_EQ(policy_.calls[2].user, "alice");
  EXPECT_EQ(policy_.calls[2].password, "secret");
  EXPECT_EQ(session_.authenticated, 1);
  EXPECT_EQ(session_.state, SshStateSession);
}

// installSessionChannels puts the channel layer in place. paramiko sends 300000 bytes,
// re-exchanges keys and sends 300000 more, and the session must collect them all in order with no
// error logged. The printed global None shows the global request drew no positive reply.
TEST_F(RealClients, ParamikoRekeysInTheSessionState) {
  if (!paramikoAvailable()) GTEST_SKIP() << "python3-paramiko is not installed";
  installSessionChannels();
  for (const char* kex : {"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1"}) {
    SCOPED_TRACE(kex);
    // Releases the previous connection's session before making the next one.
    sshSessionRelease(&session_);
    lines_.clear();
    makeSession();
    std::string received;
    const std::string out = runScript("rekey.py", kex, &received);
    EXPECT_NE(out.find("global None"), std::string::npos) << out;
    EXPECT_EQ(received, std::string(300000, 'A') + std::string(300000, 'B'));
    EXPECT_EQ(session_.error, SshErrNone);
    for (const LoggedLine& line : lines_) EXPECT_NE(line.level, LogLevelSshError) << line.text;
  }
  sshSessionRelease(&session_);  // its channels go back through the layer that made them
  setSshChannelLayer(nullptr);
}

// paramiko signs straight away, without the query form, so each login makes exactly one callback
// call, with query 0 and the verified key. bob presents the matching key too but is refused by the
// policy.
TEST_F(RealClients, ParamikoSignedPublicKeyLogins) {
  if (!paramikoAvailable()) GTEST_SKIP() << "python3-paramiko is not installed";
  struct Case {
    const char* kex;
    const char* type;
    const char* user;
    bool accepted;
  } cases[] = {
      {"diffie-hellman-group-exchange-sha1", "rsa", "alice", true},
      {"diffie-hellman-group1-sha1", "dsa", "alice", true},
      {"diffie-hellman-group14-sha1", "rsa", "bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kex) + " " + c.type + " " + c.user);
    sshSessionRelease(&session_);
    lines_.clear();
    policy_.calls.clear();
    makeSession();
    // The public half of the client's key is what the callback's key must equal.
    Key key = test::publicKeyFromFile(dir_->file(c.type) + ".pub");
    ASSERT_TRUE(key);
    policy_.key = key.get();
    std::string out = runParamiko(c.kex, c.type, c.user, dir_->file(c.type));
    // Cleared before key is destroyed at the end of the iteration, so policy_ keeps no pointer to
    // a freed record.
    policy_.key = nullptr;
    EXPECT_NE(out.find(c.accepted ? "authenticated True" : "error AuthenticationException"), std::string::npos)
        << out;
    // The callback only ever sees verified keys here: a signed request, query 0.
    ASSERT_EQ(policy_.calls.size(), 1u);
    EXPECT_EQ(policy_.calls[0].kind, SshAuthPublicKey);
    EXPECT_EQ(policy_.calls[0].query, 0);
    EXPECT_TRUE(policy_.calls[0].keyMatches);
    EXPECT_EQ(policy_.calls[0].password, "");
    EXPECT_EQ(session_.authenticated, c.accepted ? 1 : 0);
  }
}

// OpenSSH's client asks with the query form first, then signs.
TEST_F(RealClients, OpenSshQueryThenSignedLogin) {
  // Skipped when no ssh client runs.
  if (test::runCommand("ssh -V >/dev/null 2>&1").status != 0) GTEST_SKIP() << "ssh client not installed";
  for (const char* type : {"rsa", "dsa"}) {
    SCOPED_TRACE(type);
    sshSessionRelease(&session_);
    policy_.calls.clear();
    makeSession();
    Key key = test::publicKeyFromFile(dir_->file(type) + ".pub");
    ASSERT_TRUE(key);
    policy_.key = key.get();

    // Binding to port 0 on loopback lets the system pick a free port, which getsockname then reads
    // back for the ssh command line.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Set close-on-exec so the ssh child does not hold the listening socket.
    fcntl(listener, F_SETFD, FD_CLOEXEC);
    // The options pin the same methods this server speaks, skip host key checks and use only the
    // given identity file. ssh runs the command true, and its stderr is merged into the captured
    // output.
    const std::string command =
        "timeout 30 ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o IdentitiesOnly=yes -o KexAlgorithms=diffie-hellman-group14-sha1 -o HostKeyAlgorithms=ssh-rsa "
        "-o PubkeyAcceptedAlgorithms=+ssh-rsa,ssh-dss -o Ciphers=aes128-ctr -o MACs=hmac-sha1 "
        "-o PreferredAuthentications=publickey -i " +
        dir_->file(type) + " -p " + std::to_string(ntohs(address.sin_port)) + " alice@127.0.0.1 true 2>&1";
    FILE* client = popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    pollfd p{listener, POLLIN, 0};
    // Waits up to 20 seconds for ssh to connect; -1 marks no connection.
    int connection = poll(&p, 1, 20000) == 1 ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    if (connection >= 0) {
      serve(&session_, connection);
      close(connection);
    }
    std::string out = readAllAndClose(client);
    policy_.key = nullptr;
    // Checked only after the client is reaped, so a failure still shows its output.
    ASSERT_GE(connection, 0) << out;
    EXPECT_EQ(session_.authenticated, 1) << out;
    // The channel is refused by the stand-in channel layer.
    EXPECT_NE(out.find("open failed"), std::string::npos) << out;
    // Two callback calls, one per form; the signed one carries the matching key.
    ASSERT_EQ(policy_.calls.size(), 2u) << out;
    EXPECT_EQ(policy_.calls[0].query, 1);
    EXPECT_EQ(policy_.calls[1].query, 0);
    EXPECT_TRUE(policy_.calls[1].keyMatches);
  }
}

// ---- key files ----------------------------------------------------------------------------

class KeyFiles : public ::testing::Test {
 protected:
  // Key files made once per suite: rsa, dsa, a second rsa key, an rsa key locked with a pass
  // phrase, and an ed25519 key written by openssl.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    for (const char* type : {"rsa", "dsa"}) test::sshKeygen(type, dir_->file(type));
    test::sshKeygen("rsa", dir_->file("other"));
    test::sshKeygen("rsa", dir_->file("locked"), "pass phrase");
    test::runCommand("openssl genpkey -algorithm ed25519 -out " + dir_->file("ed25519") + " >/dev/null 2>&1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Text of a .pub file with trailing CR and LF removed, ready to embed in authorized-keys lines.
  static std::string pub(const char* name) {
    std::string text;
    for (uint8_t b : test::readFile(dir_->file(name) + ".pub")) text += static_cast<char>(b);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  static test::TempDir* dir_;
};
test::TempDir* KeyFiles::dir_ = nullptr;

// Loading returns 0 and adds one host key; failure returns 1 and leaves the count unchanged. A
// missing file and an ed25519 key log their reason at key-load level. A wrong pass phrase or a
// public-key file fails with no log line.
TEST_F(KeyFiles, HostKeysLoadOrReportWhyNot) {
  TestSession s(false);
  EXPECT_EQ(loadHostKeyFile(dir_->file("dsa").c_str(), &s.session, ""), 0);
  ASSERT_EQ(s.session.hostKeys.count, 1);
  // The DSA key fills only the dsa slot of the first host key.
  EXPECT_NE(s.session.hostKeys.first->dsa, nullptr);
  EXPECT_EQ(s.session.hostKeys.first->rsa, nullptr);
  EXPECT_EQ(loadHostKeyFile(dir_->file("locked").c_str(), &s.session, "pass phrase"), 0);
  EXPECT_EQ(s.session.hostKeys.count, 2);
  // Successful loads log nothing.
  EXPECT_TRUE(s.lines.empty());

  struct Case {
    std::string path;
    const char* passPhrase;
    const char* line;  // "" for none
  } cases[] = {
      {dir_->file("missing"), "", "Private key file could not be opened"},
      {dir_->file("locked"), "wrong", ""},
      {dir_->file("rsa.pub"), "", ""},
      {dir_->file("ed25519"), "", "Unknown key type found while loading private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    s.lines.clear();
    EXPECT_EQ(loadHostKeyFile(c.path.c_str(), &s.session, c.passPhrase), 1);
    EXPECT_EQ(s.session.hostKeys.count, 2);
    if (*c.line) {
      ASSERT_EQ(s.lines.size(), 1u);
      EXPECT_EQ(s.lines[0].text, c.line);
      EXPECT_EQ(s.lines[0].level, LogLevelSshKeyLoad);
    } else {
      EXPECT_TRUE(s.lines.empty());
    }
  }
  // The offer names the kinds present.
  TestSession dsaOnly(false);
  // The offer lists only the kinds present: ssh-dss alone for a session holding just the DSA key.
  ASSERT_EQ(loadHostKeyFile(dir_->file("dsa").c_str(), &dsaOnly.session, ""), 0);
  // output runs the first step, which builds the proposal checked next.
  dsaOnly.output();
  EXPECT_EQ(dsaOnly.session.proposal[KexProposalHostKey], "ssh-dss");
  s.output();
  // With both kinds present, ssh-rsa comes first although the DSA key was loaded first.
  EXPECT_EQ(s.session.proposal[KexProposalHostKey], "ssh-rsa,ssh-dss");
}

// matchAuthorizedKey returns 1 when any line of the file holds the offered key, and 0 otherwise,
// including for an empty or missing file. Lines may start with blanks or tabs, and with options
// whose quoted values hold spaces or escaped quotes. Lines starting with # after blanks are
// ignored, and a last line without a newline still counts.
TEST_F(KeyFiles, AuthorizedKeyLines) {
  Key offered = [] {
    std::string text = pub("rsa");
    Key key(keyRecordNew(KeyKindUnspecified));
    const char* cursor = text.c_str();
    // The offered key is the rsa .pub line parsed as text; keyRecordParseText returns 1 on
    // success.
    EXPECT_EQ(keyRecordParseText(key.get(), &cursor), 1);
    return key;
  }();
  ASSERT_TRUE(offered);
  const std::string rsa = pub("rsa");
  struct Case {
    std::string content;
    int match;
  } cases[] = {
      {rsa + "\n", 1},
      {pub("other") + "\n" + rsa + "\n", 1},
      {" \t \t" + rsa + "\n", 1},
      {"command=\"echo a b\",no-pty " + rsa + "\n", 1},
      {"environment=\"X=\\\"a b\\\"\" " + rsa, 1},
      {"# " + rsa + "\n", 0},
      {"   #" + rsa + "\n\n", 0},
      {pub("dsa") + "\n" + pub("other") + "\n", 0},
      {"garbage line\nssh-rsa not-base64!\n", 0},
      {"", 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case gets its own file: keys0, keys1 and so on.
    const std::string path = dir_->file("keys" + std::to_string(index++));
    test::writeFile(path, c.content);
    EXPECT_EQ(matchAuthorizedKey(offered.get(), path.c_str()), c.match);
  }
  // A missing file counts as no match.
  EXPECT_EQ(matchAuthorizedKey(offered.get(), dir_->file("no-such-file").c_str()), 0);
}

}  // namespace
}  // namespace ornix
