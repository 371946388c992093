// Fuzz target: the SSH packet layer reading a client's byte stream. Input: a byte choosing
// the algorithms the client's NEWKEYS switches to, a byte giving the size of the pieces the
// stream arrives in, then the stream. Every message read is answered the way the server's
// key exchange would (KEXINIT, NEWKEYS) or echoed, so sealing and holding run as well.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "ssh/cipher_table.h"
#include "ssh/packet_layer.h"
#include "tests/ssh/ssh_test_support.h"

using namespace ornix;

namespace {

struct Algorithms {
  const char* cipher;
  const char* mac;  // null: none
  bool zlib;
};
// "none" without a MAC lets the stream reach the expansion of compressed payloads.
const Algorithms kChoices[] = {
    {"none", nullptr, true}, {"aes128-ctr", nullptr, false}, {"aes128-cbc", "hmac-sha1", false},
    {"3des-cbc", "hmac-md5-96", true}, {"arcfour", nullptr, true}, {"none", nullptr, false},
};

DirectionKeys* makeKeys(const Algorithms& a) {
  static const test::Bytes kKeyBytes = [] {
    test::Bytes bytes(64);
    for (uint8_t i = 0; i < 9; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
  }();
  DirectionKeys* keys = test::makeDirectionKeys(a.cipher, a.mac, a.zlib, kKeyBytes, kKeyBytes, kKeyBytes);
  fuzz::require(keys != nullptr, "cipher available");
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Algorithms& choice = kChoices[data[0] % (sizeof kChoices / sizeof kChoices[0])];
  const size_t piece = data[1] ? data[1] : size;
  data += 2;
  size -= 2;

  test::PacketEnd end;
  PacketState& packets = end.packets;
  PacketLinks& links = end.links;
  end.derived.incoming = makeKeys(choice);

  bool fatal = false;
  for (size_t at = 0; at < size && !fatal; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    wirePutBytes(&packets.input, data + at, static_cast<uint32_t>(n));
    for (;;) {
      const int type = packetNextMessage(&links);
      if (type == 0) break;
      if (type == kPacketFatal) {
        fuzz::require(packetNextMessage(&links) == kPacketFatal, "a fatal read stays fatal");
        packetSendDisconnect(&links);
        fatal = true;
        break;
      }
      fuzz::require(type >= 5 && type <= 191, "message type in range");
      if (type == SshMsgKexInit) {
        packetBegin(&packets, SshMsgKexInit);
      } else if (type == SshMsgNewKeys) {
        if (!end.derived.outgoing) end.derived.outgoing = makeKeys(choice);
        packetBegin(&packets, SshMsgNewKeys);
      } else {
        packetBegin(&packets, static_cast<uint8_t>(type));
        packetPutBytes(&packets, wirePtr(&packets.incomingPacket), wireLength(&packets.incomingPacket));
      }
      if (packetSend(&links) != 0) fatal = true;
      wireClear(&packets.output);
      if (fatal) break;
    }
  }
  return 0;
}
