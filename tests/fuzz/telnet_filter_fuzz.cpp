// Fuzz target: the shell program's Telnet filter. Input: a byte giving the size of the
// reads, then what the client sends. Filtering it in those reads must give what filtering
// it whole gives, never more bytes than came in; and any output escaped for the client,
// then filtered, comes back unchanged (CR left out: its line-end folding is one-way).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ornixshell/telnet_filter.h"

using namespace ornix;

namespace {

std::string filterInReads(const uint8_t* data, size_t size, size_t read) {
  TelnetInputFilter filter;
  std::string out;
  for (size_t at = 0; at < size; at += read) {
    const size_t n = size - at < read ? size - at : read;
    std::string part(reinterpret_cast<const char*>(data + at), n);
    auto* bytes = reinterpret_cast<uint8_t*>(part.data());
    const size_t kept = takeTelnetData(&filter, bytes, n, bytes);  // in place, as the shell filters
    fuzz::require(kept <= n, "no more bytes kept than read");
    out.append(part.data(), kept);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t read = data[0] ? data[0] : 1;
  ++data;
  --size;
  fuzz::require(filterInReads(data, size, read) == filterInReads(data, size, size + 1),
                "the same data whatever the reads");

  std::string plain;
  for (size_t i = 0; i < size; ++i)
    if (data[i] != '\r') plain.push_back(static_cast<char>(data[i]));
  std::string escaped;
  escapeTelnetOutput(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &escaped);
  fuzz::require(filterInReads(reinterpret_cast<const uint8_t*>(escaped.data()), escaped.size(), read) == plain,
                "escaped output filters back to itself");
  return 0;
}
