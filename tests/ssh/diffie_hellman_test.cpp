/*
 * Tests the server side of Diffie-Hellman key exchange: the fixed groups, the range check on
 * public values, key-pair generation, the fixed-group reply, the group-exchange request and init,
 * and a full exchange with a paramiko client over a socket pair. Session wraps a packet end with a
 * key-exchange context and the group-exchange values kept between messages. negotiate feeds it a
 * client KEXINIT so that DH messages can follow, and sentPayloads parses the still-unencrypted
 * packets written to output. Exchange hashes are checked by a Python script that recomputes SHA-1
 * from the same parts, and host-key signatures are verified over the session identifier.
 */
#include "ssh/diffie_hellman.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::Bytes;
using test::toHex;

// Both version strings feed the exchange hash, so the same values are passed to the Python script.
constexpr const char* kServerVersion = "SSH-2.0-OrnixSSH_1.0";
constexpr const char* kClientVersion = "SSH-2.0-TestClient_1.0";

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A leading "-" gives a negative number. If parsing fails, the pointer stays null.
Bn bnHex(const char* hex) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, hex);
  return Bn(n);
}
std::string hexOf(const BIGNUM* n) {
  char* text = BN_bn2hex(n);
  std::string s = text;
  OPENSSL_free(text);
  return s;
}

// Returns the ten name-lists in proposal order. negotiate also uses them as the client's offer,
// after overriding some fields.
KexProposal serverProposal(const char* hostKeys = "ssh-rsa") {
  return {"diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
          hostKeys,
          "aes128-cbc,3des-cbc,aes256-cbc,aes128-ctr,aes192-ctr,aes256-ctr",
          "aes128-cbc,3des-cbc,aes256-cbc,aes128-ctr,aes192-ctr,aes256-ctr",
          "hmac-md5,hmac-sha1,hmac-sha1-96,hmac-md5-96",
          "hmac-md5,hmac-sha1,hmac-sha1-96,hmac-md5-96",
          "none,zlib",
          "none,zlib",
          "",
          ""};
}

using HostKey = test::Key;

// One RSA host key for the whole suite (key generation is the slow part).
const KeyRecord* hostKey() {
  // The key is generated once per process, on first use, as a 2048-bit RSA key.
  static HostKey key = [] {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    HostKey record(keyRecordFromKey(pkey));
    EVP_PKEY_free(pkey);
    return record;
  }();
  return key.get();
}

// The blob is allocated by keyRecordToBlob and freed here with std::free after copying.
Bytes hostKeyBlob() {
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  keyRecordToBlob(hostKey(), &blob, &length);
  Bytes out(blob, blob + length);
  std::free(blob);
  return out;
}

// The server's records for one connection, with its key exchange set up.
struct Session : test::PacketEnd {
  KexContext* kex = nullptr;
  DhGroup* gexGroup = nullptr;
  // Holds the request values and type between the group-exchange request and the init that must
  // hash them.
  int32_t gexN = 0, gexMin = 0, gexMax = 0, gexType = 0;
  std::string clientVersion = kClientVersion;

