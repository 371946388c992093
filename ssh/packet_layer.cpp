/*
 * Frames SSH messages in both directions. packetBegin and the packetPut helpers build a message in
 * outgoingPacket, and packetSend either parks it on the held list while this side's key exchange
 * runs or passes it to seal, which compresses, pads, MACs and encrypts it into output. On receipt,
 * packetNextMessage calls readPacket, which decrypts one block to learn the length, waits until
 * the rest and the MAC are buffered, checks them and strips header and padding, leaving the
 * payload in incomingPacket. When NEWKEYS passes in either direction, switchKeys moves that
 * direction's keys out of the derived-key slot and restarts its cipher context, so new keys apply
 * from the next packet. The sendFailed and receiveFailed flags make a fatal condition stick.
 */
#include "ssh/packet_layer.h"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace ornix {

namespace {

// Big-endian read of four bytes, as SSH writes its uint32 fields; e.g. 00 00 01 0C gives 268.
uint32_t loadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Big-endian counterpart of loadU32, used to fill the packet length field.
void storeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Swaps the whole buffer records, so the compressed or expanded data becomes the packet without a
// copy and the old storage becomes the scratch.
void swapBuffers(WireBuffer* a, WireBuffer* b) { std::swap(*a, *b); }

// The scratch buffer is set up once, by the first direction that turns compression on;
// packetStateClose frees it only when this flag is set.
void startCompressionScratch(PacketState* ps) {
  if (ps->compressionScratchStarted) return;
  wireInit(&ps->compressionScratch);
  ps->compressionScratchStarted = 1;
}

// Frees every held message with its buffer, so no parked payload outlives the state; used at first
// init and at close.
void releaseHeld(PacketState* ps) {
  while (HeldPacket* h = ps->held.first) {
    listUnlink(ps->held, h);
    wireFree(&h->packet);
    delete h;
  }
  listReset(ps->held);
}

// Makes the slot's keys current for one direction (at its NEWKEYS). 0 / -1.
int switchKeys(const PacketLinks* links, bool outgoing) {
  PacketState* ps = links->packets;
  DirectionKeys*& current = outgoing ? ps->outgoingKeys : ps->incomingKeys;
  CipherContext* context = outgoing ? &ps->sendCipher : &ps->receiveCipher;
  (outgoing ? ps->sendPacketCount : ps->receivePacketCount) = 0;
  // The packet count was reset above, but the sequence number keeps running. The slot is where the
  // key exchange left this direction's new keys; a missing or empty slot means NEWKEYS passed
  // before keys were derived.
  DirectionKeys** slot = links->derived ? (outgoing ? &links->derived->outgoing : &links->derived->incoming) : nullptr;
  if (!slot || !*slot) return -1;  // NEWKEYS without negotiated keys
  // The old keys are deleted only after the context using them is cleaned up; the DirectionKeys
  // destructor wipes their secrets.
  if (current) {
    cipherContextCleanup(context);
    delete current;  // wipes cipher key, IV and MAC key
  }
  // Ownership moves from the slot to the layer, and the slot is left null so
  // derivedKeySlotsRelease cannot delete these keys a second time.
  current = std::exchange(*slot, nullptr);
  DirectionKeys* keys = current;
  // The MAC is on exactly when a digest was negotiated for this direction.
  keys->mac.enabled = keys->mac.digest ? 1 : 0;
  const CipherSpec* spec = keys->cipher.spec;
  // Only pointers reach cipherContextInit and the MAC code, so key, IV and MAC key must hold at
  // least the lengths needed; a shorter buffer fails the switch.
  if (!spec || keys->cipher.key.size() < keys->cipher.keyLength) return -1;
  if (const EVP_CIPHER* cipher = cipherSpecCipher(spec)) {
    int ivLength = EVP_CIPHER_get_iv_length(cipher);
    if (ivLength > 0 && keys->cipher.iv.size() < static_cast<size_t>(ivLength)) return -1;
  }
  if (keys->mac.enabled && keys->mac.key.size() < keys->mac.keyLength) return -1;
  if (cipherContextInit(spec, context, keys->cipher.key.data(), keys->cipher.keyLength, keys->cipher.iv.data(),
                        outgoing ? 1 : 0) != 0)
    return -1;
  // Only a zlib direction (kind 1) not yet enabled starts its stream: compressStart when sending,
  // uncompressStart when receiving, with the scratch buffer set up first.
  if (keys->compression.kind == 1 && !keys->compression.enabled) {
    if (!links->compression) return -1;
    startCompressionScratch(ps);
    int started = outgoing ? compressStart(links->compression, kCompressLevel) : uncompressStart(links->compression);
    if (started != 0) return -1;
    keys->compression.enabled = 1;
  }
  return 0;
}

// Seals outgoingPacket into output. 0, or -1 (nothing appended to output).
int seal(const PacketLinks* links, uint8_t type) {
  PacketState* ps = links->packets;
  DirectionKeys* keys = ps->outgoingKeys;
  WireBuffer* packet = &ps->outgoingPacket;
  uint32_t block = keys ? keys->cipher.blockSize : kNoCipherBlockSize;

  // Compression covers only the payload: the 5 header bytes are dropped, the rest is compressed
  // into scratch behind 5 fresh zero bytes, and the buffers are swapped.
  if (keys && keys->compression.enabled) {
    WireBuffer* scratch = &ps->compressionScratch;
    wireClear(scratch);
    std::memset(wireReserve(scratch, kPacketHeaderSize), 0, kPacketHeaderSize);
    wireConsume(packet, kPacketHeaderSize);
    if (compressInto(packet, scratch, links->compression) != 0) return -1;
    swapBuffers(packet, scratch);
    wireClear(scratch);
  }

  uint32_t length = wireLength(packet);
  // Pads to the block size (8 before keys). With block 8, a 32-byte packet gets 8 bytes and a
  // 33-byte one gets 7; a 30-byte one would get 2, below the minimum of 4, so it gets 2+8 = 10.
  uint32_t padding = block - length % block;
  if (padding < 4) padding += block;
  uint8_t* pad = wireReserve(packet, padding);
  // Random padding is used once encryption is on; under the none cipher the padding is zero. Each
  // 32-bit draw fills four pad bytes, lowest byte first.
  if (keys && !ps->sendCipher.plaintext) {
    for (uint32_t i = 0; i < padding; i += 4) {
      uint32_t r = cryptoRandomU32(links->scratch);
      for (uint32_t j = 0; j < 4 && i + j < padding; ++j) pad[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
    // cryptoRandomU32 returns 0 after a generator failure instead of failing, so the flag is
    // checked after the loop and such padding is never sealed.
    if (links->scratch->generatorFailed) return -1;
  } else {
    std::memset(pad, 0, padding);
  }
  uint8_t* clear = wirePtr(packet);
  uint32_t total = length + padding;
  // The length field excludes its own 4 bytes; total counts it, the padding-length byte, the
  // payload and the padding.
  storeU32(clear, total - 4);
  clear[4] = static_cast<uint8_t>(padding);

  const uint8_t* tag = nullptr;
  uint32_t macLength = 0;
  if (keys && keys->mac.enabled) {
    // The MAC covers the send sequence number and the whole clear packet before encryption; the
    // tag stays in the scratch area until it is appended.
    tag = macComputeTag(&keys->mac, ps->sendSequence, clear, total, links->scratch);
    if (!tag) return -1;
    macLength = keys->mac.macLength;
  }
  // Encrypts straight into output; on failure the reserved bytes are trimmed off again so that
  // output holds only whole sealed packets.
  uint8_t* sealed = wireReserve(&ps->output, total);
  if (cipherCrypt(&ps->sendCipher, sealed, clear, total) != 0) {
    wireTrimEnd(&ps->output, total);
    return -1;
  }
  if (macLength) wirePutBytes(&ps->output, tag, macLength);
  // Sequence and count advance only for a packet actually sealed. A NEWKEYS is itself sealed with
  // the old keys, and the switch applies to the packet after it.
  ++ps->sendSequence;
  ++ps->sendPacketCount;
  wireClear(packet);
  if (type == SshMsgNewKeys && switchKeys(links, true) != 0) return -1;
  return 0;
}

// Clears the message being built so it cannot be sealed later; the flag makes every later send and
// read give 254.
int failSend(PacketState* ps) {
  ps->sendFailed = 1;
  wireClear(&ps->outgoingPacket);
  return kPacketFatal;
}

// Only the flag is set; the send side stays usable so a DISCONNECT can still go out.
int failReceive(PacketState* ps) {
  ps->receiveFailed = 1;
  return kPacketFatal;
}

// Reads one packet: 0 (incomplete), 254, or its message type.
int readPacket(const PacketLinks* links) {
  PacketState* ps = links->packets;
  DirectionKeys* keys = ps->incomingKeys;
  uint32_t block = keys ? keys->cipher.blockSize : kNoCipherBlockSize;
  uint32_t macLength = keys && keys->mac.enabled ? keys->mac.macLength : 0;

  // Decrypts exactly one block into incomingPacket to read the length. Keeping it in pendingLength
  // stops a packet that is split across calls from being decrypted twice.
  if (ps->pendingLength == 0) {
    if (wireLength(&ps->input) < block) return 0;
    wireClear(&ps->incomingPacket);
    uint8_t* first = wireReserve(&ps->incomingPacket, block);
    if (cipherCrypt(&ps->receiveCipher, first, wirePtr(&ps->input), block) != 0) return failReceive(ps);
    uint32_t length = loadU32(first);
    // A length under 5 cannot hold the padding-length byte and four padding bytes; a length above
    // kMaxPacketLength is refused before anything more is buffered.
    if (length < 5 || length > kMaxPacketLength) return failReceive(ps);
    ps->pendingLength = length;
    wireConsume(&ps->input, block);
  }
  uint32_t length = ps->pendingLength;
  // need is what follows the first block. With block 16 and length 60 it is 4+60-16 = 48, three
  // more blocks; a total that is not a whole number of blocks is fatal.
  int64_t need = 4 + int64_t{length} - block;
  if (need < 0 || need % block != 0) return failReceive(ps);
  // Returns 0 until the rest and the MAC are both buffered; meanwhile incomingPacket and
  // pendingLength keep the first block.
  if (wireLength(&ps->input) < need + macLength) return 0;

  uint32_t rest = static_cast<uint32_t>(need);
  if (rest) {
    uint8_t* clear = wireReserve(&ps->incomingPacket, rest);
    if (cipherCrypt(&ps->receiveCipher, clear, wirePtr(&ps->input), rest) != 0) return failReceive(ps);
    wireConsume(&ps->input, rest);
  }
  if (macLength) {
    // The MAC is computed over the decrypted packet with its length field and compared in constant
    // time with the bytes that follow the ciphertext.
    const uint8_t* tag = macComputeTag(&keys->mac, ps->receiveSequence, wirePtr(&ps->incomingPacket),
                                       4 + length, links->scratch);
    if (!tag || CRYPTO_memcmp(tag, wirePtr(&ps->input), macLength) != 0) return failReceive(ps);
    wireConsume(&ps->input, macLength);
  }
  ++ps->receiveSequence;
  // The per-key packet count may wrap to 0 only when the client's quirk allows it.
  if (++ps->receivePacketCount == 0 && !(links->compat && (links->compat->quirks & kQuirkPacketCountWraps)))
    return failReceive(ps);

  WireBuffer* packet = &ps->incomingPacket;
  uint8_t padding = wirePtr(packet)[4];
  // Padding must be at least 4 and leave room for the padding-length byte. Header and padding are
  // then stripped, leaving the payload, still compressed if compression is on.
  if (padding < 4 || padding > length - 1) return failReceive(ps);
  wireConsume(packet, kPacketHeaderSize);
  wireTrimEnd(packet, padding);

  if (keys && keys->compression.enabled) {
    WireBuffer* scratch = &ps->compressionScratch;
    wireClear(scratch);
    if (uncompressInto(packet, scratch, links->compression) != 0) return failReceive(ps);
    swapBuffers(packet, scratch);
    wireClear(scratch);
  }
  if (wireLength(packet) < 1) return failReceive(ps);
  uint8_t type = wireGetByte(packet);
  // Type 0 and types 192 and up are refused. An incoming NEWKEYS switches the incoming keys before
  // the next packet is read.
  if (type == 0 || type >= 192) return failReceive(ps);
  if (type == SshMsgNewKeys && switchKeys(links, false) != 0) return failReceive(ps);
  // Cleared only on success; after a fatal return receiveFailed stops any further read anyway.
  ps->pendingLength = 0;
  return type;
}

}  // namespace

DerivedKeySlots::~DerivedKeySlots() { derivedKeySlotsRelease(this); }

// Deleting the keys wipes them; exchange leaves the slots null, so a second call or the destructor
// does nothing more.
void derivedKeySlotsRelease(DerivedKeySlots* slots) {
  delete std::exchange(slots->incoming, nullptr);
  delete std::exchange(slots->outgoing, nullptr);
}

PacketState::~PacketState() { packetStateClose(this, nullptr); }

// Resets both directions to the first cipher table entry without a key, the send context with 1
// and the receive context with 0, and drops the current keys. Buffers and the held list are set up
// only the first time, so re-initialising keeps buffered bytes.
void packetStateInit(PacketState* ps) {
  cipherContextInit(&sshCipherTable[0], &ps->sendCipher, nullptr, 0, nullptr, 1);
  cipherContextInit(&sshCipherTable[0], &ps->receiveCipher, nullptr, 0, nullptr, 0);
  delete std::exchange(ps->incomingKeys, nullptr);
  delete std::exchange(ps->outgoingKeys, nullptr);
  ps->receiveSequence = ps->receivePacketCount = 0;
  ps->sendSequence = ps->sendPacketCount = 0;
  ps->kexRunning = 0;
  ps->pendingLength = 0;
  ps->receiveFailed = ps->sendFailed = 0;
  ps->peerDisconnected = 0;
  if (!ps->initialised) {
    wireInit(&ps->input);
    wireInit(&ps->output);
    wireInit(&ps->outgoingPacket);
    wireInit(&ps->incomingPacket);
    releaseHeld(ps);
    ps->initialised = 1;
  }
}

// The compression state is released even when the layer was never initialised. The rest runs only
// once, because initialised is cleared first.
void packetStateClose(PacketState* ps, CompressionState* compression) {
  if (compression) compressionRelease(compression);
  if (!ps->initialised) return;
  ps->initialised = 0;
  wireFree(&ps->input);
  wireFree(&ps->output);
  wireFree(&ps->outgoingPacket);
  wireFree(&ps->incomingPacket);
  if (ps->compressionScratchStarted) wireFree(&ps->compressionScratch);
  ps->compressionScratchStarted = 0;
  delete std::exchange(ps->incomingKeys, nullptr);
  delete std::exchange(ps->outgoingKeys, nullptr);
  releaseHeld(ps);
  cipherContextCleanup(&ps->sendCipher);
  cipherContextCleanup(&ps->receiveCipher);
  ps->pendingLength = 0;
}

// The 5 zero bytes reserve the length and padding-length fields that seal fills in.
void packetBegin(PacketState* ps, uint8_t type) {
  wireClear(&ps->outgoingPacket);
  std::memset(wireReserve(&ps->outgoingPacket, kPacketHeaderSize), 0, kPacketHeaderSize);
  wirePutByte(&ps->outgoingPacket, type);
}

int packetSend(const PacketLinks* links) {
  PacketState* ps = links->packets;
  WireBuffer* packet = &ps->outgoingPacket;
  if (ps->sendFailed) return failSend(ps);
  // The type is the first byte after the header; an empty message counts as type 0.
  uint8_t type = wireLength(packet) > kPacketHeaderSize ? wirePtr(packet)[kPacketHeaderSize] : 0;
  // After this side's KEXINIT is sealed and before its NEWKEYS, type 0 and types 50 and up are
  // parked; transport and key-exchange messages below 50 still go out.
  if (ps->kexRunning && (type == 0 || type >= 50)) {
    auto* h = new HeldPacket;
    h->type = type;
    h->packet = *packet;  // the held packet takes the storage over
    listAppend(ps->held, h);
    *packet = WireBuffer{};
    // A fresh buffer replaces the one handed over, so building the next message cannot touch the
    // held one.
    wireInit(packet);
    return 0;
  }
  // Set before sealing the KEXINIT itself, which is type 20 and so is never held.
  if (type == SshMsgKexInit) ps->kexRunning = 1;
  if (seal(links, type) != 0) return failSend(ps);
  // Once NEWKEYS is sealed and the outgoing keys are switched, the held messages go out in their
  // order, each sealed with the new keys.
  if (type == SshMsgNewKeys) {
    ps->kexRunning = 0;
    while (HeldPacket* h = ps->held.first) {
      listUnlink(ps->held, h);
      // The emptied outgoing buffer is freed and takes over the held packet's storage; seal clears
      // it afterwards.
      wireFree(packet);
      *packet = h->packet;
      uint8_t heldType = h->type;
      delete h;
      if (seal(links, heldType) != 0) return failSend(ps);
    }
  }
  return 0;
}

int packetSendDisconnect(const PacketLinks* links) {
  PacketState* ps = links->packets;
  packetBegin(ps, SshMsgDisconnect);
  packetPutU32(ps, kDisconnectProtocolError);
  wirePutCString(&ps->outgoingPacket, "disconnecting");
  wirePutCString(&ps->outgoingPacket, "");
  return packetSend(links);
}

// Consumes transport messages that need no answer: IGNORE and UNIMPLEMENTED are skipped, and DEBUG
// has its fields read and freed. The loop then reads the next buffered packet.
int packetNextMessage(const PacketLinks* links) {
  PacketState* ps = links->packets;
  if (ps->receiveFailed || ps->sendFailed) return kPacketFatal;
  for (;;) {
    int type = readPacket(links);
    WireBuffer* packet = &ps->incomingPacket;
    switch (type) {
      // Reason code and description are read only to free the text; peerDisconnected lets
      // sshErrorTail close the connection without answering.
      case SshMsgDisconnect: {
        wireGetU32(packet);
        uint32_t n = 0;
        char* description = wireGetString(packet, &n);
        wireFreeString(description, n);
        ps->peerDisconnected = 1;
        return failReceive(ps);
      }
      case SshMsgIgnore:
        continue;
      case SshMsgUnimplemented:
        wireGetU32(packet);
        continue;
      case SshMsgDebug: {
        wireGetByte(packet);
        uint32_t n = 0;
        char* text = wireGetString(packet, &n);
        wireFreeString(text, n);
        text = wireGetString(packet, &n);
        wireFreeString(text, n);
        continue;
      }
      // 0 (incomplete), 254 and every other type go back to the caller.
      default:
        return type;
    }
  }
}

}  // namespace ornix
