// SFTP version 3 request handler.
#include "server/ssh/sftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/list_form.h"
#include "foundation/log_writer.h"
#include "foundation/path_permissions.h"
#include "foundation/windows_accounts.h"
#include "platform/descriptor_reserve.h"
#include "platform/file.h"
#include "platform/no_follow_path.h"
#include "server/engine/connection.h"
#include "server/ftp/ftp_paths.h"
#include "server/ssh/sftp_attributes.h"
#include "ssh/ssh_session.h"

namespace ornix {

namespace {

constexpr uint32_t kMaskAny = 0xF7;
constexpr uint32_t kMaskSetstat = PermFileWrite | PermFileDelete | PermFolderCreate | PermFolderDelete;  // 0x33
constexpr uint32_t kMaskMkdir = PermFolderCreate | PermFolderDelete;                                     // 0x03
constexpr uint32_t kMaskRenameFrom = PermFileDelete | PermFolderDelete;                                  // 0x11
constexpr uint32_t kMaskRenameTo = kMaskSetstat;
constexpr uint32_t kHandleLength = 4;

// A file handle's BufferedFile holds the descriptor its OPEN found or made; what it
// is open for and how far it has been used (SftpHandle::opened bits).
constexpr int32_t kOpenedFile = 0x1;       // a first READ or WRITE has begun a transfer
constexpr int32_t kOpenedWritable = 0x2;   // open for writing (and reading, unless write-only)
constexpr int32_t kOpenedUpload = 0x4;     // the first WRITE passed its rights check
constexpr int32_t kOpenedWriteOnly = 0x8;  // open for writing only: its user may not read the file

const char* statusText(uint32_t code) {
  switch (code) {
    case SftpOk: return "Success";
    case SftpEof: return "End of file";
    case SftpNoSuchFile: return "No such file";
    case SftpPermissionDenied: return "Permission denied";
    case SftpFailure: return "Failure";
    default: return "Operation unsupported";
  }
}

// Reads fields of one request, remembering whether any was missing, so a short
// request is never acted on with made-up values.
struct Reader {
  WireBuffer* b;
  bool ok = true;

