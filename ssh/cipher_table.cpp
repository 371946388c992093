/*
 * Holds the SSH cipher and MAC name tables and binds them to OpenSSL algorithms, which
 * fetchAlgorithms fetches once per process under a once_flag. Every lookup triggers that one-time
 * fetch first, so any name whose algorithm the loaded providers lack is reported as absent.
 * CipherContext and DirectionMac each hold one direction's state. cipherContextInit builds an EVP
 * cipher context and cleans up first, so it can run again at a key change; cipherCrypt then runs
 * whole blocks through it. macComputeTag keys an HMAC context at its first use and resets it for
 * each packet. The list filters trim an offered name list to what is available.
 */
#include "ssh/cipher_table.h"

#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "ssh/crypto_setup.h"

namespace ornix {

// The last row is a sentinel with a null name, and kCipherRows counts only the rows before it.
const CipherSpec sshCipherTable[] = {
    {"none", kCipherNumberNone, 8, 0, nullptr},
    {"3des-cbc", kCipherNumberSsh2, 8, 24, "DES-EDE3-CBC"},
    {"blowfish-cbc", kCipherNumberSsh2, 8, 16, "BF-CBC"},
    {"cast128-cbc", kCipherNumberSsh2, 8, 16, "CAST5-CBC"},
    {"arcfour", kCipherNumberSsh2, 8, 16, "RC4"},
    {"aes128-cbc", kCipherNumberSsh2, 16, 16, "AES-128-CBC"},
    {"aes192-cbc", kCipherNumberSsh2, 16, 24, "AES-192-CBC"},
    {"aes256-cbc", kCipherNumberSsh2, 16, 32, "AES-256-CBC"},
    {"rijndael-cbc@lysator.liu.se", kCipherNumberSsh2, 16, 32, "AES-256-CBC"},
    {"aes128-ctr", kCipherNumberSsh2, 16, 16, "AES-128-CTR"},
    {"aes192-ctr", kCipherNumberSsh2, 16, 24, "AES-192-CTR"},
    {"aes256-ctr", kCipherNumberSsh2, 16, 32, "AES-256-CTR"},
    {nullptr, 0, 0, 0, nullptr},
};

// A truncated row keeps the first truncateBits/8 bytes of the digest: hmac-sha1-96 sends 12 of
// SHA-1's 20 bytes. The null-named last row ends the table.
const MacSpec sshMacTable[] = {
    {"hmac-sha1", DigestSha1, 0},
    {"hmac-sha1-96", DigestSha1, 96},
    {"hmac-md5", DigestMd5, 0},
    {"hmac-md5-96", DigestMd5, 96},
    {"hmac-ripemd160", DigestRipemd160, 0},
    {"hmac-ripemd160@openssh.com", DigestRipemd160, 0},
    {nullptr, DigestSha1, 0},
};

namespace {

// The table has 13 rows; minus the sentinel, that gives 12 slots in fetchedCiphers, one for each
// row.
constexpr int kCipherRows = sizeof sshCipherTable / sizeof sshCipherTable[0] - 1;

std::once_flag fetchOnce;
// Fetched once, kept for the life of the process (shared read-only by workers).
EVP_CIPHER* fetchedCiphers[kCipherRows] = {};
EVP_MAC* hmac = nullptr;

void fetchAlgorithms() {
  // The providers are loaded before any fetch, so that their algorithms can be found.
  setupCryptoProviders();
  // A failed fetch leaves its slot null, and that null is how a row is later judged unavailable.
  for (int i = 0; i < kCipherRows; ++i)
    if (sshCipherTable[i].opensslName)
      fetchedCiphers[i] = EVP_CIPHER_fetch(nullptr, sshCipherTable[i].opensslName, nullptr);
  hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Failed fetches leave entries on OpenSSL's error queue; clearing it keeps them out of later
  // error checks.
  ERR_clear_error();
}

bool cipherRowAvailable(int row) {
  std::call_once(fetchOnce, fetchAlgorithms);
  // The "none" row has no OpenSSL name and is always available.
  return !sshCipherTable[row].opensslName || fetchedCiphers[row];
}

// Keeps the names for which keep(name) holds, in order.
template <class Keep>
std::string filterNameList(std::string_view list, Keep keep) {
  std::string out;
  while (!list.empty()) {
    // Empty names are skipped: "a,,b," with only b available gives "b".
    size_t comma = list.find(',');
    std::string name(list.substr(0, comma));
    if (!name.empty() && keep(name.c_str())) {
      if (!out.empty()) out += ',';
      out += name;
    }
    // The last name has no comma after it, so the loop stops here instead of calling remove_prefix
    // past the end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

const CipherSpec* cipherSpecLookup(const char* name) {
  if (!name) return nullptr;
  // Names are compared exactly. A matching row whose cipher is missing returns null at once,
  // without searching further.
  for (int i = 0; i < kCipherRows; ++i)
    if (std::strcmp(sshCipherTable[i].name, name) == 0)
      return cipherRowAvailable(i) ? &sshCipherTable[i] : nullptr;
  return nullptr;
}

const EVP_CIPHER* cipherSpecCipher(const CipherSpec* spec) {
  // Only pointers to real rows are accepted; the row's offset in the table is its index into
  // fetchedCiphers.
  if (!spec || spec < sshCipherTable || spec >= sshCipherTable + kCipherRows) return nullptr;
  std::call_once(fetchOnce, fetchAlgorithms);
  return fetchedCiphers[spec - sshCipherTable];
}

std::string cipherListAvailable(std::string_view list) {
  return filterNameList(list, [](const char* name) { return cipherSpecLookup(name) != nullptr; });
}

CipherContext::~CipherContext() { cipherContextCleanup(this); }

void cipherContextCleanup(CipherContext* context) {
  EVP_CIPHER_CTX_free(context->context);  // the providers wipe their key schedules
  context->context = nullptr;
  context->plaintext = 1;
  context->spec = nullptr;
}

int cipherContextInit(const CipherSpec* spec, CipherContext* context, const uint8_t* key,
                      uint32_t keyLength, const uint8_t* iv, int encrypt) {
  // Cleaning up first frees any earlier context, so one CipherContext can be set up again at each
  // key change.
  cipherContextCleanup(context);
  if (!spec) return -1;
  context->spec = spec;
  // "none" needs no OpenSSL context; plaintext stays 1 from the cleanup, so cipherCrypt only
  // copies.
  if (spec->number == kCipherNumberNone) return 0;
  const EVP_CIPHER* cipher = cipherSpecCipher(spec);
  if (!cipher || !key) {
    cipherContextCleanup(context);
    return -1;
  }
  context->context = EVP_CIPHER_CTX_new();
  // The cipher and IV are set first, with no key, so that the key length can still change before
  // the key goes in.
  bool ok = context->context &&
            EVP_CipherInit_ex2(context->context, cipher, nullptr, iv, encrypt ? 1 : 0, nullptr) == 1;
  int defaultKeyLength = ok ? EVP_CIPHER_get_key_length(cipher) : 0;
  // The length is changed only when it differs from the cipher's default; if the cipher rejects
  // the change, the whole setup fails.
  if (ok && defaultKeyLength > 0 && static_cast<uint32_t>(defaultKeyLength) != keyLength)
    ok = EVP_CIPHER_CTX_set_key_length(context->context, static_cast<int>(keyLength)) == 1;
  // A direction of -1 keeps the encrypt or decrypt mode chosen in the first call.
  ok = ok && EVP_CipherInit_ex2(context->context, nullptr, key, nullptr, -1, nullptr) == 1;
  // Packets are whole blocks: no cipher-level padding, nothing held back.
  ok = ok && EVP_CIPHER_CTX_set_padding(context->context, 0) == 1;
  if (!ok) {
    ERR_clear_error();
    cipherContextCleanup(context);
    return -1;
  }
  // Only a context that was fully set up leaves plaintext mode; every failure above returns with
  // plaintext still set.
  context->plaintext = 0;
  return 0;
}

int cipherCrypt(CipherContext* context, uint8_t* out, const uint8_t* in, uint32_t n) {
  if (n == 0) return 0;
  if (context->plaintext) {
    // memmove is used because out may equal in or overlap it.
    if (out != in) std::memmove(out, in, n);
    return 0;
  }
  int produced = 0;
  // Padding is off and whole blocks go in, so any output shorter than n is treated as an error.
  if (!context->context || EVP_CipherUpdate(context->context, out, &produced, in, static_cast<int>(n)) != 1 ||
      produced != static_cast<int>(n)) {
    ERR_clear_error();
    return -1;
  }
  return 0;
}

DirectionMac::~DirectionMac() { EVP_MAC_CTX_free(context); }

int macSpecLookup(const char* name, DirectionMac* mac) {
  if (!name) return -1;
  std::call_once(fetchOnce, fetchAlgorithms);
  for (const MacSpec* row = sshMacTable; row->name; ++row) {
    if (std::strcmp(row->name, name) != 0) continue;
    const EVP_MD* digest = fetchedDigest(row->digest);
    // The name is in the table, but its digest or the HMAC could not be fetched, so it counts as
    // unavailable.
    if (!digest || !hmac) return -1;
    if (mac) {
      uint32_t size = static_cast<uint32_t>(EVP_MD_get_size(digest));
      mac->digest = digest;
      mac->keyLength = size;
      mac->macLength = row->truncateBits ? row->truncateBits / 8 : size;
    }
    return 0;
  }
  return -1;
}

std::string macListAvailable(std::string_view list) {
  return filterNameList(list, [](const char* name) { return macSpecLookup(name, nullptr) == 0; });
}

const uint8_t* macComputeTag(DirectionMac* mac, uint32_t sequence, const uint8_t* data,
                             uint32_t length, CryptoScratch* scratch) {
  std::call_once(fetchOnce, fetchAlgorithms);
  if (!mac->digest || !hmac) return nullptr;
  if (!mac->context) {
    // The key must hold at least keyLength bytes; only the first keyLength bytes are used.
    if (mac->keyLength == 0 || mac->key.size() < mac->keyLength) return nullptr;
    mac->context = EVP_MAC_CTX_new(hmac);
    // The digest is passed by its OpenSSL name, so the HMAC uses the negotiated hash.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(mac->digest)), 0),
        OSSL_PARAM_construct_end()};
    if (!mac->context || EVP_MAC_init(mac->context, mac->key.data(), mac->keyLength, params) != 1) {
      EVP_MAC_CTX_free(mac->context);
      mac->context = nullptr;
      ERR_clear_error();
      return nullptr;
    }
  } else if (EVP_MAC_init(mac->context, nullptr, 0, nullptr) != 1) {  // same key, fresh state
    ERR_clear_error();
    return nullptr;
  }
  // The sequence number goes in big-endian order: 258 becomes the bytes 00 00 01 02.
  uint8_t sequenceBytes[4] = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                              static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  size_t produced = 0;
  if (EVP_MAC_update(mac->context, sequenceBytes, 4) != 1 || EVP_MAC_update(mac->context, data, length) != 1 ||
      EVP_MAC_final(mac->context, scratch->macOutput, &produced, sizeof scratch->macOutput) != 1 ||
      produced < mac->macLength) {
    ERR_clear_error();
    return nullptr;
  }
  return scratch->macOutput;
}

}  // namespace ornix
