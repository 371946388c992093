// Server side of the Diffie-Hellman key exchanges: "diffie-hellman-group1-sha1"
// and "diffie-hellman-group14-sha1" (RFC 4253, section 8) and
// "diffie-hellman-group-exchange-sha1" (RFC 4419). Each ends by signing the
// exchange hash with the host key, sending the reply, handing the derived keys
// to the packet layer and sending NEWKEYS.
//
// Results: the exchange steps return 0 on success and 1 on failure (nothing of
// the reply has been sent; the caller ends the connection). The private
// exponent and every shared-secret intermediate are wiped before release.
#pragma once

#include <cstdint>

#include <openssl/bn.h>

#include "ssh/key_exchange.h"
#include "ssh/key_record.h"
#include "ssh/packet_layer.h"
#include "ssh/random_stream.h"
#include "ssh/wire_buffer.h"

namespace ornix {

enum DhMessage : uint8_t {
  SshMsgKexDhInit = 30,        // also the old-form group-exchange request
  SshMsgKexDhReply = 31,       // also the group-exchange group
  SshMsgKexDhGexInit = 32,
  SshMsgKexDhGexReply = 33,
  SshMsgKexDhGexRequest = 34,
};
constexpr uint8_t SshMsgKexDhGexGroup = SshMsgKexDhReply;

constexpr int32_t kGexMinimumBits = 1024;  // group-exchange requests are held to these bounds
constexpr int32_t kGexMaximumBits = 8192;
constexpr int32_t kGexOldFormBound = -1;   // minimum/maximum of an old-form request in the hash

// A group with its generator and, once made, this side's key pair.
struct DhGroup {
  BIGNUM* p = nullptr;
  BIGNUM* g = nullptr;
  BIGNUM* privateKey = nullptr;  // wiped on release
  BIGNUM* publicKey = nullptr;   // f

  DhGroup() = default;
  DhGroup(const DhGroup&) = delete;
  DhGroup& operator=(const DhGroup&) = delete;
  ~DhGroup();
};

DhGroup* dhGroup1New();   // 1024-bit MODP group (RFC 2409, Second Oakley Group), g = 2; null on failure
DhGroup* dhGroup14New();  // 2048-bit MODP group (RFC 3526, group 14), g = 2; null on failure
void dhGroupFree(DhGroup* group);  // null: no-op

// New private exponent of 2 * bits random bits and f = g^x mod p, repeated
// until f passes dhPublicValueValid. 0, or 1 (generator or arithmetic failure).
int dhMakeKeyPair(DhGroup* group, int32_t bits);
// 1 when 1 < value < p - 1 and the value has at least two bits set, else 0.
int dhPublicValueValid(const BIGNUM* value, const DhGroup* group);
// K = e^x mod p into secret (e must have passed dhPublicValueValid). 0 / 1.
int dhComputeSecret(const DhGroup* group, const BIGNUM* e, BIGNUM* secret);

// Exchange hashes (SHA-1) written into the scratch's area for each and
// returned from there; null on failure. The KEXINIT payloads are everything
// after the type byte.
const uint8_t* dhExchangeHash(const char* clientVersion, const char* serverVersion, const WireBuffer* clientKexInit,
                              const WireBuffer* serverKexInit, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength,
                              const BIGNUM* e, const BIGNUM* f, const BIGNUM* secret, CryptoScratch* scratch);
// minimum and maximum of kGexOldFormBound leave them out (old-form request: n alone).
const uint8_t* gexExchangeHash(const char* clientVersion, const char* serverVersion, const WireBuffer* clientKexInit,
                               const WireBuffer* serverKexInit, const uint8_t* hostKeyBlob,
                               uint32_t hostKeyBlobLength, int32_t minimum, int32_t n, int32_t maximum,
                               const BIGNUM* p, const BIGNUM* g, const BIGNUM* e, const BIGNUM* f,
                               const BIGNUM* secret, CryptoScratch* scratch);

// Answers KEXDH_INIT (now in links->packets) for the fixed-group kinds with
// reply and NEWKEYS. 0 / 1.
int dhServerOnInit(const KeyRecord* hostKey, KexContext* context, const PacketLinks* links);
// Answers a group-exchange request of type 30 (old form: n) or 34 (minimum,
// n, maximum) with the group; hands back n, the bounds as received (1024 and
// 8192 for the old form) and the group, which the caller keeps until the init.
// 0 / 1 (other type, n outside the bounds, maximum below minimum).
int gexServerOnRequest(int type, PacketState* packets, int32_t* n, int32_t* minimum, int32_t* maximum,
                       DhGroup** group, const PacketLinks* links);
// Answers KEX_DH_GEX_INIT with reply and NEWKEYS; releases *group (set to null)
// whatever the result. 0 / 1.
int gexServerOnInit(const KeyRecord* hostKey, KexContext* context, int requestType, int32_t n, int32_t minimum,
                    int32_t maximum, DhGroup** group, const PacketLinks* links);

}  // namespace ornix