  ~Session() {
    dhGroupFree(gexGroup);
    kexContextFree(kex);
  }
  void setUp(const char* hostKeys = "ssh-rsa") {
    KexProposal proposal = serverProposal(hostKeys);
    // clientVersion is read here, so runServer sets it from the socket before calling setUp.
    kex = kexSetupServer(&proposal, &compat, 1, &links, clientVersion.c_str(), kServerVersion);
  }
  // Negotiates with a client offering only this method, aes128-ctr and hmac-sha1.
  void negotiate(const char* method) {
    setUp();
    KexProposal client = serverProposal();
    client[KexProposalMethods] = method;
    client[KexProposalCipherIn] = client[KexProposalCipherOut] = "aes128-ctr";
    client[KexProposalMacIn] = client[KexProposalMacOut] = "hmac-sha1";
    WireBuffer* in = &packets.incomingPacket;
    wireClear(in);
    // The KEXINIT body is the cookie, ten name-lists, a first-packet-follows byte of 0 and a
    // reserved uint32 of 0.
    for (int i = 0; i < kKexCookieSize; ++i) wirePutByte(in, 0x5a);
    for (const std::string& l : client) wirePutString(in, l.data(), static_cast<uint32_t>(l.size()));
    wirePutByte(in, 0);
    wirePutU32(in, 0);
    // Receiving parses the client's offer; answering picks the algorithms and writes our KEXINIT.
    ASSERT_EQ(kexOfferReceive(kex, &packets), 0);
    ASSERT_EQ(kexOfferAnswer(kex, &links), 0);
    // Dropping our KEXINIT leaves only the DH messages for sentPayloads.
    wireClear(&packets.output);  // our KEXINIT
  }
  // Makes an incoming message of the given fields.
  WireBuffer* incoming() {
    wireClear(&packets.incomingPacket);
    return &packets.incomingPacket;
  }
  // The plaintext packets sealed so far (before our NEWKEYS takes effect).
  std::vector<Bytes> sentPayloads() {
    // Each packet is a 4-byte length, a padding-length byte, the payload and then padding. For
    // example, length 12 with padding 4 gives 7 payload bytes starting after byte 5. This layout
    // only holds while output carries no encryption or MAC.
    std::vector<Bytes> out;
    const uint8_t* p = wirePtr(&packets.output);
    uint32_t left = wireLength(&packets.output);
    while (left >= 5) {
      uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      // Parsing stops at a truncated packet, or at one whose padding leaves no room for the
      // padding-length byte.
      if (length + 4 > left || p[4] + 1u > length) break;
      out.emplace_back(p + 5, p + 4 + length - p[4]);
      p += 4 + length;
      left -= 4 + length;
    }
    return out;
  }
};

// A small reader over a sent payload.
struct Reader {
  WireBuffer b;
  explicit Reader(const Bytes& payload) {
    wireInit(&b);
    wirePutBytes(&b, payload.data(), static_cast<uint32_t>(payload.size()));
  }
  ~Reader() { wireFree(&b); }
  Bytes string() {
    uint32_t n = 0;
    char* s = wireGetString(&b, &n);
    // A null string yields an empty Bytes.
    Bytes out(s, s + (s ? n : 0));
    wireFreeString(s, n);
    return out;
  }
  Bn mpint() {
    Bn n(BN_new());
    // A decoding failure is reported through the expectation, and the bignum is still returned.
    EXPECT_EQ(wireGetMpint(&b, n.get()), 0);
    return n;
  }
};

// Runs python3 with a script from a temporary folder.
test::CommandResult python(const std::string& script, const std::string& args) {
  // The folder is removed when the function returns, after the command has finished.
  test::TempDir dir;
  test::writeFile(dir.file("script.py"), script);
  return test::runCommand("/usr/bin/python3 " + dir.file("script.py") + " " + args);
}

// Tests skip their hash cross-checks when python3 with hashlib is not available.
bool havePython() { return test::runCommand("/usr/bin/python3 -c 'import hashlib' 2>/dev/null").status == 0; }

// The exchange hash computed from its parts (RFC 4253 section 8, RFC 4419 section 3).
const char* kHashScript = R"(
import hashlib, sys
def s(b): return len(b).to_bytes(4, "big") + b
def m(n):
    b = n.to_bytes((n.bit_length() + 8) // 8, "big") if n else b""
    return s(b)
vc, vs = sys.argv[1].encode(), sys.argv[2].encode()
ic, ks, ksb = (bytes.fromhex(x) for x in sys.argv[3:6])
mode = sys.argv[6]
nums = [int(x, 16) for x in sys.argv[7:]]
d = s(vc) + s(vs) + s(b"\x14" + ic) + s(b"\x14" + ks) + s(ksb)
if mode == "dh":
    e, f, y, p = nums
    d += m(e) + m(f) + m(pow(f, y, p))
else:
    lo, n, hi, p, g, e, f, y = nums
    if mode == "gex":
        d += lo.to_bytes(4, "big")
    d += n.to_bytes(4, "big")
    if mode == "gex":
        d += hi.to_bytes(4, "big")
    d += m(p) + m(g) + m(e) + m(f) + m(pow(f, y, p))
print(hashlib.sha1(d).hexdigest())
)";

