// SSH cipher and MAC tables, per-direction cipher contexts and packet MACs.
//
// Every cipher and the HMAC implementation are fetched from OpenSSL once per
// process. A name whose algorithm cannot be fetched (for example a legacy
// cipher without the legacy provider) is not found by the lookups and is left
// out of the offer by cipherListAvailable / macListAvailable, so it can never
// be negotiated and then fail at key change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "ssh/crypto_setup.h"
#include "ssh/random_stream.h"
#include "ssh/secret_bytes.h"

namespace ornix {

constexpr int32_t kCipherNumberNone = 0;   // legacy protocol number of "none"
constexpr int32_t kCipherNumberSsh2 = -3;  // every SSH 2 cipher

// A row of sshCipherTable.
struct CipherSpec {
  const char* name;         // as peers spell it; null ends the table
  int32_t number;           // kCipherNumberNone or kCipherNumberSsh2
  uint32_t blockSize;       // bytes; also governs padding for the stream cipher
  uint32_t keyLength;       // bytes
  const char* opensslName;  // fetched once; null for "none"
};

extern const CipherSpec sshCipherTable[];  // table order is the negotiation order's source

// The row named exactly (case-sensitive) name, or null when there is none or
// its cipher is not available in this process.
const CipherSpec* cipherSpecLookup(const char* name);

// The fetched OpenSSL cipher of a row; null for "none" or when unavailable.
const EVP_CIPHER* cipherSpecCipher(const CipherSpec* spec);

// The comma-separated list without the names cipherSpecLookup cannot find.
std::string cipherListAvailable(std::string_view list);

// One direction's cipher state; runs on from packet to packet (CBC chaining,
// RC4 and counter state).
struct CipherContext {
  int32_t plaintext = 1;            // 1 while the cipher is "none"
  EVP_CIPHER_CTX* context = nullptr;
  const CipherSpec* spec = nullptr;

  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext();                 // cipherContextCleanup
};

// Sets the context up for the cipher of spec with key (keyLength bytes) and the first
// IV-length bytes of iv; encrypt 1 or 0 (decrypt). 0, or -1 on failure (the
// context is then cleaned up and left as "none").
int cipherContextInit(const CipherSpec* spec, CipherContext* context, const uint8_t* key,
                      uint32_t keyLength, const uint8_t* iv, int encrypt);

// Runs n bytes (whole blocks) through the context; out may equal in. 0 / -1.
int cipherCrypt(CipherContext* context, uint8_t* out, const uint8_t* in, uint32_t n);

// Frees the OpenSSL context (which wipes its key schedule); back to "none".
void cipherContextCleanup(CipherContext* context);

// A row of sshMacTable.
struct MacSpec {
  const char* name;         // as peers spell it; null ends the table
  FetchedDigest digest;
  uint32_t truncateBits;    // 0 = the whole digest
};

extern const MacSpec sshMacTable[];

// One direction's MAC: negotiated parameters and key (owned by the packet layer
// once current).
struct DirectionMac {
  std::string name;
  int32_t enabled = 0;
  const EVP_MD* digest = nullptr;
  uint32_t macLength = 0;        // bytes sent and compared
  SecretBytes key;               // derived key (a whole number of digest blocks)
  uint32_t keyLength = 0;        // bytes of key used
  EVP_MAC_CTX* context = nullptr;  // keyed HMAC, made at the first tag

  DirectionMac() = default;
  DirectionMac(const DirectionMac&) = delete;
  DirectionMac& operator=(const DirectionMac&) = delete;
  ~DirectionMac();               // frees the keyed context; the key is wiped
};

// -1 when no available row has that name; else 0, and when mac is given sets
// its digest, key length (digest size) and MAC length.
int macSpecLookup(const char* name, DirectionMac* mac);

// The comma-separated list without the names macSpecLookup cannot find.
std::string macListAvailable(std::string_view list);

// HMAC(key, uint32 sequence || data) into scratch->macOutput; returns that
// area (valid until the connection's next MAC), or null on failure. The key
// must not change after the first tag.
const uint8_t* macComputeTag(DirectionMac* mac, uint32_t sequence, const uint8_t* data,
                             uint32_t length, CryptoScratch* scratch);

}  // namespace ornix
