// Helpers shared by the fuzz targets: a process-wide scratch folder, inputs written to
// files for the readers that take a path, splitting an input into parts, and the check
// that turns a broken invariant into a crash libFuzzer records.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ornix::fuzz {

// The scratch folder of this process, made on first use and removed when the process exits.
inline const std::string& scratchFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ornix-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    static std::string removed = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return pattern;
  }();
  return folder;
}

// Writes size bytes to the named file in the scratch folder (replacing it); its path.
inline std::string writeScratchFile(const std::string& name, const void* data, size_t size) {
  std::string path = scratchFolder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

// The input cut at each separator byte; n parts at most (the last keeps any further separators).
inline std::vector<std::string> splitInput(const uint8_t* data, size_t size, char separator, size_t n) {
  std::vector<std::string> parts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (parts.size() + 1 < n) {
    size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  parts.emplace_back(rest);
  return parts;
}

// Aborts with the text when an invariant the target checks does not hold.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace ornix::fuzz
