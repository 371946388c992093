// Parsing the shell program's four switches.
#include "ornixshell/shell_switches.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace ornix {

namespace {

// A descriptor as 1 to kMaxDescriptorDigits hexadecimal digits; -1 when not one.
int parseDescriptor(const char* text) {
  // Lengths run from 1 to kMaxDescriptorDigits. With 8 digits the largest value, 0xFFFFFFFF, still
  // fits the long long accumulator, and the INT_MAX check below turns it away.
  const size_t length = std::strlen(text);
  if (length == 0 || length > kMaxDescriptorDigits) return -1;
  long long value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    // Each digit shifts the value one hex place: "1A" gives 1*16 + 10 = 26.
    value = value * 16 + digit;
  }
  return value > INT_MAX ? -1 : static_cast<int>(value);
}

}  // namespace

bool parseShellSwitches(int argc, const char* const* argv, ShellSwitches* out) {
  ShellSwitches found;
  bool seen[4] = {};
  // argc must be the program name plus four name-value pairs. With four distinct names, each
  // allowed once, a line that gets through the loop has set all four switches.
  if (argc != 9) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    const char* value = argv[i + 1];
    int which;
    if (strcasecmp(name, "/pread") == 0) which = 0;
    else if (strcasecmp(name, "/pwrite") == 0) which = 1;
    else if (strcasecmp(name, "/isssh") == 0) which = 2;
    else if (strcasecmp(name, "/evname") == 0) which = 3;
    else return false;
    if (seen[which]) return false;
    seen[which] = true;
    switch (which) {
      case 0:
        if ((found.readFd = parseDescriptor(value)) < 0) return false;
        break;
      case 1:
        if ((found.writeFd = parseDescriptor(value)) < 0) return false;
        break;
      case 2:
        // Only the exact texts "0" and "1" are accepted, so value[0] alone decides isSsh.
        if (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0) return false;
        found.isSsh = value[0] == '1';
        break;
      default:
        if (value[0] == 0) return false;
        found.eventName = value;
        break;
    }
  }
  // out is written only here, after every check; on any false return it is left as it was.
  if (found.readFd == found.writeFd) return false;
  *out = found;
  return true;
}

}  // namespace ornix
