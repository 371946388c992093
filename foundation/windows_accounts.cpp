// System accounts through PAM, their profile and environment, and access checks
// computed from ownership and mode bits.
#include "foundation/windows_accounts.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "platform/system.h"

namespace ornix {

namespace {

constexpr size_t kPasswdBufferStart = 4096;
constexpr size_t kPasswdBufferLimit = 1 << 20;
constexpr int kGroupListLimit = 65536;
constexpr long kDecoyRoundLimit = 8;       // decoy hashes for one refused name at the most
constexpr double kDecoyAverageWeight = 0.125;  // weight of the newest time in the running averages

// Where a logon comes from, as PAM is told (PAM_RHOST, PAM_TTY); null or empty: not set.
struct LogonOrigin {
  const char* remoteHost;
  const char* terminal;
};

// Flags the access check grants (the path-permission bits).
constexpr uint32_t kReadFlags = PermFileRead | PermFolderList;                       // 0x44
constexpr uint32_t kWriteFlags = PermFileWrite | PermFolderCreate;                   // 0x22
constexpr uint32_t kModifyFlags = PermFileModify | PermFileDelete | PermFolderDelete;  // 0x91

// Mode-bit classes.
constexpr unsigned kRead = 4, kWrite = 2, kSearch = 1;

// ---- user-profile binding ------------------------------------------------------------

std::mutex userenvLock;
int userenvCount = 0;
bool userenvBound = false;

// ---- PAM ------------------------------------------------------------------------------

struct ConversationData {
  const char* name;
  const char* password;
};

void freeResponses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp) {
      explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

// Answers the password prompt with the password and a visible prompt with the name;
// informational messages get no answer.
int converse(int count, const pam_message** messages, pam_response** answer, void* userData) {
  if (count <= 0 || !messages || !answer) return PAM_CONV_ERR;
  const auto* data = static_cast<const ConversationData*>(userData);
  auto* responses = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!responses) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: text = data->password; break;
      case PAM_PROMPT_ECHO_ON: text = data->name; break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: continue;
      default:
        freeResponses(responses, count);
        return PAM_CONV_ERR;
    }
    responses[i].resp = strdup(text);
    if (!responses[i].resp) {
      freeResponses(responses, count);
      return PAM_BUF_ERR;
    }
  }
  *answer = responses;
  return PAM_SUCCESS;
}

// The passwd entry of name, its texts kept in buffer; false when unknown.
bool lookUpPasswd(const char* name, passwd* entry, std::vector<char>* buffer) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : kPasswdBufferStart;
  passwd* found = nullptr;
  for (;;) {
    buffer->resize(size);
    int rc = getpwnam_r(name, entry, buffer->data(), buffer->size(), &found);
    if (rc == ERANGE && size < kPasswdBufferLimit) {
      size *= 2;
      continue;
    }
    return rc == 0 && found;
  }
}

// The token of user name from the passwd and group databases; false when unknown.
bool buildToken(const std::string& name, WindowsToken* token) {
  std::vector<char> buffer;
  passwd entry{};
  if (!lookUpPasswd(name.c_str(), &entry, &buffer)) return false;
  token->uid = entry.pw_uid;
  token->gid = entry.pw_gid;
  token->name = entry.pw_name;
  token->home = entry.pw_dir ? entry.pw_dir : "";
  token->shell = entry.pw_shell ? entry.pw_shell : "";

  int count = 16;
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(static_cast<size_t>(count));
    int n = count;
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    if (n <= count) count *= 2; else count = n;
    if (count > kGroupListLimit) return false;
  }
  token->groups = std::move(groups);
  return true;
}

// Stands in for the sleep PAM makes after a failed authentication (pam_unix asks for 2 s):
// the server delays a refused answer itself, without holding a thread.
void skipFailDelay(int, unsigned, void*) {}

// Sets a text item of the transaction unless the text is empty; PAM's result.
int setTextItem(pam_handle_t* handle, int item, const char* text) {
  return text && *text ? pam_set_item(handle, item, text) : PAM_SUCCESS;
}

