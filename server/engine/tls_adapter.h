// TLS over memory buffers: one context per TLS-capable listening address and
// one session per TLS connection. A session never touches a socket: the
// connection feeds received ciphertext into a memory BIO, and sealed records
// go straight into the connection's send buffer while it is attached, or wait
// in the session until the next send takes them.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

namespace ornix {

// Plaintext sealed per SSL_write: one full TLS record.
constexpr int kSslPendingSize = 16384;
// What sealing adds to a record's plaintext at most: header, nonce, tag and padding.
constexpr int kSslRecordOverhead = 512;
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
  BIO* held = nullptr;                 // sealed bytes written while no send buffer was attached
  char* target = nullptr;              // the attached send buffer, null when none
  int32_t targetLength = 0;            // bytes sealed into it
  int32_t targetCapacity = 0;
  unsigned char* pending = nullptr;    // plaintext waiting to be sealed, from pendingStart
  int32_t pendingCapacity = 0;         // kSslPendingSize, or more once grown for a data transfer
  int32_t pendingStart = 0;
  int32_t pendingLength = 0;
  int32_t pendingUsed = 0;             // how far plaintext ever reached into pending: wiped at release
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
// Seals up to max bytes (at most kSslPendingSize) of pending plaintext as one record: bytes sealed.
int sslWritePending(SslSession* session, int max);
// Grows the pending buffer to capacity bytes while it is empty: 0, 1 when it could not.
int sslReservePending(SslSession* session, int capacity);
// Records that length bytes of plaintext were written at the start of the empty pending buffer.
void sslPendingFilled(SslSession* session, int length);
// Sealed bytes go straight into buffer (capacity bytes) until sslDetachSendBuffer;
// what waited from before is moved in first. Returns the bytes already in it.
int sslAttachSendBuffer(SslSession* session, char* buffer, int capacity);
int sslSendBufferRoom(const SslSession* session);               // bytes still free in the attached buffer
int sslDetachSendBuffer(SslSession* session);                   // bytes sealed into it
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