// The groups must equal OpenSSL's built-in 1024-bit and 2048-bit MODP primes, with generator 2.
TEST(DhGroups, AreTheStandardModpGroups) {
  std::unique_ptr<DhGroup> g1(dhGroup1New()), g14(dhGroup14New());
  ASSERT_TRUE(g1 && g14);
  Bn rfc1024(BN_get_rfc2409_prime_1024(nullptr)), rfc2048(BN_get_rfc3526_prime_2048(nullptr));
  EXPECT_EQ(BN_cmp(g1->p, rfc1024.get()), 0);
  EXPECT_EQ(BN_cmp(g14->p, rfc2048.get()), 0);
  EXPECT_TRUE(BN_is_word(g1->g, 2));
  EXPECT_TRUE(BN_is_word(g14->g, 2));
}

// Values 0, 1, 2, p-1 and above, and negatives are refused, while 3 and p-2 pass. 2^1000 lies
// between 3 and p-2 yet is refused, so range alone does not decide validity.
TEST(DhPublicValue, RangeAndBitCount) {
  std::unique_ptr<DhGroup> group(dhGroup14New());
  auto offset = [&](long delta) {
    Bn n(BN_dup(group->p));
    if (delta < 0) BN_sub_word(n.get(), static_cast<BN_ULONG>(-delta));
    else BN_add_word(n.get(), static_cast<BN_ULONG>(delta));
    return n;
  };
  struct Case {
    const char* name;
    Bn value;
    int valid;
  };
  Case cases[] = {
      {"0", bnHex("0"), 0},          {"1", bnHex("1"), 0},       {"2", bnHex("2"), 0},
      {"3", bnHex("3"), 1},          {"2^1000", Bn(nullptr), 0}, {"p - 2", offset(-2), 1},
      {"p - 1", offset(-1), 0},      {"p", offset(0), 0},        {"p + 1", offset(1), 0},
      {"-3", bnHex("-3"), 0},
  };
  // 2^1000 cannot come from bnHex here, so it is built by setting bit 1000 of a zero bignum.
  cases[4].value.reset(BN_new());
  BN_set_bit(cases[4].value.get(), 1000);
  for (const Case& c : cases) EXPECT_EQ(dhPublicValueValid(c.value.get(), group.get()), c.valid) << c.name;
}

