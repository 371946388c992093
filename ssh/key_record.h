// RSA and DSA keys in SSH form: key blobs and public-key text (RFC 4253,
// section 6.6), "ssh-rsa" (PKCS#1 v1.5, SHA-1) and "ssh-dss" (DSA 160-bit q,
// 40-byte r||s) signatures, base64, and host private keys from PEM files.
//
// Results: verification 1 valid, 0 invalid, -1 error; signing and parsing
// 0 / 1 as stated, -1 on failure; decoders give a new record or null.
// Blobs handed out are heap copies released with std::free.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "ssh/peer_compat.h"

namespace ornix {

enum KeyKind : int32_t { KeyKindRsa1 = 0, KeyKindRsa = 1, KeyKindDsa = 2, KeyKindUnspecified = 3 };

constexpr int kMinRsaVerifyBits = 768;   // client keys below this never verify
constexpr int kMinRsaHostKeyBits = 1024; // host keys below this are refused on load
constexpr int kDsaQBits = 160;           // the only DSA subgroup size "ssh-dss" signs with
constexpr int kDsaHalfSize = 20;         // bytes of r and of s in a signature

struct KeyRecord {
  int32_t kind = KeyKindUnspecified;
  uint32_t flags = 0;        // always 0
  EVP_PKEY* rsa = nullptr;   // kinds 0 and 1 (one reference owned by the record)
  EVP_PKEY* dsa = nullptr;   // kind 2 (one reference owned by the record)
};

KeyRecord* keyRecordNew(int32_t kind);          // a record of that kind without a key
KeyRecord* keyRecordFromKey(EVP_PKEY* key);     // RSA or DSA key, own reference taken; else null
void keyRecordFree(KeyRecord* record);          // drops the key reference; null: no-op
int keyRecordEqual(const KeyRecord* a, const KeyRecord* b);  // 1 same kind and public parts, else 0
int32_t keyKindFromName(const char* name);      // "rsa1" 0; "rsa", "ssh-rsa" 1; "dsa", "ssh-dss" 2; else 3

// Decodes a key blob; null when the name or a number cannot be read, or for
// "rsa1". An unknown name gives a kind-3 record without key. Trailing bytes
// are ignored.
KeyRecord* keyRecordFromBlob(const uint8_t* blob, uint32_t length);
// Encodes the public part; the blob length, or 0 (no blob) for a missing
// record, a key-less one or a kind other than RSA and DSA.
uint32_t keyRecordToBlob(const KeyRecord* record, uint8_t** blob, uint32_t* length);
// Reads "ssh-rsa|ssh-dss <base64 blob>" at *cursor into record; 1 with the
// cursor moved past the base64 word, or -1.
int keyRecordParseText(KeyRecord* record, const char** cursor);

// Verifies a signature blob over data with the record's key.
int keyRecordVerify(const KeyRecord* record, const uint8_t* signature, uint32_t signatureLength,
                    const uint8_t* data, uint32_t dataLength, const PeerCompat* compat);
// Signature blobs over data; 0 with a new blob, or -1.
int rsaSignBlob(const KeyRecord* record, uint8_t** blob, uint32_t* length, const uint8_t* data,
                uint32_t dataLength, const PeerCompat* compat);
int dsaSignBlob(const KeyRecord* record, uint8_t** blob, uint32_t* length, const uint8_t* data,
                uint32_t dataLength, const PeerCompat* compat);

// Base64 (RFC 4648, "=" padding, white space skipped): bytes written, or -1.
int base64Decode(uint8_t* output, const char* text, int outputSize);
// Decodes the first word of text (after blanks and tabs, up to the next one).
int base64DecodeWord(const char* text, uint8_t* output, int outputSize);

// Results of loadPrivateKeyPem; the nonzero ones other than Unreadable are
// the numbers of the texts logged for them.
enum KeyLoadResult {
  KeyLoadOk = 0,
  KeyLoadUnreadable = 1,    // not PEM, wrong pass phrase, damaged: no log line
  KeyLoadUnknownType = 12,  // "Unknown key type found while loading private key" (also too weak)
  KeyLoadCannotOpen = 13,   // "Private key file could not be opened"
};
// Reads one PEM private key with the pass phrase (never prompting; null or ""
// for an unencrypted key). Accepts RSA of at least 1024 bits and DSA with a
// 160-bit q; *key receives the key (caller frees) only on KeyLoadOk.
KeyLoadResult loadPrivateKeyPem(const char* path, const char* passPhrase, EVP_PKEY** key);

}  // namespace ornix
