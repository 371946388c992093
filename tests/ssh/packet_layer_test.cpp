/*
 * Tests the SSH binary packet layer with pairs of Side ends: one seals messages with send,
 * takeOutput and feed move the bytes across, and the other parses them with next and payload.
 * keyDirection switches one direction to an algorithm set by exchanging NEWKEYS. Every listed
 * cipher, MAC and zlib combination is then checked for round trips, padding, tampering and framing
 * limits. RawSealer and clearPacket build packets by hand and seal them the same way, so the
 * reader can be given framing a normal sender never produces. The last test checks the sealed
 * bytes against the openssl command line.
 */
#include "ssh/packet_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::Bytes;
using test::toHex;

// One algorithm set for a direction; a null mac means packets carry no MAC tag at all.
struct Algorithms {
  const char* cipher;
  const char* mac;  // null: no MAC
  bool zlib;
};

// Label for SCOPED_TRACE and failure messages, e.g. {"aes128-ctr", nullptr, true} gives
// aes128-ctr/no-mac/zlib.
std::string describe(const Algorithms& a) {
  return std::string(a.cipher) + "/" + (a.mac ? a.mac : "no-mac") + (a.zlib ? "/zlib" : "");
}

// The keys both ends of one direction derive (deterministic here).
DirectionKeys* makeKeys(const Algorithms& a) {
  // The three fixed pattern inputs make every call with the same algorithms return equal keys,
  // which is why sender and receiver each call this and still agree; the caller owns the result.
  DirectionKeys* keys = test::makeDirectionKeys(a.cipher, a.mac, a.zlib, test::patternBytes(40, 3),
                                                test::patternBytes(40, 5), test::patternBytes(40, 9));
  // EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_NE(keys, nullptr) << describe(a);
  return keys;
}

// One end of a connection: the session records the packet layer works with.
struct Side : test::PacketEnd {
  // Writes the type byte and then the body, and seals them through packetSend; returns 0, or
  // kPacketFatal when sealing fails, as the tests below expect.
  int send(uint8_t type, const Bytes& body = {}) {
    packetBegin(&packets, type);
    packetPutBytes(&packets, body.data(), static_cast<uint32_t>(body.size()));
    return packetSend(&links);
  }
  // Only appends raw wire bytes to the input buffer; nothing is parsed until next is called.
  void feed(const Bytes& bytes) { wirePutBytes(&packets.input, bytes.data(), static_cast<uint32_t>(bytes.size())); }
  // Returns the type of the next complete message, 0 when more bytes are needed, or kPacketFatal.
  int next() { return packetNextMessage(&links); }
  Bytes payload() const {  // the rest of the message after its type
    return Bytes(wirePtr(&packets.incomingPacket), wirePtr(&packets.incomingPacket) + wireLength(&packets.incomingPacket));
  }
};

// Sender's outgoing and receiver's incoming direction switched to a.
void keyDirection(Side& sender, Side& receiver, const Algorithms& a) {
  // Keys must be in the derived slots before NEWKEYS is sent and read, because that message is
  // what moves them into packets.outgoingKeys and incomingKeys, as checked below.
  sender.derived.outgoing = makeKeys(a);
  receiver.derived.incoming = makeKeys(a);
  // NEWKEYS itself travels under the previous keys, so the receiver can still read it.
  ASSERT_EQ(sender.send(SshMsgNewKeys), 0);
  receiver.feed(sender.takeOutput());
  ASSERT_EQ(receiver.next(), SshMsgNewKeys);
  ASSERT_NE(sender.packets.outgoingKeys, nullptr);
  ASSERT_NE(receiver.packets.incomingKeys, nullptr);
}

