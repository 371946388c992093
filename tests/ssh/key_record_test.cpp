/*
 * Checks RSA and DSA host-key records: loading PEM private keys, naming key kinds, base64 and
 * public-key text parsing, the SSH blob form, and signing and verifying under peer quirks. Keys
 * are made once per suite by ssh-keygen and the openssl tool in a shared temporary directory.
 * Private keys become records through keyRecordFromKey and public files through
 * keyRecordParseText, so the tests can compare the two paths. Signatures are framed as a name
 * string plus a signature string and are checked against the openssl command line and paramiko in
 * both directions.
 */
#include "ssh/key_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/pem.h>

#include "ssh/wire_buffer.h"
#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::Bytes;
using test::fromHex;
using test::readFile;
using test::runCommand;
using test::TempDir;
using test::toHex;
using test::writeFile;

constexpr const char* kPassPhrase = "correct horse";

// These deleters let unique_ptr release records and OpenSSL keys through their own free functions.
struct RecordFree {
  void operator()(KeyRecord* r) const { keyRecordFree(r); }
};
using Record = std::unique_ptr<KeyRecord, RecordFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The blob comes back through out-parameters and is released with std::free after copying. A
// record of unknown kind gives an empty result.
Bytes blobOf(const KeyRecord* record) {
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  keyRecordToBlob(record, &blob, &length);
  Bytes out(blob, blob + length);
  std::free(blob);
  return out;
}

Bytes signWith(const KeyRecord* record, const Bytes& data, const PeerCompat* compat = nullptr) {
  uint8_t* blob = nullptr;
  uint32_t length = 0;
  // The signing function is chosen by record kind. Both functions have the same signature and
  // report success with 0.
  int (*sign)(const KeyRecord*, uint8_t**, uint32_t*, const uint8_t*, uint32_t, const PeerCompat*) =
      record->kind == KeyKindRsa ? rsaSignBlob : dsaSignBlob;
  EXPECT_EQ(sign(record, &blob, &length, data.data(), static_cast<uint32_t>(data.size()), compat), 0);
  Bytes out(blob, blob + length);
  std::free(blob);
  return out;
}

// keyRecordVerify returns 1 for a good signature and 0 for a well-formed one that does not match.
// It returns -1 for a blob it will not read or a key it will not use.
int verify(const KeyRecord* record, const Bytes& signature, const Bytes& data, const PeerCompat* compat = nullptr) {
  return keyRecordVerify(record, signature.data(), static_cast<uint32_t>(signature.size()), data.data(),
                         static_cast<uint32_t>(data.size()), compat);
}

// A signature blob: string name, string signature (+ extra bytes after it).
Bytes frame(const char* name, const Bytes& signature, const Bytes& trailing = {}) {
  // Builds altered signature blobs for the tests; the trailing bytes go after the second string.
  WireBuffer b;
  wireInit(&b);
  wirePutCString(&b, name);
  wirePutString(&b, signature.data(), static_cast<uint32_t>(signature.size()));
  wirePutBytes(&b, trailing.data(), static_cast<uint32_t>(trailing.size()));
  Bytes out(wirePtr(&b), wirePtr(&b) + wireLength(&b));
  wireFree(&b);
  return out;
}

// The inner signature string of a framed blob.
Bytes unframe(const Bytes& blob) {
  // The name string is read and dropped, and the second string, the raw signature, is returned.
  WireBuffer b;
  wireInit(&b);
  wirePutBytes(&b, blob.data(), static_cast<uint32_t>(blob.size()));
  uint32_t n = 0;
  wireFreeString(wireGetString(&b, &n), n);
  char* s = wireGetString(&b, &n);
  Bytes out(s, s + n);
  wireFreeString(s, n);
  wireFree(&b);
  return out;
}

