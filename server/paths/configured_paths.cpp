// The configured-path rule: one walker of a configured path, the real path it grants its
// rights to, and the names the served configured paths stand on (see configured_paths.h).
#include "server/paths/configured_paths.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "platform/no_follow_path.h"
#include "server/paths/real_paths.h"

namespace ornix {

namespace {

// What one name on a configured path is, looked at once by lstat (and readlink for a link).
struct LookedAt {
  int error = 0;       // lstat's errno; 0 when the name exists
  mode_t mode = 0;
  uid_t owner = 0;
  std::string target;  // a link's text; empty when it cannot be read
};

LookedAt lookAt(const std::string& name) {
  LookedAt looked;
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    looked.error = errno;
    return looked;
  }
  looked.mode = st.st_mode;
  looked.owner = st.st_uid;
  if (S_ISLNK(st.st_mode)) readLinkText(name.c_str(), &looked.target);
  return looked;
}

// The names looked at by the walks of one check, each looked at once.
using LookedAtCache = std::unordered_map<std::string, LookedAt>;

// Only root can change what the folder looked at holds: root owns it and no one else may
// write it, or it is sticky (others may not move or remove root's entries in it).
bool onlyRootChanges(const LookedAt& folder) {
  return folder.owner == 0 && (!(folder.mode & (S_IWGRP | S_IWOTH)) || (folder.mode & S_ISVTX));
}

// Which links a walk follows and what it is told on the way.
struct WalkPolicy {
  // A link is followed only when root owns it and only root changes every folder from "/"
  // down to it (the rights a path grants); otherwise every link is, whoever owns it (the
  // names a path meets, none of which may change, whoever could).
  bool rootLinksOnly = false;
  // Told each name the path passes through before it is looked at, and the names a missing
  // one and the steps after it would take; true stops the walk.
  std::function<bool(const std::string&)> visit;
  // Told a folder before a name in it is first looked at (seen set only).
  std::function<void(const std::string&)> watch;
  // Names looked at already, shared by the walks of one check; null: each is looked at anew.
  LookedAtCache* seen = nullptr;
};

enum class WalkEnd {
  Folder,   // every step taken: at is the real folder reached
  File,     // at is a file; rest holds the steps left below it (none when it ends the path)
  Missing,  // at does not exist (error is lstat's errno); rest holds the steps after it
  Refused,  // a link not followed (by the policy, unreadable, one too many) or "/" not looked at
  Stopped,  // visit returned true
};

struct WalkResult {
  WalkEnd end = WalkEnd::Refused;
  std::string at;
  std::vector<std::string> rest;  // the steps not taken, the next one first
  bool fromLink = false;          // Missing: at or a step of rest came from a link's text (a dangling link)
  int error = 0;
};

// Tells visit the names a missing name and the steps after it would take (".." takes away
// the name before it in the text); true when visit stopped the walk.
bool visitMissing(std::string name, const std::vector<std::string>& rest,
                  const std::function<bool(const std::string&)>& visit) {
  for (const std::string& step : rest) {
    if (step == ".") continue;
    if (step == "..") {
      std::string folder, last;
      splitPath(name, &folder, &last);
      name = folder;
    } else {
      name = joinPath(name, step);
    }
    if (visit(name)) return true;
  }
  return false;
}

// Walks a configured path (absolute, normalised) step by step from "/": "." is passed over,
// ".." goes back to the folder before (never above "/"), a link's text is walked in its
// place (from "/" when absolute), at most kConfiguredLinksMax links. Each step is looked at
// by its path: a folder that someone else swaps meanwhile only makes a link met further
// down count as theirs, and the path reached is the text as named.
WalkResult walkConfiguredPath(const std::string& path, const WalkPolicy& policy) {
  struct Step {
    std::string name;
    bool fromLink;  // from a link's text
  };
  struct Folder {
    std::string path;
    bool rootOnly;  // only root changes this folder and every folder above it
  };
  WalkResult result;
  std::vector<Step> pending;  // the steps still to take, the next one last
  auto push = [&pending](const std::string& text, bool fromLink) {
    std::vector<std::string> named;
    splitSteps(text, &named);
    for (auto it = named.rbegin(); it != named.rend(); ++it) pending.push_back({std::move(*it), fromLink});
  };
  auto restOf = [&pending] {
    std::vector<std::string> rest;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) rest.push_back(it->name);
    return rest;
  };
  push(path, false);
  std::vector<Folder> folders{{"/", false}};  // the real folders reached, "/" first
  if (policy.rootLinksOnly) {
    const LookedAt top = lookAt("/");
    if (top.error) return result;
    folders[0].rootOnly = onlyRootChanges(top);
  }
  LookedAt fresh;
  int links = 0;
  while (!pending.empty()) {
    Step step = std::move(pending.back());
    pending.pop_back();
    if (step.name == ".") continue;
    if (step.name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const bool hereRootOnly = folders.back().rootOnly;
    std::string next = joinPath(folders.back().path, step.name);
    if (policy.visit && policy.visit(next)) {
      result.end = WalkEnd::Stopped;
      return result;
    }
    const LookedAt* looked = &fresh;
    if (!policy.seen) {
      fresh = lookAt(next);
    } else if (auto known = policy.seen->find(next); known != policy.seen->end()) {
      looked = &known->second;
    } else {
      if (policy.watch) policy.watch(folders.back().path);
      looked = &policy.seen->emplace(next, lookAt(next)).first->second;
    }
    if (looked->error) {
      // Missing: a folder yet to be made, or a dangling link's target.
      result.fromLink = step.fromLink || std::any_of(pending.begin(), pending.end(),
                                                     [](const Step& s) { return s.fromLink; });
      result.error = looked->error;
      result.rest = restOf();
      if (policy.visit && visitMissing(next, result.rest, policy.visit)) {
        result.end = WalkEnd::Stopped;
        return result;
      }
      result.end = WalkEnd::Missing;
      result.at = std::move(next);
      return result;
    }
    if (S_ISLNK(looked->mode)) {
      if (policy.rootLinksOnly && (looked->owner != 0 || !hereRootOnly)) return result;
      if (looked->target.empty() || ++links > kConfiguredLinksMax) return result;
      if (looked->target[0] == '/') folders.resize(1);
      push(looked->target, true);
    } else if (S_ISDIR(looked->mode)) {
      const bool rootOnly = hereRootOnly && onlyRootChanges(*looked);
      folders.push_back({std::move(next), rootOnly});
    } else {
      // A file ends the path: nothing lies below it.
      result.end = WalkEnd::File;
      result.at = std::move(next);
      result.rest = restOf();
      return result;
    }
  }
  result.end = WalkEnd::Folder;
  result.at = folders.back().path;
  return result;
}

// True when the configured path passes through entry (a real path) or a name below it.
bool passesThrough(const std::string& path, const std::string& entry, LookedAtCache* seen) {
  if (isWithin(path, entry)) return true;
  // A path that meets no link passes through its own steps only.
  if (plat::holdsNoLink(path)) return false;
  WalkPolicy policy;
  policy.visit = [&entry](const std::string& name) { return isWithin(name, entry); };
  policy.seen = seen;
  return walkConfiguredPath(path, policy).end == WalkEnd::Stopped;
}

// The names the configured paths of the served configuration pass through, walked once and
// walked again only when an entry of one of those names is made, removed or moved in a
// folder the walk looked in (inotify tells; without it, every check walks again). A walk
// runs outside the lock, which only hands out and swaps in what a walk found.
class ProtectedNames {
 public:
  using Paths = std::shared_ptr<const std::vector<std::string>>;  // sorted, each once