// Seals hand-made clear packets the way a peer keyed with the same algorithms
// would, so that malformed framing can be fed to the reader.
struct RawSealer {
  CipherContext cipher;
  DirectionMac mac;
  CryptoScratch scratch;
  // Must equal the receiver's next receive sequence number, because the MAC covers it.
  uint32_t sequence;
  bool hasMac;
  RawSealer(const Algorithms& a, uint32_t firstSequence) : sequence(firstSequence), hasMac(a.mac != nullptr) {
    DirectionKeys* keys = makeKeys(a);
    // Built from makeKeys, so this cipher matches the one the receiver installs.
    EXPECT_EQ(cipherContextInit(keys->cipher.spec, &cipher, keys->cipher.key.data(), keys->cipher.keyLength,
                                keys->cipher.iv.data(), 1), 0);
    if (hasMac) {
      macSpecLookup(a.mac, &mac);
      mac.key.assign(keys->mac.key.data(), keys->mac.key.size());
    }
    // The key set is freed here; after construction only cipher and mac are used.
    delete keys;
  }
  // Encrypts the whole clear packet, then appends a tag computed over the sequence number and the
  // clear bytes, not the ciphertext.
  Bytes seal(const Bytes& clear) {
    Bytes out(clear.size());
    EXPECT_EQ(cipherCrypt(&cipher, out.data(), clear.data(), static_cast<uint32_t>(clear.size())), 0);
    if (hasMac) {
      const uint8_t* tag = macComputeTag(&mac, sequence, clear.data(), static_cast<uint32_t>(clear.size()), &scratch);
      out.insert(out.end(), tag, tag + mac.macLength);
    }
    // One sequence number per packet, matching the receiver's count.
    ++sequence;
    return out;
  }
};

// A clear packet: length field, padding length, payload, padding (of total bytes).
Bytes clearPacket(uint32_t lengthField, uint8_t paddingLength, const Bytes& payload, size_t total) {
  // Five header bytes: the 32-bit length field in big-endian order, then the padding length byte.
  Bytes p(5 + payload.size());
  p[0] = static_cast<uint8_t>(lengthField >> 24);
  p[1] = static_cast<uint8_t>(lengthField >> 16);
  p[2] = static_cast<uint8_t>(lengthField >> 8);
  p[3] = static_cast<uint8_t>(lengthField);
  p[4] = paddingLength;
  std::copy(payload.begin(), payload.end(), p.begin() + 5);
  // Zero-fills up to total; lengthField is written as given and need not agree with total, which
  // lets malformed lengths be framed.
  p.resize(total, 0);
  return p;
}

// nullptr in kMacs is the case with no MAC.
const char* const kCiphers[] = {"none", "3des-cbc", "blowfish-cbc", "cast128-cbc", "arcfour", "aes128-cbc",
                                "aes192-cbc", "aes256-cbc", "rijndael-cbc@lysator.liu.se", "aes128-ctr",
                                "aes192-ctr", "aes256-ctr"};
const char* const kMacs[] = {nullptr, "hmac-sha1", "hmac-sha1-96", "hmac-md5", "hmac-md5-96", "hmac-ripemd160",
                             "hmac-ripemd160@openssh.com"};

// Before any keys, padding is zero and each case seals to 16 bytes: a 6-byte payload takes 4 + 1 +
// 6 + 5 padding, a 1-byte payload 4 + 1 + 1 + 10.
TEST(PacketLayer, PaddingBeforeKeysIsZeroAndFillsWholeBlocks) {
  struct Case {
    size_t payload;  // including the type byte
    const char* sealed;
  };
  const Case cases[] = {
      {6, "0000000c05" "1e0102030405" "0000000000"},
      {1, "0000000c0a" "1e" "00000000000000000000"},
      {3, "0000000c08" "1e0102" "0000000000000000"},
  };
  for (const Case& c : cases) {
    Side side;
    Bytes body;
    for (size_t i = 1; i < c.payload; ++i) body.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(side.send(30, body), 0);
    EXPECT_EQ(toHex(side.takeOutput()), c.sealed);
    // Each sealed packet advances sendSequence, here from 0 to 1.
    EXPECT_EQ(side.packets.sendSequence, 1u);
  }
}

