// Facts about the running program and machine.
#include "platform/system.h"

#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace plat {

PlatformId platformId() {
  // Read at every call: the setting is fixed for the life of the process,
  // and tests switch roads by changing it.
  const char* value = std::getenv("ORNIX_PLATFORM");
  return value != nullptr && ::strcasecmp(value, "9x") == 0 ? PlatformId::Win9x : PlatformId::Nt;
}

std::string programPath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(n));
      // A program file replaced while it runs: its new file has the old name.
      static const std::string kDeleted = " (deleted)";
      if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
      return path;
    }
    buffer.resize(buffer.size() * 2);  // may have been cut: try a bigger buffer
  }
}

std::string programFolder() {
  std::string path = programPath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string environmentSetting(const char* name, const std::string& fallback) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

bool randomBytes(void* bytes, size_t size) {
  auto* out = static_cast<unsigned char*>(bytes);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat
