/*
 * Exercises the server side of SSH key-exchange negotiation: name-list and pattern matching,
 * building and sending the server's KEXINIT offer, reading a client KEXINIT, choosing algorithms,
 * and deriving the six direction keys. The Session fixture drives the calls in the order the code
 * needs. kexSetupServer sends the offer at once, and receive feeds a client payload through
 * kexOfferReceive. kexOfferAnswer then picks methods and fills newIncoming and newOutgoing, and
 * kexMakeDirectionKeys later turns a shared secret into keys. Client payloads come from
 * kexInitPayload, which can truncate them to test parse failures, and derived keys are checked
 * against a separate Python computation.
 */
#include "ssh/key_exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::Bytes;
using test::toHex;

// The AES-removal checks and the cipher rows of the negotiation table look for names in this list,
// such as aes256-ctr, aes128-cbc and 3des-cbc.
const char* kServerCiphers =
    "aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,arcfour,aes192-cbc,aes256-cbc,rijndael-cbc@lysator.liu.se,"
    "aes128-ctr,aes192-ctr,aes256-ctr";
const char* kServerMacs = "hmac-md5,hmac-sha1,hmac-ripemd160,hmac-ripemd160@openssh.com,hmac-sha1-96,hmac-md5-96";

// Ten lists in KEXINIT order: key exchange, host key, cipher in and out, MAC in and out,
// compression in and out, and two empty language lists. The first key-exchange entry,
// group-exchange-sha1, is what client guesses are measured against in the negotiation table.
KexProposal serverProposal(const char* hostKeys = "ssh-rsa") {
  return {"diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
          hostKeys, kServerCiphers, kServerCiphers, kServerMacs, kServerMacs, "none,zlib", "none,zlib", "", ""};
}

// The session records a key exchange works with.
struct Session : test::PacketEnd {
  // Owned by the session and released by kexContextFree in the destructor; it stays null until
  // setUp runs.
  KexContext* kex = nullptr;

  ~Session() { kexContextFree(kex); }
  // Quirks are set before the context is built because kexSetupServer already applies them while
  // composing and sending the offer; with 0x1000 the AES names are gone from the sent lists. With
  // compressionFlag 1 the compression lists are sent as "zlib,none".
  void setUp(uint32_t quirks, const char* hostKeys = "ssh-rsa", int compressionFlag = 1) {
    compat.quirks = quirks;
    KexProposal proposal = serverProposal(hostKeys);
    kex = kexSetupServer(&proposal, &compat, compressionFlag, &links, "SSH-2.0-Client", "SSH-2.0-OrnixSSH_1.0");
  }
  // Delivers a client KEXINIT payload as the current incoming message.
  void receive(const Bytes& payload, bool whole = true) {
    // The incoming packet is emptied first so bytes left from an earlier message cannot be read as
    // part of this one.
    wireClear(&packets.incomingPacket);
    wirePutBytes(&packets.incomingPacket, payload.data(), static_cast<uint32_t>(payload.size()));
    // An ASSERT inside a void helper returns only from receive, so the calling test keeps running
    // after a parse failure.
    ASSERT_EQ(kexOfferReceive(kex, &packets), 0);
    // A full payload must be read down to its reserved word. Truncated payloads pass whole=false
    // because kexOfferReceive still accepts them, and the shortfall only surfaces in
    // kexOfferAnswer.
    if (whole) {
      EXPECT_EQ(wireLength(&packets.incomingPacket), 0u) << "KEXINIT fields not read past";
    }
  }
};