TEST(PacketLayer, EveryCipherMacAndCompressionRoundTripsAndRefusesTampering) {
  const Bytes bodies[] = {Bytes{}, test::patternBytes(100), Bytes(40000, 'z'), test::patternBytes(5000, 7)};
  for (const char* cipher : kCiphers)
    for (const char* mac : kMacs)
      for (bool zlib : {false, true}) {
        Algorithms a{cipher, mac, zlib};
        SCOPED_TRACE(describe(a));
        Side sender, receiver;
        keyDirection(sender, receiver, a);
        // Block and MAC sizes come from the keys keyDirection installed, so the framing check
        // below follows each cipher.
        uint32_t block = sender.packets.outgoingKeys->cipher.blockSize;
        uint32_t macLength = mac ? sender.packets.outgoingKeys->mac.macLength : 0;
        for (const Bytes& body : bodies) {
          ASSERT_EQ(sender.send(94, body), 0);
          Bytes sealed = sender.takeOutput();
          // Everything before the MAC must be whole cipher blocks.
          ASSERT_EQ((sealed.size() - macLength) % block, 0u);
          receiver.feed(sealed);
          ASSERT_EQ(receiver.next(), 94);
          ASSERT_EQ(receiver.payload(), body);
          EXPECT_EQ(receiver.next(), 0);  // nothing more buffered
        }
        // Both ends counted the same packets, NEWKEYS included.
        EXPECT_EQ(receiver.packets.receiveSequence, sender.packets.sendSequence);
        if (!mac) continue;  // without a MAC a changed byte goes unnoticed
        // Offset 0 is a marker for the MAC's first byte, resolved on the next line; block + 2 lies
        // past the first cipher block.
        for (size_t where : {size_t{block} + 2, size_t{0}}) {  // a payload byte; then the MAC's first byte
          // A fresh pair for each change, so the failed state of one run does not carry into the
          // next.
          Side tamperedSender, tamperedReceiver;
          keyDirection(tamperedSender, tamperedReceiver, a);
          ASSERT_EQ(tamperedSender.send(94, bodies[1]), 0);
          Bytes sealed = tamperedSender.takeOutput();
          sealed[where == 0 ? sealed.size() - macLength : where] ^= 0x01;
          tamperedReceiver.feed(sealed);
          EXPECT_EQ(tamperedReceiver.next(), kPacketFatal);
          EXPECT_EQ(tamperedReceiver.next(), kPacketFatal);  // stays failed
          EXPECT_EQ(tamperedReceiver.send(SshMsgDisconnect), 0);  // the error tail can still send
        }
      }
}

TEST(PacketLayer, RandomPaddingWithBlockCiphers) {
  Side sender, receiver;
  keyDirection(sender, receiver, {"aes128-ctr", "hmac-sha1", false});
  std::set<std::string> paddings;
  for (int i = 0; i < 40; ++i) {
    // Payload sizes 0 through 39 change how much padding each packet needs.
    ASSERT_EQ(sender.send(94, test::patternBytes(static_cast<size_t>(i))), 0);
    Bytes sealed = sender.takeOutput();
    // Recover the clear padding through a receiver-side view.
    receiver.feed(sealed);
    ASSERT_EQ(receiver.next(), 94);
    WireBuffer* clear = &receiver.packets.incomingPacket;
    // Byte 4 of the clear packet is the padding length; the padding starts at endOffset, right
    // after the payload.
    uint8_t padding = clear->data[4];
    EXPECT_GE(padding, 4);
    // The minimum of 4, plus up to 15 more to reach a whole 16-byte block.
    EXPECT_LE(padding, 19);
    paddings.insert(toHex(clear->data + clear->endOffset, padding));
  }
  // Zero padding could give at most 16 distinct strings, one per length from 4 to 19, so more than
  // 30 shows random content.
  EXPECT_GT(paddings.size(), 30u);  // random, not zero
}

