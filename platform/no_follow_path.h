// Opening a real path (absolute, every symbolic link already resolved) so that no
// symbolic link is followed on the way: a link put in after the path was checked
// makes the open fail instead of leading elsewhere. openat2 with RESOLVE_NO_SYMLINKS
// where the kernel has it, else a walk one component at a time with O_NOFOLLOW.
//
// Results: a descriptor (close-on-exec), or -1 with errno set: ELOOP or ENOTDIR
// when a link stands where the path names a folder or (with O_NOFOLLOW semantics)
// the object itself, ENOENT, EACCES and the rest as open(2) gives them; EINVAL for
// a path that is not absolute or holds "." or ".." steps.
#pragma once

#include <sys/types.h>

#include <string>

namespace plat {

// An owned descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();           // gives the descriptor up without closing it
  void reset(int fd = -1);  // closes the one held, takes fd

 private:
  int fd_ = -1;
};

// Opens path with flags as open(2) takes them (O_NOFOLLOW and O_CLOEXEC added), no
// link followed anywhere on the way. With O_PATH a link at the end opens as the link
// itself (as lstat sees it); otherwise a link at the end fails with ELOOP.
int openNoFollow(const std::string& path, int flags, mode_t mode = 0);
// Opens the folder that holds path's last component (O_PATH) the same way and stores
// that component in name. EINVAL for "/".
int openParentNoFollow(const std::string& path, std::string* name);
// Opens the folder path (O_PATH) the same way, making each missing folder on the way
// (mode 0777 less the umask). ENOTDIR when a component is anything but a folder.
int openFolderMaking(const std::string& path);

// True when path (absolute, no "." or ".." steps) names something with no symbolic link
// anywhere on it, its last component included: one openat2 where the kernel has it.
bool holdsNoLink(const std::string& path);

// For tests: false makes the functions walk the path as where the kernel lacks
// openat2; true (the default) uses openat2 again where the kernel has it.
void setOpenat2Allowed(bool allowed);

}  // namespace plat
