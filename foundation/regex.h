// A compiled regular expression with the vector of match offsets sized for it
// (PCRE2, 8-bit code units, no UTF). Callers match only through matchRegex.
//
// Results: compileRegex 0 ok / 1 failed; matchRegex as described at the function.
// A record belongs to one caller at a time.
#pragma once

#include <cstdint>

struct pcre2_real_code_8;

namespace ornix {

constexpr int kRegexErrorTextSize = 256;     // room the caller gives compileRegex's error text
constexpr int kRegexDefaultVectorSize = 30;  // vector size when the group count cannot be read
constexpr int kRegexNoMatch = -1;            // matchRegex: the subject does not match
constexpr int kRegexFailed = -2;             // matchRegex: no compiled pattern, or the match failed

struct CompiledRegex {
  pcre2_real_code_8* compiled = nullptr;  // the compiled pattern, or none
  int32_t* matchVector = nullptr;         // offsets: pairs (start, end), then workspace
  int vectorSize = 0;                     // 3 * (capturing groups + 1)
};

// Compiles pattern into regex, releasing what regex held before. flags may hold the letter
// "i" (caseless); null means none. errorText (null or kRegexErrorTextSize bytes) is set to
// the empty text, and on failure to "Regular expression error at character %d: %s".
// Returns 0 on success, 1 on failure (regex then holds no pattern).
int compileRegex(const char* pattern, const char* flags, char* errorText, CompiledRegex* regex);

// Frees the pattern and the vector; vector size 0. Safe on a zeroed or released record.
void releaseRegex(CompiledRegex* regex);

// Matches the first length bytes of subject (length < 0: up to its terminator), finding the
// first match anywhere. Returns the number of offset pairs set (groups + 1 up to the highest
// group that took part), kRegexNoMatch, or kRegexFailed. The vector's first two thirds then hold
// (start, end) byte offsets for the whole match and each group, -1 for a group that did not take part.
int matchRegex(CompiledRegex* regex, const char* subject, int length);

}  // namespace ornix