  uint32_t u32() {
    if (wireLength(b) < 4) { ok = false; return 0; }
    return wireGetU32(b);
  }
  uint64_t u64() {
    if (wireLength(b) < 8) { ok = false; return 0; }
    return wireGetU64(b);
  }
  // A string as bytes (may hold NUL bytes); empty and !ok when missing.
  std::string bytes() {
    uint32_t length = 0;
    char* text = wireGetString(b, &length);
    if (!text) { ok = false; return {}; }
    std::string value(text, length);
    wireFreeString(text, length);
    return value;
  }
  // A string left where it is in the request: its bytes and length; null and !ok when missing.
  const uint8_t* view(uint32_t* length) {
    *length = 0;
    if (wireLength(b) < 4) { ok = false; return nullptr; }
    const uint8_t* head = wirePtr(b);
    const uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    if (n > kWireMaxString || wireLength(b) - 4 < n) { ok = false; return nullptr; }
    wireConsume(b, 4 + n);
    *length = n;
    return head + 4;
  }
  // A text: a NUL byte inside it makes the request malformed (it would name another path).
  std::string text() {
    std::string value = bytes();
    if (value.find('\0') != std::string::npos) ok = false;
    return value;
  }
};

struct Request {
  Session* session;
  Domain* domain;
  Connection* connection;
  const Account* account;
  WireBuffer reply;
};

void queueReply(Request* r) {
  sendSftpPacket(&r->reply, &r->session->sendQueue);
  wireWipe(&r->reply);
}

void sendStatus(Request* r, uint32_t id, uint32_t code) {
  wirePutByte(&r->reply, SftpStatus);
  wirePutU32(&r->reply, id);
  wirePutU32(&r->reply, code);
  if (r->session->sftpVersion >= 3) {
    wirePutCString(&r->reply, statusText(code));
    wirePutCString(&r->reply, "");
  }
  queueReply(r);
}

void sendHandle(Request* r, uint32_t id, uint32_t handleId) {
  uint8_t bytes[kHandleLength] = {static_cast<uint8_t>(handleId >> 24), static_cast<uint8_t>(handleId >> 16),
                                  static_cast<uint8_t>(handleId >> 8), static_cast<uint8_t>(handleId)};
  wirePutByte(&r->reply, SftpHandleReply);
  wirePutU32(&r->reply, id);
  wirePutString(&r->reply, bytes, kHandleLength);
  queueReply(r);
}

void sendAttrs(Request* r, uint32_t id, const SftpDirEntry* record) {
  wirePutByte(&r->reply, SftpAttrs);
  wirePutU32(&r->reply, id);
  putSftpAttributes(&r->reply, record);
  queueReply(r);
}

void logTransfer(Request* r, const char* format, const char* path, int level) {
  if (!r->domain) return;
  char line[160 + kSessionFolderSize];
  std::snprintf(line, sizeof line, format, r->connection ? r->connection->peerAddressText : "", path);
  logThroughHook(r->domain->logHook, line, level, 1);
}

const char* currentFolder(const Request* r) {
  return r->session->currentFolder[0] ? r->session->currentFolder : r->account->home;
}

// A path operand: resolved server path, its real path (links resolved as mode says),
// the account's flags there, and whether it exists. Whether a path on which the account
// has no right exists is never looked at, so no answer tells it.
struct Operand {
  bool current = false;   // "", "." or "/.": the session's current folder
  bool expressible = true;
  std::string path;
  std::string real;
  uint32_t flags = 0;
  bool hidden = false;    // no right at all (or not resolvable): refused whether it exists or not
  bool exists = false;
  bool folder = false;
  bool regular = false;   // a plain file (a link followed to one in RealPathFollow mode)
  bool link = false;
};

Operand resolveOperand(const Request* r, const std::string& text, int mode) {
  Operand o;
  o.current = text.empty() || text == "." || text == "/.";
  if (o.current) {
    o.path = currentFolder(r);
  } else if (resolveClientPath(r->account->home, text.c_str(), currentFolder(r), &o.path) != 0) {
    o.expressible = false;
    o.hidden = true;
    return o;
  }
  o.flags = getRealPathPermissions(r->account, o.path.c_str(), mode, &o.real);
  o.hidden = !o.current && !(o.flags & kMaskAny);
  if (o.hidden || o.real.empty()) return o;
  struct stat st;
  if (statRealPath(o.real.c_str(), mode, r->account, &st)) {
    o.exists = true;
    o.folder = S_ISDIR(st.st_mode);
    o.regular = S_ISREG(st.st_mode);
    o.link = S_ISLNK(st.st_mode);
  }
  return o;
}

// The refusal of an operand that is not allowed: by whether it exists, unless it is hidden.
uint32_t refusal(const Operand& o) { return o.hidden || o.exists ? SftpPermissionDenied : SftpNoSuchFile; }

// Reading requests skip the checks on the current folder; changing ones never do.
bool allowedRead(const Operand& o, uint32_t mask) { return o.current || (o.exists && (o.flags & mask)); }
bool allowedChange(const Operand& o, uint32_t mask) { return o.exists && (o.flags & mask); }

SftpHandle* findHandle(Session* session, const std::string& handle) {
  if (handle.size() != kHandleLength) return nullptr;
  uint32_t id = (static_cast<uint32_t>(static_cast<uint8_t>(handle[0])) << 24) |
                (static_cast<uint32_t>(static_cast<uint8_t>(handle[1])) << 16) |
                (static_cast<uint32_t>(static_cast<uint8_t>(handle[2])) << 8) |
                static_cast<uint32_t>(static_cast<uint8_t>(handle[3]));
  for (SftpHandle* h = session->sftpHandles.first; h; h = h->next) {
    if (h->id == id) return h;
  }
  return nullptr;
}

// Claims the descriptor a new handle keeps from the account's part of the handles' share:
// true, or false after answering FAILURE.
bool claimHandle(Request* r, uint32_t id, plat::DescriptorClaim* claim) {
  if (claim->take(plat::DescriptorUse::Held, descriptorHolder(r->domain, r->account), 1)) return true;
  sendStatus(r, id, SftpFailure);
  return false;
}

// The handle's rights now: those its path had when it was opened, and no more than the
// path has now (a name moved or linked elsewhere since never widens them).
uint32_t handleRights(const Request* r, const SftpHandle* h, std::string* real) {
  return h->rights & getRealPathPermissions(r->account, h->path, RealPathFollow, real);
}

// The handle's own open file or folder; -1 for a folder that could not be opened.
int handleDescriptor(const SftpHandle* h) { return h->kind == SftpKindFile ? h->file.handle : h->folder.get(); }

// Whether the session may open one more handle, for real path: it holds fewer than
// kSftpMaxHandles and the path fits.
bool handleRoom(const Session* session, const std::string& real) {
  return session->sftpHandles.count < kSftpMaxHandles && real.size() < sizeof(SftpHandle::path);
}

// A new handle for a real path; null when there is no handleRoom.
SftpHandle* newHandle(Session* session, const std::string& real, int32_t kind) {
  if (!handleRoom(session, real)) return nullptr;
  SftpHandle* h = appendSftpHandle(&session->sftpHandles);
  std::memcpy(h->path, real.c_str(), real.size() + 1);
  setFilePath(&h->file, h->path);
  h->kind = kind;
  h->id = session->nextHandleId++;
  return h;
}

// The file OPEN found is still there: a file removed or renamed over since then takes
// no transfer (it would be an empty download, or an upload nobody sees).
bool fileStillThere(const SftpHandle* h) {
  struct stat st;
  return h->file.handle != plat::kInvalidFile && ::fstat(h->file.handle, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink > 0;
}

// The reply to an open that failed with err: a missing path (or a link put in after the
// check), a refused one, or a failure.
uint32_t openRefusal(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) return SftpNoSuchFile;
  return err == EACCES || err == EPERM ? SftpPermissionDenied : SftpFailure;
}

// Reads into bytes (or writes them) at offset until length bytes have moved, the
// file ends or a call fails; the count moved, with *failed set when a call failed.
// The file position is not used.
uint32_t bytesAt(plat::FileHandle file, uint8_t* bytes, uint32_t length, uint64_t offset, bool write,
                 bool* failed = nullptr) {
  uint32_t moved = 0;
  while (moved < length) {
    const off_t at = static_cast<off_t>(offset + moved);
    const ssize_t n = write ? ::pwrite(file, bytes + moved, length - moved, at)
                            : ::pread(file, bytes + moved, length - moved, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && failed) *failed = true;
    if (n <= 0) break;
    moved += static_cast<uint32_t>(n);
  }
  return moved;
}

// The attribute block of SETSTAT and FSETSTAT; hasTime and hasSize tell what came.
struct SetAttributes {
  bool hasTime = false;
  uint32_t modificationTime = 0;
  bool hasSize = false;
  uint64_t size = 0;
};

SetAttributes readAttributes(Reader* in) {
  SetAttributes a;
  uint32_t flags = in->u32();
  if (flags & kSftpAttrSize) {
    a.size = in->u64();
    a.hasSize = true;
  }
  if (flags & kSftpAttrUidGid) { in->u32(); in->u32(); }
  if (flags & kSftpAttrPermissions) in->u32();
  if (flags & kSftpAttrAcModTime) {
    in->u32();
    a.modificationTime = in->u32();
    a.hasTime = true;
  }
  return a;
}

// ---- requests ---------------------------------------------------------------------------

// Sets an open file's size (cut or extended with zeros).
bool setSize(int file, uint64_t size) {
  return file >= 0 && size <= static_cast<uint64_t>(INT64_MAX) && ::ftruncate(file, static_cast<off_t>(size)) == 0;
}

// Resizes real's file (SETSTAT) or handle h's own (FSETSTAT): through its descriptor, or,
// when the handle only reads, the same file opened anew for writing, whatever its name
// leads to now.
bool resizeFile(const Account* account, const char* real, const SftpHandle* h, uint64_t size) {
  if (h && (h->opened & kOpenedWritable)) return setSize(h->file.handle, size);
  plat::Descriptor file;
  if (!h) {
    file.reset(openRealFile(real, O_WRONLY, account));
  } else {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", h->file.handle);
    FileSystemIdentity identity(account);
    file.reset(plat::admitDescriptor(::open(self, O_WRONLY | O_CLOEXEC | O_NONBLOCK), plat::DescriptorUse::Request));
  }
  return setSize(file.get(), size);
}

// A new size changes the file's data, so it needs the file-write right. Sets the size of
// real's file, or of handle h's own, and gives true, or answers the refusal or failure and
// gives false.
bool sizeChangeAllowed(Request* r, uint32_t id, const char* real, const SftpHandle* h, uint32_t flags, bool folder,
                       uint64_t size) {
  if (!(flags & PermFileWrite)) {
    sendStatus(r, id, SftpPermissionDenied);
    return false;
  }
  if (folder || !resizeFile(r->account, real, h, size)) {
    sendStatus(r, id, SftpFailure);
    return false;
  }
  return true;
}

void doInit(Request* r, Reader* in) {
  uint32_t version = in->u32();
  if (!in->ok) return sendStatus(r, 0, SftpFailure);
  r->session->sftpVersion = version;
  copyPathField(r->session->currentFolder, sizeof r->session->currentFolder, r->account->home);
  wirePutByte(&r->reply, SftpVersion);
  wirePutU32(&r->reply, kSftpServerVersion);
  queueReply(r);
}

// The canonical name of a path whose every step but the last exists: clients ask it
// for a name they are about to create (scp -r, put -r of a new folder).
void doRealpath(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathFollow);
  if (o.hidden) return sendStatus(r, id, refusal(o));
  const bool named = o.exists || (!o.real.empty() && realParentIsFolder(o.real.c_str(), r->account));
  if (!o.current && !named) return sendStatus(r, id, refusal(o));
  std::string view = clientViewPath(r->account->home, o.path.c_str());
  wirePutByte(&r->reply, SftpName);
  wirePutU32(&r->reply, id);
  wirePutU32(&r->reply, 1);
  wirePutCString(&r->reply, view.c_str());
  wirePutCString(&r->reply, view.c_str());
  wirePutU32(&r->reply, 0);
  queueReply(r);
}

// The file's contents are touched only as the flags say: a missing file is
// created only with CREAT (and the file-write right), an existing one is
// refused with CREAT and EXCL and emptied only with TRUNC. Only a plain file
// opens: a folder (or a device or pipe) is refused with FAILURE. The handle keeps
// the descriptor opened here, so its READs and WRITEs act on exactly this file.
void doOpen(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  const uint32_t flags = in->u32();  // the attributes that follow are not used
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathFollow);
  if (o.hidden || o.real.empty()) return sendStatus(r, id, refusal(o));
  const char* real = o.real.c_str();
  // The handle's room and descriptor are had first, so that a refusal creates or empties nothing.
  if (!handleRoom(r->session, o.real)) return sendStatus(r, id, SftpFailure);
  const plat::DescriptorUse use = plat::DescriptorUse::Held;
  plat::DescriptorClaim claim;
  if (!claimHandle(r, id, &claim)) return;
  plat::Descriptor file;
  int32_t opened = 0;
  if (!o.exists) {
    if (!(flags & SftpOpenCreate) || !(o.flags & PermFileWrite)) return sendStatus(r, id, SftpNoSuchFile);
    file.reset(openRealFile(real, O_RDWR | O_CREAT | O_EXCL, r->account, use));
    if (file.valid()) opened = kOpenedWritable;
    // Made by someone else meanwhile: opened below as an existing file.
    if (!file.valid() && (errno != EEXIST || (flags & SftpOpenExclusive))) return sendStatus(r, id, SftpFailure);
  } else {
    if (!allowedRead(o, kMaskAny)) return sendStatus(r, id, refusal(o));
    if (!o.regular) return sendStatus(r, id, SftpFailure);
    const uint32_t exclusive = SftpOpenCreate | SftpOpenExclusive;
    if ((flags & exclusive) == exclusive) return sendStatus(r, id, SftpFailure);
    if ((flags & SftpOpenTruncate) && !(o.flags & PermFileWrite)) {
      logTransfer(r, "Connection from %s unsuccessfully tried to upload %s", real, LogLevelWarn);
      return sendStatus(r, id, SftpPermissionDenied);
    }
  }
  if (!file.valid()) {
    // Open for writing too when the handle may write (a WRITE still needs the right);
    // a file this user may only read opens for reading, one it may only write (a
    // machine account's mode 0200) for writing.
    const bool writes = flags & (SftpOpenWrite | SftpOpenAppend | SftpOpenTruncate);
    if (writes) {
      file.reset(openRealFile(real, O_RDWR, r->account, use));
      if (file.valid()) opened = kOpenedWritable;
      if (!file.valid() && plat::isDescriptorShortage(errno)) return sendStatus(r, id, SftpFailure);
    }
    if (!file.valid()) file.reset(openRealFile(real, O_RDONLY, r->account, use));
    if (!file.valid() && writes && errno == EACCES) {
      file.reset(openRealFile(real, O_WRONLY, r->account, use));
      if (file.valid()) opened = kOpenedWritable | kOpenedWriteOnly;
    }
    if (!file.valid()) return sendStatus(r, id, openRefusal(errno));
    if ((flags & SftpOpenTruncate) && (!(opened & kOpenedWritable) || ::ftruncate(file.get(), 0) != 0))
      return sendStatus(r, id, SftpFailure);
  }
  SftpHandle* h = newHandle(r->session, o.real, SftpKindFile);
  if (!h) return sendStatus(r, id, SftpFailure);
  h->openFlags = flags;
  h->rights = o.flags;
  h->claim = std::move(claim);
  adoptFileHandle(&h->file, file.release());
  h->opened = opened;
  sendHandle(r, id, h->id);
}