// Authenticates name with password, checks that the account may be used now, and builds
// the token of the user name PAM settled on; *spent is how long pam_authenticate took.
bool authenticateWithPam(const char* name, const char* password, const LogonOrigin& origin, WindowsToken* token,
                         std::chrono::steady_clock::duration* spent) {
  std::string canonical;
  std::string service = plat::environmentSetting("ORNIX_PAM_SERVICE", kDefaultPamService);
  ConversationData data{name, password};
  pam_conv conversation{converse, &data};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service.c_str(), name, &conversation, &handle);
  if (rc != PAM_SUCCESS) {
    if (handle) pam_end(handle, rc);
    return false;
  }
  rc = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&skipFailDelay));
  if (rc == PAM_SUCCESS) rc = setTextItem(handle, PAM_RHOST, origin.remoteHost);
  if (rc == PAM_SUCCESS) rc = setTextItem(handle, PAM_TTY, origin.terminal);
  if (rc == PAM_SUCCESS) {
    const auto start = std::chrono::steady_clock::now();
    rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    *spent = std::chrono::steady_clock::now() - start;
  }
  // Locked, expired and must-change-password accounts all fail here.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) {
    const void* item = nullptr;
    rc = pam_get_item(handle, PAM_USER, &item);
    if (rc == PAM_SUCCESS && item && *static_cast<const char*>(item))
      canonical = static_cast<const char*>(item);
    else if (rc == PAM_SUCCESS)
      rc = PAM_USER_UNKNOWN;
  }
  pam_end(handle, rc);
  return rc == PAM_SUCCESS && buildToken(canonical, token);
}

// ---- decoy hashing ------------------------------------------------------------------------
// PAM hashes the password of a known user; an unknown name, and uid 0 (never handed to
// PAM), would be refused sooner, and under load the answer time would tell which names
// exist. Such names hash the password against a fixed setting of the system's default
// method and cost instead, as many times as PAM's work for a known name is worth (pam_unix
// may hash more than once, and a user's own method may cost more or less): running
// averages of PAM's time for known and for unknown names, and of one decoy hash, give the
// count. Load slows all of them alike, so the count holds under load.

std::atomic<uint64_t> decoyHashes{0};

struct DecoyTimes {
  std::mutex lock;
  double knownPam = 0;    // seconds; 0 until measured
  double unknownPam = 0;
  double hash = 0;
};
DecoyTimes decoyTimes;

void addToAverage(double* average, std::chrono::steady_clock::duration spent) {
  const double seconds = std::chrono::duration<double>(spent).count();
  *average = *average == 0 ? seconds : *average + kDecoyAverageWeight * (seconds - *average);
}

void notePamTime(bool known, std::chrono::steady_clock::duration spent) {
  std::lock_guard<std::mutex> guard(decoyTimes.lock);
  addToAverage(known ? &decoyTimes.knownPam : &decoyTimes.unknownPam, spent);
}

// How many decoy hashes make up what PAM spends on a known name beyond an unknown one (its
// hashing; time PAM spends alike on every name, such as a module's wait, is no secret and is
// not made up for uid 0). 1 until measured.
long decoyRounds() {
  std::lock_guard<std::mutex> guard(decoyTimes.lock);
  if (decoyTimes.knownPam == 0 || decoyTimes.hash == 0) return 1;
  const double extra = decoyTimes.knownPam - decoyTimes.unknownPam;
  return std::clamp(std::lround(extra / decoyTimes.hash), 1L, kDecoyRoundLimit);
}

// The setting, made once; empty when the crypt library offers none.
const std::string& decoySetting() {
  static const std::string setting = [] {
    char buffer[CRYPT_GENSALT_OUTPUT_SIZE];
    return crypt_gensalt_rn(nullptr, 0, nullptr, 0, buffer, sizeof buffer) ? std::string(buffer) : std::string();
  }();
  return setting;
}

