// Fuzz target: the FTP name matcher. Input: the pattern up to the first NUL, then the name.
// Every answer must be that of a plain table of prefix matches.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "server/ftp/name_pattern.h"

using namespace ornix;

namespace {

// at[j]: the name read so far matches the pattern's first j characters.
bool referenceMatch(const std::string& name, const std::string& pattern) {
  std::vector<char> at(pattern.size() + 1, 0), next(pattern.size() + 1);
  at[0] = 1;
  for (size_t j = 1; j <= pattern.size(); ++j) at[j] = at[j - 1] && pattern[j - 1] == '*';
  for (char byte : name) {
    next[0] = 0;
    for (size_t j = 1; j <= pattern.size(); ++j) {
      const char p = pattern[j - 1];
      next[j] = p == '*' ? (next[j - 1] || at[j]) : (at[j - 1] && (p == '?' || p == byte));
    }
    at.swap(next);
  }
  return at[pattern.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::splitInput(data, size, '\0', 2);
  const std::string& pattern = parts[0];
  const std::string name = parts.size() > 1 ? parts[1] : std::string();
  const NamePattern matcher(pattern);
  fuzz::require(matcher.matches(name) == referenceMatch(name, pattern), "the matcher agrees with the reference");
  fuzz::require(matcher.workFor(name.size()) >= 1, "every match counts as work");
  return 0;
}
