/*
 * Moves RSA and DSA public keys between OpenSSL EVP_PKEY objects and SSH wire blobs (a name
 * string, then the key's mpints). It also parses "type base64" text, signs and verifies data, and
 * loads PEM private keys. A KeyRecord carries a kind and at most one key reference, in rsa or dsa,
 * which keyRecordFree releases. Signing hashes the data and frames the provider's output as SSH
 * expects. Verification undoes that framing and rebuilds what OpenSSL wants: a modulus-length RSA
 * signature, or a DER DSA_SIG. Digests and signature copies are overwritten before their buffers
 * are released.
 */
#include "ssh/key_record.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "ssh/crypto_setup.h"
#include "ssh/wire_buffer.h"

namespace ornix {

namespace {

// These names are written into blobs and signatures, and keyKindFromName accepts them alongside
// the short forms "rsa" and "dsa".
constexpr const char* kRsaName = "ssh-rsa";
constexpr const char* kDsaName = "ssh-dss";
constexpr uint8_t kDigestWipe = 0x64;     // 'd': digests of signed data
constexpr uint8_t kSignatureWipe = 0x73;  // 's': signature buffers

// Public numbers of each kind, in blob order (OpenSSL parameter names).
constexpr const char* kRsaNumbers[] = {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N};
// Index order is the wire order: keyRecordFromBlob reads mpints in it, keyRecordToBlob writes them
// in it, and keyRecordEqual compares entry by entry. RSA is e before n; DSA is p, q, g, then the
// public value.
constexpr const char* kDsaNumbers[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                       OSSL_PKEY_PARAM_PUB_KEY};

// BN_clear_free zeroes the number's memory before freeing it, so BIGNUMs taken from keys leave no
// copy behind.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};

// Returns a new BIGNUM the caller must free, or null when the key lacks that parameter; the error
// is cleared so no stale entry stays on the OpenSSL queue.
BIGNUM* keyNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return bn;
}

// Each step runs only if all earlier ones succeeded, so any failure yields null with every
// intermediate object freed. The values are only read; the caller still owns and frees them.
EVP_PKEY* keyFromNumbers(const char* type, const char* const* names, BIGNUM* const* values, int count) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  bool ok = builder != nullptr;
  for (int i = 0; ok && i < count; ++i) ok = OSSL_PARAM_BLD_push_BN(builder, names[i], values[i]) == 1;
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
  EVP_PKEY_CTX* context = params ? EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr) : nullptr;
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context) != 1 ||
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  ERR_clear_error();
  return key;
}

// The copy is heap memory the caller releases with free. At least one byte is allocated so an
// empty buffer still gives a non-null pointer; allocation failure ends the process.
uint8_t* copyOut(const WireBuffer* b, uint32_t* length) {
  uint32_t n = wireLength(b);
  auto* copy = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!copy) std::abort();
  std::memcpy(copy, wirePtr(b), n);
  *length = n;
  return copy;
}

// Digest of data into digest (EVP_MAX_MD_SIZE bytes); its length, or 0.
unsigned int digestOf(const EVP_MD* md, const uint8_t* data, uint32_t length, uint8_t* digest) {
  unsigned int n = 0;
  if (!md || EVP_Digest(data, length, digest, &n, md, nullptr) != 1) {
    ERR_clear_error();
    return 0;
  }
  return n;
}

// compat may be null, which selects SHA-1.
const EVP_MD* rsaDigest(const PeerCompat* compat) {
  return fetchedDigest(compat && (compat->quirks & kQuirkRsaMd5Signature) ? DigestMd5 : DigestSha1);
}

// Wire strings carry their own length, so both the length and the bytes must match; a null string
// never matches.
bool stringIs(const char* s, uint32_t n, const char* expected) {
  return s && n == std::strlen(expected) && std::memcmp(s, expected, n) == 0;
}

// Splits a framed signature blob: name must be expected, then one string and
// nothing after it. The string is returned (wireFreeString), or null.
char* unframeSignature(const uint8_t* blob, uint32_t length, const char* expected, uint32_t* signatureLength) {
  // The blob is copied into a scratch buffer so the wire getters can read it. Any bytes after the
  // signature string reject the whole blob, and the name string is freed on every path.
  WireBuffer b;
  wireInit(&b);
  wirePutBytes(&b, blob, length);
  uint32_t nameLength = 0;
  char* name = wireGetString(&b, &nameLength);
  char* signature = nullptr;
  if (stringIs(name, nameLength, expected)) {
    signature = wireGetString(&b, signatureLength);
    if (signature && wireLength(&b) != 0) {
      wireFreeString(signature, *signatureLength);
      signature = nullptr;
    }
  }
  wireFreeString(name, nameLength);
  wireFree(&b);
  return signature;
}

