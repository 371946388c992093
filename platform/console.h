// Console control events, named events and the 9x automatic-start value.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

// Console control events, mapped from signals: SIGINT -> CtrlC, SIGQUIT ->
// CtrlBreak, SIGHUP -> Close, SIGTERM -> Shutdown.
constexpr uint32_t kCtrlCEvent = 0;
constexpr uint32_t kCtrlBreakEvent = 1;
constexpr uint32_t kCtrlCloseEvent = 2;
constexpr uint32_t kCtrlShutdownEvent = 6;

using ConsoleCtrlHandler = bool (*)(uint32_t ctrlType);  // true = handled

// Blocks the four signals in the calling thread; call first in main, before
// any other thread exists, so every thread inherits the mask.
void blockConsoleSignals();
// Adds the handler (handlers are called newest first until one returns
// true); signals are then taken by one thread of their own that calls them.
// An event no handler handles is left to the process: the first one is
// ignored (the program is expected to stop by itself), a second one ends the
// process at once (_exit with 128 + the signal number). Not for a process in
// service mode, whose dispatcher takes SIGTERM as the shut-down control.
bool setConsoleCtrlHandler(ConsoleCtrlHandler handler);

// A named event held by the process that created it: a Unix socket in the
// event folder of the holder's user, which only that user may write to, so no
// other account can take a name first. Root's folder is kRootEventFolder
// (mode 0711: others may reach a socket whose name they know, but not list
// the names); any other user's is kUserEventFolderPrefix followed by its uid
// (mode 0700). A folder that is a symlink, owned by another user or writable
// by others is not used.
class NamedEvent;
using NamedEventHandle = std::shared_ptr<NamedEvent>;

constexpr uid_t kNoAllowedUid = static_cast<uid_t>(-1);
constexpr size_t kMaxNamedEventName = 64;  // bytes, so every folder's socket path fits
constexpr char kRootEventFolder[] = "/run/ornixd";
constexpr char kUserEventFolderPrefix[] = "/tmp/ornixd-";

// Who holds a name, and why it could not be created or opened.
struct NamedEventHolder {
  pid_t pid = 0;               // the holding process; 0 when none was found
  uid_t uid = kNoAllowedUid;   // its user id
  std::string path;            // the socket's path: where it was made, found, or last looked for
  std::string refusal;         // what follows the path in a log line; empty when not refused
};

// "process P (uid U)" for a holder found, "another process" for one that is not known.
std::string namedEventHolderText(const NamedEventHolder& holder);

// Creates and holds the name (a manual-reset event, not set) in this user's
// event folder, making the folder when it is missing; null when the name is
// held already, the folder is unsafe, or the name is empty, holds "/" or is
// longer than kMaxNamedEventName (*holder, when given, then says who holds it
// and why). A socket left by a holder that has ended is replaced. Names are
// scoped by the service manager's state folder, so only programs sharing that
// folder meet. The name is released when the last handle is dropped. Peers
// running as root or as this process's user may set it; peers running as
// allowedUid may only wait on it; all others are dropped.
NamedEventHandle createNamedEvent(const std::string& name, uid_t allowedUid = kNoAllowedUid,
                                  NamedEventHolder* holder = nullptr);
// The socket path that a name has in this user's event folder.
std::string namedEventPath(const std::string& name);
// The holder's event, set when a permitted peer sets the name; null for an
// opened handle.
Event* namedEventSignal(const NamedEventHandle& event);
// Opening succeeds only while some process holds the name, in this user's
// event folder or else root's, and runs as root or as this user: a holder of
// any other user is refused (null, with *holder naming it and why). *holder,
// when given, names the holder also on success.
NamedEventHandle openNamedEvent(const std::string& name, NamedEventHolder* holder = nullptr);
// Sets the event held by the other process (honoured only from a peer with
// the same user id, or root); on the holder's own handle, sets its event.
// False when no process holds the name any more, or only one of another user.
bool setNamedEvent(const NamedEventHandle& event);
// An opened handle's descriptor for poll: readable once the holder's event is
// set, or once the holder has gone or refused this peer. -1 for a holder's
// handle or an opener whose connection was lost.
int namedEventWaitDescriptor(const NamedEventHandle& event);

// The 9x automatic-start value: a small file in the state folder of the
// service manager stand-in (key "RunServices").
bool setRunServicesValue(const std::string& name, const std::string& value);
bool queryRunServicesValue(const std::string& name, std::string* value);  // false when missing
bool deleteRunServicesValue(const std::string& name);                     // false when missing

}  // namespace plat
