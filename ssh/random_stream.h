// Per-connection random bytes for packet padding and KEXINIT cookies, and the
// connection's crypto scratch areas (MAC output, exchange hashes).
//
// The bytes come from OpenSSL's generator (RAND_bytes) in blocks of
// kRandomPoolSize, handed out four at a time. A generator failure is final
// for the connection: nothing is handed out from bytes the generator did not
// fill, cryptoRandomU32 returns 0 and generatorFailed stays set, and the
// packet layer then refuses to seal (the connection ends).
#pragma once

#include <cstdint>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ornix {

constexpr int32_t kRandomPoolSize = 256;  // bytes drawn from the generator at a time
constexpr int kExchangeHashSize = 20;     // SHA-1 exchange hashes

using RandomSource = int (*)(unsigned char* bytes, int n);  // 1 = filled (RAND_bytes contract)

struct CryptoScratch {
  int32_t seedPending = 1;            // 1 until the first seeding of the generator
  uint8_t pool[kRandomPoolSize] = {};
  int32_t bytesLeft = 0;              // unread bytes at the end of pool; 0: draw on next use
  int32_t generatorFailed = 0;        // 1 once the generator could not deliver
  RandomSource source = RAND_bytes;   // where the pool is filled from
  uint8_t macOutput[EVP_MAX_MD_SIZE] = {};        // last computed packet MAC
  uint8_t gexHash[kExchangeHashSize] = {};        // group-exchange hash output
  uint8_t fixedGroupHash[kExchangeHashSize] = {}; // fixed-group exchange hash output

  CryptoScratch() = default;
  CryptoScratch(const CryptoScratch&) = delete;
  CryptoScratch& operator=(const CryptoScratch&) = delete;
  ~CryptoScratch();  // wipes everything (cryptoScratchWipe)
};

// The next four random bytes as a number, the first byte as the lowest.
// Seeds the generator on the connection's first call; refills the pool when
// empty. 0 (and generatorFailed set) when the generator failed.
uint32_t cryptoRandomU32(CryptoScratch* scratch);

// Refills the pool from the source; 0, or -1 (pool wiped, generatorFailed set).
int randomStreamStir(CryptoScratch* scratch);

// Mixes a seed made of the thread id and the clock into OpenSSL's generator.
void randomSeedFromThread();

// Overwrites pool, MAC output and exchange hashes with zero; bytesLeft 0.
void cryptoScratchWipe(CryptoScratch* scratch);

}  // namespace ornix