// signatureLength enters as the buffer's capacity and leaves as the bytes written. RSA uses PKCS#1
// v1.5 padding. Returns 0 or -1.
int signDigest(EVP_PKEY* key, bool rsa, const EVP_MD* md, const uint8_t* digest, unsigned int digestLength,
               uint8_t* signature, size_t* signatureLength) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool ok = context && EVP_PKEY_sign_init(context) == 1 &&
            (!rsa || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1) &&
            EVP_PKEY_CTX_set_signature_md(context, md) == 1 &&
            EVP_PKEY_sign(context, signature, signatureLength, digest, digestLength) == 1;
  EVP_PKEY_CTX_free(context);
  if (!ok) ERR_clear_error();
  return ok ? 0 : -1;
}

// 1 valid, 0 invalid, -1 error (as the provider reports it).
int verifyDigest(EVP_PKEY* key, bool rsa, const EVP_MD* md, const uint8_t* digest, unsigned int digestLength,
                 const uint8_t* signature, size_t signatureLength) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  int result = -1;
  if (context && EVP_PKEY_verify_init(context) == 1 &&
      (!rsa || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1) &&
      EVP_PKEY_CTX_set_signature_md(context, md) == 1) {
    int r = EVP_PKEY_verify(context, signature, signatureLength, digest, digestLength);
    result = r == 1 ? 1 : (r == 0 ? 0 : -1);
  }
  EVP_PKEY_CTX_free(context);
  ERR_clear_error();
  return result;
}

// Returns 1 valid, 0 invalid, -1 for wrong kind, a key under kMinRsaVerifyBits, a malformed blob
// or a signature longer than the modulus.
int rsaVerifyBlob(const KeyRecord* record, const uint8_t* blob, uint32_t blobLength, const uint8_t* data,
                  uint32_t dataLength, const PeerCompat* compat) {
  if (record->kind != KeyKindRsa || !record->rsa) return -1;
  if (EVP_PKEY_get_bits(record->rsa) < kMinRsaVerifyBits) return -1;
  uint32_t signatureLength = 0;
  char* signature = unframeSignature(blob, blobLength, kRsaName, &signatureLength);
  if (!signature) return -1;
  // size is the modulus length in bytes, e.g. 256 for a 2048-bit key.
  int size = EVP_PKEY_get_size(record->rsa);
  if (size <= 0 || signatureLength > static_cast<uint32_t>(size)) {
    wireFreeString(signature, signatureLength);
    return -1;
  }
  // A short signature is left-padded with zero bytes to the modulus length.
  std::string padded(static_cast<size_t>(size), '\0');
  // Example: size 256 and a 255-byte signature are copied at offset 1, leaving one leading zero
  // byte.
  std::memcpy(padded.data() + (size - signatureLength), signature, signatureLength);
  // The padded copy now holds the signature, so the original is wiped before it is freed.
  std::memset(signature, kSignatureWipe, signatureLength);
  wireFreeString(signature, signatureLength);

  int result = -1;
  uint8_t digest[EVP_MAX_MD_SIZE];
  const EVP_MD* md = rsaDigest(compat);
  if (unsigned int digestLength = digestOf(md, data, dataLength, digest)) {
    int r = verifyDigest(record->rsa, true, md, digest, digestLength,
                         reinterpret_cast<const uint8_t*>(padded.data()), padded.size());
    result = r == 1 ? 1 : 0;  // a signature that does not decode is simply not valid
  }
  std::memset(digest, kDigestWipe, sizeof digest);
  std::memset(padded.data(), kSignatureWipe, padded.size());
  return result;
}