// A path that is there but no folder (a file, or a link to one) has no folder to list:
// NO_SUCH_FILE, as for a missing one, rather than a handle that lists nothing.
void doOpendir(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathFollow);
  if (o.real.empty() || !allowedRead(o, kMaskAny)) return sendStatus(r, id, refusal(o));
  if (o.exists && !o.folder) return sendStatus(r, id, SftpNoSuchFile);
  plat::DescriptorClaim claim;
  if (!claimHandle(r, id, &claim)) return;
  SftpHandle* h = newHandle(r->session, o.real, SftpKindFolder);
  if (!h) return sendStatus(r, id, SftpFailure);
  h->rights = o.flags;
  h->claim = std::move(claim);
  // No descriptor left for it: refused, rather than a handle that lists nothing.
  if (openSftpDirectory(r->account, h, plat::DescriptorUse::Held) != 0 && plat::isDescriptorShortage(errno)) {
    removeSftpHandle(&r->session->sftpHandles, h);
    return sendStatus(r, id, SftpFailure);
  }
  sendHandle(r, id, h->id);
}

void doClose(Request* r, Reader* in, uint32_t id) {
  std::string handle = in->bytes();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  SftpHandle* h = findHandle(r->session, handle);
  if (!h) return sendStatus(r, id, SftpNoSuchFile);
  removeSftpHandle(&r->session->sftpHandles, h);
  sendStatus(r, id, SftpOk);
}

