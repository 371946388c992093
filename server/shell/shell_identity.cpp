// Who a remote shell runs as: the system user, the named shell user, or an
// account's own uid.
#include "server/shell/shell_identity.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "foundation/config_model.h"
#include "foundation/windows_accounts.h"
#include "platform/system.h"
#include "server/shell/shell_uid_register.h"

namespace ornix {

namespace {

constexpr size_t kLookupBuffer = 16384;
constexpr char kProcessFolder[] = "/proc";

// FNV-1a, 64 bits: fixed for good, since the uids it places must not move.
uint64_t keyHash(const std::string& key) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string accountKey(const char* kind, const char* domain, const char* name) {
  return std::string(kind) + "\n" + domain + "\n" + name;
}

// Whether a lookup found an entry. Some name services report "none" as one of
// these errors; any other failure counts as found: better a uid further on than
// a shared one.
bool lookupFound(int result, const void* found) {
  if (result == 0 || result == ENOENT || result == ESRCH || result == EBADF || result == EPERM) return found;
  return true;
}

bool passwdHasUid(uid_t uid) {
  std::vector<char> buffer(kLookupBuffer);
  passwd entry{};
  passwd* found = nullptr;
  int result;
  while ((result = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  return lookupFound(result, found);
}

bool groupHasGid(gid_t gid) {
  std::vector<char> buffer(kLookupBuffer);
  group entry{};
  group* found = nullptr;
  int result;
  while ((result = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
    buffer.resize(buffer.size() * 2);
  return lookupFound(result, found);
}

bool inRanges(uint64_t id, const std::vector<IdRange>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [id](const IdRange& r) { return id >= r.first && id - r.first < r.count; });
}

bool isNumber(const char* name) { return name[0] && std::strspn(name, "0123456789") == std::strlen(name); }

// The numbers on a thread's status lines "Uid:", "Gid:" (real, effective, saved,
// file system) and "Groups:", added to ids.
void addStatusIds(const std::string& path, std::set<uint32_t>* ids) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0 && line.rfind("Gid:", 0) != 0 && line.rfind("Groups:", 0) != 0) continue;
    std::istringstream numbers(line.substr(line.find(':') + 1));
    for (uint64_t id; numbers >> id;) ids->insert(static_cast<uint32_t>(id));
  }
}

// The ids of every thread of every running process, added to ids; false when /proc cannot be read.
bool addProcessIds(std::set<uint32_t>* ids) {
  std::unique_ptr<DIR, int (*)(DIR*)> processes(opendir(kProcessFolder), closedir);
  if (!processes) return false;
  while (const dirent* process = readdir(processes.get())) {
    if (!isNumber(process->d_name)) continue;
    const std::string folder = std::string(kProcessFolder) + "/" + process->d_name;
    // A thread may have changed its ids alone, so each one is read.
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir((folder + "/task").c_str()), closedir);
    if (!tasks) {
      addStatusIds(folder + "/status", ids);
      continue;
    }
    while (const dirent* task = readdir(tasks.get()))
      if (isNumber(task->d_name)) addStatusIds(folder + "/task/" + task->d_name + "/status", ids);
  }
  return true;
}

// What the machine uses: passwd and group entries, the subordinate ranges and
// the ids of running processes (read once, when made).
struct MachineIds {
  std::vector<IdRange> subuid = readSubordinateRanges(kSubuidFile);
  std::vector<IdRange> subgid = readSubordinateRanges(kSubgidFile);
  std::set<uint32_t> processIds;
  bool processesRead = addProcessIds(&processIds);
  // Without the processes' ids nothing is known to be free.
  bool uses(uid_t id) const {
    return !processesRead || processIds.count(id) || inRanges(id, subuid) || inRanges(id, subgid) ||
           passwdHasUid(id) || groupHasGid(id);
  }
};

// Whether a master custom domain other than own, but of its name, holds
// owner's account too (any account of the same name, or an enabled anonymous
// account): the register tells domains apart by their names only, so the two
// would get one uid.
bool twinHoldsOwner(const Domain* first, const Domain* own, const ShellUidOwner& owner) {
  for (const Domain* d = first; d; d = d->next) {
    if (d == own || masterDomain(d) != d || d->accountKind != AccountKindCustom || std::strcmp(d->name, own->name))
      continue;
    if (owner.kind == kShellUidAnonymousKind) {
      if (d->anonymous.enabled) return true;
      continue;
    }
    for (const Account* a = d->accounts.first; a; a = a->next)
      if (owner.name == a->name) return true;
  }
  return false;
}

std::string describeUser(const char* name, uid_t uid) {
  return std::string(name) + " (uid " + std::to_string(uid) + ")";
}

}  // namespace

std::vector<IdRange> readSubordinateRanges(const char* path) {
  std::vector<IdRange> ranges;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    char* end = nullptr;
    const std::string start = line.substr(first + 1, second - first - 1);
    const std::string count = line.substr(second + 1);
    IdRange range;
    range.first = std::strtoull(start.c_str(), &end, 10);
    if (start.empty() || *end) continue;
    range.count = std::strtoull(count.c_str(), &end, 10);
    if (count.empty() || *end) continue;
    ranges.push_back(range);
  }
  return ranges;
}