// Lays out a KEXINIT payload without the message-type byte: the cookie bytes, the ten lists as
// length-prefixed strings, the first-packet-follows flag and a zero reserved word. cutAfter keeps
// only that many leading bytes, and the SIZE_MAX default keeps all of them.
Bytes kexInitPayload(const KexProposal& lists, uint8_t firstFollows, size_t cutAfter = SIZE_MAX) {
  WireBuffer b;
  wireInit(&b);
  // A fixed cookie pattern (0xa0, 0xa1, ...) keeps the client payload reproducible.
  for (int i = 0; i < kKexCookieSize; ++i) wirePutByte(&b, static_cast<uint8_t>(0xa0 + i));
  for (const std::string& l : lists) wirePutString(&b, l.data(), static_cast<uint32_t>(l.size()));
  wirePutByte(&b, firstFollows);
  wirePutU32(&b, 0);
  // std::min caps the copy at the buffer length, so a cut past the end yields the whole payload.
  Bytes out(wirePtr(&b), wirePtr(&b) + std::min<size_t>(wireLength(&b), cutAfter));
  wireFree(&b);
  return out;
}

// Each client entry is tried in order, and the first one the server also lists is chosen. Server
// order does not matter: "none,zlib" against "zlib,none" picks none.
TEST(NegotiateNameList, FirstClientEntryThatTheServerListsWins) {
  struct Case {
    const char* client;
    const char* server;
    const char* chosen;  // null: none
  } cases[] = {
      {"aes256-ctr,aes128-cbc", kServerCiphers, "aes256-ctr"},
      {"none,zlib", "zlib,none", "none"},
      {"zlib,none", "zlib,none", "zlib"},
      {"x,y,b", "a,b", "b"},
      {"c", "a,,c", nullptr},          // the server list ends at its empty entry
      {",a", "a", nullptr},            // so does the client's
      {"A", "a", nullptr},             // case-sensitive
      {"aes", "aes128-cbc", nullptr},  // whole names only
      {"", "a", nullptr},
      {"a", "", nullptr},
  };
  for (const Case& c : cases) {
    auto chosen = negotiateNameList(c.client, c.server);
    SCOPED_TRACE(std::string(c.client) + " / " + c.server);
    if (c.chosen) {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(*chosen, c.chosen);
    } else {
      EXPECT_FALSE(chosen.has_value());
    }
  }
  // Only the first 40 server entries count.
  std::string server;
  // Builds n0,n1,...,n40, which is 41 entries. n39 is the fortieth and still found; n40 is the
  // forty-first and ignored.
  for (int i = 0; i < 41; ++i) server += (i ? ",n" : "n") + std::to_string(i);
  EXPECT_TRUE(negotiateNameList("n39", server).has_value());
  EXPECT_FALSE(negotiateNameList("n40", server).has_value());
}

// sshMatchPatternList returns 1 when some pattern matches, -1 when a negated (!) pattern matches
// wherever it stands in the list, and 0 otherwise. With lowercase set, "openssh_3.9" matches
// "OpenSSH_3.*", so the case of the pattern no longer counts.
TEST(PatternMatching, ListsAndWildcards) {
  struct Case {
    const char* text;
    const char* patterns;
    int lowercase;
    int expected;
  } lists[] = {
      {"OpenSSH_3.9p1", "OpenSSH_2.*,OpenSSH_3.*", 0, 1},
      {"OpenSSH_3.9p1", "!OpenSSH_3.*,OpenSSH*", 0, -1},
      {"OpenSSH_3.9p1", "OpenSSH*,!OpenSSH_3.*", 0, -1},
      {"OpenSSH_3.9p1", "OpenSSH_4*", 0, 0},
      {"openssh_3.9", "OpenSSH_3.*", 1, 1},
      {"openssh_3.9", "OpenSSH_3.*", 0, 0},
      {"2.1 x", "2.1 *", 0, 1},
      {"", "", 0, 0},
  };
  for (const Case& c : lists)
    EXPECT_EQ(sshMatchPatternList(c.text, c.patterns, static_cast<uint32_t>(strlen(c.patterns)), c.lowercase),
              c.expected)
        << c.text << " / " << c.patterns;
  // Only `length` bytes of the list are read.
  EXPECT_EQ(sshMatchPatternList("ab", "ab,cd", 2, 0), 1);
  // With length 2 the list holds only "ab", so "cd" finds nothing.
  EXPECT_EQ(sshMatchPatternList("cd", "ab,cd", 2, 0), 0);
  // A pattern longer than the work area makes the whole result 0.
  std::string fits(1022, '*'), tooLong(1023, '*');
  EXPECT_EQ(sshMatchPatternList("x", fits.c_str(), 1022, 0), 1);
  // The list "x," plus 1023 stars is 1025 bytes long. Its first pattern matches "x", yet the
  // oversized second pattern makes the whole call return 0, while 1022 stars alone still fit.
  EXPECT_EQ(sshMatchPatternList("x", ("x," + tooLong).c_str(), 1025, 0), 0);

  struct Simple {
    const char* text;
    const char* pattern;
    int expected;
  } simple[] = {
      {"2.4", "2.4", 1}, {"2.4", "2.4*", 1}, {"2.4", "2.?", 1},  {"2.4", "2.", 0},   {"2.4", "2.4?", 0},
      {"abcabd", "*abd", 1}, {"abcabx", "*abd", 0}, {"abc", "*?c", 1}, {"abc", "a**", 1}, {"abc", "a*?*", 1},
      {"", "*", 1},     {"", "?", 0},     {"ABC", "abc", 0},
  };
  // In matchSimplePattern, '*' matches any run including an empty one, '?' matches exactly one
  // character, and case counts. The pattern must cover the whole text, so "2." does not match
  // "2.4".
  for (const Simple& s : simple)
    EXPECT_EQ(matchSimplePattern(s.text, s.pattern), s.expected) << s.text << " / " << s.pattern;
}