// The folder is read a reply at a time from the descriptor OPENDIR opened, so a handle
// holds no entries between READDIRs.
void doReaddir(Request* r, Reader* in, uint32_t id) {
  std::string handle = in->bytes();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  SftpHandle* h = findHandle(r->session, handle);
  if (!h) return sendStatus(r, id, SftpFailure);
  std::string real;
  h->folderFlags &= handleRights(r, h, &real);
  std::vector<SftpDirEntry> entries;
  if (readSftpDirectory(r->account, h, kSftpDirSlice, &entries) == 0) return sendStatus(r, id, SftpEof);
  wirePutByte(&r->reply, SftpName);
  wirePutU32(&r->reply, id);
  wirePutU32(&r->reply, static_cast<uint32_t>(entries.size()));
  for (const SftpDirEntry& e : entries) {
    wirePutCString(&r->reply, e.name);
    wirePutCString(&r->reply, e.longName);
    putSftpAttributes(&r->reply, &e);
  }
  queueReply(r);
}

void doRead(Request* r, Reader* in, uint32_t id) {
  std::string handle = in->bytes();
  uint64_t offset = in->u64();
  uint32_t length = in->u32();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  SftpHandle* h = findHandle(r->session, handle);
  // A file its user may only write gives nothing to read.
  if (!h || h->kind != SftpKindFile || (h->opened & kOpenedWriteOnly)) return sendStatus(r, id, SftpFailure);
  // The rights are looked up once per handle, not for every block of a download.
  if (!h->readAllowed) {
    std::string real;
    if (!(handleRights(r, h, &real) & PermFileRead)) return sendStatus(r, id, SftpPermissionDenied);
    h->readAllowed = 1;
  }
  if (!(h->opened & kOpenedFile)) {
    // The file OPEN found, gone since then, is a failure, never an empty download.
    if (!fileStillThere(h)) return sendStatus(r, id, SftpFailure);
    h->opened |= kOpenedFile;
    logTransfer(r, "connection from %s begins downloading %s", h->path, LogLevelNote);
  }
  if (length > kSftpReadMax) length = kSftpReadMax;
  if (offset > static_cast<uint64_t>(INT64_MAX) - kSftpReadMax) return sendStatus(r, id, SftpEof);
  wirePutByte(&r->reply, SftpData);
  wirePutU32(&r->reply, id);
  uint8_t* size = wireReserve(&r->reply, 4);
  uint32_t sizeAt = static_cast<uint32_t>(size - r->reply.data);
  uint8_t* data = wireReserve(&r->reply, length);
  // Read at the offset, no seek first, straight into the reply.
  bool failed = false;
  const uint32_t got = bytesAt(h->file.handle, data, length, offset, false, &failed);
  if (got == 0) {
    wireClear(&r->reply);
    return sendStatus(r, id, failed ? SftpFailure : SftpEof);
  }
  wireTrimEnd(&r->reply, length - got);
  uint8_t* p = r->reply.data + sizeAt;
  p[0] = static_cast<uint8_t>(got >> 24);
  p[1] = static_cast<uint8_t>(got >> 16);
  p[2] = static_cast<uint8_t>(got >> 8);
  p[3] = static_cast<uint8_t>(got);
  queueReply(r);
}