TEST(DhKeyPair, PrivateExponentSizedByNeededKeyLength) {
  std::unique_ptr<DhGroup> group(dhGroup14New());
  // Asking for 32 bytes of key material (256 bits) must give a private exponent of 401 to 512
  // bits, at most twice the need.
  ASSERT_EQ(dhMakeKeyPair(group.get(), 8 * 32), 0);
  EXPECT_LE(BN_num_bits(group->privateKey), 512);
  EXPECT_GT(BN_num_bits(group->privateKey), 400);
  EXPECT_EQ(dhPublicValueValid(group->publicKey, group.get()), 1);
  // f = g^x mod p, and both sides reach the same K.
  Bn y(BN_new()), e(BN_new()), k1(BN_new()), k2(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  // A small y stands in for the client's secret. Then e = g^y, the server computes e^x, and the
  // test computes f^y independently.
  BN_set_word(y.get(), 0x1234567);
  BN_mod_exp(e.get(), group->g, y.get(), group->p, ctx);
  ASSERT_EQ(dhComputeSecret(group.get(), e.get(), k1.get()), 0);
  BN_mod_exp(k2.get(), group->publicKey, y.get(), group->p, ctx);
  BN_CTX_free(ctx);
  EXPECT_EQ(BN_cmp(k1.get(), k2.get()), 0);
  // Asking for zero bits is refused with 1.
  EXPECT_EQ(dhMakeKeyPair(group.get(), 0), 1);
}

// The server's fixed-group answer, checked as a client would: the hash
// recomputed independently from the client's exponent, the signature, the
// session identifier, the reply layout and NEWKEYS.
TEST(DhServerOnInit, AnswersValidClientValueAndRefusesBadOnes) {
  struct Case {
    const char* method;
    const char* e;  // hex; null: the client's g^y; "" : missing
    int result;
  } cases[] = {
      {"diffie-hellman-group1-sha1", nullptr, 0},  {"diffie-hellman-group14-sha1", nullptr, 0},
      {"diffie-hellman-group14-sha1", "", 1},      {"diffie-hellman-group14-sha1", "1", 1},
      {"diffie-hellman-group14-sha1", "2", 1},     {"diffie-hellman-group14-sha1", "p-1", 1},
      {"diffie-hellman-group14-sha1", "p", 1},     {"diffie-hellman-group1-sha1", "-5", 1},
  };
  const Bytes blob = hostKeyBlob();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " e=" + (c.e ? c.e : "g^y"));
    Session s;
    s.negotiate(c.method);
    // The group follows the negotiated kind, so e is built in the same group the server uses.
    std::unique_ptr<DhGroup> group(s.kex->kexKind == KexKindGroup1 ? dhGroup1New() : dhGroup14New());
    Bn y = bnHex("1f2e3d4c5b6a79881726354453627180"), e(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(e.get(), group->g, y.get(), group->p, ctx);
    BN_CTX_free(ctx);
    // "p" and "p-1" depend on the group, so they are built from its prime rather than parsed as
    // hex.
    if (c.e && std::string(c.e).rfind("p", 0) == 0) {
      BN_copy(e.get(), group->p);
      if (std::string(c.e) == "p-1") BN_sub_word(e.get(), 1);
    } else if (c.e && *c.e) {
      e = bnHex(c.e);
    }
    WireBuffer* in = s.incoming();
    // The empty case writes nothing, so the server finds the mpint missing.
    if (!c.e || *c.e) {
      if (BN_is_negative(e.get())) {
        // An mpint whose first byte has the high bit set is negative in the SSH encoding.
        wirePutString(in, "\x80\x01", 2);  // a negative mpint
      } else {
        wirePutMpint(in, e.get());
      }
    }
    ASSERT_EQ(dhServerOnInit(hostKey(), s.kex, &s.links), c.result);
    if (c.result != 0) {
      // On failure, nothing is sent and no keys or session identifier are set.
      EXPECT_EQ(wireLength(&s.packets.output), 0u) << "nothing may be sent on failure";
      EXPECT_EQ(s.derived.incoming, nullptr);
      EXPECT_TRUE(s.kex->sessionId.empty());
      continue;
    }
    std::vector<Bytes> sent = s.sentPayloads();
    // A successful init sends the reply and then NEWKEYS.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], Bytes{SshMsgNewKeys});
    ASSERT_EQ(sent[0][0], SshMsgKexDhReply);
    Reader reply(Bytes(sent[0].begin() + 1, sent[0].end()));
    EXPECT_EQ(reply.string(), blob);
    Bn f = reply.mpint();
    Bytes signature = reply.string();
    // Nothing may follow the signature in the reply.
    EXPECT_EQ(wireLength(&reply.b), 0u);

    // The session identifier is the first exchange hash, 20 bytes of SHA-1.
    ASSERT_EQ(s.kex->sessionId.size(), 20u);
    EXPECT_EQ(keyRecordVerify(hostKey(), signature.data(), static_cast<uint32_t>(signature.size()),
                              s.kex->sessionId.data(), 20, &s.compat),
              1);
    // Incoming keys are installed at once, while outgoing keys wait in packets.outgoingKeys.
    EXPECT_TRUE(s.derived.incoming && s.derived.incoming->cipher.key.size() == 20);
    EXPECT_EQ(s.derived.outgoing, nullptr) << "outgoing keys switch at our NEWKEYS";
    ASSERT_NE(s.packets.outgoingKeys, nullptr);
    EXPECT_EQ(s.packets.outgoingKeys->cipher.name, "aes128-ctr");
    if (!havePython()) continue;
    // The script receives e, f, y and p in hex and computes K = f^y mod p itself, so the server's
    // shared secret is checked without reading it.
    auto ref = python(kHashScript, std::string(kClientVersion) + " " + kServerVersion + " " +
                                       toHex(wirePtr(&s.kex->peerPayload), wireLength(&s.kex->peerPayload)) + " " +
                                       toHex(wirePtr(&s.kex->ownPayload), wireLength(&s.kex->ownPayload)) + " " +
                                       toHex(blob) + " dh " + hexOf(e.get()) + " " + hexOf(f.get()) + " " +
                                       hexOf(y.get()) + " " + hexOf(group->p));
    ASSERT_EQ(ref.status, 0);
    EXPECT_EQ(ref.output, toHex(s.kex->sessionId.data(), 20) + "\n");
  }
}

