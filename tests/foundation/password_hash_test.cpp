/*
 * Tests the salted password hash: hashPassword turns a password held in a buffer into an
 * 80-character lowercase hex text in place, and verifyPassword checks a password against such
 * text. The cases use a fixed known answer, fresh salted hashes, malformed texts, an OpenSSL
 * random generator made to fail, and a cross-check with Python's hashlib. That cross-check fixes
 * the stored form as 40 hex digits of a 20-byte salt followed by the SHA-1 digest of salt, 44 zero
 * bytes, password, salt and 44 zero bytes.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_METHOD is the simplest way to make the generator fail
#include "foundation/password_hash.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace ornix {
namespace {

// The first 40 hex digits are the salt and the last 40 the digest; the tests use it as a fixed
// stored hash of the password "abc".
const std::string kZeroSaltAbc =
    std::string(40, '0') + "5613607c48c13d95faf361816db0663273459c68";

std::string hashOf(const std::string& password) {
  // The password sits at the front with kPasswordHashBufferSize bytes of room after it, because
  // the hash text is written over the same buffer; the zero fill guarantees a terminator.
  std::string buffer(password.size() + kPasswordHashBufferSize, '\0');
  std::memcpy(buffer.data(), password.data(), password.size());
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(hashPassword(buffer.data(), static_cast<int>(password.size())), kPasswordHashLength);
  // c_str cuts at the first zero byte, so only the hash text is kept and not the rest of the
  // buffer.
  return std::string(buffer.c_str());
}

bool verify(const std::string& hash, const std::string& password) {
  // Only a result of 1 counts as a match; 0, as given for a null hash, and any other value do not.
  return verifyPassword(hash.c_str(), password.data(), static_cast<int>(password.size())) == 1;
}

TEST(PasswordHash, KnownAnswerForZeroSalt) {
  EXPECT_TRUE(verify(kZeroSaltAbc, "abc"));
  std::string upper = kZeroSaltAbc;
  // The uppercased text still verifies, so hex digits are read in either case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify(upper, "abc"));
  EXPECT_FALSE(verify(kZeroSaltAbc, "abd"));
  EXPECT_FALSE(verify(kZeroSaltAbc, "ab"));
  EXPECT_FALSE(verify(kZeroSaltAbc, "abc "));
}

TEST(PasswordHash, HashesAreSaltedAndVerify) {
  std::string a = hashOf("secret");
  std::string b = hashOf("secret");
  // Each call draws a fresh salt, so hashing the same password twice gives different texts.
  EXPECT_NE(a, b);
  for (const std::string& h : {a, b}) {
    ASSERT_EQ(h.size(), 80u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_TRUE(verify(h, "secret"));
    EXPECT_FALSE(verify(h, "Secret"));
  }
  std::string empty = hashOf("");
  EXPECT_TRUE(verify(empty, ""));
  EXPECT_FALSE(verify(empty, "x"));
  // A password with bytes beyond ASCII and an embedded zero is taken byte for byte.
  std::string binary("p\0\xff\x80q", 5);
  // Built with an explicit length of 5, so the zero byte stays inside the password.
  std::string h = hashOf(binary);
  EXPECT_TRUE(verify(h, binary));
  EXPECT_FALSE(verify(h, "p"));
}

TEST(PasswordHash, MalformedTextsNeverVerify) {
  const struct {
    std::string hash;
    const char* why;
  } cases[] = {
      {kZeroSaltAbc.substr(0, 79), "79 digits"},
      {kZeroSaltAbc + "0", "81 digits"},
      {"", "empty password field"},
      {kZeroSaltAbc.substr(0, 40) + std::string(40, 'z'), "digest not hex"},
      {kZeroSaltAbc.substr(0, 78) + "6z", "last pair damaged"},
  };
  // Each broken text must fail for "abc", which the intact text accepts; in the last case only the
  // final digit is replaced by a non-hex letter.
  for (const auto& c : cases) EXPECT_FALSE(verify(c.hash, "abc")) << c.why;
  EXPECT_EQ(verifyPassword(nullptr, "abc", 3), 0);
}

TEST(PasswordHash, LongPasswordLeavesNoPlainTextInBuffer) {
  std::string password(200, 'k');
  std::string buffer = password;
  // Here the buffer is only the 200-byte password; the hash takes its first 80 bytes, and finding
  // no 'k' anywhere shows the other 120 no longer hold the password either.
  int n = hashPassword(buffer.data(), static_cast<int>(password.size()));
  ASSERT_EQ(n, 80);
  EXPECT_EQ(buffer.find('k'), std::string::npos);
  EXPECT_TRUE(verify(buffer.c_str(), password));
}

// A generator that fails: hashPassword must fail rather than use a predictable salt.
int failingBytes(unsigned char*, int) { return 0; }
int failingStatus() { return 0; }

TEST(PasswordHash, FailingRandomGeneratorFailsTheHash) {
  // Zero-initialised so every callback not set stays null; returning 0 from bytes is OpenSSL's
  // failure result.
  RAND_METHOD failing = {};
  failing.bytes = failingBytes;
  failing.pseudorand = failingBytes;
  failing.status = failingStatus;
  const RAND_METHOD* saved = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  char buffer[kPasswordHashBufferSize] = "secret";
  int n = hashPassword(buffer, 6);
  // Restored before the checks so later tests get the working generator even when an expectation
  // fails.
  RAND_set_rand_method(saved);
  EXPECT_EQ(n, -1);
  // On failure the buffer is emptied, keeping neither the password nor a partial hash.
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(verify(buffer, "secret"));
}

std::string runPython(const std::string& program) {
  // The program is wrapped in single quotes so the shell passes it as one argument; it must not
  // hold a single quote of its own except the deliberate ones that close and reopen arguments.
  std::string command = "python3 -c '" + program + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char chunk[256];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  // A non-zero exit status, as when python3 is missing, gives an empty result, which callers treat
  // as failure.
  if (pclose(pipe) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Any tool that follows the stored form must agree with this code both ways.
TEST(PasswordHash, AgreesWithPythonHashlib) {
  const char* digestOf =
      "import hashlib,sys;s=bytes.fromhex(sys.argv[1]);p=sys.argv[2].encode();"
      "print(hashlib.sha1(s+bytes(44)+p+s+bytes(44)).hexdigest())";
  // The probe must print exactly "1"; otherwise the test is skipped rather than failed.
  if (runPython("print(1)") != "1") GTEST_SKIP() << "python3 not available";

  // Python draws its own salt, so this direction checks that verifyPassword accepts a hash it did
  // not make.
  std::string made = runPython(
      "import hashlib,os;s=os.urandom(20);p=b\"Tr0ub4dor&3\";"
      "print(s.hex()+hashlib.sha1(s+bytes(44)+p+s+bytes(44)).hexdigest())");
  ASSERT_EQ(made.size(), 80u);
  EXPECT_TRUE(verify(made, "Tr0ub4dor&3"));
  EXPECT_FALSE(verify(made, "Tr0ub4dor&4"));

  std::string ours = hashOf("correct horse");
  // The quotes close the program argument and open two more, so sys.argv[1] is our salt in hex and
  // sys.argv[2] the password.
  std::string theirs =
      runPython(std::string(digestOf) + "' '" + ours.substr(0, 40) + "' 'correct horse");
  EXPECT_EQ(theirs, ours.substr(40));
}

}  // namespace
}  // namespace ornix