  void reset(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> hold(lock_);
    paths_ = std::make_shared<const std::vector<std::string>>(std::move(paths));
    walked_.reset();
    ++generation_;
    fallbackLogged_ = false;
  }
  // The registered paths as they are now.
  Paths paths() {
    std::lock_guard<std::mutex> hold(lock_);
    return paths_;
  }
  // True when a registered path passes through entry (normalised, real) or a name below it.
  bool holds(const std::string& entry) {
    const std::shared_ptr<const Walked> walked = current();
    if (!walked) return false;
    if (walked->names.count(entry)) return true;
    const std::string below = entry + "/";
    auto it = walked->names.lower_bound(below);
    return it != walked->names.end() && it->compare(0, below.size(), below) == 0;
  }

 private:
  static constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  static constexpr uint32_t kLostMask = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

  // What one walk found, and the watches that tell when it is out of date.
  struct Walked {
    std::set<std::string> names;
    std::unordered_map<int, std::string> watched;  // watch descriptor: the folder it watches
    plat::Descriptor events;                       // the inotify descriptor
    bool watching = true;                          // every folder looked in is watched
    int unwatched = 0;                             // else why not (errno)
  };

  // The walk to check against: the one kept while no event says a name of it changed, else
  // a new one; null when no path is registered.
  std::shared_ptr<const Walked> current() {
    Paths paths;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!paths_ || paths_->empty()) return nullptr;
      if (walked_ && !changed(*walked_)) return walked_;
      walked_.reset();  // the events that said so are read: out of date for every caller
      paths = paths_;
      generation = generation_;
    }
    std::shared_ptr<const Walked> fresh = walk(*paths);
    bool logFallback = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (generation == generation_) {
        if (fresh->watching) walked_ = fresh;
        logFallback = !fresh->watching && !fallbackLogged_;
        if (logFallback) fallbackLogged_ = true;
      }
    }
    if (logFallback) {
      const std::string line = std::string("Folders of configured paths cannot be watched (") +
                               std::strerror(fresh->unwatched) +
                               "): their names are walked again at every delete, rename and folder removal";
      logMessage(line.c_str(), LogLevelWarn, 1, 0);
    }
    return fresh;
  }

  static std::shared_ptr<const Walked> walk(const std::vector<std::string>& paths) {
    auto walked = std::make_shared<Walked>();
    walked->events = plat::Descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!walked->events.valid()) {
      walked->watching = false;
      walked->unwatched = errno;
    }
    LookedAtCache seen;
    std::set<std::string> folders;
    WalkPolicy policy;
    policy.seen = &seen;
    policy.visit = [&walked](const std::string& name) {
      walked->names.insert(name);
      return false;
    };
    policy.watch = [&walked, &folders](const std::string& folder) {
      if (!walked->watching || !folders.insert(folder).second) return;
      const int wd = ::inotify_add_watch(walked->events.get(), folder.c_str(), kWatchMask);
      if (wd < 0) {
        walked->watching = false;  // out of watches: walk at every check instead
        walked->unwatched = errno;
      } else {
        walked->watched[wd] = folder;
      }
    };
    for (const std::string& path : paths) walkConfiguredPath(path, policy);
    return walked;
  }

  // Reads the pending events: true when one touches a name walked (or a watch was lost).
  static bool changed(const Walked& walked) {
    bool touched = false;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(walked.events.get(), buffer, sizeof buffer);
      if (n <= 0) return touched || (n < 0 && errno != EAGAIN && errno != EINTR);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & kLostMask) {
          touched = true;
          continue;
        }
        auto folder = walked.watched.find(event->wd);
        if (folder == walked.watched.end() || (event->len && walked.names.count(joinPath(folder->second, event->name))))
          touched = true;
      }
    }
  }

  std::mutex lock_;
  Paths paths_;
  std::shared_ptr<const Walked> walked_;  // kept while every folder it looked in is watched
  uint64_t generation_ = 0;               // counts registrations: a walk of older paths is not kept
  bool fallbackLogged_ = false;           // the walk at every check is logged for this registration
};