void doWrite(Request* r, Reader* in, uint32_t id) {
  std::string handle = in->bytes();
  uint64_t offset = in->u64();
  uint32_t size = 0;
  const uint8_t* data = in->view(&size);  // written from the request itself, not a copy
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  SftpHandle* h = findHandle(r->session, handle);
  if (!h) return sendStatus(r, id, SftpFailure);
  // A handle opened for reading only takes no data.
  if (!(h->openFlags & (SftpOpenWrite | SftpOpenAppend))) return sendStatus(r, id, SftpFailure);
  if (!(h->opened & kOpenedUpload)) {
    std::string real;
    if (!(handleRights(r, h, &real) & PermFileWrite)) {
      logTransfer(r, "Connection from %s unsuccessfully tried to upload %s", h->path, LogLevelWarn);
      return sendStatus(r, id, SftpPermissionDenied);
    }
    // Only into the file OPEN found, and only when it opened for writing.
    if (!(h->opened & kOpenedWritable) || !fileStillThere(h)) return sendStatus(r, id, SftpFailure);
    logTransfer(r, "connection from %s begins uploading %s", h->path, LogLevelNote);
    h->opened |= kOpenedFile | kOpenedUpload;
  }
  // APPEND writes at the end whatever the offset.
  const bool append = (h->openFlags & SftpOpenAppend) != 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) - size) return sendStatus(r, id, SftpFailure);
  if (append) {
    if (seekFile64(&h->file, 0, static_cast<int>(plat::SeekOrigin::End)) < 0) return sendStatus(r, id, SftpFailure);
    const int written = size == 0 ? 0 : writeFileBytes(&h->file, data, static_cast<int>(size));
    return sendStatus(r, id, written == static_cast<int>(size) ? SftpOk : SftpFailure);
  }
  // Written at the offset, no seek first.
  const uint32_t written = bytesAt(h->file.handle, const_cast<uint8_t*>(data), size, offset, true);
  sendStatus(r, id, written == size ? SftpOk : SftpFailure);
}

