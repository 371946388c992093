// Client address filter of a domain (block list or allow list of wildcard patterns) and
// the wildcard matcher behind it.
//
// Results: 1 = yes (admitted, matched), 0 = no. Slave domains use their master's switches
// and lists. Only reads the domain, so any thread may call at any time.
#pragma once

#include <cstdint>

namespace ornix {

struct Domain;

constexpr int kFilterModeBlockList = 1;  // filter mode: the block list decides; any other: the allow list

// 1 when the client with dotted address text is admitted by the domain's filter.
int isAddressAllowed(Domain* domain, const char* address);
// 1 when some entry of the (master's) block list / allow list matches the address.
int isAddressInBlockList(Domain* domain, const char* address);
int isAddressInAllowList(Domain* domain, const char* address);

// Accept-time check of an IPv4 address (network byte order, as in in_addr.s_addr): 1 admit,
// 0 refuse. A refusal logs one warning line through the domain's log hook.
int checkClientAddress(uint32_t address, Domain* domain);

// 1 when the whole text matches the whole pattern: "?" one character, "*" any run,
// "[set]" / "[!set]" with x-y ranges, backslash quotes the next character. Case-sensitive.
int matchWildcard(const char* text, const char* pattern);

}  // namespace ornix