// Type 34 is the new request form with min, n and max, 30 is the old form with n alone, and any
// other type is refused. The old form reports 1024 and 8192 around its n. An n of 9000 fails
// despite a sent maximum of 16384, so the maximum is lowered before n is checked.
TEST(GexServerOnRequest, BoundsTable) {
  struct Case {
    const char* name;
    int type;
    std::vector<uint32_t> fields;
    int result;
    int32_t min, n, max;  // handed back
  } cases[] = {
      {"wide bounds", 34, {512, 1024, 16384}, 0, 512, 1024, 16384},
      {"usual request", 34, {1024, 2048, 8192}, 0, 1024, 2048, 8192},
      {"n below minimum", 34, {4096, 2048, 8192}, 1, 0, 0, 0},
      {"n negative", 34, {1024, 0x80000000u, 8192}, 1, 0, 0, 0},
      {"n above adjusted maximum", 34, {1024, 9000, 16384}, 1, 0, 0, 0},
      {"maximum below minimum", 34, {2048, 2048, 1024}, 1, 0, 0, 0},
      {"truncated", 34, {1024}, 1, 0, 0, 0},
      {"old form", 30, {2048}, 0, 1024, 2048, 8192},
      {"old form too small", 30, {512}, 1, 0, 0, 0},
      {"other type", 32, {1024, 2048, 8192}, 1, 0, 0, 0},
  };
  // Every accepted request is answered with group 14's prime and generator 2.
  std::unique_ptr<DhGroup> group14(dhGroup14New());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.negotiate("diffie-hellman-group-exchange-sha1");
    WireBuffer* in = s.incoming();
    for (uint32_t v : c.fields) wirePutU32(in, v);
    // The -7 sentinels show whether the handler wrote the outputs.
    int32_t n = -7, min = -7, max = -7;
    ASSERT_EQ(gexServerOnRequest(c.type, &s.packets, &n, &min, &max, &s.gexGroup, &s.links), c.result);
    std::vector<Bytes> sent = s.sentPayloads();
    if (c.result != 0) {
      // A refused request sends nothing and stores no group.
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(s.gexGroup, nullptr);
      continue;
    }
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(max, c.max);
    ASSERT_NE(s.gexGroup, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0][0], SshMsgKexDhGexGroup);
    Reader group(Bytes(sent[0].begin() + 1, sent[0].end()));
    EXPECT_EQ(BN_cmp(group.mpint().get(), group14->p), 0);
    EXPECT_TRUE(BN_is_word(group.mpint().get(), 2));
  }
}