void doStat(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathFollow);
  if (!allowedRead(o, kMaskAny) || o.real.empty()) return sendStatus(r, id, refusal(o));
  SftpDirEntry record;
  if (statSftpPath(r->account, &record, o.real.c_str()) != 0) return sendStatus(r, id, SftpFailure);
  sendAttrs(r, id, &record);
}

void doFstat(Request* r, Reader* in, uint32_t id) {
  std::string handle = in->bytes();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  SftpHandle* h = findHandle(r->session, handle);
  if (!h) return sendStatus(r, id, SftpNoSuchFile);
  std::string real;
  uint32_t flags = handleRights(r, h, &real);
  // A handle whose path the account has lost every right on is refused as any such path
  // is: without looking at what the path holds now.
  if (!(flags & kMaskAny)) return sendStatus(r, id, SftpPermissionDenied);
  SftpDirEntry record;
  // The handle's own file or folder, whatever its name leads to now; a folder that could
  // not be opened is looked at by its path.
  const int fd = handleDescriptor(h);
  if (fd >= 0 ? statSftpDescriptor(flags, fd, &record) != 0 : statSftpPath(r->account, &record, h->path) != 0)
    return sendStatus(r, id, SftpNoSuchFile);
  sendAttrs(r, id, &record);
}

void doSetstat(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  SetAttributes a = readAttributes(in);
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathFollow);
  if (!allowedChange(o, kMaskSetstat)) return sendStatus(r, id, refusal(o));
  if (a.hasSize && !sizeChangeAllowed(r, id, o.real.c_str(), nullptr, o.flags, o.folder, a.size)) return;
  if (a.hasTime) setRealPathWriteTime(o.real.c_str(), a.modificationTime, r->account);
  sendStatus(r, id, SftpOk);
}

