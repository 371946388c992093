// Client address filter and wildcard matcher.
#include "foundation/address_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"

namespace ornix {

namespace {

int listMatches(const ListForm<AddressPattern>& list, const char* address) {
  for (const AddressPattern* entry = list.first; entry; entry = entry->next)
    if (matchWildcard(address, entry->pattern)) return 1;
  return 0;
}

// Matches one set starting just after "[" at *pattern against c; advances *pattern past
// the closing "]". -1 when the set is not closed before the end of the pattern.
int matchSet(const char** pattern, unsigned char c) {
  const char* p = *pattern;
  bool negate = false;
  if (*p == '!') {
    negate = true;
    ++p;
  }
  bool member = false;
  bool first = true;  // the first character is always a member, even "]"
  while (first || *p != ']') {
    if (*p == '\0') return -1;
    first = false;
    unsigned char low = static_cast<unsigned char>(*p++);
    if (*p == '-' && p[1] != '\0' && p[1] != ']') {
      unsigned char high = static_cast<unsigned char>(p[1]);
      p += 2;
      if (c >= low && c <= high) member = true;
    } else if (c == low) {
      member = true;
    }
  }
  *pattern = p + 1;
  return member != negate ? 1 : 0;
}

}  // namespace

// Every element but "*" matches exactly one character, so on a mismatch only the
// last star needs to take one more character: earlier stars never have to be
// tried again. A match then takes at most text length times pattern length steps,
// where retrying every star takes exponential time on patterns of many stars.
int matchWildcard(const char* text, const char* pattern) {
  const char* starPattern = nullptr;  // the elements after the last star
  const char* starText = nullptr;     // where that star's run ends now
  for (;;) {
    const char element = *pattern;
    bool matched = true;
    if (element == '\0') {
      if (*text == '\0') return 1;
      matched = false;
    } else if (element == '*') {
      while (*pattern == '*') ++pattern;  // a run of stars matches what one does
      if (*pattern == '\0') return 1;
      starPattern = pattern;
      starText = text;
      continue;
    } else {
      ++pattern;
      switch (element) {
        case '?':
          matched = *text != '\0';
          break;
        case '[':
          matched = *text != '\0' && matchSet(&pattern, static_cast<unsigned char>(*text)) == 1;
          break;
        case '\\':
          matched = *pattern != '\0' && *text == *pattern;
          if (matched) ++pattern;
          break;
        default:
          matched = *text == element;
          break;
      }
      if (matched) ++text;
    }
    if (matched) continue;
    // The last star takes one more character and its tail is tried again.
    if (!starPattern || *starText == '\0') return 0;
    text = ++starText;
    pattern = starPattern;
  }
}

int isAddressInBlockList(Domain* domain, const char* address) {
  return listMatches(masterDomain(domain)->blockList, address);
}

int isAddressInAllowList(Domain* domain, const char* address) {
  return listMatches(masterDomain(domain)->allowList, address);
}

int isAddressAllowed(Domain* domain, const char* address) {
  Domain* master = masterDomain(domain);
  if (master->filterEnabled != 1) return 1;
  if (master->filterMode == kFilterModeBlockList) return isAddressInBlockList(master, address) ? 0 : 1;
  return isAddressInAllowList(master, address);
}

int checkClientAddress(uint32_t address, Domain* domain) {
  in_addr in{};
  in.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &in, text, sizeof text)) return 0;
  if (isAddressAllowed(domain, text)) return 1;

  const LogHook* hook = masterDomain(domain)->logHook;
  if (hook) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "Connection from %s rejected - client IP address is not permitted to connect", text);
    logThroughHook(hook, line, LogLevelWarn, 1);
  }
  return 0;
}

}  // namespace ornix