void hashAgainstDecoy(const char* password, long rounds) {
  const std::string& setting = decoySetting();
  if (setting.empty()) return;
  auto data = std::make_unique<crypt_data>();  // too large for a pool thread's stack
  for (long i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const char* hash = crypt_rn(password, setting.c_str(), data.get(), sizeof *data);
    if (!hash || *hash == '*') break;
    {
      std::lock_guard<std::mutex> guard(decoyTimes.lock);
      addToAverage(&decoyTimes.hash, std::chrono::steady_clock::now() - start);
    }
    decoyHashes.fetch_add(1, std::memory_order_relaxed);
  }
  explicit_bzero(data.get(), sizeof *data);
}

// True when a and b are the same identity to the file system and a shell, name included
// (a shell's USER and LOGNAME, and a uid may pass from one user to another); a home's
// final slash may differ.
bool sameIdentity(const WindowsToken& a, const WindowsToken& b) {
  auto trimmed = [](const std::string& home) {
    size_t end = home.find_last_not_of('/');
    return end == std::string::npos ? home.substr(0, 1) : home.substr(0, end + 1);
  };
  return a.name == b.name && a.uid == b.uid && a.gid == b.gid && a.groups == b.groups && a.shell == b.shell &&
         trimmed(a.home) == trimmed(b.home);
}

// ---- access check ---------------------------------------------------------------------

bool inGroup(const WindowsToken& token, gid_t gid) {
  if (token.gid == gid) return true;
  for (gid_t g : token.groups)
    if (g == gid) return true;
  return false;
}

// True when the token holds every right in bits (kRead/kWrite/kSearch) on the object,
// choosing the owner, group or other class the way the kernel does.
bool holds(const WindowsToken& token, const struct stat& st, unsigned bits) {
  unsigned mode = st.st_mode;
  unsigned granted;
  if (st.st_uid == token.uid)
    granted = (mode >> 6) & 7;
  else if (inGroup(token, st.st_gid))
    granted = (mode >> 3) & 7;
  else
    granted = mode & 7;
  return (granted & bits) == bits;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return path.size() > 1 ? "/" : std::string();
  return path.substr(0, slash);
}

// The resolved, existing object that decides the rights for path: path itself, or for a
// path that does not exist yet its nearest existing folder. Empty on failure, also when an
// entry on the way exists but cannot be resolved (a dangling link: the server must not
// create its target).
std::string decidingObject(std::string path, bool* exists) {
  *exists = true;
  for (;;) {
    if (path.empty()) return std::string();
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
      std::string result(real);
      std::free(real);
      return result;
    }
    if (errno != ENOENT) return std::string();
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return std::string();
    *exists = false;
    std::string parent = parentOf(path);
    if (parent == path) return std::string();
    path = parent;
  }
}

// Every folder above the resolved path must be searchable, or the user could not reach it.
bool canReach(const WindowsToken& token, const std::string& real) {
  std::string folder = parentOf(real);
  while (!folder.empty()) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !holds(token, st, kSearch)) return false;
    if (folder == "/") break;
    folder = parentOf(folder);
  }
  return true;
}

uint32_t flagsOf(const WindowsToken& token, const std::string& real, const struct stat& st) {
  if (token.uid == 0) return kReadFlags | kWriteFlags | kModifyFlags;
  bool folder = S_ISDIR(st.st_mode);
  uint32_t flags = 0;
  if (holds(token, st, kRead)) flags |= kReadFlags;
  // Adding entries to a folder needs write and search on it.
  bool writable = holds(token, st, folder ? kWrite | kSearch : kWrite);
  if (!writable) return flags;
  flags |= kWriteFlags;
  // Removing or renaming the object is decided by its folder: write and search there,
  // and with the sticky bit only the owner of the object or of the folder may.
  std::string parent = parentOf(real);
  struct stat ps;
  if (parent.empty() || stat(parent.c_str(), &ps) != 0) return flags;
  if (!holds(token, ps, kWrite | kSearch)) return flags;
  if ((ps.st_mode & S_ISVTX) && st.st_uid != token.uid && ps.st_uid != token.uid) return flags;
  return flags | kModifyFlags;
}

}  // namespace

// ---- platform ---------------------------------------------------------------------------

int isWindowsNT() { return plat::platformId() == plat::PlatformId::Nt ? 1 : 0; }

