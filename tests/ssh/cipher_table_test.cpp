/*
 * Tests the SSH cipher and MAC tables, using the OpenSSL command-line tool as an independent
 * reference. Lookups must match names exactly, including case, and comma-separated lists are
 * filtered down to the algorithms that are available. The known-answer tests encrypt a fixed
 * pattern through runCipher, which makes two calls so that cipher state has to survive between
 * them, and then decrypt it back. Counter mode is checked against ECB encryption of hand-built
 * counter blocks, and MACs against `openssl mac` over the sequence number followed by the packet.
 * A death test repeats some lookups in a child process whose module path points at an empty
 * folder.
 */
#include "ssh/cipher_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ssh/crypto_setup.h"
#include "ssh_test_support.h"

namespace ornix {
namespace {

using test::Bytes;
using test::fromHex;
using test::runCommand;
using test::TempDir;
using test::toHex;
using test::writeFile;

// Runs data through a fresh context of the named cipher, in two calls (the
// state must carry over from call to call as it does from packet to packet).
Bytes runCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data, int encrypt) {
  // The spec is used without a null check, so callers pass only names that the table finds.
  const CipherSpec* spec = cipherSpecLookup(name);
  CipherContext context;
  // The key length comes from the spec, so the key vector must hold at least that many bytes.
  // Every caller builds a 16-byte IV, which covers each cipher tested here.
  EXPECT_EQ(cipherContextInit(spec, &context, key.data(), spec->keyLength, iv.data(), encrypt), 0);
  Bytes out(data.size());
  // A 16-byte first call ends on a block boundary for both 8- and 16-byte ciphers. With 80 bytes
  // of data, the second call gets the remaining 64. Every caller passes at least 48 bytes, so the
  // subtraction stays positive.
  uint32_t first = 16;
  EXPECT_EQ(cipherCrypt(&context, out.data(), data.data(), first), 0);
  EXPECT_EQ(cipherCrypt(&context, out.data() + first, data.data() + first,
                        static_cast<uint32_t>(data.size()) - first), 0);
  return out;
}

// Uppercase spellings and names missing from the table give null or -1, while an alias resolves to
// the same EVP cipher as aes256-cbc.
TEST(CipherTable, LookupsByExactName) {
  EXPECT_EQ(cipherSpecLookup("AES128-CBC"), nullptr);
  EXPECT_EQ(cipherSpecLookup("aes128-gcm@openssh.com"), nullptr);
  const CipherSpec* aes = cipherSpecLookup("aes128-cbc");
  ASSERT_NE(aes, nullptr);
  EXPECT_EQ(aes->blockSize, 16u);
  EXPECT_EQ(aes->keyLength, 16u);
  const CipherSpec* rijndael = cipherSpecLookup("rijndael-cbc@lysator.liu.se");
  ASSERT_NE(rijndael, nullptr);
  EXPECT_EQ(cipherSpecCipher(rijndael), cipherSpecCipher(cipherSpecLookup("aes256-cbc")));
  EXPECT_EQ(cipherSpecLookup("none")->number, kCipherNumberNone);

  DirectionMac mac;
  // The -96 variant keeps the full 16-byte key but truncates the tag to 12 bytes.
  ASSERT_EQ(macSpecLookup("hmac-md5-96", &mac), 0);
  EXPECT_EQ(mac.keyLength, 16u);
  EXPECT_EQ(mac.macLength, 12u);
  ASSERT_EQ(macSpecLookup("hmac-ripemd160@openssh.com", &mac), 0);
  EXPECT_EQ(mac.keyLength, 20u);
  EXPECT_EQ(mac.macLength, 20u);
  // A null output pointer is accepted when only existence is being checked.
  EXPECT_EQ(macSpecLookup("HMAC-SHA1", nullptr), -1);
  EXPECT_EQ(macSpecLookup("hmac-sha2-256", nullptr), -1);

  // Order is kept, while unknown names, empty entries and wrong-case spellings are dropped. Only
  // the lowercase aes256-ctr survives, and arcfour stays because the legacy provider is present
  // here.
  EXPECT_EQ(cipherListAvailable("aes128-cbc,bogus,,arcfour,AES256-CTR,aes256-ctr"), "aes128-cbc,arcfour,aes256-ctr");
  // umac-64 is not in the MAC table, so it is dropped.
  EXPECT_EQ(macListAvailable("hmac-md5,umac-64@openssh.com,hmac-sha1-96"), "hmac-md5,hmac-sha1-96");
}

// Without the legacy provider, the legacy ciphers are neither found nor offered.
TEST(CipherTableDeathTest, LegacyCiphersLeftOutWithoutLegacyProvider) {
  // The threadsafe style re-executes the test binary for the child, so providers are loaded under
  // the changed OPENSSL_MODULES instead of being inherited already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: providers load anew
  TempDir empty;
  const char* old = std::getenv("OPENSSL_MODULES");
  std::string saved = old ? old : "";
  // With no module file in the folder, the legacy provider cannot load. Blowfish, CAST and arcfour
  // must then vanish from lookups and lists, while 3des-cbc and the AES ciphers stay.
  setenv("OPENSSL_MODULES", empty.path().c_str(), 1);
  // The child reports through its exit code, because expectation failures inside the child would
  // not reach the parent.
  EXPECT_EXIT(
      {
        bool ok = legacyProviderLoaded() == 0 && cipherSpecLookup("blowfish-cbc") == nullptr &&
                  cipherSpecLookup("arcfour") == nullptr &&
                  cipherListAvailable("aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,arcfour,aes128-ctr") ==
                      "aes128-cbc,3des-cbc,aes128-ctr";
        // The child exits without unwinding: the folder it made for itself goes here.
        std::filesystem::remove_all(empty.path());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The original module path is restored so that later tests in this process see it unchanged.
  if (old) setenv("OPENSSL_MODULES", saved.c_str(), 1); else unsetenv("OPENSSL_MODULES");
}

// Each SSH name must produce byte-for-byte the same ciphertext as `openssl enc` with the same key
// and IV, and decrypting it in a fresh context must give the plaintext back.
TEST(CipherTable, KnownAnswersFromOpensslCommandLine) {
  struct Row {
    const char* name;
    const char* opensslName;
    // Marks rows whose openssl command needs the legacy provider loaded next to the default one.
    bool legacy;
  };
  const Row rows[] = {
      {"3des-cbc", "des-ede3-cbc", false},   {"blowfish-cbc", "bf-cbc", true},
      {"cast128-cbc", "cast5-cbc", true},    {"arcfour", "rc4", true},
      {"aes128-cbc", "aes-128-cbc", false},  {"aes192-cbc", "aes-192-cbc", false},
      {"aes256-cbc", "aes-256-cbc", false},  {"rijndael-cbc@lysator.liu.se", "aes-256-cbc", false},
      {"aes128-ctr", "aes-128-ctr", false},  {"aes192-ctr", "aes-192-ctr", false},
      {"aes256-ctr", "aes-256-ctr", false},
  };
  TempDir dir;
  // 80 bytes is 5 AES blocks or 10 blocks of 8 bytes, a whole number of blocks as -nopad requires.
  Bytes data = test::patternBytes(80, 13);
  writeFile(dir.file("plain"), data);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CipherSpec* spec = cipherSpecLookup(row.name);
    ASSERT_NE(spec, nullptr);
    Bytes key = test::patternBytes(spec->keyLength, 5);
    // Sixteen IV bytes are always built, but only the cipher's own IV length is handed to openssl;
    // a cipher with no IV gets no -iv option at all.
    Bytes iv = test::patternBytes(16, 11);
    const EVP_CIPHER* cipher = cipherSpecCipher(spec);
    int ivLength = EVP_CIPHER_get_iv_length(cipher);
    // runCipher passes spec->keyLength as the key length, so it must agree with the EVP cipher's
    // length.
    EXPECT_EQ(static_cast<uint32_t>(EVP_CIPHER_get_key_length(cipher)), spec->keyLength);
    std::string command = std::string("openssl enc ") + (row.legacy ? "-provider legacy -provider default " : "") +
                          "-" + row.opensslName + " -nopad -K " + toHex(key) +
                          (ivLength ? " -iv " + toHex(iv.data(), ivLength) : "") + " -in " + dir.file("plain");
    test::CommandResult expected = runCommand(command);
    ASSERT_EQ(expected.status, 0) << command;
    Bytes sealed = runCipher(row.name, key, iv, data, 1);
    // openssl writes raw ciphertext to stdout, so the output string is compared as hex against the
    // table's result.
    EXPECT_EQ(toHex(sealed), toHex(reinterpret_cast<const uint8_t*>(expected.output.data()), expected.output.size()));
    EXPECT_EQ(runCipher(row.name, key, iv, sealed, 0), data);
  }
}

// The counter is one 128-bit big-endian number (RFC 4344): checked against
// AES applied to hand-made counter blocks.
TEST(CipherTable, CounterModeCarriesAcrossTheWholeBlock) {
  struct Case {
    const char* iv;
    const char* counters;  // the three counter blocks the keystream must come from
  };
  // The first case must carry from the low two bytes into byte 13 (0d ffff becomes 0e 0000). The
  // second must wrap all 128 bits from all ones to zero, so no smaller counter width passes both.
  const Case cases[] = {
      {"000102030405060708090a0b0c0dffff",
       "000102030405060708090a0b0c0dffff000102030405060708090a0b0c0e0000000102030405060708090a0b0c0e0001"},
      {"ffffffffffffffffffffffffffffffff",
       "ffffffffffffffffffffffffffffffff0000000000000000000000000000000000000000000000000000000000000001"},
  };
  TempDir dir;
  Bytes key = test::patternBytes(16, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iv);
    // CTR encryption of 48 zero bytes returns the keystream itself, one block for each of the
    // three counters.
    Bytes keystream = runCipher("aes128-ctr", key, fromHex(c.iv), Bytes(48, 0), 1);
    writeFile(dir.file("counters"), fromHex(c.counters));
    test::CommandResult ecb =
        runCommand("openssl enc -aes-128-ecb -nopad -K " + toHex(key) + " -in " + dir.file("counters"));
    ASSERT_EQ(ecb.status, 0);
    EXPECT_EQ(toHex(keystream), toHex(reinterpret_cast<const uint8_t*>(ecb.output.data()), ecb.output.size()));
  }
}

// Each MAC tag must equal `openssl mac` HMAC over the 4-byte sequence number followed by the
// packet, with the same digest and key.
TEST(CipherTable, MacKnownAnswersFromOpensslCommandLine) {
  struct Row {
    const char* name;
    const char* digest;
  };
  const Row rows[] = {
      {"hmac-sha1", "SHA1"},           {"hmac-sha1-96", "SHA1"},
      {"hmac-md5", "MD5"},             {"hmac-md5-96", "MD5"},
      {"hmac-ripemd160", "RIPEMD160"}, {"hmac-ripemd160@openssh.com", "RIPEMD160"},
  };
  TempDir dir;
  Bytes packet = test::patternBytes(100, 3);
  CryptoScratch scratch;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DirectionMac mac;
    ASSERT_EQ(macSpecLookup(row.name, &mac), 0);
    Bytes key = test::patternBytes(mac.keyLength, 17);
    // macComputeTag needs the key set here; a MAC with no key yields no tag, as
    // ContextSetupFailures shows.
    mac.key.assign(key.data(), key.size());
    // Two tags from the same keyed context: the second must not carry state
    // over from the first.
    for (uint32_t sequence : {0u, 0x01020304u}) {
      // The sequence is written big-endian, so 0x01020304 becomes bytes 01 02 03 04. macComputeTag
      // takes the sequence and the packet separately and must hash the same bytes.
      Bytes input = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                     static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
      input.insert(input.end(), packet.begin(), packet.end());
      writeFile(dir.file("mac-input"), input);
      test::CommandResult expected = runCommand("openssl mac -digest " + std::string(row.digest) +
                                                " -macopt hexkey:" + toHex(key) + " -in " + dir.file("mac-input") +
                                                " HMAC");
      ASSERT_EQ(expected.status, 0);
      // Only the first output line is kept and it is lowercased, so openssl's hex matches toHex
      // whatever case it prints.
      std::string hex = expected.output.substr(0, expected.output.find_first_of("\r\n"));
      for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const uint8_t* tag = macComputeTag(&mac, sequence, packet.data(), static_cast<uint32_t>(packet.size()), &scratch);
      ASSERT_NE(tag, nullptr);
      // Truncated variants compare only the leading macLength bytes, for example 24 hex digits for
      // a 12-byte tag.
      EXPECT_EQ(toHex(tag, mac.macLength), hex.substr(0, 2 * mac.macLength)) << "sequence " << sequence;
    }
  }
}

