// Process-wide OpenSSL set-up shared by the SSH engine and the TLS adapter.
#pragma once

#include <openssl/evp.h>

namespace ornix {

// Loads OpenSSL's "default" and "legacy" providers into the default library
// context, once per process (later calls only report the first result), and
// fetches the digests below. Returns 0 when the default provider is active,
// 1 otherwise. The legacy provider is optional: without it the algorithms
// that live there (Blowfish, CAST5, RC4) are simply not offered.
int setupCryptoProviders();

// 1 when the legacy provider was loaded by setupCryptoProviders, else 0.
int legacyProviderLoaded();

// Digests fetched once per process (null when the providers lack one).
enum FetchedDigest { DigestSha1, DigestMd5, DigestRipemd160, DigestCount };
const EVP_MD* fetchedDigest(FetchedDigest which);

}  // namespace ornix
