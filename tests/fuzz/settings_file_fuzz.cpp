// Fuzz target: the settings file reader ("ornixd.cfg") and its 32-bit number parser.
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/settings_file.h"
#include "fuzz_support.h"

using namespace ornix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeScratchFile("ornixd.cfg", data, size);
  SettingsRecord record;
  setDefaultSettings(&record);
  readSettingsFile(path.c_str(), &record);
  // Every text field must stay terminated inside its storage, whatever the file held.
  fuzz::require(memchr(record.logFolder, 0, sizeof record.logFolder) != nullptr, "log folder terminated");
  fuzz::require(memchr(record.carriedAddress, 0, sizeof record.carriedAddress) != nullptr, "address terminated");

  std::string text(reinterpret_cast<const char*>(data), size);
  for (int base : {0, 10, 16}) parseUnsigned32(text.c_str(), base);
  return 0;
}