// Under the bare-DSA quirk the blob is just r and s, with no name framing; otherwise it must be an
// "ssh-dss" framed string. Either way the payload must be exactly 2 * kDsaHalfSize bytes.
int dsaVerifyBlob(const KeyRecord* record, const uint8_t* blob, uint32_t blobLength, const uint8_t* data,
                  uint32_t dataLength, const PeerCompat* compat) {
  if (record->kind != KeyKindDsa || !record->dsa) return -1;
  uint8_t raw[2 * kDsaHalfSize];
  if (compat && (compat->quirks & kQuirkBareDsaSignature)) {
    if (blobLength != sizeof raw) return -1;
    std::memcpy(raw, blob, sizeof raw);
  } else {
    uint32_t signatureLength = 0;
    char* signature = unframeSignature(blob, blobLength, kDsaName, &signatureLength);
    if (!signature) return -1;
    bool sized = signatureLength == sizeof raw;
    if (sized) std::memcpy(raw, signature, sizeof raw);
    wireFreeString(signature, signatureLength);
    if (!sized) return -1;
  }
  DSA_SIG* sig = DSA_SIG_new();
  // r and s are unsigned big-endian halves of the raw bytes, rebuilt as numbers so they can be
  // DER-encoded the way the provider verifies DSA.
  BIGNUM* r = BN_bin2bn(raw, kDsaHalfSize, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kDsaHalfSize, kDsaHalfSize, nullptr);
  OPENSSL_cleanse(raw, sizeof raw);
  // Once DSA_SIG_set0 succeeds the signature owns r and s, and freeing sig frees them; before that
  // they are freed one by one here.
  if (!sig || !r || !s || DSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    DSA_SIG_free(sig);
    return -1;
  }
  unsigned char* der = nullptr;
  int derLength = i2d_DSA_SIG(sig, &der);
  DSA_SIG_free(sig);
  if (derLength <= 0) return -1;

  int result = -1;
  uint8_t digest[EVP_MAX_MD_SIZE];
  const EVP_MD* md = fetchedDigest(DigestSha1);
  if (unsigned int digestLength = digestOf(md, data, dataLength, digest))
    result = verifyDigest(record->dsa, false, md, digest, digestLength, der, static_cast<size_t>(derLength));
  std::memset(digest, kDigestWipe, sizeof digest);
  OPENSSL_clear_free(der, static_cast<size_t>(derLength));
  return result;
}

// The pass phrase arrives as userData. Returning 0 makes the PEM read fail for an encrypted key,
// so an empty phrase never unlocks one.
int passPhraseCallback(char* buffer, int size, int, void* userData) {
  const char* phrase = static_cast<const char*>(userData);
  size_t n = std::strlen(phrase);
  if (n == 0 || n > static_cast<size_t>(size)) return 0;  // no prompt, no silent truncation
  std::memcpy(buffer, phrase, n);
  return static_cast<int>(n);
}

}  // namespace

// The record owns whatever key is later stored in rsa or dsa; keyRecordFree releases it.
KeyRecord* keyRecordNew(int32_t kind) {
  auto* record = new KeyRecord;
  record->kind = kind;
  return record;
}

// An extra reference is taken, so the caller keeps and still frees its own. Keys that are neither
// RSA nor DSA give null.
KeyRecord* keyRecordFromKey(EVP_PKEY* key) {
  if (!key) return nullptr;
  int32_t kind = EVP_PKEY_is_a(key, "RSA") ? KeyKindRsa : EVP_PKEY_is_a(key, "DSA") ? KeyKindDsa : KeyKindUnspecified;
  if (kind == KeyKindUnspecified || EVP_PKEY_up_ref(key) != 1) return nullptr;
  KeyRecord* record = keyRecordNew(kind);
  (kind == KeyKindRsa ? record->rsa : record->dsa) = key;
  return record;
}

void keyRecordFree(KeyRecord* record) {
  if (!record) return;
  EVP_PKEY_free(record->rsa);
  EVP_PKEY_free(record->dsa);
  delete record;
}

int32_t keyKindFromName(const char* name) {
  if (!name) return KeyKindUnspecified;
  if (std::strcmp(name, "rsa1") == 0) return KeyKindRsa1;
  if (std::strcmp(name, "rsa") == 0 || std::strcmp(name, kRsaName) == 0) return KeyKindRsa;
  if (std::strcmp(name, "dsa") == 0 || std::strcmp(name, kDsaName) == 0) return KeyKindDsa;
  return KeyKindUnspecified;
}

// Keys are compared by their public numbers, not by object identity. Kind rsa1 is compared through
// the rsa field like RSA; a record of another kind, or a missing key, compares unequal.
int keyRecordEqual(const KeyRecord* a, const KeyRecord* b) {
  if (!a || !b || a->kind != b->kind) return 0;
  const EVP_PKEY* ka = nullptr;
  const EVP_PKEY* kb = nullptr;
  const char* const* names = nullptr;
  int count = 0;
  if (a->kind == KeyKindRsa || a->kind == KeyKindRsa1) {
    ka = a->rsa, kb = b->rsa, names = kRsaNumbers, count = 2;
  } else if (a->kind == KeyKindDsa) {
    ka = a->dsa, kb = b->dsa, names = kDsaNumbers, count = 4;
  }
  if (!ka || !kb) return 0;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<BIGNUM, BnDeleter> x(keyNumber(ka, names[i])), y(keyNumber(kb, names[i]));
    if (!x || !y || BN_cmp(x.get(), y.get()) != 0) return 0;
  }
  return 1;
}

