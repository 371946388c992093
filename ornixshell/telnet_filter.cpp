// Telnet input filtering and output escaping for the shell program.
#include "ornixshell/telnet_filter.h"

namespace ornix {

size_t takeTelnetData(TelnetInputFilter* filter, const uint8_t* in, size_t n, uint8_t* out) {
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    // The state and afterCr persist in filter between calls, so a command split across two reads
    // is still removed. Writing out[kept] is in-place safe because kept never passes i.
    switch (filter->state) {
      case TelnetData:
        if (b == kIac) {
          filter->state = TelnetCommand;
        } else if (filter->afterCr && (b == 0 || b == '\n')) {
          filter->afterCr = false;
        } else {
          out[kept++] = b;
          filter->afterCr = b == '\r';
        }
        break;
      case TelnetCommand:
        if (b == kIac) {
          out[kept++] = b;
          filter->afterCr = false;
          filter->state = TelnetData;
        } else if (b >= kIacWill && b <= kIacDont) {
          filter->state = TelnetOption;
        } else {
          filter->state = b == kIacSb ? TelnetSub : TelnetData;
        }
        break;
      case TelnetOption:
        filter->state = TelnetData;
        break;
      case TelnetSub:
        if (b == kIac) filter->state = TelnetSubCommand;
        break;
      case TelnetSubCommand:
        // IAC IAC is a data byte of the subnegotiation; only IAC SE ends it.
        filter->state = b == kIacSe ? TelnetData : TelnetSub;
        break;
    }
  }
  return kept;
}

void escapeTelnetOutput(const uint8_t* in, size_t n, std::string* out) {
  out->reserve(out->size() + n);
  for (size_t i = 0; i < n; ++i) {
    out->push_back(static_cast<char>(in[i]));
    // Each 0xFF is doubled so the client reads it as data, not as a command.
    if (in[i] == kIac) out->push_back(static_cast<char>(kIac));
  }
}

}  // namespace ornix