TEST(PacketLayer, MalformedFramingIsFatal) {
  struct Case {
    const char* what;
    uint32_t lengthField;
    uint8_t paddingLength;
    Bytes payload;
    int expected = kPacketFatal;
  };
  // With length 28 the packet is 32 bytes, and the payload is lengthField - paddingLength - 1: 28
  // - 4 - 1 = 23 bytes (type 94 then zeros); padding 27 leaves 0 bytes and padding 200 exceeds the
  // 27 available.
  const Case cases[] = {
      {"well formed (the hand sealing matches the reader)", 28, 4, {94}, 94},
      {"length 4", 4, 4, {94}},
      {"length 262145", kMaxPacketLength + 1, 4, {94}},
      {"length 262144 (not whole blocks)", kMaxPacketLength, 4, {94}},
      {"length not whole blocks", 16, 4, {94}},
      {"padding 3", 28, 3, {94}},
      {"padding past the end", 28, 200, {94}},
      {"padding leaves no type", 28, 27, {}},
      {"type 0", 28, 4, {0}},
      {"type 192", 28, 4, {192}},
  };
  // Compression changes only where the payload comes from, not these checks.
  for (const char* cipher : kCiphers)
    for (const char* mac : kMacs) {
      Algorithms a{cipher, mac, false};
      for (const Case& c : cases) {
        SCOPED_TRACE(describe(a) + ": " + c.what);
        Side receiver;
        // The client's NEWKEYS, in the clear, then its first keyed packet.
        receiver.derived.incoming = makeKeys(a);
        // Length 12 with 10 padding bytes makes one 16-byte packet carrying only the NEWKEYS type.
        receiver.feed(clearPacket(12, 10, {SshMsgNewKeys}, 16));
        ASSERT_EQ(receiver.next(), SshMsgNewKeys);
        // Sequence 1 because the clear NEWKEYS packet used 0.
        RawSealer peer(a, 1);
        // Length 28 gives (32 + 15) / 16 * 16 = 32, length 4 gives 16, and any length of 60 or
        // more is capped at 64 bytes so the oversized cases stay small.
        size_t total = (std::min<size_t>(c.lengthField + 4, 64) + 15) / 16 * 16;  // whole blocks of every cipher
        receiver.feed(peer.seal(clearPacket(c.lengthField, c.paddingLength, c.payload, total)));
        EXPECT_EQ(receiver.next(), c.expected);
      }
    }
}

TEST(PacketLayer, CompressedPayloadErrorsAreFatal) {
  Algorithms a{"aes128-ctr", "hmac-sha1", true};
  {
    SCOPED_TRACE("a small packet that expands past the limit");
    Side sender, receiver;
    keyDirection(sender, receiver, a);
    // A 1 MiB run of zeros seals to under 2048 bytes but expands past kMaxPacketLength on the
    // receiver.
    ASSERT_EQ(sender.send(94, Bytes(4 * kMaxPacketLength, 0)), 0);
    Bytes sealed = sender.takeOutput();
    ASSERT_LT(sealed.size(), 2048u);
    receiver.feed(sealed);
    EXPECT_EQ(receiver.next(), kPacketFatal);
    // The failure is recorded on the compression state, apart from framing or MAC errors.
    EXPECT_EQ(receiver.compression.incomingFailed, 1);
  }
  {
    SCOPED_TRACE("garbage where compressed data belongs");
    Side receiver;
    receiver.derived.incoming = makeKeys(a);
    receiver.feed(clearPacket(12, 10, {SshMsgNewKeys}, 16));
    ASSERT_EQ(receiver.next(), SshMsgNewKeys);
    RawSealer peer(a, 1);
    // 32 bytes: length 28, padding 4 and a 23-byte payload that is not valid compressed data.
    receiver.feed(peer.seal(clearPacket(28, 4, {0xff, 0xfe, 0xfd, 0xfc, 0x13, 0x37}, 32)));
    EXPECT_EQ(receiver.next(), kPacketFatal);
    EXPECT_EQ(receiver.compression.incomingFailed, 1);  // refused by the expansion, not the MAC
  }
}

TEST(PacketLayer, LargestLengthFieldIsAccepted) {
  Side receiver;
  // Length field kMaxPacketLength - 4 plus its own 4 bytes fills exactly kMaxPacketLength; taking
  // away the padding-length byte and 4 padding bytes leaves this payload size.
  Bytes payload(kMaxPacketLength - 4 - 1 - 4, 'p');
  payload[0] = 94;
  receiver.feed(clearPacket(kMaxPacketLength - 4, 4, payload, kMaxPacketLength));
  ASSERT_EQ(receiver.next(), 94);
  // payload leaves out the type byte.
  EXPECT_EQ(receiver.payload().size(), payload.size() - 1);
}

TEST(PacketLayer, ByteAtATimeArrivalCompletesOnlyWithTheLastMacByte) {
  Side sender, receiver;
  keyDirection(sender, receiver, {"aes192-ctr", "hmac-sha1", true});
  ASSERT_EQ(sender.send(94, test::patternBytes(300)), 0);
  Bytes sealed = sender.takeOutput();
  // All but the last byte: the packet stays incomplete until its final MAC byte arrives.
  for (size_t i = 0; i + 1 < sealed.size(); ++i) {
    receiver.feed({sealed[i]});
    ASSERT_EQ(receiver.next(), 0) << "after byte " << i;
  }
  receiver.feed({sealed.back()});
  ASSERT_EQ(receiver.next(), 94);
  EXPECT_EQ(receiver.payload(), test::patternBytes(300));
}

