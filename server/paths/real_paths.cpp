// Server paths as text and their real paths (see real_paths.h).
#include "server/paths/real_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/path_permissions.h"

namespace ornix {

namespace {

// The real path of an existing path, the kernel's own resolution read back from an
// O_PATH descriptor: three calls, where realpath() reads every component as a possible
// link. realpath() remains for a system without /proc. isFolder tells what it names.
bool existingRealPath(const std::string& path, std::string* real, bool* isFolder) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0;
  *isFolder = ok && S_ISDIR(st.st_mode);
  const bool known = ok && descriptorPath(fd, real);
  ::close(fd);
  if (!ok) return false;
  if (known) return true;
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return false;
  *real = resolved.get();
  return true;
}

// The real path of an absolute normalised path, its last component followed. Missing
// trailing components are appended to the real path of the nearest existing folder.
int resolveFollowing(const std::string& path, std::string* real) {
  std::string existing = path;
  std::string rest;
  std::string result;
  bool isFolder = false;
  while (!existingRealPath(existing, &result, &isFolder)) {
    // Only a missing name may stand for something new; anything else (a component that
    // is a file, no access, a loop, a dangling link) cannot be resolved.
    struct stat st;
    if (errno != ENOENT || existing == "/") return 1;
    if (::lstat(existing.c_str(), &st) == 0) return 1;  // a dangling link: never create through it
    if (errno != ENOENT) return 1;
    std::string folder, name;
    splitPath(existing, &folder, &name);
    rest = "/" + name + rest;
    existing = folder;
  }
  if (!rest.empty()) {
    if (!isFolder) return 1;
    result = result == "/" ? rest : result + rest;
  }
  *real = result;
  return 0;
}

}  // namespace

// ---- path text ----------------------------------------------------------------------

std::string normalized(const char* path) {
  std::string text = path ? path : "";
  normalizeWindowsPath(text.data());
  text.resize(strlen(text.c_str()));
  return text;
}

std::string dropDotComponents(const std::string& path) {
  std::string out;
  size_t pos = 0;
  bool absolute = !path.empty() && path[0] == '/';
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      if (!out.empty() || absolute) out += '/';
      out += component;
    }
    pos = end + 1;
  }
  if (out.empty() && absolute) out = "/";
  return out;
}

void splitPath(const std::string& path, std::string* folder, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = path;
    return;
  }
  *folder = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

bool isWithin(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool isStrictlyBelow(const std::string& path, const std::string& folder) {
  return path != folder && isWithin(path, folder);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

void splitSteps(const std::string& text, std::vector<std::string>* steps) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) steps->push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool hasWildcard(const char* text) { return text && strpbrk(text, "*?") != nullptr; }

// ---- links and real paths -------------------------------------------------------------

bool readLinkText(const char* path, std::string* text) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  text->assign(target, static_cast<size_t>(n));
  return true;
}

bool descriptorPath(int fd, std::string* path) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string text;
  if (!readLinkText(link, &text) || text[0] != '/') return false;
  *path = std::move(text);
  return true;
}

int resolveRealPath(const char* path, int mode, std::string* real) {
  real->clear();
  std::string p = dropDotComponents(normalized(path));
  if (p.empty() || p[0] != '/') return 1;
  std::string folder, name;
  splitPath(p, &folder, &name);
  if (hasWildcard(folder.c_str())) return 1;
  std::string result;
  if (p == "/") {
    result = "/";
  } else if (mode == RealPathEntry || hasWildcard(name.c_str())) {
    // The entry itself (or a pattern, which names no single object): only the folder
    // above it is resolved.
    std::string realFolder;
    if (resolveFollowing(folder, &realFolder) != 0) return 1;
    result = joinPath(realFolder, name);
  } else if (resolveFollowing(p, &result) != 0) {
    return 1;
  }
  if (result.size() > kRealPathMax) return 1;
  *real = result;
  return 0;
}

}  // namespace ornix
