/*
 * Builds, sends and negotiates KEXINIT proposals, and turns the exchange hash into per-direction
 * keys. kexContextCreate serialises this side's proposal into ownPayload and sends it with a fresh
 * random cookie, and kexOfferReceive stores the peer's payload. kexNegotiate parses both stored
 * payloads, picks cipher, MAC, compression, method and host key kind, and parks the new
 * DirectionKeys in the context. Once a Diffie-Hellman step has set sessionId, kexMakeDirectionKeys
 * derives six keys and moves both DirectionKeys into the derived slots, and kexComplete resets the
 * context for the next round. sshMatchPatternList and matchSimplePattern at the end are standalone
 * wildcard matchers.
 */
#include "ssh/key_exchange.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/cipher_table.h"
#include "ssh/key_record.h"

namespace ornix {

namespace {

constexpr uint32_t kQuirkNoAesCiphers = 0x1000;  // client breaks on AES: offer none
constexpr int kSha1Size = 20;

// Holds the ten name-lists of one KEXINIT plus its first_kex_packet_follows byte, as read back
// from a stored payload.
struct ParsedProposal {
  KexProposal lists;
  uint8_t firstPacketFollows = 0;
};

// Splits a name-list at commas, stopping at the end or at the first empty entry.
std::vector<std::string_view> splitNameList(std::string_view list, size_t limit) {
  // Example: "a,b" gives a and b; "a,,b" gives only a; an empty list gives none. limit caps the
  // entry count, so names past it are dropped.
  std::vector<std::string_view> entries;
  while (entries.size() < limit) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (entry.empty()) break;
    entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

std::string joinNames(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// The cipher list without "aes..." names when the client's quirks ask for it.
std::string filterAesCiphers(const PeerCompat* compat, const std::string& list) {
  // Without a compat record or the quirk bit, the list passes through unchanged. Otherwise every
  // name starting with "aes" is removed, so "aes128-ctr,3des-cbc" becomes "3des-cbc".
  if (!compat || !(compat->quirks & kQuirkNoAesCiphers)) return list;
  std::vector<std::string_view> kept;
  for (std::string_view name : splitNameList(list, SIZE_MAX))
    if (name.substr(0, 3) != "aes") kept.push_back(name);
  return joinNames(kept);
}

void kexPutProposal(WireBuffer* payload, const KexProposal& proposal) {
  // The cookie is written as zeros here; kexOfferSend fills it with random bytes just before each
  // send.
  std::memset(wireReserve(payload, kKexCookieSize), 0, kKexCookieSize);
  for (const std::string& list : proposal) wirePutString(payload, list.data(), static_cast<uint32_t>(list.size()));
  // first_kex_packet_follows is written as 0, followed by the reserved word as 0.
  wirePutByte(payload, 0);
  wirePutU32(payload, 0);
}

// The ten name-lists and the guess byte of a stored KEXINIT payload; lists
// missing from a truncated payload stay empty.
ParsedProposal kexReadProposal(const WireBuffer* payload) {
  ParsedProposal parsed;
  WireBuffer copy;
  wireInit(&copy);
  // Parsing works on a copy, so the stored payload keeps its read position for hashing and later
  // parses.
  wirePutBytes(&copy, wirePtr(payload), wireLength(payload));
  if (wireLength(&copy) >= static_cast<uint32_t>(kKexCookieSize)) {
    wireConsume(&copy, kKexCookieSize);
    bool complete = true;
    for (std::string& list : parsed.lists) {
      uint32_t n = 0;
      char* text = wireGetString(&copy, &n);
      if (!text) {
        complete = false;
        break;
      }
      list.assign(text, n);
      wireFreeString(text, n);
    }
    // The guess byte is read only when all ten lists were present; otherwise it stays 0.
    if (complete) parsed.firstPacketFollows = wireGetByte(&copy);
  }
  wireFree(&copy);
  return parsed;
}

// One direction's cipher, MAC and compression; null when a slot has no common name.
DirectionKeys* negotiateDirection(const ParsedProposal& client, const ParsedProposal& server, int cipherIndex,
                                  int macIndex, int compressionIndex, const PeerCompat* compat) {
  // Each slot takes the first client name the server also offers. A cipher without a table entry,
  // a MAC the lookup refuses, or compression other than zlib or none gives null, and keys is
  // freed.
  auto keys = std::make_unique<DirectionKeys>();
  auto cipher = negotiateNameList(client.lists[cipherIndex], server.lists[cipherIndex]);
  if (!cipher) return nullptr;
  const CipherSpec* spec = cipherSpecLookup(cipher->c_str());
  if (!spec) return nullptr;
  keys->cipher.name = *cipher;
  keys->cipher.spec = spec;
  keys->cipher.keyLength = spec->keyLength;
  keys->cipher.blockSize = spec->blockSize;

  auto mac = negotiateNameList(client.lists[macIndex], server.lists[macIndex]);
  if (!mac || macSpecLookup(mac->c_str(), &keys->mac) != 0) return nullptr;
  // The quirk shortens the MAC key length after the lookup, so neededBytes sees the shortened
  // value.
  if (compat && (compat->quirks & kQuirkShortHmacKey)) keys->mac.keyLength = kShortHmacKeyLength;
  keys->mac.name = *mac;
  // The MAC stays disabled here; kexMakeDirectionKeys fills in its key later.
  keys->mac.enabled = 0;

  auto compression = negotiateNameList(client.lists[compressionIndex], server.lists[compressionIndex]);
  if (!compression) return nullptr;
  if (*compression == "zlib")
    keys->compression.kind = 1;
  else if (*compression == "none")
    keys->compression.kind = 0;
  else
    return nullptr;  // nothing else is ever offered
  keys->compression.name = *compression;
  return keys.release();
}

int32_t neededBytes(const DirectionKeys* keys) {
  // Each derived key must cover the largest of these three. Example: cipher key 16, block 16 and
  // MAC key 20 gives 20 bytes.
  uint32_t n = std::max({keys->cipher.keyLength, keys->cipher.blockSize, keys->mac.keyLength});
  return static_cast<int32_t>(n);
}

// One derived key (RFC 4253, section 7.2): SHA-1 blocks until `needed` bytes.
// encodedSecret is K as an mpint, or empty when the client's quirk leaves it out.
bool kexExpandKey(const WireBuffer* encodedSecret, const uint8_t* hash, uint8_t letter, const SecretBytes& sessionId,
                  int32_t needed, SecretBytes* out) {
  // start hashes K and H, which the first block and every extension block share.
  std::vector<uint8_t> key;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr;
  uint8_t block[kSha1Size];
  auto start = [&]() {
    return EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 &&
           EVP_DigestUpdate(md, wirePtr(encodedSecret), wireLength(encodedSecret)) == 1 &&
           EVP_DigestUpdate(md, hash, kExchangeHashSize) == 1;
  };
  // The first block is HASH(K || H || letter || session_id).
  if (ok)
    ok = start() && EVP_DigestUpdate(md, &letter, 1) == 1 &&
         EVP_DigestUpdate(md, sessionId.data(), sessionId.size()) == 1 && EVP_DigestFinal_ex(md, block, nullptr) == 1;
  if (ok) key.insert(key.end(), block, block + kSha1Size);
  // Each further block hashes K, H and all key bytes so far. Whole blocks are kept, so needed 32
  // yields 40 bytes, not 32.
  while (ok && key.size() < static_cast<size_t>(needed)) {
    ok = start() && EVP_DigestUpdate(md, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(md, block, nullptr) == 1;
    if (ok) {
      // Grow by hand so no reallocation leaves an unwiped copy behind.
      std::vector<uint8_t> longer(key.size() + kSha1Size);
      std::memcpy(longer.data(), key.data(), key.size());
      std::memcpy(longer.data() + key.size(), block, kSha1Size);
      OPENSSL_cleanse(key.data(), key.size());
      key.swap(longer);
    }
  }
  // On failure out is left untouched; the local key and block are cleansed either way.
  if (ok) out->assign(key.data(), key.size());
  OPENSSL_cleanse(block, sizeof block);
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

// Also frees any negotiated keys not yet handed to the derived slots.
KexContext::~KexContext() {
  wireFree(&ownPayload);
  wireFree(&peerPayload);
  delete std::exchange(newIncoming, nullptr);
  delete std::exchange(newOutgoing, nullptr);
}

KexContext* kexSetupServer(KexProposal* proposal, const PeerCompat* compat, int compression,
                           const PacketLinks* links, const char* clientVersion, const char* serverVersion) {
  KexProposal& p = *proposal;
  // The cipher and MAC lists keep only what cipherListAvailable and macListAvailable accept. The
  // compression order states a preference, but in negotiateNameList the client's order decides.
  for (int i : {KexProposalCipherIn, KexProposalCipherOut}) p[i] = cipherListAvailable(filterAesCiphers(compat, p[i]));
  for (int i : {KexProposalMacIn, KexProposalMacOut}) p[i] = macListAvailable(p[i]);
  for (int i : {KexProposalCompressionIn, KexProposalCompressionOut}) p[i] = compression ? "zlib,none" : "none,zlib";
  KexContext* context = kexContextCreate(p, links);
  context->clientVersion = clientVersion ? clientVersion : "";
  context->serverVersion = serverVersion ? serverVersion : "";
  // Version strings fall back to empty when null.
  context->server = 1;
  return context;
}

KexContext* kexContextCreate(const KexProposal& proposal, const PacketLinks* links) {
  auto* context = new KexContext;
  wireInit(&context->ownPayload);
  wireInit(&context->peerPayload);
  context->links = *links;
  // The proposal is serialised once and sent at once; each later round resends the same lists with
  // a new cookie.
  kexPutProposal(&context->ownPayload, proposal);
  context->done = 0;
  kexOfferSend(context, links);
  return context;
}

void kexContextFree(KexContext* context) { delete context; }

void kexOfferSend(KexContext* context, const PacketLinks* links) {
  if (!context || (context->flags & kKexFlagOfferSent)) return;
  context->done = 0;
  uint8_t* cookie = wirePtr(&context->ownPayload);
  // Each random word fills four cookie bytes, least significant byte first.
  for (int i = 0; i < kKexCookieSize; i += 4) {
    uint32_t r = cryptoRandomU32(links->scratch);
    for (int j = 0; j < 4; ++j) cookie[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  if (links->scratch->generatorFailed) {
    // No KEXINIT with a predictable cookie: the connection ends at its next read.
    links->packets->sendFailed = 1;
    return;
  }
  packetBegin(links->packets, SshMsgKexInit);
  packetPutBytes(links->packets, wirePtr(&context->ownPayload), wireLength(&context->ownPayload));
  packetSend(links);  // a failed seal shows up as 254 at the next read
  // The flag is set even when packetSend fails, so the same KEXINIT is not sent twice; kexComplete
  // clears it.
  context->flags |= kKexFlagOfferSent;
}

int kexOfferReceive(KexContext* context, PacketState* packets) {
  if (!context) return 1;
  WireBuffer* in = &packets->incomingPacket;
  // The whole incoming payload is stored before the reads below move past the cookie, the ten
  // lists, the guess byte and the reserved word.
  wirePutBytes(&context->peerPayload, wirePtr(in), wireLength(in));
  wireConsume(in, kKexCookieSize);
  for (int i = 0; i < kKexProposalCount; ++i) {
    uint32_t n = 0;
    wireFreeString(wireGetString(in, &n), n);
  }
  wireGetByte(in);
  wireGetU32(in);
  return 0;
}

int kexOfferAnswer(KexContext* context, const PacketLinks* links) {
  if (!context) return 1;
  // When the peer's KEXINIT arrives first, this side's own offer is sent before negotiating.
  if (!(context->flags & kKexFlagOfferSent)) kexOfferSend(context, links);
  return kexNegotiate(context, links->compat);
}

int kexNegotiate(KexContext* context, PeerCompat* compat) {
  ParsedProposal server = kexReadProposal(&context->ownPayload);
  ParsedProposal client = kexReadProposal(&context->peerPayload);
  // Keys left over from an earlier negotiation are dropped before new ones are made.
  delete std::exchange(context->newIncoming, nullptr);
  delete std::exchange(context->newOutgoing, nullptr);

  context->newIncoming =
      negotiateDirection(client, server, KexProposalCipherIn, KexProposalMacIn, KexProposalCompressionIn, compat);
  context->newOutgoing =
      negotiateDirection(client, server, KexProposalCipherOut, KexProposalMacOut, KexProposalCompressionOut, compat);
  auto method = negotiateNameList(client.lists[KexProposalMethods], server.lists[KexProposalMethods]);
  auto hostKey = negotiateNameList(client.lists[KexProposalHostKey], server.lists[KexProposalHostKey]);

  int32_t kind = -1;
  // kind is the index of the chosen method in kKexMethodNames, 0 to 2; an unknown name leaves it
  // at -1.
  for (int32_t i = 0; method && i < 3; ++i)
    if (*method == kKexMethodNames[i]) kind = i;
  int32_t hostKind = hostKey ? keyKindFromName(hostKey->c_str()) : KeyKindUnspecified;
  // A missing direction, an unknown method or a host key other than RSA or DSA fails the whole
  // negotiation and frees both directions.
  if (!context->newIncoming || !context->newOutgoing || kind < 0 ||
      (hostKind != KeyKindRsa && hostKind != KeyKindDsa)) {
    delete std::exchange(context->newIncoming, nullptr);
    delete std::exchange(context->newOutgoing, nullptr);
    return 1;
  }
  context->methodName = *method;
  context->kexKind = kind;
  context->hostKeyKind = hostKind;
  context->neededKeyLength = std::max(neededBytes(context->newIncoming), neededBytes(context->newOutgoing));

  // When the client guessed and its first method or first host key name differs from the server's,
  // the next packet is ignored unless the quirk keeps it. Without a compat record, nothing is set.
  if (client.firstPacketFollows && compat &&
      !(kexGuessMatches(client.lists[KexProposalMethods], server.lists[KexProposalMethods]) &&
        kexGuessMatches(client.lists[KexProposalHostKey], server.lists[KexProposalHostKey])) &&
      !(compat->quirks & kQuirkKeepWrongGuess))
    compat->ignoreNextPacket = 1;
  return 0;
}

int kexMakeDirectionKeys(KexContext* context, const uint8_t* hash, const BIGNUM* sharedSecret,
                         DerivedKeySlots* slots, const PeerCompat* compat) {
  // sessionId must already be set; replyAndSwitch sets it before calling here.
  if (!context->newIncoming || !context->newOutgoing || context->sessionId.empty()) return 1;
  WireBuffer secret;
  wireInit(&secret);
  bool ok = true;
  // Under the quirk, K is left out of every derivation hash and secret stays empty.
  if (!compat || !(compat->quirks & kQuirkKeysWithoutSecret)) ok = wirePutMpint(&secret, sharedSecret) == 0;
  SecretBytes keys[6];
  // Letters A to F give the client-to-server IV, the server-to-client IV, the two encryption keys
  // and then the two MAC keys. For this server, incoming and outgoing therefore alternate below.
  for (int i = 0; ok && i < 6; ++i)
    ok = kexExpandKey(&secret, hash, static_cast<uint8_t>('A' + i), context->sessionId, context->neededKeyLength,
                      &keys[i]);
  wireFree(&secret);
  if (!ok) return 1;

  DirectionKeys* in = context->newIncoming;
  DirectionKeys* out = context->newOutgoing;
  in->cipher.iv = std::move(keys[0]);
  out->cipher.iv = std::move(keys[1]);
  in->cipher.key = std::move(keys[2]);
  out->cipher.key = std::move(keys[3]);
  in->mac.key = std::move(keys[4]);
  out->mac.key = std::move(keys[5]);
  // Ownership moves to the slots: whatever they held is deleted, and the context's pointers become
  // null.
  delete std::exchange(slots->incoming, std::exchange(context->newIncoming, nullptr));
  delete std::exchange(slots->outgoing, std::exchange(context->newOutgoing, nullptr));
  return 0;
}

int kexSendNewKeys(const PacketLinks* links) {
  packetBegin(links->packets, SshMsgNewKeys);
  return packetSend(links);
}

void kexComplete(KexContext* context) {
  if (!context) return;
  context->done = 1;
  // The peer payload is cleared and the offer flag is reset, so the next round sends a fresh
  // cookie and stores a new peer KEXINIT. ownPayload is kept for resending.
  wireClear(&context->peerPayload);
  context->flags &= ~kKexFlagOfferSent;
  context->methodName.clear();
  context->methodName.shrink_to_fit();
}

std::optional<std::string> negotiateNameList(std::string_view client, std::string_view server) {
  // The server's list is cut at kNameListMaxEntries, and the client's order decides. Example:
  // client "b,a" and server "a,b" gives "b".
  std::vector<std::string_view> offered = splitNameList(server, kNameListMaxEntries);
  for (std::string_view want : splitNameList(client, SIZE_MAX))
    if (std::find(offered.begin(), offered.end(), want) != offered.end()) return std::string(want);
  return std::nullopt;
}

int kexGuessMatches(std::string_view client, std::string_view server) {
  // Compares only the first entries: "x,y" against "x" gives 1.
  return client.substr(0, client.find(',')) == server.substr(0, server.find(',')) ? 1 : 0;
}

int sshMatchPatternList(const char* text, const char* patterns, uint32_t length, int lowercase) {
  char work[kPatternWorkSize];
  int positive = 0;
  // Returns -1 as soon as a negated pattern matches, 1 when any plain pattern matched, else 0.
  // Example: "foo" against "f*,!foo" gives -1, and against "b*,f*" gives 1.
  for (uint32_t i = 0; i < length;) {
    int negated = 0;
    if (patterns[i] == '!') {
      negated = 1;
      ++i;
    }
    uint32_t n = 0;
    for (; i < length && n < sizeof work - 1 && patterns[i] != ','; ++n, ++i) {
      unsigned char c = static_cast<unsigned char>(patterns[i]);
      // Only the pattern is lowercased; text is compared as given.
      work[n] = static_cast<char>(lowercase ? std::tolower(c) : c);
    }
    if (n >= sizeof work - 1) return 0;  // pattern too long
    if (i < length && patterns[i] == ',') ++i;
    work[n] = '\0';
    if (matchSimplePattern(text, work)) {
      if (negated) return -1;
      positive = 1;
    }
  }
  return positive;
}

int matchSimplePattern(const char* text, const char* pattern) {
  for (;;) {
    // An exhausted pattern matches only an exhausted text.
    if (!*pattern) return *text ? 0 : 1;
    if (*pattern == '*') {
      ++pattern;
      if (!*pattern) return 1;
      // After '*', a literal character anchors the search: each place that character occurs in
      // text is tried with the rest of the pattern. Example: "a*c" on "abc" finds the final 'c'
      // and matches.
      if (*pattern != '?' && *pattern != '*') {
        for (; *text; ++text)
          if (*text == *pattern && matchSimplePattern(text + 1, pattern + 1)) return 1;
        return 0;
      }
      // After '*' followed by '?' or '*', the rest is tried at every suffix, including the empty
      // one.
      for (;; ++text) {
        if (matchSimplePattern(text, pattern)) return 1;
        if (!*text) return 0;
      }
    }
    if (!*text) return 0;
    // '?' matches any one character; any other pattern character must match exactly.
    if (*pattern != '?' && *pattern != *text) return 0;
    ++text;
    ++pattern;
  }
}

}  // namespace ornix
