/*
 * Runs TLS for the server through memory rather than sockets. Ciphertext from the client is
 * appended to a memory BIO by sslFeedSealed and decrypted with sslReadPlain. Outgoing plaintext
 * waits in the session's pending buffer until sslWritePending seals it. The custom send-buffer BIO
 * writes each sealed record straight into an attached caller buffer; when no buffer is attached or
 * a record does not fit, records go to the held memory BIO, which sslAttachSendBuffer or
 * sslReadSealed drain later. Contexts load PEM or PKCS#12 credentials, and a session whose
 * creation failed has a null ssl, so most calls then return at once.
 */
#include "server/engine/tls_adapter.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/file.h"
#include "ssh/crypto_setup.h"

namespace ornix {

namespace {

std::once_flag setupOnce;

bool hasPemExtension(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot && strcasecmp(dot + 1, "pem") == 0;
}

// Takes a PKCS#12 bundle: certificate and key for the context, CA certificates
// into its extra chain. Old bundles need the legacy provider (RC2, 3DES).
int loadPkcs12(SSL_CTX* context, const char* path, const char* passPhrase) {
  // The bundle is read in binary mode; failing to open, decode or parse it returns 1.
  FILE* file = std::fopen(plat::toNativePath(path).c_str(), "rb");
  if (!file) return 1;
  PKCS12* bundle = d2i_PKCS12_fp(file, nullptr);
  std::fclose(file);
  if (!bundle) return 1;
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* authorities = nullptr;
  const int parsed = PKCS12_parse(bundle, passPhrase, &key, &certificate, &authorities);
  PKCS12_free(bundle);
  if (!parsed) return 1;
  int result = 0;
  // A missing certificate or key still lets the CA chain be processed and everything be freed
  // below.
  if (!certificate || !key || SSL_CTX_use_certificate(context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1) {
    result = 1;
  }
  // Each CA is shifted off the stack. SSL_CTX_add_extra_chain_cert owns it on success, so it is
  // freed here only when adding fails; the emptied stack is freed afterwards.
  while (authorities && sk_X509_num(authorities) > 0) {
    X509* authority = sk_X509_shift(authorities);
    if (SSL_CTX_add_extra_chain_cert(context, authority) != 1) X509_free(authority);
  }
  sk_X509_free(authorities);
  EVP_PKEY_free(key);
  X509_free(certificate);
  return result;
}

// The network-out BIO: OpenSSL writes each sealed record through it straight into
// the attached send buffer; without one, or once a record does not fit, the bytes
// wait in the session's held memory BIO (and everything after them, to keep order).
int sendBufferWrite(BIO* bio, const char* data, int length) {
  auto* session = static_cast<SslSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  // A record is copied straight into the target only while held is empty, so it cannot overtake
  // earlier held bytes. Example: capacity 16384 with 16000 used leaves 384 bytes, so a 500-byte
  // record goes to held, and every later record follows it there until held is drained.
  if (session->target && BIO_ctrl_pending(session->held) == 0 &&
      length <= session->targetCapacity - session->targetLength) {
    std::memcpy(session->target + session->targetLength, data, static_cast<size_t>(length));
    session->targetLength += length;
    return length;
  }
  return BIO_write(session->held, data, length);
}

int sendBufferRead(BIO* bio, char* buffer, int max) {
  auto* session = static_cast<SslSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // An empty held BIO sets the retry flag and returns -1, which OpenSSL reads as "no data yet"
  // rather than end of file.
  const int n = max > 0 ? BIO_read(session->held, buffer, max) : 0;
  if (n > 0) return n;
  BIO_set_retry_read(bio);
  return -1;
}

// The session is null between BIO_new and BIO_set_data, so pending then reports 0. Flush succeeds
// because nothing is pushed anywhere.
long sendBufferControl(BIO* bio, int command, long, void*) {
  auto* session = static_cast<SslSession*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_PENDING:
      return session ? static_cast<long>(BIO_ctrl_pending(session->held)) : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// Marks the BIO as initialised so OpenSSL will use it; the session pointer is attached later by
// createSslSession.
int sendBufferCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Only the bytes plaintext ever reached: a large buffer of a short transfer stays untouched.
void wipePending(SslSession* session) {
  // pendingUsed is a high-water mark, capped at the capacity. Example: a 1 MiB buffer that only
  // ever held 2000 bytes has just those 2000 cleansed.
  if (session->pending && session->pendingUsed > 0)
    OPENSSL_cleanse(session->pending, static_cast<size_t>(std::min(session->pendingUsed, session->pendingCapacity)));
  session->pendingUsed = 0;
}

std::once_flag sendBufferOnce;
BIO_METHOD* sendBufferType = nullptr;

// Made once and kept for the life of the process.
const BIO_METHOD* sendBufferMethod() {
  std::call_once(sendBufferOnce, [] {
    // If any setter fails, the method is freed and sendBufferType stays null. call_once does not
    // retry, so every later createSslSession then fails.
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "send buffer");
    if (method && BIO_meth_set_write(method, sendBufferWrite) && BIO_meth_set_read(method, sendBufferRead) &&
        BIO_meth_set_ctrl(method, sendBufferControl) && BIO_meth_set_create(method, sendBufferCreate)) {
      sendBufferType = method;
    } else {
      BIO_meth_free(method);
    }
  });
  return sendBufferType;
}

}  // namespace

void setupOpenSsl() {
  // Runs once per process; later calls return immediately.
  std::call_once(setupOnce, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    setupCryptoProviders();
    // OpenSSL seeds itself from the system; this adds the thread, an address and
    // the time as extra input, which never weakens it.
    const uintptr_t thread = static_cast<uintptr_t>(pthread_self());
    const uintptr_t mixed = thread + reinterpret_cast<uintptr_t>(&setupOnce);
    char text[64];
    std::snprintf(text, sizeof text, "%lx%lx%lx", static_cast<unsigned long>(thread),
                  static_cast<unsigned long>(mixed), static_cast<unsigned long>(mixed + std::time(nullptr)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is fed to RAND_seed only when hashing succeeded.
    if (EVP_Digest(text, std::strlen(text), digest, &length, EVP_sha1(), nullptr)) RAND_seed(digest, length);
  });
}

void releaseOpenSslThread() { OPENSSL_thread_stop(); }

SslContext* createSslContext(SslContext* record) {
  setupOpenSsl();
  // If SSL_CTX_new fails, context stays null and the record is still returned;
  // loadKeyAndCertificate then returns 1.
  record->context = SSL_CTX_new(TLS_server_method());
  if (record->context) {
    SSL_CTX_set_options(record->context, SSL_OP_ALL);
    SSL_CTX_set_cipher_list(record->context, kSslCipherList);
  }
  record->passPhrase[0] = 0;
  return record;
}

// Copies the phrase, truncated to size - 1 plus a terminator, and returns its length without the
// terminator. Example: size 8 and a 10-character phrase copy 7 characters and return 7.
int passPhraseCallback(char* buffer, int size, int, void* userData) {
  const char* phrase = static_cast<const char*>(userData);
  if (!buffer || size <= 0 || !phrase) return 0;
  int length = static_cast<int>(std::strlen(phrase));
  if (length > size - 1) length = size - 1;
  std::memcpy(buffer, phrase, length);
  buffer[length] = 0;
  return length;
}

int loadKeyAndCertificate(SslContext* record, const char* certificatePath, const char* keyPath,
                          const char* passPhrase) {
  if (!record->context) return 1;
  // The phrase is copied into the record so it lives as long as the context's callback user data;
  // snprintf truncates it to the array.
  std::snprintf(record->passPhrase, sizeof record->passPhrase, "%s", passPhrase ? passPhrase : "");
  SSL_CTX_set_default_passwd_cb_userdata(record->context, record->passPhrase);
  SSL_CTX_set_default_passwd_cb(record->context, passPhraseCallback);

  int result = 0;
  // Only a .pem extension selects PEM. Otherwise certificatePath is read as a PKCS#12 bundle
  // holding both certificate and key, and keyPath is not used.
  if (hasPemExtension(certificatePath)) {
    // An empty path skips that load. Both loads are tried even if the first fails, so the result
    // is 1 if either fails.
    if (certificatePath[0] &&
        SSL_CTX_use_certificate_chain_file(record->context, plat::toNativePath(certificatePath).c_str()) != 1) {
      result = 1;
    }
    if (keyPath[0] &&
        SSL_CTX_use_PrivateKey_file(record->context, plat::toNativePath(keyPath).c_str(), SSL_FILETYPE_PEM) != 1) {
      result = 1;
    }
  } else {
    result = loadPkcs12(record->context, certificatePath, record->passPhrase);
  }
  // Checks that the key matches the certificate, only after both loads succeeded.
  if (result == 0 && SSL_CTX_check_private_key(record->context) != 1) result = 1;
  // Empties this thread's OpenSSL error queue so stale errors cannot affect a later SSL_get_error.
  ERR_clear_error();
  return result;
}

void releaseSslContext(SslContext* record) {
  SSL_CTX_free(record->context);
  record->context = nullptr;
  OPENSSL_cleanse(record->passPhrase, sizeof record->passPhrase);
}

SslSession* createSslSession(SslSession* record, SSL_CTX* context) {
  record->target = nullptr;
  record->targetLength = record->targetCapacity = 0;
  record->pendingStart = record->pendingLength = record->pendingUsed = 0;
  record->failed = 0;
  record->pending = new (std::nothrow) unsigned char[kSslPendingSize];
  record->pendingCapacity = record->pending ? kSslPendingSize : 0;
  record->ssl = context ? SSL_new(context) : nullptr;  // SSL_new takes its own reference on the context
  record->networkIn = BIO_new(BIO_s_mem());
  const BIO_METHOD* method = sendBufferMethod();
  record->networkOut = method ? BIO_new(method) : nullptr;
  record->held = BIO_new(BIO_s_mem());
  // On any allocation failure, ssl and both network BIOs are freed, and failed is set.
  if (!record->ssl || !record->networkIn || !record->networkOut || !record->held || !record->pending) {
    SSL_free(record->ssl);
    BIO_free(record->networkIn);
    BIO_free(record->networkOut);
    record->ssl = nullptr;
    record->networkIn = record->networkOut = nullptr;
    record->failed = 1;
    return record;
  }
  BIO_set_data(record->networkOut, record);
  // An empty read BIO means "no data yet", not end of file.
  BIO_set_mem_eof_return(record->networkIn, -1);
  // SSL_set_bio hands both network BIOs to ssl, so SSL_free later releases them. held stays owned
  // by the session and is freed separately.
  SSL_set_bio(record->ssl, record->networkIn, record->networkOut);
  SSL_set_accept_state(record->ssl);
  return record;
}

void releaseSslSession(SslSession* record) {
  SSL_free(record->ssl);  // frees both network BIOs
  record->ssl = nullptr;
  record->networkIn = record->networkOut = nullptr;
  BIO_free(record->held);
  record->held = nullptr;
  record->target = nullptr;
  wipePending(record);
  delete[] record->pending;
  record->pending = nullptr;
  record->pendingCapacity = record->pendingStart = record->pendingLength = 0;
}

// Returns how many ciphertext bytes were queued for the next SSL_read or SSL_accept, or 0.
int sslFeedSealed(SslSession* session, const void* data, int length) {
  if (!session->ssl || length <= 0) return 0;
  const int written = BIO_write(session->networkIn, data, length);
  return written > 0 ? written : 0;
}

namespace {
// Temporary conditions wait for more ciphertext; anything else ends the session.
bool isFatal(SslSession* session, int result) {
  // A close_notify from the peer (ZERO_RETURN) neither sets failed nor counts as fatal;
  // sslPeerClosed reports it instead. Every other error marks the session failed.
  const int error = SSL_get_error(session->ssl, result);
  if (error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
  if (error != SSL_ERROR_ZERO_RETURN) session->failed = 1;
  ERR_clear_error();
  return error != SSL_ERROR_ZERO_RETURN;
}
}  // namespace

int sslReadPlain(SslSession* session, void* buffer, int max) {
  if (!session->ssl || session->failed || max <= 0) return 0;
  const int result = SSL_read(session->ssl, buffer, max);
  // A negative result is classified and 0 is returned, so callers tell waiting from failure by the
  // failed flag.
  if (result >= 0) return result;
  isFatal(session, result);
  return 0;
}

// The caller has just written length bytes at the start of pending; the high-water mark keeps
// wipePending covering them.
void sslPendingFilled(SslSession* session, int length) {
  session->pendingStart = 0;
  session->pendingLength = length;
  session->pendingUsed = std::max(session->pendingUsed, length);
}

// Seals at most min(pendingLength, kSslPendingSize, max) bytes. Example: 10000 pending and max
// 4096, fully written, leave start 4096 and length 5904. Once the buffer empties, start returns to
// 0.
int sslWritePending(SslSession* session, int max) {
  if (!session->ssl || session->failed || session->pendingLength <= 0 || max <= 0) return 0;
  session->pendingUsed = std::max(session->pendingUsed, session->pendingStart + session->pendingLength);
  const int piece = std::min({session->pendingLength, kSslPendingSize, max});
  const int result = SSL_write(session->ssl, session->pending + session->pendingStart, piece);
  if (result > 0) {
    session->pendingStart += result;
    session->pendingLength -= result;
    if (session->pendingLength == 0) session->pendingStart = 0;
    return result;
  }
  isFatal(session, result);
  return 0;
}

// Only grows the buffer; returns 0 when the current capacity already suffices. Unsent plaintext is
// never copied over, so growing is refused (1) while any is pending. The old buffer is cleansed
// before it is freed.
int sslReservePending(SslSession* session, int capacity) {
  if (capacity <= session->pendingCapacity) return 0;
  if (session->pendingLength > 0) return 1;
  auto* grown = new (std::nothrow) unsigned char[capacity];
  if (!grown) return 1;
  wipePending(session);
  delete[] session->pending;
  session->pending = grown;
  session->pendingCapacity = capacity;
  session->pendingStart = 0;
  return 0;
}

// Held bytes are moved into the new buffer first, so later direct writes stay in order. Returns
// how many bytes the buffer already holds.
int sslAttachSendBuffer(SslSession* session, char* buffer, int capacity) {
  session->target = buffer;
  session->targetCapacity = capacity;
  session->targetLength = 0;
  if (session->held && BIO_ctrl_pending(session->held) > 0) {
    const int n = BIO_read(session->held, buffer, capacity);
    if (n > 0) session->targetLength = n;
  }
  return session->targetLength;
}

int sslSendBufferRoom(const SslSession* session) {
  return session->target ? session->targetCapacity - session->targetLength : 0;
}

// Must be called before the buffer goes away, because sendBufferWrite writes through target.
// Returns the bytes placed in it.
int sslDetachSendBuffer(SslSession* session) {
  const int length = session->targetLength;
  session->target = nullptr;
  session->targetLength = session->targetCapacity = 0;
  return length;
}

int sslHasSealedOutput(SslSession* session) {
  if (!session->ssl) return 0;
  // When held is empty, pending plaintext is sealed first. With no buffer attached, its records
  // land in held and count as output.
  if (session->pendingLength > 0 && BIO_ctrl_pending(session->held) == 0) sslWritePending(session, kSslPendingSize);
  return BIO_ctrl_pending(session->held) > 0 ? 1 : 0;
}

int sslReadSealed(SslSession* session, void* buffer, int max) {
  if (!session->held || max <= 0 || BIO_ctrl_pending(session->held) == 0) return 0;
  const int result = BIO_read(session->held, buffer, max);
  return result > 0 ? result : 0;
}

// Returns 0 both when the handshake is complete and while it waits for ciphertext;
// sslHandshakeDone tells the two apart. Returns 1 on a fatal error.
int sslAcceptStep(SslSession* session) {
  if (!session->ssl || session->failed) return 1;
  const int result = SSL_accept(session->ssl);
  if (result == 1) return 0;
  return isFatal(session, result) ? 1 : 0;
}

int sslHandshakeDone(SslSession* session) { return session->ssl && SSL_is_init_finished(session->ssl) ? 1 : 0; }

void sslShutdown(SslSession* session) {
  if (!session->ssl || session->failed || !SSL_is_init_finished(session->ssl)) return;
  // close_notify is sent once, only after a completed handshake; its record leaves through
  // networkOut like any other.
  if (!(SSL_get_shutdown(session->ssl) & SSL_SENT_SHUTDOWN)) SSL_shutdown(session->ssl);
  ERR_clear_error();
}

int sslFailedAndFlushed(SslSession* session) {
  // A failed session counts as finished only once its held bytes, such as an alert, have been
  // sent.
  return session->failed && (!session->held || BIO_ctrl_pending(session->held) == 0) ? 1 : 0;
}

int sslPeerClosed(SslSession* session) {
  return session->ssl && (SSL_get_shutdown(session->ssl) & SSL_RECEIVED_SHUTDOWN) ? 1 : 0;
}

}  // namespace ornix