TEST(CipherTable, ContextSetupFailures) {
  CipherContext context;
  Bytes key(32, 1), iv(16, 2);
  // A null spec is refused.
  EXPECT_EQ(cipherContextInit(nullptr, &context, key.data(), 16, iv.data(), 1), -1);
  // A key length the cipher cannot take: refused, the context stays "none".
  EXPECT_EQ(cipherContextInit(cipherSpecLookup("aes128-cbc"), &context, key.data(), 7, iv.data(), 1), -1);
  // After a refused key length, the context is left as plaintext with no EVP context.
  EXPECT_EQ(context.plaintext, 1);
  EXPECT_EQ(context.context, nullptr);
  // "none" passes bytes through.
  ASSERT_EQ(cipherContextInit(cipherSpecLookup("none"), &context, nullptr, 0, nullptr, 1), 0);
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
  ASSERT_EQ(cipherCrypt(&context, out, bytes, 8), 0);
  EXPECT_EQ(std::memcmp(out, bytes, 8), 0);

  DirectionMac mac;
  CryptoScratch scratch;
  ASSERT_EQ(macSpecLookup("hmac-sha1", &mac), 0);
  // After lookup alone, mac.key is still empty, so no tag is produced.
  EXPECT_EQ(macComputeTag(&mac, 0, bytes, 8, &scratch), nullptr);  // no key yet
}

}  // namespace
}  // namespace ornix