uid_t probeShellUid(const std::string& key, const std::function<bool(uid_t)>& taken) {
  const uint64_t place = keyHash(key) % kShellUidSpan;
  for (uint64_t step = 0; step < static_cast<uint64_t>(kShellUidProbes); ++step) {
    const uid_t uid = kShellUidBase + static_cast<uid_t>((place + step) % kShellUidSpan);
    if (!taken(uid)) return uid;
  }
  return kNoShellUid;
}

bool accountsHaveOwnUids() {
  const char* named = std::getenv(kShellUserVariable);
  return geteuid() == 0 && !(named && named[0]);
}

uid_t accountShellUid(const Domain* domain, const Account* account, std::string* failure) {
  if (!domain || !account) {
    *failure = "no account";
    return kNoShellUid;
  }
  while (domain->prev) domain = domain->prev;
  for (const Domain* d = domain; d; d = d->next) {
    if (masterDomain(d) != d || d->accountKind != AccountKindCustom) continue;
    ShellUidOwner owner{plat::programFolder(), d->name, kShellUidAccountKind, ""};
    if (account == &d->anonymous) {
      owner.kind = kShellUidAnonymousKind;
    } else {
      const Account* a = d->accounts.first;
      while (a && a != account) a = a->next;
      if (!a) continue;
      owner.name = a->name;
    }
    if (twinHoldsOwner(domain, d, owner)) {
      *failure = std::string("two domains named ") + d->name + " hold " +
                 (owner.name.empty() ? std::string("an anonymous account") : "account " + owner.name) +
                 ", which would share a uid";
      return kNoShellUid;
    }
    // The machine is looked at only when a new uid is chosen.
    std::unique_ptr<MachineIds> machine;
    const auto uses = [&machine](uid_t id) {
      if (!machine) machine = std::make_unique<MachineIds>();
      return machine->uses(id);
    };
    const uid_t uid = registeredShellUid(shellUidRegisterFolder(), owner,
                                         accountKey(owner.kind.c_str(), d->name, owner.name.c_str()), uses, failure);
    if (uid == kNoShellUid && machine && !machine->processesRead)
      *failure = std::string("cannot read ") + kProcessFolder + " to see which uids processes use";
    return uid;
  }
  *failure = "not an account of the configuration";
  return kNoShellUid;
}

bool systemShellIdentity(const WindowsToken& token, ShellIdentity* identity, std::string* failure) {
  EnvironmentBlock block;
  if (!createEnvironmentBlock(token, &block)) {
    *failure = "no environment for user " + token.name;
    return false;
  }
  identity->environment = block.entries;
  destroyEnvironmentBlock(&block);
  identity->switchUser = true;
  identity->uid = token.uid;
  identity->gid = token.gid;
  identity->groups = token.groups;
  if (identity->groups.empty()) identity->groups.push_back(token.gid);
  identity->user = describeUser(token.name.c_str(), token.uid);
  return true;
}

bool customShellIdentity(const char* folder, const char* userName, uid_t accountUid, ShellIdentity* identity,
                         std::string* failure) {
  identity->environment = {std::string("HOME=") + folder, std::string("USER=") + userName,
                           std::string("LOGNAME=") + userName, std::string("SHELL=") + kShellShell,
                           std::string("PATH=") + kAccountSearchPath};
  if (geteuid() != 0) {
    identity->user = describeUser("the server's own user", geteuid());
    return true;
  }
  const char* named = std::getenv(kShellUserVariable);
  if (named && named[0]) {
    std::vector<char> buffer(kLookupBuffer);
    passwd entry{};
    passwd* found = nullptr;
    identity->user = named;
    if (getpwnam_r(named, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      *failure = "shell user refused: no such user";
      return false;
    }
    identity->user = describeUser(named, found->pw_uid);
    // A custom account never gets root's rights, not even through root's group.
    if (found->pw_uid == 0 || found->pw_gid == 0) {
      *failure = std::string("shell user refused: ") + (found->pw_uid == 0 ? "uid 0" : "primary group 0");
      return false;
    }
    identity->switchUser = true;
    identity->uid = found->pw_uid;
    identity->gid = found->pw_gid;
    identity->groups = {found->pw_gid};
    return true;
  }
  uid_t uid = accountUid;
  if (uid == kNoShellUid) {
    const MachineIds machine;
    uid = probeShellUid(accountKey("user", "", userName), [&](uid_t id) { return machine.uses(id); });
  }
  if (uid == kNoShellUid) {
    identity->user = "an own uid";
    *failure = "no free uid in the shells' range";
    return false;
  }
  identity->switchUser = true;
  identity->uid = uid;
  identity->gid = uid;
  identity->groups.clear();
  identity->user = "uid " + std::to_string(uid);
  return true;
}

}  // namespace ornix
