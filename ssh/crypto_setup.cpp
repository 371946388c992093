#include "ssh/crypto_setup.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/provider.h>

namespace ornix {

namespace {

std::once_flag providersOnce;
// Kept for the life of the process: providers and fetched algorithms are never
// released while any thread may still use them.
OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;
EVP_MD* digests[DigestCount] = {};

void loadProviders() {
  // Loading any provider explicitly stops OpenSSL from activating "default"
  // on its own, so both are loaded here.
  defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
  digests[DigestSha1] = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  digests[DigestMd5] = EVP_MD_fetch(nullptr, "MD5", nullptr);
  digests[DigestRipemd160] = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  ERR_clear_error();
}

}  // namespace

int setupCryptoProviders() {
  std::call_once(providersOnce, loadProviders);
  return defaultProvider ? 0 : 1;
}

int legacyProviderLoaded() {
  setupCryptoProviders();
  return legacyProvider ? 1 : 0;
}

const EVP_MD* fetchedDigest(FetchedDigest which) {
  setupCryptoProviders();
  return which >= 0 && which < DigestCount ? digests[which] : nullptr;
}

}  // namespace ornix
