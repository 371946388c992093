// What the server knows about the client's SSH software: its framing and the
// set of work-arounds (quirk bits) chosen from its version text.
#pragma once

#include <cstdint>

namespace ornix {

// Quirk bits the transport primitives act on.
constexpr uint32_t kQuirkBareDsaSignature = 0x1;    // DSA signatures are the 40 bytes r||s alone
constexpr uint32_t kQuirkPacketCountWraps = 0x8000; // a wrapping packet count is not fatal
constexpr uint32_t kQuirkRsaMd5Signature = 0x2000;  // RSA signatures use MD5 instead of SHA-1

struct PeerCompat {
  int32_t ssh13 = 0;             // always 0 in this server
  int32_t ssh2Framing = 0;       // set once the client's version is accepted
  uint32_t quirks = 0;           // PeerQuirkFlags
  int32_t ignoreNextPacket = 0;  // drop the client's next message (wrong key-exchange guess)
};

}  // namespace ornix