// Request and init, the hash recomputed independently with the request
// values exactly as sent (new form) or n alone (old form).
TEST(GexServerOnInit, HashCarriesTheRequestAsSent) {
  struct Case {
    int type;
    std::vector<uint32_t> request;
    const char* mode;
  } cases[] = {{34, {512, 1024, 16384}, "gex"}, {30, {2048}, "gex-old"}};
  const Bytes blob = hostKeyBlob();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Session s;
    s.negotiate("diffie-hellman-group-exchange-sha1");
    WireBuffer* in = s.incoming();
    for (uint32_t v : c.request) wirePutU32(in, v);
    // The request is stored in the Session fields, as the server keeps them, and passed into the
    // init.
    ASSERT_EQ(gexServerOnRequest(c.type, &s.packets, &s.gexN, &s.gexMin, &s.gexMax, &s.gexGroup, &s.links), 0);
    // Dropping GEX_GROUP leaves only the reply and NEWKEYS.
    wireClear(&s.packets.output);
    Bn p(BN_dup(s.gexGroup->p)), y = bnHex("0123456789abcdef0123456789abcdef"), e(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(e.get(), s.gexGroup->g, y.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    wirePutMpint(s.incoming(), e.get());
    ASSERT_EQ(gexServerOnInit(hostKey(), s.kex, c.type, s.gexN, s.gexMin, s.gexMax, &s.gexGroup, &s.links), 0);
    EXPECT_EQ(s.gexGroup, nullptr) << "the group is released by the init";
    std::vector<Bytes> sent = s.sentPayloads();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0][0], SshMsgKexDhGexReply);
    EXPECT_EQ(sent[1], Bytes{SshMsgNewKeys});
    Reader reply(Bytes(sent[0].begin() + 1, sent[0].end()));
    EXPECT_EQ(reply.string(), blob);
    Bn f = reply.mpint();
    Bytes signature = reply.string();
    EXPECT_EQ(keyRecordVerify(hostKey(), signature.data(), static_cast<uint32_t>(signature.size()),
                              s.kex->sessionId.data(), 20, &s.compat),
              1);
    if (!havePython()) continue;
    std::ostringstream args;
    // "gex" hashes min, n and max, while "gex-old" hashes n alone. Values go out in hex because
    // the script parses base 16, and g is passed as the literal 2.
    args << kClientVersion << " " << kServerVersion << " "
         << toHex(wirePtr(&s.kex->peerPayload), wireLength(&s.kex->peerPayload)) << " "
         << toHex(wirePtr(&s.kex->ownPayload), wireLength(&s.kex->ownPayload)) << " " << toHex(blob) << " "
         << c.mode << " " << std::hex << s.gexMin << " " << s.gexN << " " << s.gexMax << " " << hexOf(p.get())
         << " 2 " << hexOf(e.get()) << " " << hexOf(f.get()) << " " << hexOf(y.get());
    auto ref = python(kHashScript, args.str());
    ASSERT_EQ(ref.status, 0);
    EXPECT_EQ(ref.output, toHex(s.kex->sessionId.data(), 20) + "\n");
  }
  // An init without a stored group fails.
  Session s;
  s.negotiate("diffie-hellman-group-exchange-sha1");
  DhGroup* none = nullptr;
  // A null stored group makes the init fail with 1.
  EXPECT_EQ(gexServerOnInit(hostKey(), s.kex, 34, 2048, 1024, 8192, &none, &s.links), 1);
}

// A real client (paramiko) runs a whole key exchange against the server side
// over a socket pair: it checks the host-key signature over its own exchange
// hash, and its first message after NEWKEYS only reads here if both sides
// derived the same keys.
const char* kParamikoClient = R"(
import socket, sys, paramiko
fd, kex, cipher, mac, zlib, keytype = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] == "1", sys.argv[6]
t = paramiko.Transport(socket.socket(fileno=fd))
o = t.get_security_options()
o.kex, o.key_types, o.ciphers, o.digests = [kex], [keytype], [cipher], [mac]
t.use_compression(zlib)
try:
    t.start_client(timeout=10)
    print("sid", t.session_id.hex())
    print("key", t.get_remote_server_key().asbytes().hex())
    sys.stdout.flush()
    t.auth_none("user")
