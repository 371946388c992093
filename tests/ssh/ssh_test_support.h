// Helpers shared by the SSH engine's tests, fuzz targets and benchmarks: temporary
// folders, bounded runs of command-line tools, hex and file conversions, key records,
// packets in the clear, and one end's packet-layer records with keys made up for it.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ssh/cipher_table.h"
#include "ssh/key_record.h"
#include "ssh/packet_layer.h"

namespace ornix::test {

using Bytes = std::vector<uint8_t>;

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ornix-ssh-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;  // exit code, or -1 when it did not run or exit normally
  std::string output;
};

// Runs a shell command line, bounded to 60 seconds, collecting its stdout.
inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(("timeout 60 " + command).c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Makes the key pair path and path.pub in PEM with OpenSSH's ssh-keygen; true when it did.
inline bool sshKeygen(const std::string& type, const std::string& path, const std::string& passphrase = "") {
  return runCommand("ssh-keygen -q -t " + type + " -m PEM -N '" + passphrase + "' -f " + path + " >/dev/null 2>&1")
             .status == 0;
}

inline std::string toHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}
inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes 0, 1, 2, ... scaled by a step, so different tables get different data.
inline Bytes patternBytes(size_t n, uint8_t step = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * step + 7);
  return b;
}

// Writes all n bytes to fd; false when a write fails.
inline bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---- key records ----------------------------------------------------------------------

struct KeyFree {
  void operator()(KeyRecord* k) const { keyRecordFree(k); }
};
using Key = std::unique_ptr<KeyRecord, KeyFree>;

// The public key in an OpenSSH public-key file; null when it does not parse.
inline Key publicKeyFromFile(const std::string& path) {
  std::string text;
  for (uint8_t b : readFile(path)) text += static_cast<char>(b);
  Key key(keyRecordNew(KeyKindUnspecified));
  const char* cursor = text.c_str();
  if (keyRecordParseText(key.get(), &cursor) != 1) return nullptr;
  return key;
}

// ---- packets in the clear (before the first NEWKEYS) -------------------------------------

// A big-endian uint32 as 4 bytes, and an SSH string (length, then the bytes).
inline std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
inline std::string str(const std::string& text) { return u32(static_cast<uint32_t>(text.size())) + text; }

// The big-endian uint32 at s[at].
inline uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// payload framed as an unencrypted packet with the least padding.
inline std::string plainPacket(const std::string& payload) {
  size_t padding = 8 - (5 + payload.size()) % 8;
  if (padding < 4) padding += 8;
  return u32(static_cast<uint32_t>(1 + payload.size() + padding)) + static_cast<char>(padding) + payload +
         std::string(padding, '\0');
}

// The payloads of the whole unencrypted packets in out from offset at on.
inline std::vector<std::string> packetPayloads(const std::string& out, size_t at = 0) {
  std::vector<std::string> payloads;
  while (at + 5 <= out.size()) {
    const uint32_t length = be32(out, at);
    const uint8_t padding = static_cast<uint8_t>(out[at + 4]);
    if (at + 4 + length > out.size() || padding + 1u > length) break;
    payloads.push_back(out.substr(at + 5, length - padding - 1));
    at += 4 + length;
  }
  return payloads;
}

// ---- one end of a connection at the packet layer ----------------------------------------

// The keys one direction switches to at NEWKEYS: cipher, MAC (null: none) and
// compression, with the given key material (at least as long as the cipher's key
// and block); null when the cipher or the MAC is unknown.
inline DirectionKeys* makeDirectionKeys(const char* cipher, const char* mac, bool zlib, const Bytes& key,
                                        const Bytes& iv, const Bytes& macKey) {
  auto keys = std::make_unique<DirectionKeys>();
  keys->cipher.name = cipher;
  keys->cipher.spec = cipherSpecLookup(cipher);
  if (!keys->cipher.spec) return nullptr;
  keys->cipher.keyLength = keys->cipher.spec->keyLength;
  keys->cipher.blockSize = keys->cipher.spec->blockSize;
  keys->cipher.key.assign(key.data(), key.size());
  keys->cipher.iv.assign(iv.data(), iv.size());
  if (mac) {
    if (macSpecLookup(mac, &keys->mac) != 0) return nullptr;
    keys->mac.name = mac;
    keys->mac.key.assign(macKey.data(), macKey.size());
  }
  keys->compression.kind = zlib ? 1 : 0;
  keys->compression.name = zlib ? "zlib" : "none";
  return keys.release();
}

// The session records the packet layer works with for one end, set up and
// closed with it.
struct PacketEnd {
  PacketState packets;
  CompressionState compression;
  PeerCompat compat;
  DerivedKeySlots derived;
  CryptoScratch scratch;
  PacketLinks links{&packets, &compression, &compat, &derived, &scratch};

  PacketEnd() { packetStateInit(&packets); }
  ~PacketEnd() { packetStateClose(&packets, &compression); }
  PacketEnd(const PacketEnd&) = delete;
  PacketEnd& operator=(const PacketEnd&) = delete;

  // What the end has sealed and not yet handed on, taken out.
  Bytes takeOutput() {
    Bytes out(wirePtr(&packets.output), wirePtr(&packets.output) + wireLength(&packets.output));
    wireClear(&packets.output);
    return out;
  }
};

}  // namespace ornix::test
