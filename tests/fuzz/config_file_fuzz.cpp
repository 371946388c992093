// Fuzz target: the configuration file reader ("ornixd.fsi") into the configuration
// model, then the lookups the server runs on what it read (address filter, accounts).
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/address_filter.h"
#include "foundation/config_file.h"
#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "fuzz_support.h"

using namespace ornix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeScratchFile("ornixd.fsi", data, size);
  DomainRoot root;
  readConfigFile(&root, path.c_str());
  fuzz::require(root.domains.first != nullptr, "a domain after reading");
  for (Domain* d = root.domains.first; d; d = d->next) {
    fuzz::require(memchr(d->name, 0, sizeof d->name) != nullptr, "domain name terminated");
    isAddressAllowed(d, "127.0.0.1");
    for (Account* a = d->accounts.first; a; a = a->next) {
      if (masterDomain(d) == d) fuzz::require(findAccount(d, a->name) != nullptr, "an account is found by its name");
      fuzz::require(memchr(a->home, 0, sizeof a->home) != nullptr, "home terminated");
      for (PathPermissionEntry* e = a->tree.entries.first; e; e = e->next) getPathPermissions(a, e->path.c_str());
    }
  }
  return 0;
}