TEST(KexOffer, SentOnceWithAdjustedListsAndRandomCookie) {
  Session s;
  s.setUp(0x1000);  // client without AES support
  ASSERT_NE(s.kex, nullptr);
  // kexSetupServer sends the offer itself, so the flag is already set before any client message
  // arrives.
  EXPECT_EQ(s.kex->flags & kKexFlagOfferSent, kKexFlagOfferSent);
  EXPECT_EQ(s.kex->server, 1);
  // The plaintext packet in the output: length, padding length, type, payload.
  WireBuffer* out = &s.packets.output;
  // The offsets assume a plaintext packet: four length bytes and one padding-length byte put the
  // message type at index 5 and the payload at 6.
  ASSERT_GT(wireLength(out), 6u);
  EXPECT_EQ(wirePtr(out)[5], SshMsgKexInit);
  // ownPayload keeps the sent payload without its type byte, so the comparison starts after index
  // 5 and covers ownPayload's length.
  Bytes sentPayload(wirePtr(out) + 6, wirePtr(out) + 6 + wireLength(&s.kex->ownPayload));
  EXPECT_EQ(sentPayload, Bytes(wirePtr(&s.kex->ownPayload), wirePtr(&s.kex->ownPayload) + sentPayload.size()));
  EXPECT_NE(toHex(sentPayload.data(), kKexCookieSize), std::string(32, '0'));

  WireBuffer copy;
  wireInit(&copy);
  wirePutBytes(&copy, wirePtr(&s.kex->ownPayload), wireLength(&s.kex->ownPayload));
  // After skipping the cookie, the copy reads the ten lists, then the first-packet-follows byte,
  // which is 0 because the server sends no guess. The four reserved bytes are left unread.
  wireConsume(&copy, kKexCookieSize);
  std::vector<std::string> lists;
  for (int i = 0; i < kKexProposalCount; ++i) {
    uint32_t n = 0;
    char* t = wireGetString(&copy, &n);
    ASSERT_NE(t, nullptr);
    lists.emplace_back(t, n);
    wireFreeString(t, n);
  }
  EXPECT_EQ(wireGetByte(&copy), 0);
  EXPECT_EQ(wireLength(&copy), 4u);
  wireFree(&copy);
  // Quirk 0x1000 strips the AES entries ("aes1" catches the aes128 and aes192 names), while
  // 3des-cbc and the rijndael entry stay.
  EXPECT_EQ(lists[KexProposalCipherIn].find("aes1"), std::string::npos) << lists[KexProposalCipherIn];
  EXPECT_NE(lists[KexProposalCipherIn].find("3des-cbc"), std::string::npos);
  EXPECT_NE(lists[KexProposalCipherOut].find("rijndael-cbc@lysator.liu.se"), std::string::npos);
  // The server proposal gave "none,zlib", but with compressionFlag 1 both sent lists put zlib
  // first.
  EXPECT_EQ(lists[KexProposalCompressionIn], "zlib,none");
  EXPECT_EQ(lists[KexProposalCompressionOut], "zlib,none");

  // Answering does not send a second KEXINIT.
  uint32_t sent = wireLength(out);
  KexProposal client = serverProposal();
  // A client offer identical to the server's makes negotiation succeed; the check is that
  // answering writes nothing more to the output.
  s.receive(kexInitPayload(client, 0));
  EXPECT_EQ(kexOfferAnswer(s.kex, &s.links), 0);
  EXPECT_EQ(wireLength(out), sent);

  // kexComplete marks the exchange done and clears the per-exchange state: the peer payload, the
  // offer flag and the method name.
  kexComplete(s.kex);
  EXPECT_EQ(s.kex->done, 1);
  EXPECT_EQ(wireLength(&s.kex->peerPayload), 0u);
  EXPECT_EQ(s.kex->flags & kKexFlagOfferSent, 0u);
  EXPECT_TRUE(s.kex->methodName.empty());
}

