/*
 * Runs the server half of the fixed-group and group-exchange Diffie-Hellman exchanges. For a fixed
 * group, dhServerOnInit builds the group, makes this side's key pair, reads and checks the
 * client's e, computes K and hashes the transcript into the scratch area. It then hands off to
 * replyAndSwitch, which signs the hash, derives the keys, sends the reply and then NEWKEYS. Group
 * exchange splits this into two calls: gexServerOnRequest sends a group and parks it in the
 * caller's slot, and gexServerOnInit takes it back and follows the same path with the
 * group-exchange hash. Secret BIGNUMs sit in unique_ptrs that clear them on release, so early
 * returns free them.
 */
#include "ssh/diffie_hellman.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace ornix {

namespace {

constexpr uint8_t kSignatureWipe = 0x73;  // 's': signature buffers

// RFC 2409, section 6.2.
constexpr const char* kGroup1Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
// RFC 3526, section 3.
constexpr const char* kGroup14Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

// Deleters for the unique_ptr aliases. BIGNUMs are cleared before release, so temporaries holding
// e or K leave no copy behind on any return path.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Parses the hex prime and sets g to 2. If either parse fails, the unique_ptr deletes the
// half-built group, and its destructor frees whatever was already parsed.
DhGroup* groupFromHex(const char* prime) {
  auto group = std::make_unique<DhGroup>();
  if (!BN_hex2bn(&group->p, prime) || !BN_hex2bn(&group->g, "2")) return nullptr;
  return group.release();
}

// x^y mod p with y treated as secret.
bool modExpSecret(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* p) {
  // The exponent is duplicated so BN_FLG_CONSTTIME can be set without touching the caller's const
  // value. The copy is cleared on release, and the context comes from the secure heap.
  BnCtx ctx(BN_CTX_secure_new());
  Bn secretExponent(BN_dup(exponent));
  if (!ctx || !secretExponent) return false;
  BN_set_flags(secretExponent.get(), BN_FLG_CONSTTIME);
  return BN_mod_exp_mont_consttime(out, base, secretExponent.get(), p, ctx.get(), nullptr) == 1;
}

// Hash of what the two exchange forms share, up to the host key blob.
void putHashPrefix(WireBuffer* b, const char* clientVersion, const char* serverVersion, const WireBuffer* clientKexInit,
                   const WireBuffer* serverKexInit, const uint8_t* blob, uint32_t blobLength) {
  wirePutCString(b, clientVersion);
  wirePutCString(b, serverVersion);
  // KEXINIT payloads are stored without their type byte, so each is hashed as the full message: a
  // 100-byte payload goes in as length 101, then the type byte, then the 100 bytes.
  for (const WireBuffer* payload : {clientKexInit, serverKexInit}) {
    wirePutU32(b, wireLength(payload) + 1);
    wirePutByte(b, SshMsgKexInit);
    wirePutBytes(b, wirePtr(payload), wireLength(payload));
  }
  wirePutString(b, blob, blobLength);
}

// SHA-1 of the buffer into out; the buffer is wiped and released either way.
const uint8_t* finishHash(WireBuffer* b, bool ok, uint8_t* out) {
  unsigned int n = 0;
  // A digest whose length is not kExchangeHashSize counts as failure, so out is returned only when
  // fully written.
  ok = ok && EVP_Digest(wirePtr(b), wireLength(b), out, &n, EVP_sha1(), nullptr) == 1 && n == kExchangeHashSize;
  // The buffer is freed on both outcomes, including when an earlier put step already failed.
  wireFree(b);
  return ok ? out : nullptr;
}

// Reads e from the incoming message and computes K; null when e is missing
// or refused.
BIGNUM* readClientValue(PacketState* packets, const DhGroup* group, Bn* secret) {
  // K is allocated from the secure heap. e is released here on every failure and handed to the
  // caller only on success.
  Bn e(BN_new());
  secret->reset(BN_secure_new());
  if (!e || !*secret) return nullptr;
  packetGetMpint(packets, e.get());  // a missing value stays 0 and is refused below
  if (!dhPublicValueValid(e.get(), group)) return nullptr;
  if (dhComputeSecret(group, e.get(), secret->get()) != 0) return nullptr;
  return e.release();
}

// Common tail: sign H, send the reply, hand the new keys over, send NEWKEYS.
int replyAndSwitch(const KeyRecord* hostKey, KexContext* context, const PacketLinks* links, uint8_t replyType,
                   const uint8_t* hash, const uint8_t* blob, uint32_t blobLength, const BIGNUM* f,
                   const BIGNUM* secret) {
  // The first exchange's hash becomes the session id. Later re-exchanges keep it, and
  // kexMakeDirectionKeys refuses to run without it.
  if (context->sessionId.empty()) context->sessionId.assign(hash, kExchangeHashSize);
  uint8_t* signature = nullptr;
  uint32_t signatureLength = 0;
  int signed_ = -1;
  // Only RSA and DSA host keys can sign. Any other kind leaves signed_ at -1 and fails before
  // anything is sent.
  if (hostKey->kind == KeyKindRsa)
    signed_ = rsaSignBlob(hostKey, &signature, &signatureLength, hash, kExchangeHashSize, links->compat);
  else if (hostKey->kind == KeyKindDsa)
    signed_ = dsaSignBlob(hostKey, &signature, &signatureLength, hash, kExchangeHashSize, links->compat);
  if (signed_ != 0) return 1;
  // Keys first, so a failure leaves nothing of the reply sent.
  if (kexMakeDirectionKeys(context, hash, secret, links->derived, links->compat) != 0) {
    // The signature is overwritten before it is freed, on this path and again after it has been
    // copied into the reply below.
    std::memset(signature, kSignatureWipe, signatureLength);
    std::free(signature);
    return 1;
  }

  PacketState* packets = links->packets;
  // The reply body is the host key blob, f and the signature, after the caller's type byte (31 for
  // fixed groups, 33 for group exchange).
  packetBegin(packets, replyType);
  wirePutString(&packets->outgoingPacket, blob, blobLength);
  wirePutMpint(&packets->outgoingPacket, f);
  wirePutString(&packets->outgoingPacket, signature, signatureLength);
  std::memset(signature, kSignatureWipe, signatureLength);
  std::free(signature);
  if (packetSend(links) != 0) return 1;
  return kexSendNewKeys(links) == 0 ? 0 : 1;
}

// Releases the host key blob returned by keyRecordToBlob with std::free.
struct BlobFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

// Only the private exponent is cleared; p, g and f are public values.
DhGroup::~DhGroup() {
  BN_free(p);
  BN_free(g);
  BN_clear_free(privateKey);
  BN_free(publicKey);
}

DhGroup* dhGroup1New() { return groupFromHex(kGroup1Prime); }
DhGroup* dhGroup14New() { return groupFromHex(kGroup14Prime); }
void dhGroupFree(DhGroup* group) { delete group; }

// bits comes from 8 * neededKeyLength, so 20 needed bytes give a private exponent of 320 random
// bits. Existing BIGNUMs are reused, so a second call replaces the key pair in place.
int dhMakeKeyPair(DhGroup* group, int32_t bits) {
  if (bits <= 0) return 1;
  if (!group->privateKey) group->privateKey = BN_secure_new();
  if (!group->publicKey) group->publicKey = BN_new();
  if (!group->privateKey || !group->publicKey) return 1;
  // A rejected f, such as a power of two, makes the loop draw a new exponent. Any failed draw or
  // exponentiation returns 1.
  do {
    if (BN_rand(group->privateKey, 2 * bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return 1;
    if (!modExpSecret(group->publicKey, group->g, group->privateKey, group->p)) return 1;
  } while (!dhPublicValueValid(group->publicKey, group));
  return 0;
}

int dhPublicValueValid(const BIGNUM* value, const DhGroup* group) {
  if (BN_is_negative(value)) return 0;
  int bitsSet = 0;
  // The scan stops once two set bits are found. Example: 4 (100 in binary) has one set bit and is
  // refused, while 6 (110) passes this test.
  for (int i = 0, n = BN_num_bits(value); i < n && bitsSet < 2; ++i) bitsSet += BN_is_bit_set(value, i);
  if (bitsSet < 2) return 0;  // 0, 1 and every power of two
  // p - 1 is refused as well: it confines K to {1, p - 1}.
  Bn limit(BN_dup(group->p));
  // If copying or decrementing p fails, the value is refused rather than accepted.
  if (!limit || BN_sub_word(limit.get(), 1) != 1) return 0;
  return BN_cmp(value, limit.get()) < 0 ? 1 : 0;
}

int dhComputeSecret(const DhGroup* group, const BIGNUM* e, BIGNUM* secret) {
  // Fails when dhMakeKeyPair has not yet run on this group.
  if (!group->privateKey) return 1;
  return modExpSecret(secret, e, group->privateKey, group->p) ? 0 : 1;
}

const uint8_t* dhExchangeHash(const char* clientVersion, const char* serverVersion, const WireBuffer* clientKexInit,
                              const WireBuffer* serverKexInit, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength,
                              const BIGNUM* e, const BIGNUM* f, const BIGNUM* secret, CryptoScratch* scratch) {
  WireBuffer b;
  wireInit(&b);
  putHashPrefix(&b, clientVersion, serverVersion, clientKexInit, serverKexInit, hostKeyBlob, hostKeyBlobLength);
  // e, f and K follow the prefix as mpints. If any put fails, finishHash wipes the buffer and
  // returns null.
  bool ok = wirePutMpint(&b, e) == 0 && wirePutMpint(&b, f) == 0 && wirePutMpint(&b, secret) == 0;
  return finishHash(&b, ok, scratch->fixedGroupHash);
}

const uint8_t* gexExchangeHash(const char* clientVersion, const char* serverVersion, const WireBuffer* clientKexInit,
                               const WireBuffer* serverKexInit, const uint8_t* hostKeyBlob,
                               uint32_t hostKeyBlobLength, int32_t minimum, int32_t n, int32_t maximum,
                               const BIGNUM* p, const BIGNUM* g, const BIGNUM* e, const BIGNUM* f,
                               const BIGNUM* secret, CryptoScratch* scratch) {
  WireBuffer b;
  wireInit(&b);
  putHashPrefix(&b, clientVersion, serverVersion, clientKexInit, serverKexInit, hostKeyBlob, hostKeyBlobLength);
  // Either bound at kGexOldFormBound marks an old-form request, whose hash carries n alone between
  // the host key blob and p.
  bool oldForm = minimum == kGexOldFormBound || maximum == kGexOldFormBound;
  if (!oldForm) wirePutU32(&b, static_cast<uint32_t>(minimum));
  wirePutU32(&b, static_cast<uint32_t>(n));
  if (!oldForm) wirePutU32(&b, static_cast<uint32_t>(maximum));
  bool ok = wirePutMpint(&b, p) == 0 && wirePutMpint(&b, g) == 0 && wirePutMpint(&b, e) == 0 &&
            wirePutMpint(&b, f) == 0 && wirePutMpint(&b, secret) == 0;
  return finishHash(&b, ok, scratch->gexHash);
}

int dhServerOnInit(const KeyRecord* hostKey, KexContext* context, const PacketLinks* links) {
  if (!hostKey || !context) return 1;
  // Kinds other than group1 and group14 leave group null, which fails at the next check.
  std::unique_ptr<DhGroup> group;
  if (context->kexKind == KexKindGroup1)
    group.reset(dhGroup1New());
  else if (context->kexKind == KexKindGroup14)
    group.reset(dhGroup14New());
  // The key pair is made before e is read, so f exists when the hash is built.
  if (!group || dhMakeKeyPair(group.get(), 8 * context->neededKeyLength) != 0) return 1;
  Bn secret;
  Bn e(readClientValue(links->packets, group.get(), &secret));
  if (!e) return 1;

  uint8_t* rawBlob = nullptr;
  uint32_t blobLength = 0;
  // A failed conversion leaves rawBlob null, which ends the exchange below.
  keyRecordToBlob(hostKey, &rawBlob, &blobLength);
  std::unique_ptr<uint8_t, BlobFree> blob(rawBlob);
  if (!blob) return 1;
  const uint8_t* hash =
      dhExchangeHash(context->clientVersion, context->serverVersion, &context->peerPayload, &context->ownPayload,
                     blob.get(), blobLength, e.get(), group->publicKey, secret.get(), links->scratch);
  // e is needed only for the hash, so it is released before signing and sending.
  e.reset();
  if (!hash) return 1;
  return replyAndSwitch(hostKey, context, links, SshMsgKexDhReply, hash, blob.get(), blobLength, group->publicKey,
                        secret.get());
}

int gexServerOnRequest(int type, PacketState* packets, int32_t* n, int32_t* minimum, int32_t* maximum,
                       DhGroup** group, const PacketLinks* links) {
  int32_t wantMin, wantN, wantMax;
  // Type 30 carries n alone, so the bounds default to the full allowed range.
  if (type == SshMsgKexDhInit) {
    wantN = static_cast<int32_t>(packetGetU32(packets));
    wantMin = kGexMinimumBits;
    wantMax = kGexMaximumBits;
  } else if (type == SshMsgKexDhGexRequest) {
    wantMin = static_cast<int32_t>(packetGetU32(packets));
    wantN = static_cast<int32_t>(packetGetU32(packets));
    wantMax = static_cast<int32_t>(packetGetU32(packets));
  } else {
    return 1;
  }
  // The requested range is clamped to 1024..8192, and n must fall inside it. Example: minimum 512,
  // n 2048, maximum 16384 gives 1024..8192 and passes; n 512 would fail.
  int32_t low = wantMin < kGexMinimumBits ? kGexMinimumBits : wantMin;
  int32_t high = wantMax > kGexMaximumBits ? kGexMaximumBits : wantMax;
  if (high < low || wantN < low || wantN > high) return 1;

  // Group 14 is sent for every accepted request, whatever n asked for.
  std::unique_ptr<DhGroup> chosen(dhGroup14New());
  if (!chosen) return 1;
  packetBegin(packets, SshMsgKexDhGexGroup);
  wirePutMpint(&packets->outgoingPacket, chosen->p);
  wirePutMpint(&packets->outgoingPacket, chosen->g);
  if (packetSend(links) != 0) return 1;
  *n = wantN;
  *minimum = wantMin;
  *maximum = wantMax;
  // An earlier group in the slot is freed only after the send succeeds. On failure, *group and the
  // three outputs stay as they were.
  dhGroupFree(*group);
  *group = chosen.release();
  return 0;
}

int gexServerOnInit(const KeyRecord* hostKey, KexContext* context, int requestType, int32_t n, int32_t minimum,
                    int32_t maximum, DhGroup** groupSlot, const PacketLinks* links) {
  // Ownership is taken before any check, so the slot is null and the group is freed on every
  // return.
  std::unique_ptr<DhGroup> group(*groupSlot);
  *groupSlot = nullptr;
  if (!hostKey || !context || !group) return 1;
  if (dhMakeKeyPair(group.get(), 8 * context->neededKeyLength) != 0) return 1;
  Bn secret;
  Bn e(readClientValue(links->packets, group.get(), &secret));
  if (!e) return 1;
  // For an old-form request, the bounds are replaced by kGexOldFormBound so gexExchangeHash leaves
  // them out. The 1024 and 8192 handed back by gexServerOnRequest are therefore not hashed.
  if (requestType == SshMsgKexDhInit) minimum = maximum = kGexOldFormBound;

  uint8_t* rawBlob = nullptr;
  uint32_t blobLength = 0;
  keyRecordToBlob(hostKey, &rawBlob, &blobLength);
  std::unique_ptr<uint8_t, BlobFree> blob(rawBlob);
  if (!blob) return 1;
  const uint8_t* hash = gexExchangeHash(context->clientVersion, context->serverVersion, &context->peerPayload,
                                        &context->ownPayload, blob.get(), blobLength, minimum, n, maximum, group->p,
                                        group->g, e.get(), group->publicKey, secret.get(), links->scratch);
  e.reset();
  if (!hash) return 1;
  return replyAndSwitch(hostKey, context, links, SshMsgKexDhGexReply, hash, blob.get(), blobLength,
                        group->publicKey, secret.get());
}

}  // namespace ornix
