// Opening real paths without following any symbolic link: openat2 with
// RESOLVE_NO_SYMLINKS, or a walk from "/" with O_NOFOLLOW where the kernel lacks it.
#include "platform/no_follow_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace plat {

namespace {

constexpr int kNoOpenat2 = -2;  // openat2 is not there (or not to be used): walk instead
constexpr int kFolderStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<bool> openat2Allowed{true};
std::atomic<bool> openat2Missing{false};

// The steps of an absolute path; false for a relative path or a "." or ".." step,
// which a real path never holds.
bool splitSteps(const std::string& path, std::vector<std::string>* steps) {
  if (path.empty() || path[0] != '/') return false;
  size_t pos = 1;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      std::string step = path.substr(pos, end - pos);
      if (step == "." || step == "..") return false;
      steps->push_back(std::move(step));
    }
    pos = end + 1;
  }
  return true;
}

std::string joinSteps(const std::vector<std::string>& steps, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += "/" + steps[i];
  return path.empty() ? "/" : path;
}

int openAt(int folder, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat2 of an absolute path with no link resolved anywhere; kNoOpenat2 when the
// kernel has no openat2 (remembered) or tests turned it off.
int openWithoutLinks(const std::string& path, int flags, mode_t mode) {
  if (!openat2Allowed.load(std::memory_order_relaxed) || openat2Missing.load(std::memory_order_relaxed))
    return kNoOpenat2;
  open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;  // a mode without O_CREAT is refused
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) {
    openat2Missing.store(true, std::memory_order_relaxed);
    return kNoOpenat2;
  }
  return static_cast<int>(fd);
}

// The folder of the first count steps, opened from "/" one step at a time, never
// through a link; missing folders are made on the way when make is set.
int walkFolders(const std::vector<std::string>& steps, size_t count, bool make) {
  Descriptor folder(openAt(AT_FDCWD, "/", kFolderStep, 0));
  for (size_t i = 0; folder.valid() && i < count; ++i) {
    const char* name = steps[i].c_str();
    int next = openAt(folder.get(), name, kFolderStep, 0);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) return -1;
      next = openAt(folder.get(), name, kFolderStep, 0);
    }
    folder.reset(next);
  }
  return folder.release();
}

// The folder of the first count steps, never through a link.
int openFolderSteps(const std::vector<std::string>& steps, size_t count) {
  const int fd = openWithoutLinks(joinSteps(steps, count), kFolderStep, 0);
  return fd != kNoOpenat2 ? fd : walkFolders(steps, count, false);
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int Descriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int openNoFollow(const std::string& path, int flags, mode_t mode) {
  std::vector<std::string> steps;
  if (!splitSteps(path, &steps)) {
    errno = EINVAL;
    return -1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  const int fd = openWithoutLinks(path, flags, mode);
  if (fd != kNoOpenat2) return fd;
  if (steps.empty()) return openAt(AT_FDCWD, "/", flags, mode);
  Descriptor folder(walkFolders(steps, steps.size() - 1, false));
  return folder.valid() ? openAt(folder.get(), steps.back().c_str(), flags, mode) : -1;
}

int openParentNoFollow(const std::string& path, std::string* name) {
  std::vector<std::string> steps;
  if (!splitSteps(path, &steps) || steps.empty()) {
    errno = EINVAL;
    return -1;
  }
  *name = steps.back();
  return openFolderSteps(steps, steps.size() - 1);
}

int openFolderMaking(const std::string& path) {
  std::vector<std::string> steps;
  if (!splitSteps(path, &steps)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = openFolderSteps(steps, steps.size());
  if (fd >= 0 || errno != ENOENT) return fd;
  return walkFolders(steps, steps.size(), true);
}

bool holdsNoLink(const std::string& path) {
  std::vector<std::string> steps;
  if (!splitSteps(path, &steps)) return false;
  // Without O_NOFOLLOW a link at the end fails too.
  const int fd = openWithoutLinks(path, O_PATH | O_CLOEXEC, 0);
  if (fd != kNoOpenat2) return Descriptor(fd).valid();
  Descriptor object(openNoFollow(path, O_PATH));
  struct stat st;
  return object.valid() && ::fstat(object.get(), &st) == 0 && !S_ISLNK(st.st_mode);
}

void setOpenat2Allowed(bool allowed) { openat2Allowed.store(allowed, std::memory_order_relaxed); }

}  // namespace plat