// ---- user-profile binding -----------------------------------------------------------------

void bindUserenv() {
  std::lock_guard<std::mutex> guard(userenvLock);
  if (userenvCount++ == 0) userenvBound = isWindowsNT() == 1;
}

void unbindUserenv() {
  std::lock_guard<std::mutex> guard(userenvLock);
  if (userenvCount > 0 && --userenvCount == 0) userenvBound = false;
}

int userenvReferenceCount() {
  std::lock_guard<std::mutex> guard(userenvLock);
  return userenvCount;
}

bool isUserenvBound() {
  std::lock_guard<std::mutex> guard(userenvLock);
  return userenvBound;
}

UserenvBinding::UserenvBinding() { bindUserenv(); }

UserenvBinding::UserenvBinding(const UserenvBinding&) { bindUserenv(); }

UserenvBinding& UserenvBinding::operator=(const UserenvBinding&) { return *this; }

UserenvBinding::~UserenvBinding() { release(); }

void UserenvBinding::release() {
  if (!held) return;
  held = false;
  unbindUserenv();
}

bool loadUserProfile(const WindowsToken& token) {
  if (!isUserenvBound()) return false;
  struct stat st;
  return !token.home.empty() && stat(token.home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool unloadUserProfile(const WindowsToken&) { return isUserenvBound(); }

bool getUserProfileDirectory(const WindowsToken& token, std::string* folder) {
  if (!isUserenvBound() || token.home.empty()) return false;
  *folder = token.home;
  return true;
}

std::vector<char*> EnvironmentBlock::pointers() {
  std::vector<char*> result;
  result.reserve(entries.size() + 1);
  for (std::string& entry : entries) result.push_back(entry.data());
  result.push_back(nullptr);
  return result;
}

bool createEnvironmentBlock(const WindowsToken& token, EnvironmentBlock* block) {
  if (!isUserenvBound()) return false;
  block->entries = {
      "HOME=" + token.home,
      "USER=" + token.name,
      "LOGNAME=" + token.name,
      "SHELL=" + (token.shell.empty() ? std::string("/bin/sh") : token.shell),
      std::string("PATH=") + kAccountSearchPath,
  };
  return true;
}

void destroyEnvironmentBlock(EnvironmentBlock* block) {
  block->entries.clear();
  block->entries.shrink_to_fit();
}

// ---- logon ------------------------------------------------------------------------------------

int isSuperuserName(const char* name) {
  if (!name || !*name) return 0;
  std::vector<char> buffer;
  passwd entry{};
  return lookUpPasswd(name, &entry, &buffer) && entry.pw_uid == 0 ? 1 : 0;
}

uint64_t decoyHashCount() { return decoyHashes.load(std::memory_order_relaxed); }

int checkWindowsLogon(const char* name, const char* password, WindowsLogonCheck* check, const char* remoteHost,
                      const char* terminal) {
  check->superuser = false;
  check->token.reset();
  if (!name || !*name) return 0;
  std::vector<char> buffer;
  passwd entry{};
  const bool known = lookUpPasswd(name, &entry, &buffer);
  // Root never logs on, so its password is never tried either.
  check->superuser = known && entry.pw_uid == 0;
  if (!password) return 0;
  if (check->superuser) {
    hashAgainstDecoy(password, decoyRounds());
    return 0;
  }
  auto token = std::make_unique<WindowsToken>();
  std::chrono::steady_clock::duration spent{};
  const bool authenticated = authenticateWithPam(name, password, LogonOrigin{remoteHost, terminal}, token.get(), &spent);
  if (spent.count() > 0) notePamTime(known, spent);
  if (!known) hashAgainstDecoy(password, decoyRounds());
  if (!authenticated) return 0;
  if (token->uid == 0) {
    check->superuser = true;
    return 0;
  }
  check->token = std::move(token);
  return 1;
}

Account* logonWindowsAccount(Domain* domain, const char* name, const char* password, bool* superuser) {
  if (superuser) *superuser = false;
  if (!domain || !name || !*name || !password) return nullptr;
  WindowsLogonCheck check;
  checkWindowsLogon(name, password, &check);
  if (superuser) *superuser = check.superuser;
  return adoptWindowsAccount(domain, &check);
}

Account* adoptWindowsAccount(Domain* domain, WindowsLogonCheck* check) {
  if (!domain || !check || !check->token) return nullptr;
  domain = masterDomain(domain);
  std::unique_ptr<WindowsToken> token = std::move(check->token);

  std::lock_guard<std::mutex> guard(getWindowsAccountLock(domain));
  ListForm<Account>* list = getWindowsAccountList(domain);
  // One account per identity of a user: a later logon reuses the account whose token
  // matches what this logon read. When the uid, groups, shell or home changed, a new
  // account takes the new token; the old one is left as it is for the sessions still
  // running on it (an account is never changed once handed out, so those sessions read
  // it without a lock) and serves a logon again only should the user's identity return
  // to it.
  for (Account* account = list->first; account; account = account->next)
    if (account->logonToken && sameIdentity(*account->logonToken, *token)) return account;

  Account* account = appendAccount(list);
  account->logonToken = std::move(token);
  const WindowsToken& stored = *account->logonToken;

  // Make sure the profile is there before handing out its folder.
  if (isUserenvBound()) {
    if (loadUserProfile(stored)) unloadUserProfile(stored);
  } else {
    std::puts("cannot loaduserprofile");
  }

  std::string home;
  if (!isUserenvBound()) {
    std::puts("cannot get userprofdir");
    home = "/";
  } else if (!getUserProfileDirectory(stored, &home)) {
    home = "/";
  }
  fillAccount(account, stored.name.c_str(), home.c_str(), "", 0);
  return account;
}

// ---- access check ----------------------------------------------------------------------------

uint32_t getWindowsPathPermissions(const char* path, const Account* account) {
  if (!path || !*path || !account || !account->logonToken) return 0;
  const WindowsToken& token = *account->logonToken;
  std::string native(path);
  for (char& c : native)
    if (c == '\\') c = '/';

  bool exists = false;
  std::string real = decidingObject(native, &exists);
  if (real.empty()) return 0;
  struct stat st;
  if (stat(real.c_str(), &st) != 0) return 0;
  // A missing path can only be created inside a folder.
  if (!exists && !S_ISDIR(st.st_mode)) return 0;
  if (token.uid != 0 && !canReach(token, real)) return 0;
  return flagsOf(token, real, st);
}

// ---- file-system identity ------------------------------------------------------------------------
// Raw system calls on purpose: the C library applies setgroups to every thread of the
// process, while the kernel keeps fsuid, fsgid and the group list per thread.

namespace {

uid_t currentFsUid() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t currentFsGid() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

bool setThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

}  // namespace

FileSystemIdentity::FileSystemIdentity(const WindowsToken* token) { enter(token); }

FileSystemIdentity::FileSystemIdentity(const Account* account) {
  enter(account ? account->logonToken.get() : nullptr);
}

void FileSystemIdentity::enter(const WindowsToken* token) {
  if (!token) return;
  savedUid_ = currentFsUid();
  savedGid_ = currentFsGid();
  long count = syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return;
  savedGroups_.resize(static_cast<size_t>(count));
  if (count > 0 && syscall(SYS_getgroups, count, savedGroups_.data()) != count) return;

  if (!setThreadGroups(token->groups)) return;
  syscall(SYS_setfsgid, token->gid);
  syscall(SYS_setfsuid, token->uid);
  if (currentFsGid() == token->gid && currentFsUid() == token->uid) {
    active_ = true;
    return;
  }
  syscall(SYS_setfsuid, savedUid_);
  syscall(SYS_setfsgid, savedGid_);
  setThreadGroups(savedGroups_);
}

FileSystemIdentity::~FileSystemIdentity() {
  if (!active_) return;
  // The server's own fsuid first: it brings back the capabilities that restoring needs.
  syscall(SYS_setfsuid, savedUid_);
  syscall(SYS_setfsgid, savedGid_);
  setThreadGroups(savedGroups_);
}

}  // namespace ornix
