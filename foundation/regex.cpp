// Regular expressions through PCRE2 (8-bit, no UTF).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "foundation/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace ornix {

namespace {
// Room for PCRE2's message: its longest is well under this, and the whole line must fit.
constexpr int kRegexMessageSize = 160;
}  // namespace

int compileRegex(const char* pattern, const char* flags, char* errorText, CompiledRegex* regex) {
  if (errorText) errorText[0] = '\0';
  // Releasing first means a failed compile leaves regex empty rather than still holding the old
  // pattern; regex itself must not be null.
  releaseRegex(regex);
  if (!pattern) return 1;

  // An "i" anywhere in flags switches on caseless matching, and any other letters are ignored.
  uint32_t options = (flags && std::strchr(flags, 'i')) ? PCRE2_CASELESS : 0;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options,
                                   &errorCode, &errorOffset, nullptr);
  if (!code) {
    if (errorText) {
      PCRE2_UCHAR message[kRegexMessageSize];
      if (pcre2_get_error_message(errorCode, message, sizeof message) < 0) message[0] = '\0';
      std::snprintf(errorText, kRegexErrorTextSize, "Regular expression error at character %d: %s",
                    static_cast<int>(errorOffset), reinterpret_cast<const char*>(message));
    }
    return 1;
  }

  uint32_t groups = 0;
  int size = kRegexDefaultVectorSize;
  // Three ints per capture pair, with the whole match counted as a group: 2 groups give 9 ints. If
  // the count cannot be read, the default of 30 stays.
  if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups) == 0) size = 3 * (static_cast<int>(groups) + 1);
  regex->compiled = code;
  regex->matchVector = new int32_t[size]();
  regex->vectorSize = size;
  return 0;
}

void releaseRegex(CompiledRegex* regex) {
  if (regex->compiled) pcre2_code_free(regex->compiled);
  delete[] regex->matchVector;
  regex->compiled = nullptr;
  regex->matchVector = nullptr;
  regex->vectorSize = 0;
}

int matchRegex(CompiledRegex* regex, const char* subject, int length) {
  // A released record or one whose compile failed has a null pattern and vector, so it fails here.
  if (!regex->compiled || !regex->matchVector || !subject) return kRegexFailed;
  size_t subjectLength = length < 0 ? std::strlen(subject) : static_cast<size_t>(length);
  uint32_t pairs = static_cast<uint32_t>(regex->vectorSize / 3);
  if (pairs == 0) return kRegexFailed;

  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create(pairs, nullptr), &pcre2_match_data_free);
  if (!data) return kRegexFailed;
  int rc = pcre2_match(regex->compiled, reinterpret_cast<PCRE2_SPTR>(subject), subjectLength, 0, 0, data.get(),
                       nullptr);
  // The pairs are reset before the result is checked, so after no match or a failure every pair
  // reads -1.
  for (uint32_t i = 0; i < pairs; ++i) {
    regex->matchVector[2 * i] = -1;
    regex->matchVector[2 * i + 1] = -1;
  }
  if (rc == PCRE2_ERROR_NOMATCH) return kRegexNoMatch;
  if (rc < 0) return kRegexFailed;

  // rc 0 means the vector was too small: every pair it holds is set.
  uint32_t used = rc == 0 ? pairs : static_cast<uint32_t>(rc);
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  for (uint32_t i = 0; i < used && i < pairs; ++i) {
    // Groups that did not take part keep -1; offsets that were set are narrowed to int32.
    if (offsets[2 * i] == PCRE2_UNSET) continue;
    regex->matchVector[2 * i] = static_cast<int32_t>(offsets[2 * i]);
    regex->matchVector[2 * i + 1] = static_cast<int32_t>(offsets[2 * i + 1]);
  }
  return rc;
}

}  // namespace ornix