void doFsetstat(Request* r, Reader* in, uint32_t id) {
  std::string handle = in->bytes();
  SetAttributes a = readAttributes(in);
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  SftpHandle* h = findHandle(r->session, handle);
  if (!h) return sendStatus(r, id, SftpNoSuchFile);
  std::string real;
  uint32_t flags = handleRights(r, h, &real);
  if (!(flags & kMaskAny)) return sendStatus(r, id, SftpPermissionDenied);
  // The rights are the handle's (see handleRights); what changes is the handle's own file or folder,
  // whatever its name leads to now (a folder that could not be opened goes by its path).
  const int fd = handleDescriptor(h);
  struct stat st;
  if (fd >= 0 ? ::fstat(fd, &st) != 0 : real.empty() || !statRealPath(real.c_str(), RealPathFollow, r->account, &st))
    return sendStatus(r, id, SftpNoSuchFile);
  if (!(flags & kMaskSetstat)) return sendStatus(r, id, SftpPermissionDenied);
  if (a.hasSize && !sizeChangeAllowed(r, id, real.c_str(), h, flags, S_ISDIR(st.st_mode), a.size)) return;
  if (a.hasTime) {
    if (fd >= 0) {
      FileSystemIdentity identity(r->account);
      plat::setFileHandleWriteTime(fd, unixTimeToFileTime(a.modificationTime));
    } else {
      setRealPathWriteTime(real.c_str(), a.modificationTime, r->account);
    }
  }
  sendStatus(r, id, SftpOk);
}

void doRemove(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathEntry);
  if (!allowedChange(o, PermFileDelete)) return sendStatus(r, id, refusal(o));
  if (o.current || o.folder) return sendStatus(r, id, SftpFailure);
  // SFTP names one file: a name that looks like a pattern is removed as it is.
  sendStatus(r, id, deletePath(o.real.c_str(), r->account) == 0 ? SftpOk : SftpFailure);
}

void doRmdir(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathEntry);
  if (!allowedChange(o, PermFolderDelete)) return sendStatus(r, id, refusal(o));
  // A link is not a folder (its target is never emptied); a name that looks like a pattern
  // is the folder of that name. Only an empty folder goes: one that holds anything stays whole.
  if (!o.folder) return sendStatus(r, id, SftpFailure);
  sendStatus(r, id, deletePath(o.real.c_str(), r->account) == 0 ? SftpOk : SftpFailure);
}

void doMkdir(Request* r, Reader* in, uint32_t id) {
  std::string text = in->text();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand o = resolveOperand(r, text, RealPathFollow);
  if (!(o.flags & kMaskMkdir) || o.real.empty()) return sendStatus(r, id, SftpPermissionDenied);
  // An existing folder counts as made; a file of that name does not.
  sendStatus(r, id, makeFolderPath(o.real.c_str(), r->account) == 0 ? SftpOk : SftpFailure);
}

void doRename(Request* r, Reader* in, uint32_t id) {
  std::string oldText = in->text();
  std::string newText = in->text();
  if (!in->ok) return sendStatus(r, id, SftpFailure);
  Operand from = resolveOperand(r, oldText, RealPathEntry);
  Operand to = resolveOperand(r, newText, RealPathEntry);
  bool allowed = allowedChange(from, kMaskRenameFrom) && !to.real.empty() && (to.flags & kMaskRenameTo) &&
                 (!to.exists || (to.flags & kMaskRenameFrom));
  if (!allowed) return sendStatus(r, id, refusal(from));
  // Moving a tree moves the configured folders below it out of their rights.
  if (from.current || (from.folder && checkTreeBelow(r->account, from.real.c_str(), kMaskRenameFrom) != 1)) {
    return sendStatus(r, id, SftpFailure);
  }
  sendStatus(r, id, renamePath(from.real.c_str(), to.real.c_str(), r->account) == 0 ? SftpOk : SftpFailure);
}

}  // namespace

// ---- packets ------------------------------------------------------------------------------

