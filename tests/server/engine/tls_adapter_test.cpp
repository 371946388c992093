// TLS adapter: contexts from PEM and PKCS#12 files, and sessions over memory
// buffers driven against an in-process OpenSSL client.
#include "server/engine/tls_adapter.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace ornix {
namespace {

namespace fs = std::filesystem;

// Runs the command in a subshell with all output discarded and returns what std::system reports,
// which is 0 only when the command ran and exited with status 0.
int sh(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()); }

// Certificates made once for the whole suite: a CA chain (root -> intermediate
// -> server) in PEM and PKCS#12 form, and the server key with and without a pass phrase.
class TlsFiles : public ::testing::Environment {
 public:
  // Shared by SetUp, TearDown and file(); it is empty until the environment's SetUp runs, so
  // file() only gives usable paths inside tests.
  static fs::path dir;
  void SetUp() override {
    // The process id keeps two test processes running at once from sharing or deleting each
    // other's folder.
    dir = fs::temp_directory_path() / ("ornix-tls-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string cfg = d + "/ca.cnf";
    FILE* f = std::fopen(cfg.c_str(), "w");
    // The v3_ca section is applied only to the intermediate (through -extfile ca.cnf -extensions
    // v3_ca below), marking it as an authority that may sign certificates.
    std::fputs("[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n", f);
    std::fclose(f);
    // Each key is written unencrypted (-nodes), and each certificate is valid for two days, which
    // is enough for one run.
    ASSERT_EQ(0, sh("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem "
                    "-days 2 -subj /CN=root -addext basicConstraints=critical,CA:TRUE"));
    ASSERT_EQ(0, sh("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout mid.key -out mid.csr -subj /CN=mid"
                    " && openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 "
                    "-extfile ca.cnf -extensions v3_ca -out mid.pem"));
    // The server certificate for localhost is signed by the intermediate, not the root, so a full
    // chain has three certificates.
    ASSERT_EQ(0, sh("cd " + d + " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                    "-subj /CN=localhost && openssl x509 -req -in server.csr -CA mid.pem -CAkey mid.key "
                    "-CAcreateserial -days 2 -out server.crt"));
    // The chain runs leaf, intermediate, root. The upper-case extension is what the
    // PemChainUppercaseExtension case loads.
    ASSERT_EQ(0, sh("cd " + d + " && cat server.crt mid.pem root.pem > chain.PEM"));
    // The same server key, encrypted with AES-256 under the pass phrase "secret"; it is used by
    // both pass-phrase cases.
    ASSERT_EQ(0, sh("cd " + d + " && openssl pkey -in server.key -aes256 -passout pass:secret -out locked.pem"));
    // The bundle carries the leaf, its key and both authorities, so a handshake from it delivers
    // three certificates.
    ASSERT_EQ(0, sh("cd " + d + " && cat mid.pem root.pem > cas.pem && openssl pkcs12 -export -in server.crt "
                    "-inkey server.key -certfile cas.pem -passout pass:bundlepw -out bundle.p12"));
    // Without -certfile this bundle holds only the leaf, which is why its case expects a chain of
    // one.
    ASSERT_EQ(0, sh("cd " + d + " && openssl pkcs12 -export -legacy -in server.crt -inkey server.key "
                    "-passout pass:bundlepw -out legacy.pfx"));
  }
  void TearDown() override { fs::remove_all(dir); }
};
fs::path TlsFiles::dir;
// Registered during static initialisation so that the files exist before the first test; gtest
// owns the environment object.
const auto* const tlsFiles = ::testing::AddGlobalTestEnvironment(new TlsFiles);

std::string file(const char* name) { return (TlsFiles::dir / name).string(); }

// A client SSL over its own pair of memory BIOs, pumped against a server session.
struct Client {
  // The context and both BIOs are made by member initialisers, before the constructor body uses
  // them.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  Client() {
    // Without verification the client accepts a chain whose root it does not trust. The chain it
    // received can still be read afterwards.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(context);
    // An empty input BIO reports "retry" instead of end of file, so a client waiting for server
    // bytes stalls instead of failing.
    BIO_set_mem_eof_return(in, -1);
    // The SSL takes both BIOs, and SSL_free releases them with it, so the destructor frees
    // neither.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

// Moves ciphertext both ways until neither side has anything left to say.
void pump(Client& client, SslSession& server) {
  char buffer[8192];
  // The cap of 50 rounds turns a handshake that never finishes into a failed assertion in the
  // caller instead of a hang.
  for (int round = 0; round < 50; ++round) {
    SSL_do_handshake(client.ssl);
    bool moved = false;
    int n;
    while ((n = BIO_read(client.out, buffer, sizeof buffer)) > 0) {
      sslFeedSealed(&server, buffer, n);
      moved = true;
    }
    sslAcceptStep(&server);
    while ((n = sslReadSealed(&server, buffer, sizeof buffer)) > 0) {
      BIO_write(client.in, buffer, n);
      moved = true;
    }
    // Stops only after a round in which no bytes moved either way, so data sent after the
    // handshake (such as session tickets) is still delivered.
    if (!moved && SSL_is_init_finished(client.ssl)) return;
  }
}

struct ContextCase {
  const char* name;
  const char* certificate;
  const char* key;
  const char* passPhrase;
  // 0 when the load should succeed, 1 when it should fail.
  int result;
  int chainLength;  // certificates the client receives; 0 when no handshake is expected
};

class TlsContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(TlsContextTest, LoadsAndServes) {
  const ContextCase& c = GetParam();
  SslContext context;
  createSslContext(&context);
  ASSERT_NE(context.context, nullptr);
  // PKCS#12 cases pass an empty key path because the key comes from the bundle itself.
  EXPECT_EQ(loadKeyAndCertificate(&context, file(c.certificate).c_str(), c.key[0] ? file(c.key).c_str() : "",
                                  c.passPhrase),
            c.result);
  if (c.chainLength > 0) {
    SslSession session;
    createSslSession(&session, context.context);
    releaseSslContext(&context);  // the session keeps its own reference
    Client client;
    pump(client, session);
    ASSERT_TRUE(SSL_is_init_finished(client.ssl));
    EXPECT_EQ(sslHandshakeDone(&session), 1);
    // The client's peer chain includes the leaf: for chain.PEM that is leaf, intermediate and
    // root, which makes 3.
    EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(client.ssl)), c.chainLength);
    releaseSslSession(&session);
  }
  releaseSslContext(&context);
}