TEST(PacketLayer, TransportMessagesAreConsumedAndDisconnectIsFatal) {
  Side sender, receiver;
  keyDirection(sender, receiver, {"aes128-cbc", "hmac-md5", false});
  Bytes debug = {1, 0, 0, 0, 3, 'h', 'e', 'y', 0, 0, 0, 0};
  sender.send(SshMsgIgnore, {0, 0, 0, 2, 'x', 'y'});
  sender.send(SshMsgDebug, debug);
  sender.send(SshMsgUnimplemented, {0, 0, 0, 9});
  sender.send(SshMsgKexInit, {1, 2, 3});
  sender.send(SshMsgDisconnect, {0, 0, 0, 11, 0, 0, 0, 3, 'b', 'y', 'e', 0, 0, 0, 0});
  receiver.feed(sender.takeOutput());
  // IGNORE, DEBUG and UNIMPLEMENTED are consumed inside next, so KEXINIT is the first message
  // returned.
  ASSERT_EQ(receiver.next(), SshMsgKexInit);
  EXPECT_EQ(toHex(receiver.payload()), "010203");
  // DISCONNECT is not handed up; it ends reading with kPacketFatal.
  EXPECT_EQ(receiver.next(), kPacketFatal);
}

TEST(PacketLayer, MessagesDuringKeyExchangeAreHeldUntilNewKeys) {
  Side server, client;
  // Sending KEXINIT marks a key exchange as running, which is what holds later messages that are
  // not part of the exchange.
  ASSERT_EQ(server.send(SshMsgKexInit, {9}), 0);
  EXPECT_EQ(server.packets.kexRunning, 1);
  size_t before = wireLength(&server.packets.output);
  ASSERT_EQ(server.send(60, {'h', 'e', 'l', 'd'}), 0);
  EXPECT_EQ(wireLength(&server.packets.output), before);  // nothing sealed
  ASSERT_EQ(server.send(31, {'n', 'o', 'w'}), 0);         // key-exchange message: at once
  Algorithms a{"aes256-ctr", "hmac-ripemd160", true};
  server.derived.outgoing = makeKeys(a);
  client.derived.incoming = makeKeys(a);
  // NEWKEYS switches the outgoing keys, clears kexRunning and seals the held message with the new
  // keys.
  ASSERT_EQ(server.send(SshMsgNewKeys), 0);
  EXPECT_EQ(server.packets.kexRunning, 0);
  client.feed(server.takeOutput());
  EXPECT_EQ(client.next(), SshMsgKexInit);
  EXPECT_EQ(client.next(), 31);
  EXPECT_EQ(client.next(), SshMsgNewKeys);
  ASSERT_EQ(client.next(), 60);  // read with the new keys
  EXPECT_EQ(toHex(client.payload()), toHex(Bytes{'h', 'e', 'l', 'd'}));
  // KEXINIT, 31, NEWKEYS and 60 make four received packets.
  EXPECT_EQ(client.packets.receiveSequence, 4u);
}

TEST(PacketLayer, ConnectionEndingMidKeyChangeReleasesEverything) {
  // Held packets, keys waiting in both slots and an idle incoming direction:
  // all released at close (the sanitizer build checks for leaks).
  Side server;
  // Starts a key exchange, so the next two sends are held rather than sealed.
  server.send(SshMsgKexInit);
  server.send(90, test::patternBytes(5000));
  server.send(94, test::patternBytes(10));
  // Keys placed in both slots but never taken up by a NEWKEYS.
  server.derived.incoming = makeKeys({"aes128-cbc", "hmac-sha1", true});
  server.derived.outgoing = makeKeys({"aes128-ctr", "hmac-md5", true});
  EXPECT_EQ(server.packets.held.count, 2);
  // Held packets and compression state go with the packet state; the derived key slots are
  // released on their own.
  packetStateClose(&server.packets, &server.compression);
  derivedKeySlotsRelease(&server.derived);
  EXPECT_EQ(server.derived.incoming, nullptr);
  EXPECT_EQ(server.packets.held.count, 0);
  packetStateInit(&server.packets);  // usable again
}