int receiveSftpPacket(ChunkQueue* queue, WireBuffer* packet, SshSession* ssh) {
  uint8_t head[4];
  if (peekQueueBytes(queue, head, 4) < 4) return 1;
  uint32_t length = (static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
                    (static_cast<uint32_t>(head[2]) << 8) | head[3];
  if (length > kSftpMaxPacket) {
    if (ssh) {
      if (ssh->logCallback) ssh->logCallback("Received message packet is too big", LogLevelSshError, 1, ssh->logUserData);
      ssh->error = SshErrPacketTooBig;
    }
    return 1;
  }
  if (static_cast<uint32_t>(queue->total) < 4 + length) return 1;
  discardQueueBytes(queue, 4);
  wireClear(packet);
  if (length > 0) takeQueueBytes(queue, wireReserve(packet, length), static_cast<int>(length));
  return 0;
}

int sendSftpPacket(WireBuffer* payload, ChunkQueue* queue) {
  uint32_t length = wireLength(payload);
  if (length > kSftpMaxPacket) return 1;
  uint8_t head[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                     static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  appendQueueBytes(queue, head, 4);
  if (length > 0) appendQueueBytes(queue, wirePtr(payload), static_cast<int>(length));
  return 0;
}

void initSftpHandle(SftpHandle* handle) {
  handle->path[0] = 0;
  handle->kind = SftpKindFile;
  handle->id = 0;
  handle->folder.reset();
  handle->folderFlags = 0;
  handle->listed = 0;
  handle->opened = 0;
  handle->readAllowed = 0;
  handle->rights = 0;
  handle->claim.release();
  initBufferedFile(&handle->file, "");
}

SftpHandle* appendSftpHandle(ListForm<SftpHandle>* list) {
  SftpHandle* handle = new SftpHandle;
  initSftpHandle(handle);
  return listAppend(*list, handle);
}

int removeSftpHandle(ListForm<SftpHandle>* list, SftpHandle* handle) {
  if (!handle) return 1;
  releaseBufferedFile(&handle->file);
  listUnlink(*list, handle);
  delete handle;
  return 0;
}

namespace {

// Request and reply storage kept by each worker thread, so a transfer does not
// allocate and free two blocks of its size for every request. Wiped after each
// request; released when the thread ends.
struct RequestStorage {
  WireBuffer packet;
  WireBuffer reply;
  RequestStorage() {
    wireInit(&packet);
    wireInit(&reply);
  }
  ~RequestStorage() {
    wireFree(&packet);
    wireFree(&reply);
  }
};

}  // namespace

int handleSftpRequest(Session* session, Domain* domain, Connection* connection) {
  SshSession* ssh = connection ? connection->sshSession : nullptr;
  thread_local RequestStorage storage;
  WireBuffer& packet = storage.packet;
  int got = receiveSftpPacket(&session->receiveQueue, &packet, ssh);
  if (got != 0) {
    wireWipe(&packet);
    uint8_t head[4];
    bool tooBig = peekQueueBytes(&session->receiveQueue, head, 4) == 4 &&
                  ((static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
                   (static_cast<uint32_t>(head[2]) << 8) | head[3]) > kSftpMaxPacket;
    return (tooBig || (ssh && ssh->error != SshErrNone)) ? 3 : 1;
  }

  Request r{session, domain, connection, session->account, storage.reply};  // takes the storage over
  wireClear(&r.reply);
  Reader in{&packet};
  uint8_t type = wireLength(&packet) > 0 ? wireGetByte(&packet) : 0;
  if (!r.account) {
    // Nothing is served before a login.
    sendStatus(&r, in.u32(), SftpFailure);
  } else if (type == SftpInit) {
    doInit(&r, &in);
  } else {
    uint32_t id = in.u32();
    switch (type) {
      case SftpRealpath: doRealpath(&r, &in, id); break;
      case SftpOpen: doOpen(&r, &in, id); break;
      case SftpOpendir: doOpendir(&r, &in, id); break;
      case SftpClose: doClose(&r, &in, id); break;
      case SftpReaddir: doReaddir(&r, &in, id); break;
      case SftpRead: doRead(&r, &in, id); break;
      case SftpWrite: doWrite(&r, &in, id); break;
      case SftpStat:
      case SftpLstat: doStat(&r, &in, id); break;
      case SftpFstat: doFstat(&r, &in, id); break;
      case SftpSetstat: doSetstat(&r, &in, id); break;
      case SftpFsetstat: doFsetstat(&r, &in, id); break;
      case SftpRemove: doRemove(&r, &in, id); break;
      case SftpRmdir: doRmdir(&r, &in, id); break;
      case SftpMkdir: doMkdir(&r, &in, id); break;
      case SftpRename: doRename(&r, &in, id); break;
      default: sendStatus(&r, id, SftpOpUnsupported); break;
    }
  }
  wireWipe(&r.reply);
  storage.reply = r.reply;  // a reply may have grown it
  wireWipe(&packet);
  return 2;
}

}  // namespace ornix
