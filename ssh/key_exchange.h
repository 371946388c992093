// SSH 2 algorithm negotiation and key derivation, server side (RFC 4253,
// sections 7 and 7.2): the server's KEXINIT, the client's KEXINIT, the choice
// of one method per slot, the six derived keys handed to the packet layer,
// and the name-list and wildcard matching used to recognise client software.
//
// Results: key-exchange steps return 0 on success and 1 on failure (the
// caller then ends the connection); matchers as stated per function.
// The client may run the exchange again on the same context (re-key); the
// session identifier stays that of the first exchange. The server never starts one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/bn.h>

#include "ssh/packet_layer.h"
#include "ssh/peer_compat.h"
#include "ssh/random_stream.h"
#include "ssh/secret_bytes.h"
#include "ssh/wire_buffer.h"

namespace ornix {

constexpr int kKexProposalCount = 10;     // name-lists in a KEXINIT
constexpr int kKexCookieSize = 16;        // random bytes opening a KEXINIT
constexpr int kNameListMaxEntries = 40;   // server entries considered per name-list
constexpr int kPatternWorkSize = 1024;    // longest pattern (incl. "!" and NUL) the matcher takes
constexpr uint32_t kKexFlagOfferSent = 0x1;

// Quirk bits acted on here.
constexpr uint32_t kQuirkShortHmacKey = 0x4;           // HMAC keys of 16 bytes
constexpr uint32_t kQuirkKeysWithoutSecret = 0x40000;  // K left out of the key derivation
constexpr uint32_t kQuirkKeepWrongGuess = 0x800000;    // a wrongly guessed packet is not dropped
constexpr uint32_t kShortHmacKeyLength = 16;

enum KexProposalIndex {
  KexProposalMethods = 0,
  KexProposalHostKey = 1,
  KexProposalCipherIn = 2,   // client to server
  KexProposalCipherOut = 3,  // server to client
  KexProposalMacIn = 4,
  KexProposalMacOut = 5,
  KexProposalCompressionIn = 6,
  KexProposalCompressionOut = 7,
  KexProposalLanguageIn = 8,
  KexProposalLanguageOut = 9,
};

// The key-exchange methods by their kind numbers.
enum KexKind : int32_t { KexKindGroup1 = 0, KexKindGroup14 = 1, KexKindGroupExchange = 2 };
constexpr const char* kKexMethodNames[] = {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
                                           "diffie-hellman-group-exchange-sha1"};

using KexProposal = std::array<std::string, kKexProposalCount>;

struct KexContext {
  SecretBytes sessionId;                // none until the first exchange hash, then H (20 bytes)
  DirectionKeys* newIncoming = nullptr; // client to server; moved out by kexMakeDirectionKeys
  DirectionKeys* newOutgoing = nullptr; // server to client
  int32_t neededKeyLength = 0;          // bytes
  int32_t server = 0;
  std::string methodName;               // negotiated key-exchange method
  int32_t hostKeyKind = 0;              // KeyKind
  int32_t kexKind = 0;                  // KexKind
  WireBuffer ownPayload;                // our KEXINIT after the type byte, cookie as sent
  WireBuffer peerPayload;               // the client's KEXINIT after the type byte
  int32_t done = 0;
  uint32_t flags = 0;                   // kKexFlagOfferSent
  const char* clientVersion = "";       // the client's identification line (session-owned)
  const char* serverVersion = "";       // ours (session-owned)
  PacketLinks links;                    // session records used to send

  KexContext() = default;
  KexContext(const KexContext&) = delete;
  KexContext& operator=(const KexContext&) = delete;
  ~KexContext();  // wipes and frees payloads and keys not yet handed over
};

// Ciphers and compression of the proposal adjusted for this client (aes names
// dropped for quirk 0x1000; names this process cannot run dropped; "zlib,none"
// when compression is on, else "none,zlib"), then a new context that has sent
// our KEXINIT. The versions must outlive the context.
KexContext* kexSetupServer(KexProposal* proposal, const PeerCompat* compat, int compression,
                           const PacketLinks* links, const char* clientVersion, const char* serverVersion);
// A new context holding our KEXINIT payload for the proposal, already sent.
KexContext* kexContextCreate(const KexProposal& proposal, const PacketLinks* links);
void kexContextFree(KexContext* context);  // null: no-op

// Sends our KEXINIT with a fresh cookie unless already sent; null: no-op.
void kexOfferSend(KexContext* context, const PacketLinks* links);
// Stores the rest of the incoming KEXINIT and reads past its fields. 0; 1 without context.
int kexOfferReceive(KexContext* context, PacketState* packets);
// Sends our KEXINIT if still unsent, then negotiates. 0, or 1 (no common algorithm).
int kexOfferAnswer(KexContext* context, const PacketLinks* links);
// Chooses every slot from the two stored KEXINITs; may set compat->ignoreNextPacket. 0 / 1.
int kexNegotiate(KexContext* context, PeerCompat* compat);
// Derives the six keys from H (20 bytes) and K and moves both directions'
// keys into the slots. 0, or 1 (nothing negotiated, or K negative).
int kexMakeDirectionKeys(KexContext* context, const uint8_t* hash, const BIGNUM* sharedSecret,
                         DerivedKeySlots* slots, const PeerCompat* compat);
// Sends NEWKEYS; the outgoing keys switch right after it. 0 / 254 (packetSend).
int kexSendNewKeys(const PacketLinks* links);
// After the client's NEWKEYS: done, peer payload cleared, method name released.
void kexComplete(KexContext* context);

// The first client entry also in the server list (case-sensitive; at most 40
// server entries; each list ends at its first empty entry), or none.
std::optional<std::string> negotiateNameList(std::string_view client, std::string_view server);
// 1 when the first entries of the two lists are equal.
int kexGuessMatches(std::string_view client, std::string_view server);

// Comma-separated wildcard patterns ("!" negates) over the first length bytes
// of patterns: 1 some pattern matches text, -1 a negated one does, 0 none
// (also for a pattern longer than 1022 characters). lowercase: patterns are
// lowercased before matching.
int sshMatchPatternList(const char* text, const char* patterns, uint32_t length, int lowercase);
// 1 when the whole text matches the pattern ("?" one character, "*" any run), else 0.
int matchSimplePattern(const char* text, const char* pattern);

}  // namespace ornix
