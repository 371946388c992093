// Fuzz target: the lookup of a client's offered key in an account's public-key file.
// Input: a byte choosing the offered key (RSA or DSA), then the file's content.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ssh/key_files.h"
#include "ssh/key_record.h"

using namespace ornix;

namespace {

// The keys the seed files list, so the fuzzer starts from lines that match.
constexpr const char* kOfferedKeys[] = {
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDniMBQd0n5cYdkvFEhUoFJFkmWZ5QfaJPpkZLOsCor2/9H/w0fYyBhK/4AP6QO/NUDy02Lcapty0r4Lg0DPw1lj8c8Hfit219FPQPwN9v+FtErpneI/LLWqFrMgThMfo7+PBbOBtIvUk7rjAb7qyTtGnCbgiHETYMCPIkK4mxWrQ==",
    "ssh-dss AAAAB3NzaC1kc3MAAACBAJ7decP61fpHrcbMkMJAxgO1E4upcywb693/pMbWc4iXSRFdr17TbhzQ1IPUaPiXh8N1HVsBxq+d+Xc2fCIhTueO0VNlJ54WVbC20suGbmhaBrCaqsr1WF77K4XG3Tsjm5RjzE8Bm+KCAipQ1ZZvizg63DyEIAkLfsSsD+wdYNa1AAAAFQDJ+eWmJ4d2u5RA9Kc1sW6PErlftQAAAIBDuzjpSpbnBLRaMTZyB+IC29ADdeoZJU0hhGsaPlSynu66H87IUbYRSdhJAbow2a1Q5qNiHNue9S94Ic/h7TwQZrEX8hj55CxoM2lyohsM75v2TjwWaYlWYuIxIFOPVqcg94RDdCazthgDbASyhkOMkLvT24EuDE/Oo0z8hdtW5QAAAIBOONg+I73yLHqroQuySV+tVKf3FVRjRQnOTZ5/z0CLaC24+Wb88SmTHdDbyPhrnq0LUo8S/ytGsROvnE0ZWkOCVcq8szeZZN5vpEHOcIizvxV35EiXm76oYFCUWXTvbgu5WPz6uOesATI9S63mdpeaafpHSccthSoxCXw3yYdjDA==",
};

KeyRecord* offeredKey(int which) {
  static KeyRecord* keys[2] = {};
  if (!keys[which]) {
    keys[which] = keyRecordNew(KeyKindUnspecified);
    const char* cursor = kOfferedKeys[which];
    fuzz::require(keyRecordParseText(keys[which], &cursor) == 1, "offered key parses");
  }
  return keys[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  KeyRecord* offered = offeredKey(data[0] & 1);
  std::string path = fuzz::writeScratchFile("authorized_keys", data + 1, size - 1);
  matchAuthorizedKey(offered, path.c_str());
  return 0;
}