except Exception as e:
    print("error", type(e).__name__)
t.close()
)";

// The outcome of one server run over the socket, read by EveryMethodCompletes.
struct ServerRun {
  bool serviceRequested = false;  // "ssh-userauth" read through the new keys
  std::string failure;
  int gexType = 0;
  // Stays -1 when no incoming keys were installed.
  int compressionKind = -1;
  std::string sessionId;
};

// Drives the server side over fd until the client's first post-exchange
// message, a failure, or 15 seconds.
ServerRun runServer(int fd, const KeyRecord* key) {
  // The server writes its version line, collects the client's version line up to a newline, and
  // then hands every later byte to the packet layer. Each loop flushes pending output first, then
  // asks for the next message. Type 0 means more bytes are needed, so the loop polls with whatever
  // remains of the deadline.
  ServerRun run;
  Session s;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string greeting = std::string(kServerVersion) + "\r\n";
  test::writeAll(fd, greeting.data(), greeting.size());
  std::string received;
  bool haveVersion = false;
  for (;;) {
    if (wireLength(&s.packets.output)) {
      if (!test::writeAll(fd, wirePtr(&s.packets.output), wireLength(&s.packets.output))) return run.failure = "write", run;
      wireClear(&s.packets.output);
    }
    int type = 0;
    if (haveVersion) type = packetNextMessage(&s.links);
    if (type == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return run.failure = "timeout", run;
      uint8_t buffer[8192];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return run.failure = "client closed", run;
      if (haveVersion) {
        wirePutBytes(&s.packets.input, buffer, static_cast<uint32_t>(n));
        continue;
      }
      received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
      size_t eol = received.find('\n');
      if (eol == std::string::npos) continue;
      // A trailing carriage return is stripped before the version enters the hash.
      s.clientVersion = received.substr(0, eol > 0 && received[eol - 1] == '\r' ? eol - 1 : eol);
      // Bytes read past the version line are already packet data.
      wirePutBytes(&s.packets.input, received.data() + eol + 1, static_cast<uint32_t>(received.size() - eol - 1));
      haveVersion = true;
      // Setup waits for the client's version, and the host-key algorithm is chosen to match the
      // key kind.
      s.setUp(key->kind == KeyKindDsa ? "ssh-dss" : "ssh-rsa");
      continue;
    }
    int failed = 0;
    switch (type) {
      case SshMsgKexInit:
        // Short-circuit evaluation means the offer is answered only if it was received correctly.
        failed = kexOfferReceive(s.kex, &s.packets) || kexOfferAnswer(s.kex, &s.links);
        break;
      case SshMsgKexDhInit:
        // KEXDH_INIT shares its number with the old group-exchange request, so during group
        // exchange it is handled as a request.
        if (s.kex->kexKind != KexKindGroupExchange) {
          failed = dhServerOnInit(key, s.kex, &s.links);
          break;
        }
        [[fallthrough]];
      case SshMsgKexDhGexRequest:
        run.gexType = s.gexType = type;
        failed = gexServerOnRequest(type, &s.packets, &s.gexN, &s.gexMin, &s.gexMax, &s.gexGroup, &s.links);
        break;
      case SshMsgKexDhGexInit:
        failed = gexServerOnInit(key, s.kex, s.gexType, s.gexN, s.gexMin, s.gexMax, &s.gexGroup, &s.links);
        break;
      case SshMsgNewKeys:
        kexComplete(s.kex);
        break;
      // This message arrives under the new keys, so reading it proves that both sides derived the
      // same keys.
      case 5: {  // SERVICE_REQUEST
        uint32_t n = 0;
        char* name = wireGetString(&s.packets.incomingPacket, &n);
        run.serviceRequested = name && std::string(name, n) == "ssh-userauth";
        wireFreeString(name, n);
        run.compressionKind = s.packets.incomingKeys ? s.packets.incomingKeys->compression.kind : -1;
        run.sessionId = toHex(s.kex->sessionId.data(), s.kex->sessionId.size());
        return run;
      }
      default:
        return run.failure = "message " + std::to_string(type), run;
    }
    if (failed) return run.failure = "step failed at message " + std::to_string(type), run;
  }
}