ProtectedNames& protectedNames() {
  static ProtectedNames names;
  return names;
}

}  // namespace

int resolveConfiguredPath(const std::string& path, std::string* real) {
  // Most configured paths hold no link at all: they are their own real path.
  if (plat::holdsNoLink(path)) {
    *real = path;
    return 0;
  }
  WalkPolicy policy;
  policy.rootLinksOnly = true;
  WalkResult walked = walkConfiguredPath(path, policy);
  switch (walked.end) {
    case WalkEnd::Folder:
      break;
    case WalkEnd::File:
      if (!walked.rest.empty()) return 1;
      break;
    case WalkEnd::Missing:
      // Only a missing name may stand for one yet to be made; a dangling link never does.
      if (walked.error != ENOENT || walked.fromLink) return 1;
      for (const std::string& step : walked.rest) walked.at = joinPath(walked.at, step);
      break;
    default:
      return 1;
  }
  *real = std::move(walked.at);
  return 0;
}

void setConfiguredPathRoot(const DomainRoot* root) {
  std::vector<std::string> paths;
  auto add = [&](const Account& account) {
    for (const PathPermissionEntry* entry = account.tree.entries.first; entry; entry = entry->next)
      paths.push_back(dropDotComponents(normalized(entry->path.c_str())));
  };
  for (const Domain* domain = root ? root->domains.first : nullptr; domain; domain = domain->next) {
    add(domain->anonymous);
    for (const Account* account = domain->accounts.first; account; account = account->next) add(*account);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  protectedNames().reset(std::move(paths));
}

bool mayChangeEntry(const Account* account, const char* real) {
  if (!account) return true;
  const std::string entry = dropDotComponents(normalized(real));
  if (entry.empty() || entry == "/") return false;
  const ProtectedNames::Paths paths = protectedNames().paths();
  auto registered = [&paths](const std::string& path) {
    return paths && std::binary_search(paths->begin(), paths->end(), path);
  };
  // The home, by its own name (root's link to it) and by where it leads; a served
  // account's home is among the configured paths checked below.
  if (account->logonToken || !registered(dropDotComponents(normalized(account->home)))) {
    for (int mode : {RealPathEntry, RealPathFollow}) {
      std::string home;
      if (resolveRealPath(account->home, mode, &home) == 0 && isWithin(home, entry)) return false;
    }
  }
  if (account->logonToken) return true;
  // File work as root moves and removes whatever it names: never a name that the
  // administrator's configured paths lead through, whichever account they belong to.
  if (protectedNames().holds(entry)) return false;
  LookedAtCache seen;
  for (const PathPermissionEntry* configured = account->tree.entries.first; configured; configured = configured->next) {
    const std::string path = dropDotComponents(normalized(configured->path.c_str()));
    if (!registered(path) && passesThrough(path, entry, &seen)) return false;
  }
  return true;
}

}  // namespace ornix