TEST(KexOffer, GeneratorFailureSendsNothingAndEndsTheConnection) {
  Session s;
  // A random source that reports 0 is the failure case. setUp still yields a context, which the
  // checks below read.
  s.scratch.source = [](unsigned char*, int) { return 0; };
  s.setUp(0);
  EXPECT_EQ(wireLength(&s.packets.output), 0u);
  EXPECT_EQ(s.kex->flags & kKexFlagOfferSent, 0u);
  // The failure is recorded on the link, so the next message read is fatal and the connection
  // ends.
  EXPECT_EQ(packetNextMessage(&s.links), kPacketFatal);
}

// Each row gives client lists (null means the defaults in the loop), peer quirks, server host keys
// and compression flag, then the expected result (0 success, 1 failure) and the choices made.
// kexKind 2, 1 and 0 stand for group-exchange-sha1, group14-sha1 and group1-sha1, as the rows
// show.
TEST(KexNegotiate, Table) {
  struct Case {
    const char* name;
    // client lists (null: the default below)
    const char* kex;
    const char* hostKey;
    const char* cipherIn;
    const char* cipherOut;
    const char* mac;
    const char* compression;
    uint8_t firstFollows;
    uint32_t quirks;
    const char* serverHostKeys;
    int compressionFlag;
    // expected
    int result;
    int kexKind;
    const char* chosenIn;
    const char* chosenOut;
    int compressionKind;
    int needed;
    uint32_t macKeyLength;
    // ignoreNextPacket is set when the client announces a guessed packet (firstFollows 1) but its
    // first key-exchange or host-key entry is not the server's first. Examples are "wrong guess"
    // (group1 against group-exchange) and "wrong host-key guess" (ssh-dss against ssh-rsa). Quirk
    // 0x800000 keeps it 0, and a matching first entry ("right guess") needs no skip.
    int ignoreNext;
  } cases[] = {
      {"directions apart", nullptr, nullptr, "aes256-ctr,aes128-cbc", "aes128-cbc", nullptr, nullptr, 0, 0,
       "ssh-rsa", 1, 0, 2, "aes256-ctr", "aes128-cbc", 0, 32, 20, 0},
      {"client prefers none", nullptr, nullptr, nullptr, nullptr, nullptr, "none,zlib", 0, 0, "ssh-rsa", 1, 0, 2,
       "aes128-ctr", "aes128-ctr", 0, 20, 20, 0},
      {"client prefers zlib", nullptr, nullptr, nullptr, nullptr, nullptr, "zlib,none", 0, 0, "ssh-rsa", 0, 0, 2,
       "aes128-ctr", "aes128-ctr", 1, 20, 20, 0},
      {"group14 only", "diffie-hellman-group14-sha1", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, "ssh-rsa",
       1, 0, 1, "aes128-ctr", "aes128-ctr", 0, 20, 20, 0},
      {"group1 first", "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1", nullptr, nullptr,
       nullptr, nullptr, nullptr, 0, 0, "ssh-rsa,ssh-dss", 1, 0, 0, "aes128-ctr", "aes128-ctr", 0, 20, 20, 0},
      {"unknown method", "curve25519-sha256", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, "ssh-rsa", 1, 1, 0, nullptr, nullptr, 0, 0, 0, 0},
      {"dss against rsa only", nullptr, "ssh-dss", nullptr, nullptr, nullptr, nullptr, 0, 0, "ssh-rsa", 1, 1, 0, nullptr, nullptr, 0, 0, 0, 0},
      {"no common MAC", nullptr, nullptr, nullptr, nullptr, "hmac-sha2-256", nullptr, 0, 0, "ssh-rsa", 1, 1, 0, nullptr, nullptr, 0, 0, 0, 0},
      {"no common cipher out", nullptr, nullptr, nullptr, "chacha20-poly1305@openssh.com", nullptr, nullptr, 0, 0,
       "ssh-rsa", 1, 1, 0, nullptr, nullptr, 0, 0, 0, 0},
      {"unknown compression", nullptr, nullptr, nullptr, nullptr, nullptr, "zlib@openssh.com", 0, 0, "ssh-rsa", 1,
       1, 0, nullptr, nullptr, 0, 0, 0, 0},
      {"short HMAC keys", nullptr, nullptr, "3des-cbc", "3des-cbc", nullptr, nullptr, 0, 0x4, "ssh-rsa", 1, 0, 2,
       "3des-cbc", "3des-cbc", 0, 24, 16, 0},
      {"no AES for this client", nullptr, nullptr, "aes128-ctr", nullptr, nullptr, nullptr, 0, 0x1000, "ssh-rsa",
       1, 1, 0, nullptr, nullptr, 0, 0, 0, 0},
      {"wrong guess", "diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1", nullptr, nullptr, nullptr,
       nullptr, nullptr, 1, 0, "ssh-rsa", 1, 0, 0, "aes128-ctr", "aes128-ctr", 0, 20, 20, 1},
      {"wrong host-key guess", nullptr, "ssh-dss,ssh-rsa", nullptr, nullptr, nullptr, nullptr, 1, 0,
       "ssh-rsa,ssh-dss", 1, 0, 2, "aes128-ctr", "aes128-ctr", 0, 20, 20, 1},
      {"wrong guess kept", "diffie-hellman-group1-sha1", nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0x800000,
       "ssh-rsa", 1, 0, 0, "aes128-ctr", "aes128-ctr", 0, 20, 20, 0},
      {"right guess", "diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1", nullptr, nullptr, nullptr,
       nullptr, nullptr, 1, 0, "ssh-rsa", 1, 0, 2, "aes128-ctr", "aes128-ctr", 0, 20, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Quirks and server lists must be set before the client offer arrives, because setUp already
    // sends the server's offer.
    s.setUp(c.quirks, c.serverHostKeys, c.compressionFlag);
    auto pick = [](const char* v, const char* fallback) { return std::string(v ? v : fallback); };
    // Null columns fall back to defaults the server accepts: group-exchange-sha1, ssh-rsa,
    // aes128-ctr, hmac-sha1 and no compression. MAC and compression use one column for both
    // directions.
    std::string mac = pick(c.mac, "hmac-sha1"), compression = pick(c.compression, "none");
    KexProposal client = {pick(c.kex, "diffie-hellman-group-exchange-sha1"),
                          pick(c.hostKey, "ssh-rsa"),
                          pick(c.cipherIn, "aes128-ctr"),
                          pick(c.cipherOut, "aes128-ctr"),
                          mac,
                          mac,
                          compression,
                          compression,
                          "",
                          ""};
    s.receive(kexInitPayload(client, c.firstFollows));
    ASSERT_EQ(kexOfferAnswer(s.kex, &s.links), c.result);
    if (c.result != 0) {
      // A failed answer must leave no half-built direction keys behind.
      EXPECT_EQ(s.kex->newIncoming, nullptr);
      EXPECT_EQ(s.kex->newOutgoing, nullptr);
      continue;
    }
    EXPECT_EQ(s.kex->kexKind, c.kexKind);
    EXPECT_EQ(s.kex->methodName, kKexMethodNames[c.kexKind]);
    // Host-key kind is 2 when ssh-dss wins and 1 for ssh-rsa; every successful row picks the
    // client's first host-key entry.
    EXPECT_EQ(s.kex->hostKeyKind, c.hostKey && strncmp(c.hostKey, "ssh-dss", 7) == 0 ? 2 : 1);
    ASSERT_NE(s.kex->newIncoming, nullptr);
    ASSERT_NE(s.kex->newOutgoing, nullptr);
    EXPECT_EQ(s.kex->newIncoming->cipher.name, c.chosenIn);
    EXPECT_EQ(s.kex->newOutgoing->cipher.name, c.chosenOut);
    // Negotiation only names algorithms and sizes. MACs stay disabled and cipher keys empty until
    // kexMakeDirectionKeys fills them, and hmac-sha1 keys are 20 bytes, or 16 with quirk 0x4.
    for (DirectionKeys* k : {s.kex->newIncoming, s.kex->newOutgoing}) {
      EXPECT_EQ(k->compression.kind, c.compressionKind);
      EXPECT_EQ(k->mac.name, "hmac-sha1");
      EXPECT_EQ(k->mac.keyLength, c.macKeyLength);
      EXPECT_EQ(k->mac.enabled, 0);
      EXPECT_TRUE(k->cipher.key.empty());
    }
    // In these rows neededKeyLength is the largest chosen key size. aes256-ctr's 32 bytes beat
    // hmac-sha1's 20, 3des-cbc's 24 beat the shortened 16-byte MAC key, and aes128-ctr's 16 lose
    // to 20.
    EXPECT_EQ(s.kex->neededKeyLength, c.needed);
    EXPECT_EQ(s.compat.ignoreNextPacket, c.ignoreNext);
  }
}

// The payload is cut at several points. Cutting 30 bytes from the end lands inside the incoming
// compression list, after which kexOfferAnswer returns 1 because the lists cannot be read.
TEST(KexNegotiate, TruncatedOfferFails) {
  KexProposal client = serverProposal();
  Bytes full = kexInitPayload(client, 0);
  for (size_t cut : {size_t{0}, size_t{10}, size_t{40}, full.size() - 30}) {
    Session s;
    s.setUp(0);
    s.receive(kexInitPayload(client, 0, cut), false);
    EXPECT_EQ(kexOfferAnswer(s.kex, &s.links), 1) << "cut at " << cut;
  }
  // A null context is refused with 1.
  EXPECT_EQ(kexOfferReceive(nullptr, nullptr), 1);
}

// Derived keys checked against an independent computation (RFC 4253, 7.2).
TEST(KexMakeDirectionKeys, MatchesReferenceDerivation) {
  // The reference keys need python3 with hashlib; without it the test is skipped.
  if (test::runCommand("/usr/bin/python3 -c 'import hashlib' 2>/dev/null").status != 0)
    GTEST_SKIP() << "python3 not available";
  test::TempDir dir;
  // For each letter A to F, the script takes SHA-1 over K as an mpint, H, the letter and the
  // session id. It extends the result with SHA-1 over K, H and the output so far until it has need
  // bytes, and with_k 0 omits K. Output is in whole 20-byte blocks, one hex line per letter.
  test::writeFile(dir.file("derive.py"), std::string(R"(
import hashlib, sys
K = int(sys.argv[1], 16); H = bytes.fromhex(sys.argv[2]); sid = bytes.fromhex(sys.argv[3])
need = int(sys.argv[4]); with_k = sys.argv[5] == "1"
kb = K.to_bytes((K.bit_length() + 8) // 8, "big") if K else b""
k = (len(kb).to_bytes(4, "big") + kb) if with_k else b""
for letter in b"ABCDEF":
    out = hashlib.sha1(k + H + bytes([letter]) + sid).digest()
    while len(out) < need:
        out += hashlib.sha1(k + H + out).digest()
    print(out.hex())
)"));
  // K with its top bit set, so its mpint form carries a leading zero byte.
  const std::string kHex = "f3" + toHex(test::patternBytes(255, 11));
  const Bytes hash = test::patternBytes(20, 13), sessionId = test::patternBytes(20, 17);
  struct Case {
    const char* cipher;
    const char* mac;
    uint32_t quirks;
    size_t keySize;
  } cases[] = {
      {"aes256-ctr", "hmac-sha1", 0, 40},           // needs 32: two blocks
      {"aes128-cbc", "hmac-md5", 0, 20},            // needs 16: one block
      {"3des-cbc", "hmac-sha1", 0x40000, 40},       // needs 24; K left out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    Session s;
    s.setUp(c.quirks);
    KexProposal client = serverProposal();
    // Both directions use the same cipher and MAC, so each row fixes one size for all six outputs.
    client[KexProposalCipherIn] = client[KexProposalCipherOut] = c.cipher;
    client[KexProposalMacIn] = client[KexProposalMacOut] = c.mac;
    s.receive(kexInitPayload(client, 0));
    ASSERT_EQ(kexOfferAnswer(s.kex, &s.links), 0);
    // BN_hex2bn returns the number of hex digits parsed, and 0 on failure.
    BIGNUM* k = nullptr;
    ASSERT_GT(BN_hex2bn(&k, kHex.c_str()), 0);
    // No session identifier yet: nothing to derive from.
    EXPECT_EQ(kexMakeDirectionKeys(s.kex, hash.data(), k, &s.derived, &s.compat), 1);
    s.kex->sessionId.assign(sessionId.data(), sessionId.size());
    ASSERT_EQ(kexMakeDirectionKeys(s.kex, hash.data(), k, &s.derived, &s.compat), 0);
    BN_free(k);
    // Success moves the new direction keys out of the context into s.derived.
    EXPECT_EQ(s.kex->newIncoming, nullptr);
    EXPECT_EQ(s.kex->newOutgoing, nullptr);
    DirectionKeys* in = s.derived.incoming;
    DirectionKeys* out = s.derived.outgoing;
    ASSERT_TRUE(in && out);

    // neededKeyLength is passed to the script, and quirk 0x40000 selects the form without K, so
    // the reference follows the same case as the code.
    auto ref = test::runCommand("/usr/bin/python3 " + dir.file("derive.py") + " " + kHex + " " + toHex(hash) + " " +
                                toHex(sessionId) + " " + std::to_string(s.kex->neededKeyLength) + " " +
                                (c.quirks & 0x40000 ? "0" : "1"));
    ASSERT_EQ(ref.status, 0);
    std::istringstream lines(ref.output);
    std::string expected[6];
    for (std::string& e : expected) lines >> e;
    // The order matches the letters: A and B are the incoming and outgoing IVs, C and D the cipher
    // keys, and E and F the MAC keys. For this server, incoming is client-to-server.
    const SecretBytes* got[6] = {&in->cipher.iv, &out->cipher.iv, &in->cipher.key,
                                 &out->cipher.key, &in->mac.key,   &out->mac.key};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(got[i]->size(), c.keySize) << char('A' + i);
      EXPECT_EQ(toHex(got[i]->data(), got[i]->size()), expected[i]) << char('A' + i);
    }
  }
}

}  // namespace
}  // namespace ornix