// An unknown name yields a record of unspecified kind, so callers can tell an unsupported type
// from bad input. A malformed blob, failed key construction or the name "rsa1" yields null.
KeyRecord* keyRecordFromBlob(const uint8_t* blob, uint32_t length) {
  if (!blob && length) return nullptr;
  WireBuffer b;
  wireInit(&b);
  wirePutBytes(&b, blob, length);
  uint32_t nameLength = 0;
  char* name = wireGetString(&b, &nameLength);
  KeyRecord* record = nullptr;
  if (name) {
    // A name with an embedded NUL is no name this server knows.
    int32_t kind = std::strlen(name) == nameLength ? keyKindFromName(name) : KeyKindUnspecified;
    if (kind == KeyKindRsa || kind == KeyKindDsa) {
      const char* const* names = kind == KeyKindRsa ? kRsaNumbers : kDsaNumbers;
      int count = kind == KeyKindRsa ? 2 : 4;
      // Unused slots stay null, so the loop below can free all four entries whatever count was.
      BIGNUM* values[4] = {};
      bool ok = true;
      for (int i = 0; i < count && ok; ++i) {
        values[i] = BN_new();
        ok = values[i] && wireGetMpint(&b, values[i]) == 0;
      }
      EVP_PKEY* key = ok ? keyFromNumbers(kind == KeyKindRsa ? "RSA" : "DSA", names, values, count) : nullptr;
      for (BIGNUM* v : values) BN_free(v);
      if (key) {
        record = keyRecordNew(kind);
        (kind == KeyKindRsa ? record->rsa : record->dsa) = key;
      }
    } else if (kind == KeyKindUnspecified) {
      record = keyRecordNew(KeyKindUnspecified);
    }
  }
  wireFreeString(name, nameLength);
  wireFree(&b);
  return record;
}

// Returns the blob length and sets *blob to memory the caller frees with free. On any failure it
// returns 0 and *blob stays null.
uint32_t keyRecordToBlob(const KeyRecord* record, uint8_t** blob, uint32_t* length) {
  *blob = nullptr;
  *length = 0;
  if (!record || (record->kind != KeyKindRsa && record->kind != KeyKindDsa)) return 0;
  bool rsa = record->kind == KeyKindRsa;
  const EVP_PKEY* key = rsa ? record->rsa : record->dsa;
  if (!key) return 0;
  WireBuffer b;
  wireInit(&b);
  wirePutCString(&b, rsa ? kRsaName : kDsaName);
  const char* const* names = rsa ? kRsaNumbers : kDsaNumbers;
  bool ok = true;
  for (int i = 0; i < (rsa ? 2 : 4) && ok; ++i) {
    std::unique_ptr<BIGNUM, BnDeleter> number(keyNumber(key, names[i]));
    ok = number && wirePutMpint(&b, number.get()) == 0;
  }
  if (ok) *blob = copyOut(&b, length);
  wireFree(&b);
  return *length;
}

// Reads "type base64" from *cursor: 1 on success, -1 otherwise. The record's kind is fixed by its
// first successful parse, so a later line of another kind fails. On success *cursor is left just
// past the base64 word; on failure *cursor is untouched.
int keyRecordParseText(KeyRecord* record, const char** cursor) {
  const char* start = *cursor;
  const char* space = std::strchr(start, ' ');
  if (!space) return -1;
  std::string name(start, space);
  int32_t kind = keyKindFromName(name.c_str());
  if (kind == KeyKindUnspecified || space[1] == '\0') return -1;
  if (record->kind == KeyKindUnspecified)
    record->kind = kind;
  else if (record->kind != kind)
    return -1;
  const char* rest = space + 1;
  // Base64 gives 3 bytes for every 4 characters, so twice the text length is more than the decoder
  // can write.
  size_t size = 2 * std::strlen(rest);
  std::string decoded(size, '\0');
  int n = base64DecodeWord(rest, reinterpret_cast<uint8_t*>(decoded.data()), static_cast<int>(size));
  if (n < 0) return -1;
  KeyRecord* parsed = keyRecordFromBlob(reinterpret_cast<const uint8_t*>(decoded.data()), static_cast<uint32_t>(n));
  if (!parsed || parsed->kind != kind) {
    keyRecordFree(parsed);
    return -1;
  }
  // Swapping puts the new key in the record and the old one in parsed, so freeing parsed releases
  // the old key.
  std::swap(record->rsa, parsed->rsa);
  std::swap(record->dsa, parsed->dsa);
  keyRecordFree(parsed);  // releases the old key
  while (*rest == ' ' || *rest == '\t') ++rest;
  while (*rest && *rest != ' ' && *rest != '\t') ++rest;
  *cursor = rest;
  return 1;
}

