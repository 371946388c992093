// Facts about the running program and machine.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// Which road of the Windows family the program takes. NT unless the
// environment setting ORNIX_PLATFORM=9x (any case) selects the 9x road.
enum class PlatformId { Nt, Win9x };
PlatformId platformId();

// Full path of the running executable (from /proc/self/exe); empty on failure.
std::string programPath();
// The program's folder with a trailing "/"; empty on failure.
std::string programFolder();

// The environment value, or fallback when unset or empty.
std::string environmentSetting(const char* name, const std::string& fallback);

// Fills bytes from the kernel's random generator (getrandom); false when it could not.
bool randomBytes(void* bytes, size_t size);

}  // namespace plat
