// TLS over memory buffers: one context per TLS-capable listening address and
// one session per TLS connection. A session never touches a socket: the
// connection moves ciphertext between its two memory BIOs and the network.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

namespace ornix {

// Plaintext sealed per SSL_write: one full TLS record.
constexpr int kSslPendingSize = 16384;
constexpr int kPassPhraseSize = 392;
constexpr const char* kSslCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";

struct SslContext {
  SSL_CTX* context = nullptr;
  char passPhrase[kPassPhraseSize] = {};
};

struct SslSession {
  SSL* ssl = nullptr;
  BIO* networkIn = nullptr;            // ciphertext from the client, read by OpenSSL
  BIO* networkOut = nullptr;           // ciphertext for the client, written by OpenSSL
  unsigned char pending[kSslPendingSize] = {};  // plaintext waiting to be sealed
  int32_t pendingLength = 0;
  int32_t failed = 0;                  // 1 after a fatal TLS error: no more data either way
};

// Process-wide set-up (providers, error strings, random seed); runs once.
void setupOpenSsl();
// Frees the calling thread's OpenSSL error state; threads that used OpenSSL call it when they end.
void releaseOpenSslThread();

SslContext* createSslContext(SslContext* record);   // context null when OpenSSL failed
// 0 on success; 1 when a PKCS#12 bundle, a certificate chain or a key could not be
// loaded, or the key does not match the certificate.
int loadKeyAndCertificate(SslContext* record, const char* certificatePath, const char* keyPath,
                          const char* passPhrase);
void releaseSslContext(SslContext* record);
int passPhraseCallback(char* buffer, int size, int rwflag, void* userData);

// The session takes its own reference on the context, so releasing the
// listener's context never pulls it from under a live connection.
SslSession* createSslSession(SslSession* record, SSL_CTX* context);
void releaseSslSession(SslSession* record);
int sslFeedSealed(SslSession* session, const void* data, int length);  // ciphertext in; bytes taken
int sslReadPlain(SslSession* session, void* buffer, int max);   // plaintext bytes, 0 when none yet
int sslWritePending(SslSession* session);                       // bytes sealed
int sslHasSealedOutput(SslSession* session);                    // 1 when ciphertext waits
int sslReadSealed(SslSession* session, void* buffer, int max);  // ciphertext bytes taken for the network
int sslAcceptStep(SslSession* session);                         // 0 in progress or done, 1 fatal
int sslHandshakeDone(SslSession* session);                      // 1 once the handshake completed
// Seals a close_notify alert into the network-out BIO.
void sslShutdown(SslSession* session);
// 1 once the peer's close_notify was received.
int sslPeerClosed(SslSession* session);
// 1 when the session failed (a bad record or handshake) and its alert, if any, has been taken for the network.
int sslFailedAndFlushed(SslSession* session);

}  // namespace ornix
