// Fuzz target: the regular-expression wrapper. Input: a flags byte (odd: caseless), then
// the pattern up to the first NUL, then the subject (matched whole and by a length prefix).
#include <cstdint>
#include <string>

#include "foundation/regex.h"
#include "fuzz_support.h"

using namespace ornix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::string> parts = fuzz::splitInput(data + 1, size - 1, '\0', 2);
  const std::string& pattern = parts[0];
  const std::string subject = parts.size() > 1 ? parts[1] : std::string();

  CompiledRegex regex;
  char errorText[kRegexErrorTextSize];
  if (compileRegex(pattern.c_str(), data[0] & 1 ? "i" : nullptr, errorText, &regex) == 0) {
    const int length = static_cast<int>(subject.size());
    for (int n : {length, length / 2, -1}) {
      const int pairs = matchRegex(&regex, subject.data(), n);
      fuzz::require(pairs == kRegexNoMatch || pairs == kRegexFailed || (pairs >= 1 && 3 * pairs <= regex.vectorSize),
                    "match result within the vector");
      for (int i = 0; i < pairs; ++i) {
        const int32_t start = regex.matchVector[2 * i], end = regex.matchVector[2 * i + 1];
        const int limit = n < 0 ? static_cast<int>(std::string(subject.c_str()).size()) : n;
        fuzz::require(start == -1 || (0 <= start && start <= limit && 0 <= end && end <= limit), "offsets inside the subject");
      }
    }
  } else {
    fuzz::require(errorText[0] != '\0', "a failed compile explains itself");
  }
  releaseRegex(&regex);
  releaseRegex(&regex);
  return 0;
}