TEST(PacketLayer, SendFailuresStopSealing) {
  {
    SCOPED_TRACE("random generator fails");
    Side sender, receiver;
    keyDirection(sender, receiver, {"aes128-ctr", "hmac-sha1", false});
    // A source that always reports failure leaves nothing to draw random padding from.
    sender.scratch.source = [](unsigned char*, int) { return 0; };
    EXPECT_EQ(sender.send(94, {1}), kPacketFatal);
    EXPECT_EQ(wireLength(&sender.packets.output), 0u);  // nothing sealed
    // After a generator failure even DISCONNECT is refused.
    EXPECT_EQ(sender.send(SshMsgDisconnect), kPacketFatal);
    EXPECT_EQ(sender.next(), kPacketFatal);  // the connection ends
  }
  {
    SCOPED_TRACE("NEWKEYS without negotiated keys");
    Side sender;
    // Without derived keys, neither sending nor reading NEWKEYS can switch keys.
    EXPECT_EQ(sender.send(SshMsgNewKeys), kPacketFatal);
    Side receiver;
    receiver.feed(clearPacket(12, 10, {SshMsgNewKeys}, 16));
    EXPECT_EQ(receiver.next(), kPacketFatal);
  }
}

TEST(PacketLayer, PacketCountWrapIsFatalUnlessThePeerNeedsIt) {
  for (uint32_t quirks : {0u, kQuirkPacketCountWraps}) {
    Side receiver;
    receiver.compat.quirks = quirks;
    // The count is at its maximum, so one more packet wraps it.
    receiver.packets.receivePacketCount = 0xffffffffu;
    receiver.feed(clearPacket(12, 10, {94}, 16));
    EXPECT_EQ(receiver.next(), quirks ? 94 : kPacketFatal);
  }
}

// The sealed form checked with independent tools: the stream decrypts with
// OpenSSL's own AES-CTR command and the MAC is HMAC-SHA1 over sequence
// number and clear packet (encrypt-and-MAC, RFC 4253).
TEST(PacketLayer, SealedPacketMatchesOpensslCommandLine) {
  Algorithms a{"aes128-ctr", "hmac-sha1", false};
  Side sender, receiver;
  keyDirection(sender, receiver, a);
  ASSERT_EQ(sender.send(94, test::patternBytes(50)), 0);
  Bytes sealed = sender.takeOutput();
  test::TempDir dir;
  // The last 20 bytes are the HMAC-SHA1 tag; the rest is ciphertext.
  Bytes encrypted(sealed.begin(), sealed.end() - 20);
  test::writeFile(dir.file("sealed"), encrypted);
  DirectionKeys* keys = makeKeys(a);
  // makeKeys returns the same keys the sender used.
  std::string key = toHex(keys->cipher.key.data(), 16), iv = toHex(keys->cipher.iv.data(), 16);
  std::string macKey = toHex(keys->mac.key.data(), 20);
  delete keys;
  test::CommandResult clear =
      test::runCommand("openssl enc -d -aes-128-ctr -nopad -K " + key + " -iv " + iv + " -in " + dir.file("sealed"));
  ASSERT_EQ(clear.status, 0);
  Bytes packet(clear.output.begin(), clear.output.end());
  ASSERT_EQ(packet.size(), 64u);  // 4 + 1 + 51 + 8 padding
  // Length field 60 (64 - 4), padding length 8 and type 94.
  EXPECT_EQ(toHex(Bytes(packet.begin(), packet.begin() + 6)), "0000003c085e");
  Bytes macInput = {0, 0, 0, 1};  // NEWKEYS was packet 0
  macInput.insert(macInput.end(), packet.begin(), packet.end());
  test::writeFile(dir.file("mac-input"), macInput);
  test::CommandResult mac =
      test::runCommand("openssl mac -digest SHA1 -macopt hexkey:" + macKey + " -in " + dir.file("mac-input") + " HMAC");
  ASSERT_EQ(mac.status, 0);
  std::string expected = mac.output.substr(0, 40);
  // Lowercased so it compares equal to toHex output.
  for (char& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(toHex(Bytes(sealed.end() - 20, sealed.end())), expected);
}

}  // namespace
}  // namespace ornix
