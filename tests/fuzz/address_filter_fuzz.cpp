// Fuzz target: a domain's client address filter and the wildcard matcher behind it.
// Input: a switch byte (filter on, block or allow list), then lines: the client address,
// then patterns, each put on both lists and matched against the address directly.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "foundation/address_filter.h"
#include "foundation/config_model.h"
#include "fuzz_support.h"

using namespace ornix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t switches = data[0];
  std::vector<std::string> lines = fuzz::splitInput(data + 1, size - 1, '\n', 64);
  const std::string& address = lines[0];

  DomainRoot root;
  Domain* domain = addDomain(&root, "fuzz", 1, "", 21, ProtocolFtp);
  domain->filterEnabled = switches & 1;
  domain->filterMode = switches & 2 ? kFilterModeBlockList : 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    addBlockedAddress(domain, lines[i].c_str());
    addAllowedAddress(domain, lines[i].c_str());
    matchWildcard(address.c_str(), lines[i].c_str());
    matchWildcard(lines[i].c_str(), lines[i].c_str());
  }
  // A slave reads its master's lists and switches.
  Domain* slave = addDomain(&root, "slave", 1, "", 21, ProtocolFtp);
  slave->isSlave = 1;
  slave->master = domain;
  const int allowed = isAddressAllowed(domain, address.c_str());
  fuzz::require(isAddressAllowed(slave, address.c_str()) == allowed, "a slave follows its master");
  isAddressInBlockList(domain, address.c_str());
  isAddressInAllowList(domain, address.c_str());
  in_addr in{};
  if (inet_pton(AF_INET, address.c_str(), &in) == 1) checkClientAddress(in.s_addr, domain);
  return 0;
}