// A raw DSA signature is r followed by s, 20 bytes each. The DER form is what the openssl command
// line reads and writes.
Bytes dsaRawToDer(const Bytes& raw) {
  DSA_SIG* sig = DSA_SIG_new();
  DSA_SIG_set0(sig, BN_bin2bn(raw.data(), 20, nullptr), BN_bin2bn(raw.data() + 20, 20, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_DSA_SIG(sig, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  DSA_SIG_free(sig);
  return out;
}

Bytes dsaDerToRaw(const Bytes& der) {
  const unsigned char* p = der.data();
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  const BIGNUM *r, *s;
  DSA_SIG_get0(sig, &r, &s);
  Bytes raw(40);
  // BN_bn2binpad left-pads each number with zeros to 20 bytes, because DER drops leading zeros and
  // the raw form needs fixed halves.
  BN_bn2binpad(r, raw.data(), 20);
  BN_bn2binpad(s, raw.data() + 20, 20);
  DSA_SIG_free(sig);
  return raw;
}

// Generates a fresh RSA key of exactly the given bit length; the EVP_PKEY is freed once the record
// is made.
Record rsaRecordOfBits(int bits) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  return Record(keyRecordFromKey(key.get()));
}

// Keys made once by OpenSSH's ssh-keygen (PEM form) for the whole suite.
class KeyRecordTest : public ::testing::Test {
 protected:
  // Runs once before the suite and makes five keys. Two are RSA 2048 and DSA keys with comments,
  // and one is a 1024-bit RSA key locked with kPassPhrase. The last two are a 768-bit RSA key and
  // a P-256 EC key, both of which the loader refuses. An ASSERT failure here returns early and
  // skips the remaining commands.
  static void SetUpTestSuite() {
    dir = new TempDir;
    for (const char* command :
         {"ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C rsa-comment -f %s/rsa",
          "ssh-keygen -q -t dsa -m PEM -N '' -C dsa-comment -f %s/dsa",
          "ssh-keygen -q -t rsa -b 1024 -m PEM -N 'correct horse' -f %s/rsa-locked",
          "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:768 -out %s/rsa-768.pem",
          "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out %s/ec.pem"}) {
      char line[512];
      // Each command has one %s, which is replaced by the directory path.
      std::snprintf(line, sizeof line, command, dir->path().c_str());
      // Reading input from /dev/null keeps ssh-keygen from prompting, and all output is silenced.
      ASSERT_EQ(runCommand(std::string(line) + " </dev/null >/dev/null 2>&1").status, 0) << line;
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // The default pass "" serves unencrypted keys. owned frees the EVP_PKEY at return, after
  // keyRecordFromKey has built the record from it.
  static Record loadRecord(const std::string& name, const char* pass = "") {
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(loadPrivateKeyPem(dir->file(name).c_str(), pass, &key), KeyLoadOk) << name;
    Pkey owned(key);
    return Record(keyRecordFromKey(key));
  }
  // A .pub line is "name base64 comment". Parsing must stop right after the base64 word, leaving
  // the cursor at the space before the comment that ssh-keygen -C wrote.
  static Record parsePublicFile(const std::string& name, int32_t kind = KeyKindUnspecified) {
    Bytes text = readFile(dir->file(name));
    std::string line(text.begin(), text.end());
    Record record(keyRecordNew(kind));
    const char* cursor = line.c_str();
    EXPECT_EQ(keyRecordParseText(record.get(), &cursor), 1) << name;
    EXPECT_EQ(std::string(cursor).substr(0, 8), name == "rsa.pub" ? " rsa-com" : " dsa-com");
    return record;
  }
  static TempDir* dir;
};
TempDir* KeyRecordTest::dir = nullptr;

// Names are matched exactly and case-sensitively: rsa1 gives 0, rsa and ssh-rsa give 1, dsa and
// ssh-dss give 2, and anything else gives 3. That includes the empty name, "SSH-RSA" and
// "ssh-rsa-cert".
TEST(KeyRecordNames, KindFromName) {
  const std::pair<const char*, int32_t> cases[] = {
      {"rsa1", 0}, {"rsa", 1},         {"ssh-rsa", 1}, {"dsa", 2},          {"ssh-dss", 2},
      {"SSH-RSA", 3}, {"ssh-ed25519", 3}, {"", 3},     {"ssh-rsa-cert", 3},
  };
  for (auto [name, kind] : cases) EXPECT_EQ(keyKindFromName(name), kind) << name;
}

TEST(KeyRecordNames, Base64Decoding) {
  const std::pair<const char*, const char*> cases[] = {  // text, decoded hex or "fail"
      {"QUJD", "414243"},  {"QUI=", "4142"},      {"QQ==", "41"},     {"QU\nJD", "414243"},
      {"QQ= =", "41"},     {"QUI= \t\n", "4142"}, {"", ""},           {"QUJ", "fail"},
      {"QR==", "fail"},    {"Q===", "fail"},      {"=QUJD", "fail"},  {"QQ=x", "fail"},
      {"QUI= x", "fail"},  {"QU*D", "fail"},      {"QUI=QUJD", "fail"},
  };
  // Whitespace is skipped anywhere, and padding may be followed only by more '=' or whitespace.
  // Leftover bits after the last whole byte must be zero ("QR==" fails), and an incomplete final
  // group fails. The result is the byte count, or -1.
  for (auto [text, expected] : cases) {
    uint8_t out[16];
    int n = base64Decode(out, text, sizeof out);
    EXPECT_EQ(n < 0 ? std::string("fail") : toHex(out, static_cast<size_t>(n)), expected) << text;
  }
  uint8_t small[2];
  EXPECT_EQ(base64Decode(small, "QUJD", 2), -1);  // would write past the output
  // base64DecodeWord skips leading blanks, decodes up to the next space and fails when the output
  // is smaller than the decoded word. A size of 2 is too small for QUJD, while 3 fits exactly.
  EXPECT_EQ(base64DecodeWord(" \tQUJD QUJD", small, 3 - 1), -1);
  uint8_t three[3];
  EXPECT_EQ(base64DecodeWord(" \tQUJD rest", three, 3), 3);
}

// loadPrivateKeyPem sets key only on KeyLoadOk. A wrong or empty passphrase gives
// KeyLoadUnreadable, as does a file that holds no private key. Keys of an unusable type or size
// give KeyLoadUnknownType.
TEST_F(KeyRecordTest, LoadingHostKeys) {
  struct Case {
    const char* file;
    const char* pass;
    KeyLoadResult result;
  };
  const Case cases[] = {
      {"rsa", "", KeyLoadOk},
      {"dsa", nullptr, KeyLoadOk},
      {"rsa-locked", kPassPhrase, KeyLoadOk},
      {"rsa-locked", "wrong horse", KeyLoadUnreadable},
      {"rsa-locked", "", KeyLoadUnreadable},  // no terminal prompt, just a refusal
      {"rsa.pub", "", KeyLoadUnreadable},
      {"missing", "", KeyLoadCannotOpen},
      {"rsa-768.pem", "", KeyLoadUnknownType},  // too weak for a host key
      {"ec.pem", "", KeyLoadUnknownType},
  };
  for (const Case& c : cases) {
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(loadPrivateKeyPem(dir->file(c.file).c_str(), c.pass, &key), c.result) << c.file;
    EXPECT_EQ(key != nullptr, c.result == KeyLoadOk) << c.file;
    EVP_PKEY_free(key);
  }
}

TEST_F(KeyRecordTest, DsaHostKeyNeedsA160BitSubgroup) {
  ASSERT_EQ(runCommand("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 "
                       "-pkeyopt dsa_paramgen_q_bits:224 -out " + dir->file("dsa224.param") +
                       " >/dev/null 2>&1 && openssl genpkey -paramfile " + dir->file("dsa224.param") + " -out " +
                       dir->file("dsa224.pem") + " >/dev/null 2>&1").status, 0);
  EVP_PKEY* key = nullptr;
  // A DSA key with a 224-bit subgroup is refused at load time, and no key is handed back.
  EXPECT_EQ(loadPrivateKeyPem(dir->file("dsa224.pem").c_str(), "", &key), KeyLoadUnknownType);
  EXPECT_EQ(key, nullptr);
}

TEST_F(KeyRecordTest, BlobsAndTextMatchOpenSsh) {
  for (const char* name : {"rsa", "dsa"}) {
    SCOPED_TRACE(name);
    // The record built from the private key and the one parsed from its .pub file must compare
    // equal and encode to the same blob.
    Record host = loadRecord(name);
    Record parsed = parsePublicFile(std::string(name) + ".pub");
    EXPECT_EQ(parsed->kind, host->kind);
    EXPECT_EQ(keyRecordEqual(host.get(), parsed.get()), 1);
    // Our encoding is byte for byte the blob in OpenSSH's public-key file.
    Bytes text = readFile(dir->file(std::string(name) + ".pub"));
    std::string line(text.begin(), text.end());
    Bytes fromFile(line.size());
    // The base64 word starts after the first space. fromFile is sized to the whole line, which is
    // more than the decoded blob needs, and is then cut to the decoded length.
    int n = base64DecodeWord(line.c_str() + line.find(' ') + 1, fromFile.data(), static_cast<int>(fromFile.size()));
    ASSERT_GT(n, 0);
    fromFile.resize(static_cast<size_t>(n));
    EXPECT_EQ(toHex(blobOf(host.get())), toHex(fromFile));
    // Trailing bytes after the last number are ignored.
    Bytes padded = fromFile;
    padded.insert(padded.end(), {1, 2, 3});
    // keyRecordFromBlob reads only the numbers it needs and ignores the three extra bytes.
    Record again(keyRecordFromBlob(padded.data(), static_cast<uint32_t>(padded.size())));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(keyRecordEqual(again.get(), host.get()), 1);
  }
  Record rsa = loadRecord("rsa"), dsa = loadRecord("dsa");
  // Records of different kinds compare unequal, and comparison with null gives 0.
  EXPECT_EQ(keyRecordEqual(rsa.get(), dsa.get()), 0);
  EXPECT_EQ(keyRecordEqual(rsa.get(), nullptr), 0);
}

TEST_F(KeyRecordTest, MalformedTextAndBlobs) {
  Bytes text = readFile(dir->file("rsa.pub"));
  std::string rsaLine(text.begin(), text.end());
  // "ssh-rsa " is 8 characters, so this takes the base64 word up to the space before the comment.
  std::string base64 = rsaLine.substr(8, rsaLine.find(' ', 8) - 8);
  const std::pair<std::string, int32_t> lines[] = {  // text, record kind before parsing
      {"ssh-dss " + base64, KeyKindUnspecified},       // name and blob disagree
      {"ssh-rsa " + base64, KeyKindDsa},               // record of the other kind
      {"ssh-rsa ", KeyKindUnspecified},                // nothing after the space
      {"ssh-rsa", KeyKindUnspecified},                 // no space at all
      {"ssh-ed25519 " + base64, KeyKindUnspecified},   // unknown name
      {"ssh-rsa " + base64.substr(1), KeyKindUnspecified},  // damaged base64
  };
  // Every bad line returns -1 and leaves the cursor where it started.
  for (const auto& [line, kind] : lines) {
    Record record(keyRecordNew(kind));
    const char* cursor = line.c_str();
    EXPECT_EQ(keyRecordParseText(record.get(), &cursor), -1) << line;
    EXPECT_EQ(cursor, line.c_str());
  }
  // Blob-level refusals and the unknown-name record.
  WireBuffer b;
  wireInit(&b);
  wirePutCString(&b, "ssh-ed25519");
  wirePutString(&b, "0123456789abcdef0123456789abcdef", 32);
  // An unknown algorithm name is accepted as a record of unspecified kind with no key, and it
  // encodes to an empty blob. "rsa1", a negative RSA modulus and a DSA blob with only p are
  // refused with null.
  Record unknown(keyRecordFromBlob(wirePtr(&b), wireLength(&b)));
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->kind, KeyKindUnspecified);
  EXPECT_EQ(unknown->rsa, nullptr);
  EXPECT_EQ(blobOf(unknown.get()).size(), 0u);
  wireClear(&b);
  wirePutCString(&b, "rsa1");
  EXPECT_EQ(keyRecordFromBlob(wirePtr(&b), wireLength(&b)), nullptr);
  wireClear(&b);
  wirePutCString(&b, "ssh-rsa");
  wirePutString(&b, "\x01\x00\x01", 3);
  wirePutString(&b, "\x80\x01", 2);  // negative modulus
  EXPECT_EQ(keyRecordFromBlob(wirePtr(&b), wireLength(&b)), nullptr);
  wireClear(&b);
  wirePutCString(&b, "ssh-dss");
  wirePutString(&b, "\x01", 1);  // p only
  EXPECT_EQ(keyRecordFromBlob(wirePtr(&b), wireLength(&b)), nullptr);
  wireFree(&b);
}

TEST_F(KeyRecordTest, SignaturesVerifyAndRefuseChanges) {
  Bytes data = test::patternBytes(200, 5), other = test::patternBytes(200, 6);
  for (const char* name : {"rsa", "dsa"}) {
    SCOPED_TRACE(name);
    Record host = loadRecord(name);
    Record client = parsePublicFile(std::string(name) + ".pub");
    Bytes signature = signWith(host.get(), data);
    // Signing with the private record and verifying with the one parsed from the .pub file ties
    // both loading paths to the same key.
    EXPECT_EQ(verify(client.get(), signature, data), 1);
    EXPECT_EQ(verify(client.get(), signature, other), 0);
    Bytes flipped = signature;
    // A bit flipped near the end changes the signature value but keeps the framing, so
    // verification reports 0 rather than -1.
    flipped[flipped.size() - 3] ^= 0x10;
    EXPECT_EQ(verify(client.get(), flipped, data), 0);
    // Framing errors give -1: a byte after the signature string, the other algorithm's name, or an
    // empty blob.
    Bytes trailing = frame(host->kind == KeyKindRsa ? "ssh-rsa" : "ssh-dss", unframe(signature), {0});
    EXPECT_EQ(verify(client.get(), trailing, data), -1);
    Bytes wrongName = frame(host->kind == KeyKindRsa ? "ssh-dss" : "ssh-rsa", unframe(signature));
    EXPECT_EQ(verify(client.get(), wrongName, data), -1);
    EXPECT_EQ(verify(client.get(), Bytes{}, data), -1);
  }
  // A record of unspecified kind refuses any signature with -1.
  Record unspecified(keyRecordNew(KeyKindUnspecified));
  EXPECT_EQ(verify(unspecified.get(), Bytes{1}, data), -1);
}

TEST_F(KeyRecordTest, SignatureQuirks) {
  Bytes data = test::patternBytes(64, 9);
  Record dsa = loadRecord("dsa");
  PeerCompat bare;
  bare.quirks = kQuirkBareDsaSignature;
  // Under kQuirkBareDsaSignature a DSA signature is just the 40 bytes of r and s, with no name
  // framing. Verify accepts that form bare under the quirk and framed without it.
  Bytes raw = signWith(dsa.get(), data, &bare);
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(verify(dsa.get(), raw, data, &bare), 1);
  EXPECT_EQ(verify(dsa.get(), frame("ssh-dss", raw), data), 1);
  // Any length other than 40 is refused with -1 in both the framed and the bare form.
  for (size_t n : {39u, 41u}) {
    Bytes resized = raw;
    resized.resize(n, 0);
    EXPECT_EQ(verify(dsa.get(), frame("ssh-dss", resized), data), -1) << n;
    EXPECT_EQ(verify(dsa.get(), resized, data, &bare), -1) << n;
  }

  Record rsa = loadRecord("rsa");
  PeerCompat md5;
  md5.quirks = kQuirkRsaMd5Signature;
  Bytes overMd5 = signWith(rsa.get(), data, &md5);
  EXPECT_EQ(verify(rsa.get(), overMd5, data, &md5), 1);
  // kQuirkRsaMd5Signature signs over MD5, so a verifier without the quirk reports a mismatch, 0,
  // rather than a framing error.
  EXPECT_EQ(verify(rsa.get(), overMd5, data), 0);  // not a SHA-1 signature
}

TEST(KeyRecordRsa, ShortSignaturesArePaddedAndSmallModuliRefused) {
  Record key1024 = rsaRecordOfBits(1024);
  // Find a signature whose first byte is zero: sent without it (127 bytes) it still verifies.
  Bytes data(8, 0), inner;
  // A signature with a zero first byte turns up about once in 256 tries, so 5000 data values make
  // failing the ASSERT below very unlikely.
  for (uint32_t i = 0; i < 5000; ++i) {
    std::memcpy(data.data(), &i, sizeof i);
    inner = unframe(signWith(key1024.get(), data));
    if (inner[0] == 0) break;
  }
  ASSERT_EQ(inner[0], 0);
  ASSERT_EQ(inner.size(), 128u);
  Bytes shorter(inner.begin() + 1, inner.end());
  // Verification left-pads a short signature to the 128-byte modulus size. One longer than the
  // modulus is refused with -1.
  EXPECT_EQ(verify(key1024.get(), frame("ssh-rsa", shorter), data), 1);
  Bytes longer = inner;
  longer.insert(longer.begin(), 0);
  EXPECT_EQ(verify(key1024.get(), frame("ssh-rsa", longer), data), -1);

  // Signing with a 767-bit key succeeds, but verification refuses the key as too small; 768 bits
  // is accepted.
  Record key767 = rsaRecordOfBits(767), key768 = rsaRecordOfBits(768);
  EXPECT_EQ(verify(key767.get(), signWith(key767.get(), data), data), -1);
  EXPECT_EQ(verify(key768.get(), signWith(key768.get(), data), data), 1);
}

// Signatures cross the command-line tool of OpenSSL in both directions.
TEST_F(KeyRecordTest, SignaturesInteroperateWithOpensslCommandLine) {
  // The same data file serves every command below, for both key kinds.
  Bytes data = test::patternBytes(300, 11);
  writeFile(dir->file("data"), data);
  for (const char* name : {"rsa", "dsa"}) {
    SCOPED_TRACE(name);
    Record key = loadRecord(name);
    bool rsa = key->kind == KeyKindRsa;
    std::string pub = dir->file(std::string(name) + ".pub.pem");
    ASSERT_EQ(runCommand("openssl pkey -in " + dir->file(name) + " -pubout -out " + pub).status, 0);

    Bytes inner = unframe(signWith(key.get(), data));
    // RSA signature bytes are the same on both sides, while DSA ones move between the raw SSH form
    // and DER. Passing openssl dgst -sha1 shows the signatures are made over the SHA-1 digest.
    writeFile(dir->file("ours.sig"), rsa ? inner : dsaRawToDer(inner));
    test::CommandResult checked = runCommand("openssl dgst -sha1 -verify " + pub + " -signature " +
                                             dir->file("ours.sig") + " " + dir->file("data"));
    EXPECT_EQ(checked.status, 0) << checked.output;

    ASSERT_EQ(runCommand("openssl dgst -sha1 -sign " + dir->file(name) + " -out " + dir->file("theirs.sig") + " " +
                         dir->file("data")).status, 0);
    Bytes theirs = readFile(dir->file("theirs.sig"));
    // The openssl signature is framed the way SSH sends it before our verifier sees it.
    Bytes blob = frame(rsa ? "ssh-rsa" : "ssh-dss", rsa ? theirs : dsaDerToRaw(theirs));
    EXPECT_EQ(verify(key.get(), blob, data), 1);
  }
}

// Signature blobs cross an independent SSH implementation (paramiko).
TEST_F(KeyRecordTest, SignatureBlobsInteroperateWithParamiko) {
  if (runCommand("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1").status != 0)
    GTEST_SKIP() << "python3-paramiko is not installed";
  // The script loads the same PEM keys with paramiko. It either prints a signature blob in SSH
  // form as hex, or checks one of our blobs and prints valid or invalid.
  writeFile(dir->file("paramiko_sig.py"), std::string(R"(
import sys, warnings
warnings.simplefilter("ignore")
import paramiko
mode, kind, path, data = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
cls = paramiko.RSAKey if kind == "rsa" else paramiko.DSSKey
key = cls.from_private_key_file(path)
if mode == "sign":
    print(key.sign_ssh_data(data).asbytes().hex())
else:
    print("valid" if key.verify_ssh_sig(data, paramiko.Message(bytes.fromhex(sys.argv[5]))) else "invalid")
)"));
  Bytes data = test::patternBytes(120, 13);
  for (const char* name : {"rsa", "dsa"}) {
    SCOPED_TRACE(name);
    Record key = loadRecord(name);
    std::string script = "/usr/bin/python3 " + dir->file("paramiko_sig.py") + " ";
    std::string args = std::string(name) + " " + dir->file(name) + " " + toHex(data);
    test::CommandResult theirs = runCommand(script + "sign " + args);
    ASSERT_EQ(theirs.status, 0);
    // Only the first output line holds the hex blob.
    Bytes blob = fromHex(theirs.output.substr(0, theirs.output.find('\n')));
    EXPECT_EQ(verify(key.get(), blob, data), 1);
    test::CommandResult checked = runCommand(script + "verify " + args + " " + toHex(signWith(key.get(), data)));
    EXPECT_EQ(checked.output, "valid\n");
  }
}

}  // namespace
}  // namespace ornix