// Returns -1 for a null record, an empty signature or a kind that is neither RSA nor DSA;
// otherwise the kind's verifier decides.
int keyRecordVerify(const KeyRecord* record, const uint8_t* signature, uint32_t signatureLength,
                    const uint8_t* data, uint32_t dataLength, const PeerCompat* compat) {
  if (!record || !signature || signatureLength == 0) return -1;
  if (record->kind == KeyKindRsa) return rsaVerifyBlob(record, signature, signatureLength, data, dataLength, compat);
  if (record->kind == KeyKindDsa) return dsaVerifyBlob(record, signature, signatureLength, data, dataLength, compat);
  return -1;
}

// Produces an "ssh-rsa" framed signature exactly as long as the modulus, owned by the caller.
// Returns 0 or -1.
int rsaSignBlob(const KeyRecord* record, uint8_t** blob, uint32_t* length, const uint8_t* data,
                uint32_t dataLength, const PeerCompat* compat) {
  if (!record || record->kind != KeyKindRsa || !record->rsa) return -1;
  const EVP_MD* md = rsaDigest(compat);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = digestOf(md, data, dataLength, digest);
  int size = EVP_PKEY_get_size(record->rsa);
  if (!digestLength || size <= 0) {
    std::memset(digest, kDigestWipe, sizeof digest);
    return -1;
  }
  std::string signature(static_cast<size_t>(size), '\0');
  auto* area = reinterpret_cast<uint8_t*>(signature.data());
  size_t produced = signature.size();
  int result = signDigest(record->rsa, true, md, digest, digestLength, area, &produced);
  std::memset(digest, kDigestWipe, sizeof digest);
  // A provider writing more than the modulus length would leave the shift below wrapped, so it
  // counts as failure.
  if (result == 0 && produced > signature.size()) result = -1;
  if (result == 0) {
    // A signature shorter than the modulus is right-aligned behind zero bytes.
    size_t shift = signature.size() - produced;
    std::memmove(area + shift, area, produced);
    std::memset(area, 0, shift);
    WireBuffer b;
    wireInit(&b);
    wirePutCString(&b, kRsaName);
    wirePutString(&b, area, static_cast<uint32_t>(signature.size()));
    *blob = copyOut(&b, length);
    wireFree(&b);
  }
  std::memset(area, kSignatureWipe, signature.size());
  return result;
}

// The provider's DER signature is turned into fixed-width r and s, each kDsaHalfSize bytes and
// zero-padded on the left. The result is framed as "ssh-dss" unless the bare-DSA quirk asks for
// the raw bytes.
int dsaSignBlob(const KeyRecord* record, uint8_t** blob, uint32_t* length, const uint8_t* data,
                uint32_t dataLength, const PeerCompat* compat) {
  if (!record || record->kind != KeyKindDsa || !record->dsa) return -1;
  const EVP_MD* md = fetchedDigest(DigestSha1);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = digestOf(md, data, dataLength, digest);
  int size = EVP_PKEY_get_size(record->dsa);
  if (!digestLength || size <= 0) {
    std::memset(digest, kDigestWipe, sizeof digest);
    return -1;
  }
  std::string der(static_cast<size_t>(size), '\0');
  size_t derLength = der.size();
  int result = signDigest(record->dsa, false, md, digest, digestLength, reinterpret_cast<uint8_t*>(der.data()),
                          &derLength);
  std::memset(digest, kDigestWipe, sizeof digest);
  uint8_t raw[2 * kDsaHalfSize] = {};
  if (result == 0) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(derLength));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    if (sig) DSA_SIG_get0(sig, &r, &s);
    // A value wider than kDsaHalfSize cannot fit its half, so the signature is refused rather than
    // cut short.
    if (!r || !s || BN_num_bytes(r) > kDsaHalfSize || BN_num_bytes(s) > kDsaHalfSize ||
        BN_bn2binpad(r, raw, kDsaHalfSize) != kDsaHalfSize ||
        BN_bn2binpad(s, raw + kDsaHalfSize, kDsaHalfSize) != kDsaHalfSize)
      result = -1;
    DSA_SIG_free(sig);
  }
  if (result == 0) {
    WireBuffer b;
    wireInit(&b);
    if (compat && (compat->quirks & kQuirkBareDsaSignature)) {
      wirePutBytes(&b, raw, sizeof raw);
    } else {
      wirePutCString(&b, kDsaName);
      wirePutString(&b, raw, sizeof raw);
    }
    *blob = copyOut(&b, length);
    wireFree(&b);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  std::memset(der.data(), kSignatureWipe, der.size());
  return result;
}

