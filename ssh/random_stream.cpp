/*
 * Hands out OpenSSL random bytes four at a time from a 256-byte pool kept in CryptoScratch. Before
 * the first refill on a connection it seeds the generator with a hash of thread id and clock.
 * cryptoRandomU32 refills through randomStreamStir when fewer than 4 bytes remain. A failed refill
 * latches generatorFailed, so every later call returns 0.
 */
#include "ssh/random_stream.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ssh/crypto_setup.h"

namespace ornix {

CryptoScratch::~CryptoScratch() { cryptoScratchWipe(this); }

void randomSeedFromThread() {
  // Sums wrap at 32 bits; each number in lower-case hex without leading zeros.
  uint32_t thread = static_cast<uint32_t>(syscall(SYS_gettid));
  uint32_t first = thread + static_cast<uint32_t>(std::time(nullptr));
  uint32_t second = first + static_cast<uint32_t>(std::time(nullptr));
  char text[32];
  int n = std::snprintf(text, sizeof text, "%x%x%x", thread, first, second);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const EVP_MD* sha1 = fetchedDigest(DigestSha1);
  // The SHA-1 digest of the hex text is mixed in; when no digest can be fetched or computed, the
  // seeding is skipped without notice.
  if (sha1 && EVP_Digest(text, static_cast<size_t>(n), digest, &digestLength, sha1, nullptr) == 1)
    RAND_seed(digest, static_cast<int>(digestLength));
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(text, sizeof text);
}

int randomStreamStir(CryptoScratch* scratch) {
  // On a failed fill the error queue is cleared and the partly filled pool wiped, so no byte the
  // generator did not report as filled is handed out.
  if (scratch->source(scratch->pool, kRandomPoolSize) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(scratch->pool, sizeof scratch->pool);
    scratch->bytesLeft = 0;
    scratch->generatorFailed = 1;
    return -1;
  }
  scratch->bytesLeft = kRandomPoolSize;
  return 0;
}

uint32_t cryptoRandomU32(CryptoScratch* scratch) {
  if (scratch->generatorFailed) return 0;
  if (scratch->bytesLeft < 4) {
    if (scratch->seedPending) randomSeedFromThread();
    scratch->seedPending = 0;
    if (randomStreamStir(scratch) != 0) return 0;
  }
  // The unread bytes sit at the end of the pool: with 256 bytes and bytesLeft 252, the next read
  // starts at offset 4.
  uint8_t* p = scratch->pool + (kRandomPoolSize - scratch->bytesLeft);
  uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  OPENSSL_cleanse(p, 4);  // handed-out bytes do not stay in the pool
  scratch->bytesLeft -= 4;
  return v;
}

void cryptoScratchWipe(CryptoScratch* scratch) {
  OPENSSL_cleanse(scratch->pool, sizeof scratch->pool);
  OPENSSL_cleanse(scratch->macOutput, sizeof scratch->macOutput);
  OPENSSL_cleanse(scratch->gexHash, sizeof scratch->gexHash);
  OPENSSL_cleanse(scratch->fixedGroupHash, sizeof scratch->fixedGroupHash);
  scratch->bytesLeft = 0;
}

}  // namespace ornix