// The lambda names each instance after its case, for example
// Files/TlsContextTest.LoadsAndServes/PemKeyWrongPassPhrase.
INSTANTIATE_TEST_SUITE_P(
    Files, TlsContextTest,
    ::testing::Values(ContextCase{"PemChainUppercaseExtension", "chain.PEM", "server.key", "", 0, 3},
                      ContextCase{"PemKeyWithPassPhrase", "chain.PEM", "locked.pem", "secret", 0, 3},
                      ContextCase{"PemKeyWrongPassPhrase", "chain.PEM", "locked.pem", "wrong", 1, 0},
                      ContextCase{"Pkcs12WithTwoAuthorities", "bundle.p12", "", "bundlepw", 0, 3},
                      ContextCase{"Pkcs12LegacyCiphers", "legacy.pfx", "", "bundlepw", 0, 1},
                      ContextCase{"Pkcs12WrongPassPhrase", "bundle.p12", "", "nope", 1, 0},
                      ContextCase{"MissingFile", "absent.pem", "absent.key", "", 1, 0},
                      ContextCase{"KeyOfAnotherCertificate", "chain.PEM", "root.key", "", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class TlsSessionTest : public ::testing::Test {
 protected:
  // Every session test starts with a finished handshake over chain.PEM and the unencrypted key.
  void SetUp() override {
    createSslContext(&context);
    ASSERT_EQ(loadKeyAndCertificate(&context, file("chain.PEM").c_str(), file("server.key").c_str(), ""), 0);
    createSslSession(&session, context.context);
    pump(client, session);
    ASSERT_TRUE(SSL_is_init_finished(client.ssl));
  }
  // The session is released before the context it was created from; the client member is destroyed
  // afterwards.
  void TearDown() override {
    releaseSslSession(&session);
    releaseSslContext(&context);
  }
  SslContext context;
  SslSession session;
  Client client;
};

TEST_F(TlsSessionTest, HalfARecordYieldsNothingUntilTheRest) {
  ASSERT_EQ(SSL_write(client.ssl, "hello, server", 13), 13);
  std::vector<char> record(16384);
  // A single SSL_write of 13 bytes gives one record. Requiring more than 10 bytes keeps both
  // halves fed below non-empty.
  const int n = BIO_read(client.out, record.data(), record.size());
  ASSERT_GT(n, 10);
  char plain[8192];
  // Only part of the record has arrived, so no plaintext can be opened yet and the read yields 0.
  sslFeedSealed(&session, record.data(), n / 2);
  EXPECT_EQ(sslReadPlain(&session, plain, sizeof plain), 0);
  sslFeedSealed(&session, record.data() + n / 2, n - n / 2);
  ASSERT_EQ(sslReadPlain(&session, plain, sizeof plain), 13);
  EXPECT_EQ(std::string(plain, 13), "hello, server");
}

TEST_F(TlsSessionTest, PendingPlaintextIsSealedForTheClient) {
  // Fills the pending buffer directly. sslHasSealedOutput seals it and clears pendingLength, as
  // the next checks expect.
  std::memcpy(session.pending, "reply", 5);
  session.pendingLength = 5;
  ASSERT_EQ(sslHasSealedOutput(&session), 1);
  EXPECT_EQ(session.pendingLength, 0);
  char buffer[8192];
  int n;
  while ((n = sslReadSealed(&session, buffer, sizeof buffer)) > 0) BIO_write(client.in, buffer, n);
  char plain[16];
  ASSERT_EQ(SSL_read(client.ssl, plain, sizeof plain), 5);
  EXPECT_EQ(std::string(plain, 5), "reply");
  EXPECT_EQ(sslHasSealedOutput(&session), 0);
}

// Records sealed while a send buffer is attached go straight into it; one that does
// not fit waits, with everything after it, and leads the next buffer: the client
// reads every byte once and in order.
TEST_F(TlsSessionTest, RecordsFillTheAttachedBufferAndTheRestWaitsInOrder) {
  // Needs four records of kSslPendingSize, the last carrying 1000 bytes.
  constexpr int kPlain = 3 * kSslPendingSize + 1000;
  std::string sent(kPlain, 0);
  // The pattern shifts every 5000 bytes, so a block that is repeated, dropped or out of order
  // makes received differ from sent.
  for (int i = 0; i < kPlain; ++i) sent[i] = static_cast<char>('a' + i % 23 + i / 5000);
  ASSERT_EQ(sslReservePending(&session, kPlain), 0);
  std::memcpy(session.pending, sent.data(), kPlain);
  session.pendingLength = kPlain;
  EXPECT_EQ(sslReservePending(&session, 2 * kPlain), 1) << "plaintext waits: the buffer cannot move";

  std::vector<char> wire;
  std::vector<char> buffer(kSslPendingSize + 1200);  // a record and the last short one
  // Up to ten rounds, ending once nothing is pending or sealed.
  for (int round = 0; round < 10 && (session.pendingLength > 0 || sslHasSealedOutput(&session)); ++round) {
    sslAttachSendBuffer(&session, buffer.data(), static_cast<int>(buffer.size()));
    // Two records per round: the second never fits behind the first.
    sslWritePending(&session, kSslPendingSize);
    sslWritePending(&session, kSslPendingSize);
    // Returns how many sealed bytes went into the buffer; they are appended to wire in order.
    const int n = sslDetachSendBuffer(&session);
    ASSERT_GT(n, 0);
    ASSERT_LE(n, static_cast<int>(buffer.size()));
    wire.insert(wire.end(), buffer.begin(), buffer.begin() + n);
  }
  EXPECT_EQ(session.pendingLength, 0);
  EXPECT_EQ(sslHasSealedOutput(&session), 0);
  BIO_write(client.in, wire.data(), static_cast<int>(wire.size()));
  std::string received;
  char plain[kSslPendingSize];
  int n;
  while ((n = SSL_read(client.ssl, plain, sizeof plain)) > 0) received.append(plain, n);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST_F(TlsSessionTest, CloseNotifyBothWays) {
  // Queues the server's close_notify as sealed output.
  sslShutdown(&session);
  char buffer[8192];
  int n;
  while ((n = sslReadSealed(&session, buffer, sizeof buffer)) > 0) BIO_write(client.in, buffer, n);
  char plain[16];
  // A read of 0 with SSL_ERROR_ZERO_RETURN is how OpenSSL reports a received close_notify.
  EXPECT_EQ(SSL_read(client.ssl, plain, sizeof plain), 0);
  EXPECT_EQ(SSL_get_error(client.ssl, 0), SSL_ERROR_ZERO_RETURN);

  // The client answers with its own close_notify, which is fed back into the server session below.
  SSL_shutdown(client.ssl);
  while ((n = BIO_read(client.out, buffer, sizeof buffer)) > 0) sslFeedSealed(&session, buffer, n);
  EXPECT_EQ(sslReadPlain(&session, plain, sizeof plain), 0);
  EXPECT_EQ(sslPeerClosed(&session), 1);
  EXPECT_EQ(session.failed, 0) << "an orderly close is not a failure";
}

TEST_F(TlsSessionTest, GarbageEndsTheSession) {
  const char garbage[] = "\x17\x03\x03\x00\x0fthis is not tls";
  // Subtracting 1 leaves out the terminating NUL of the string literal.
  sslFeedSealed(&session, garbage, sizeof garbage - 1);
  char plain[64];
  EXPECT_EQ(sslReadPlain(&session, plain, sizeof plain), 0);
  EXPECT_EQ(session.failed, 1);
  // A second read still yields nothing: once failed, the session stays failed.
  EXPECT_EQ(sslReadPlain(&session, plain, sizeof plain), 0);
}

}  // namespace
}  // namespace ornix