// paramiko checks the host-key signature over its own exchange hash. Its printed session id and
// host key must then match the server's, one case for each method, cipher, MAC, compression and
// host-key combination.
TEST(KeyExchangeWithParamiko, EveryMethodCompletes) {
  if (test::runCommand("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1").status != 0)
    GTEST_SKIP() << "python3-paramiko is not installed";
  struct Case {
    const char* method;
    const char* cipher;
    const char* mac;
    bool zlib;
    bool dsa;  // DSA host key instead of RSA
  } cases[] = {
      {"diffie-hellman-group1-sha1", "aes128-ctr", "hmac-sha1", false, false},
      {"diffie-hellman-group14-sha1", "aes256-ctr", "hmac-md5", true, false},
      {"diffie-hellman-group-exchange-sha1", "aes128-cbc", "hmac-sha1-96", false, false},
      {"diffie-hellman-group-exchange-sha1", "3des-cbc", "hmac-md5-96", true, false},
      {"diffie-hellman-group14-sha1", "aes192-ctr", "hmac-sha1", false, true},
  };
  test::TempDir dir;
  test::writeFile(dir.file("client.py"), std::string(kParamikoClient));
  HostKey dsaKey;
  // A failed DSA key load or ssh-keygen run fails only the DSA case.
  if (test::sshKeygen("dsa", dir.file("dsa"))) {
    EVP_PKEY* pkey = nullptr;
    if (loadPrivateKeyPem(dir.file("dsa").c_str(), nullptr, &pkey) == KeyLoadOk) dsaKey.reset(keyRecordFromKey(pkey));
    EVP_PKEY_free(pkey);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.cipher + " " + c.mac + (c.dsa ? " ssh-dss" : ""));
    if (c.dsa && !dsaKey) {
      ADD_FAILURE() << "no DSA key from ssh-keygen";
      continue;
    }
    const KeyRecord* key = c.dsa ? dsaKey.get() : hostKey();
    uint8_t* rawBlob = nullptr;
    uint32_t blobLength = 0;
    keyRecordToBlob(key, &rawBlob, &blobLength);
    const std::string blob = toHex(rawBlob, blobLength);
    std::free(rawBlob);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With close-on-exec set on the server's end, the client process keeps only its own end of the
    // pair.
    fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    // timeout 30 bounds the client process, and runServer gives up after 15 seconds.
    std::string command = "timeout 30 /usr/bin/python3 " + dir.file("client.py") + " " + std::to_string(sv[1]) + " " +
                          c.method + " " + c.cipher + " " + c.mac + (c.zlib ? " 1" : " 0") +
                          (c.dsa ? " ssh-dss" : " ssh-rsa");
    FILE* client = popen(command.c_str(), "r");
    // Closing the parent's copy of the client end lets the socket close once the client exits.
    close(sv[1]);
    ASSERT_NE(client, nullptr);
    // The server runs in this thread while the client talks to it, and the client's output is read
    // afterwards.
    ServerRun run = runServer(sv[0], key);
    close(sv[0]);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, client)) > 0) output.append(buffer, n);
    pclose(client);

    EXPECT_EQ(run.failure, "");
    EXPECT_TRUE(run.serviceRequested) << output;
    EXPECT_NE(output.find("sid " + run.sessionId + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("key " + blob + "\n"), std::string::npos) << output;
    // A compression kind of 1 means zlib and 0 means none.
    EXPECT_EQ(run.compressionKind, c.zlib ? 1 : 0);
    if (std::string(c.method).find("exchange") != std::string::npos) {
      // The paramiko client sends the new-form request, type 34.
      EXPECT_EQ(run.gexType, SshMsgKexDhGexRequest);
    }
  }
}

}  // namespace
}  // namespace ornix
