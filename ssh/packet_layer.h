// SSH 2 binary packet layer (RFC 4253, section 6): pads, authenticates,
// encrypts and (once negotiated) compresses outgoing messages; decrypts,
// checks and expands incoming ones; switches each direction's keys when its
// NEWKEYS passes; holds back ordinary messages while this side's key exchange
// runs; consumes IGNORE, DEBUG and UNIMPLEMENTED itself.
//
// Results: packetNextMessage gives 0 (no whole packet yet), a message type, or
// 254 for any fatal transport condition; packetSend gives 0 or 254. A fatal
// read leaves the layer able to send (the DISCONNECT of the error tail); a
// fatal send (random generator, compression or cipher failure) stops all
// sealing and every later read also gives 254. Nothing is logged here.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/bn.h>

#include "foundation/list_form.h"
#include "ssh/cipher_table.h"
#include "ssh/compression.h"
#include "ssh/peer_compat.h"
#include "ssh/random_stream.h"
#include "ssh/secret_bytes.h"
#include "ssh/wire_buffer.h"

namespace ornix {

constexpr int kPacketFatal = 254;
constexpr uint32_t kMaxPacketLength = 0x40000;  // largest packet length field accepted
constexpr uint32_t kNoCipherBlockSize = 8;      // framing block before keys exist
constexpr int kPacketHeaderSize = 5;            // packet length + padding length

enum SshMessage : uint8_t {
  SshMsgDisconnect = 1,
  SshMsgIgnore = 2,
  SshMsgUnimplemented = 3,
  SshMsgDebug = 4,
  SshMsgKexInit = 20,
  SshMsgNewKeys = 21,
};
constexpr uint32_t kDisconnectProtocolError = 2;

struct DirectionCipher {
  std::string name;
  const CipherSpec* spec = nullptr;
  uint32_t keyLength = 0;   // from the CipherSpec
  uint32_t blockSize = 0;   // from the CipherSpec
  SecretBytes key;          // at least keyLength bytes
  SecretBytes iv;           // at least the cipher's IV length
};

struct DirectionCompression {
  int32_t kind = 0;         // 0 none, 1 zlib
  int32_t enabled = 0;
  std::string name;
};

// The negotiated algorithms and keys of one direction. Built by the key
// exchange, handed over through a derived-key slot, owned by the packet layer
// once current. Deleting it wipes every key.
struct DirectionKeys {
  DirectionCipher cipher;
  DirectionMac mac;
  DirectionCompression compression;
};

// Where the key exchange leaves each direction's new keys until NEWKEYS.
struct DerivedKeySlots {
  DirectionKeys* incoming = nullptr;
  DirectionKeys* outgoing = nullptr;

  DerivedKeySlots() = default;
  DerivedKeySlots(const DerivedKeySlots&) = delete;
  DerivedKeySlots& operator=(const DerivedKeySlots&) = delete;
  ~DerivedKeySlots();  // derivedKeySlotsRelease
};

// Releases (and so wipes) keys still waiting in the slots, as when a
// connection ends in the middle of a key change.
void derivedKeySlotsRelease(DerivedKeySlots* slots);

struct HeldPacket {
  HeldPacket* next = nullptr;
  HeldPacket* prev = nullptr;
  uint8_t type = 0;
  WireBuffer packet;
};

struct PacketState {
  CipherContext receiveCipher;
  CipherContext sendCipher;
  WireBuffer input;            // raw bytes from the client, not yet consumed
  WireBuffer output;           // sealed bytes not yet moved to the transport queue
  WireBuffer outgoingPacket;   // message being built: 5 header bytes, then payload
  WireBuffer incomingPacket;   // after a read: the payload, read offset past the type
  WireBuffer compressionScratch;
  int32_t compressionScratchStarted = 0;
  int32_t initialised = 0;
  DirectionKeys* incomingKeys = nullptr;  // none until the client's NEWKEYS
  DirectionKeys* outgoingKeys = nullptr;  // none until this side's NEWKEYS
  uint32_t receiveSequence = 0;
  uint32_t receivePacketCount = 0;
  uint32_t sendSequence = 0;
  uint32_t sendPacketCount = 0;
  int32_t kexRunning = 0;      // this side's KEXINIT sealed, its NEWKEYS not yet
  uint32_t pendingLength = 0;  // length of a half-read packet, 0 when none
  ListForm<HeldPacket> held;   // messages held back during the key exchange
  int32_t receiveFailed = 0;   // a fatal read happened: every later read gives 254
  int32_t sendFailed = 0;      // sealing failed: nothing more is sealed
  int32_t peerDisconnected = 0;  // the client sent DISCONNECT (reported as 254 too)

  PacketState() = default;
  PacketState(const PacketState&) = delete;
  PacketState& operator=(const PacketState&) = delete;
  ~PacketState();              // packetStateClose without the compression state
};

// The session records the layer works with (the key exchange keeps the same set).
struct PacketLinks {
  PacketState* packets = nullptr;
  CompressionState* compression = nullptr;
  PeerCompat* compat = nullptr;
  DerivedKeySlots* derived = nullptr;
  CryptoScratch* scratch = nullptr;
};

// Both directions to "none", counters, flags and keys reset; buffers set up
// (4096 bytes each) unless already initialised.
void packetStateInit(PacketState* packets);
// When initialised: wipes and frees the buffers, ends the compression streams
// (when compression is given), releases current keys and held packets, frees
// both cipher contexts.
void packetStateClose(PacketState* packets, CompressionState* compression);

// Building the outgoing message.
void packetBegin(PacketState* packets, uint8_t type);  // clear; 5 zero bytes and the type
inline void packetPutByte(PacketState* packets, uint8_t v) { wirePutByte(&packets->outgoingPacket, v); }
inline void packetPutU32(PacketState* packets, uint32_t v) { wirePutU32(&packets->outgoingPacket, v); }
inline void packetPutCString(PacketState* packets, const char* text) {
  wirePutCString(&packets->outgoingPacket, text);
}
inline void packetPutBytes(PacketState* packets, const void* bytes, uint32_t n) {
  wirePutBytes(&packets->outgoingPacket, bytes, n);
}

// Sends (seals or holds) the message in outgoingPacket, which is empty
// afterwards. 0, or 254 when nothing can be sealed any more.
int packetSend(const PacketLinks* links);
// Sends DISCONNECT, reason 2 (protocol error), "disconnecting", empty language.
int packetSendDisconnect(const PacketLinks* links);

// 0: no whole packet buffered; 254: fatal (also a DISCONNECT from the client,
// which sets peerDisconnected); otherwise the message type (5..191) of the packet now in incomingPacket.
int packetNextMessage(const PacketLinks* links);

// Reading the incoming message (0 when short).
inline uint8_t packetGetByte(PacketState* packets) { return wireGetByte(&packets->incomingPacket); }
inline uint32_t packetGetU32(PacketState* packets) { return wireGetU32(&packets->incomingPacket); }
// Sets number from an mpint of the incoming message; 0, or -1 (unchanged).
inline int packetGetMpint(PacketState* packets, BIGNUM* number) {
  return wireGetMpint(&packets->incomingPacket, number);
}

}  // namespace ornix