// Returns the bytes written, or -1 for a character outside the alphabet, output overflow, an open
// group, bad padding or nonzero leftover bits. Whitespace is skipped anywhere. Example: three
// characters then "=" give 18 bits; two bytes are written, position is 3, and the last 2 bits must
// be zero.
int base64Decode(uint8_t* output, const char* text, int outputSize) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int written = 0;
  int position = 0;   // place of the next character in its group of four
  uint32_t bits = 0;  // bits not yet written
  int bitCount = 0;
  const char* p = text;
  for (; *p; ++p) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (std::isspace(ch)) continue;
    if (ch == '=') break;
    const char* at = std::strchr(kAlphabet, ch);
    if (!at) return -1;
    bits = (bits << 6) | static_cast<uint32_t>(at - kAlphabet);
    bitCount += 6;
    if (bitCount >= 8) {
      if (written >= outputSize) return -1;
      bitCount -= 8;
      output[written++] = static_cast<uint8_t>(bits >> bitCount);
      bits &= (1u << bitCount) - 1;
    }
    position = (position + 1) % 4;
  }
  // Without padding the input must end on a whole group of four.
  if (*p != '=') return position == 0 ? written : -1;  // a group left open fails
  // Padding: only in the third or fourth place of a group.
  if (position < 2) return -1;
  ++p;
  // Only two characters in the group means a second "=" must follow, blanks allowed between.
  if (position == 2) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != '=') return -1;
    ++p;
  }
  // Only whitespace may follow the padding.
  while (*p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) return -1;
    ++p;
  }
  return bits == 0 ? written : -1;  // the bits the padding leaves over must be zero
}

// Only the first blank-delimited word is decoded, so a trailing comment on a key line is ignored.
int base64DecodeWord(const char* text, uint8_t* output, int outputSize) {
  while (*text == ' ' || *text == '\t') ++text;
  size_t n = std::strcspn(text, " \t");
  std::string word(text, n);
  return base64Decode(output, word.c_str(), outputSize);
}

// Returns Ok with a key the caller owns, CannotOpen, Unreadable for bad data or a wrong pass
// phrase, or UnknownType. UnknownType covers RSA under kMinRsaHostKeyBits, DSA whose q is not
// kDsaQBits bits long, and any other key type.
KeyLoadResult loadPrivateKeyPem(const char* path, const char* passPhrase, EVP_PKEY** key) {
  *key = nullptr;
  setupCryptoProviders();
  FILE* file = std::fopen(path, "rb");
  if (!file) return KeyLoadCannotOpen;
  // Our own callback always: OpenSSL's default one would prompt on the terminal.
  EVP_PKEY* loaded = PEM_read_PrivateKey(file, nullptr, passPhraseCallback,
                                         const_cast<char*>(passPhrase ? passPhrase : ""));
  std::fclose(file);
  ERR_clear_error();
  if (!loaded) return KeyLoadUnreadable;
  bool accepted = false;
  if (EVP_PKEY_is_a(loaded, "RSA")) {
    accepted = EVP_PKEY_get_bits(loaded) >= kMinRsaHostKeyBits;
  } else if (EVP_PKEY_is_a(loaded, "DSA")) {
    std::unique_ptr<BIGNUM, BnDeleter> q(keyNumber(loaded, OSSL_PKEY_PARAM_FFC_Q));
    accepted = q && BN_num_bits(q.get()) == kDsaQBits;
  }
  if (!accepted) {
    EVP_PKEY_free(loaded);
    return KeyLoadUnknownType;
  }
  *key = loaded;
  return KeyLoadOk;
}

}  // namespace ornix
