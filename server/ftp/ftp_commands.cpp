#include "server/ftp/ftp_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/buffered_file.h"
#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/path_permissions.h"
#include "foundation/windows_accounts.h"
#include "platform/descriptor_reserve.h"
#include "platform/file.h"
#include "platform/no_follow_path.h"
#include "server/engine/authentication.h"
#include "server/engine/connection.h"
#include "server/engine/login_checks.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/ftp/ftp_paths.h"
#include "server/ftp/ftp_replies.h"
#include "server/paths/configured_paths.h"

namespace ornix {

const FtpCommandRow FtpCommandTable[kFtpCommandCount + 1] = {
    {"CWD", FtpCwd},   {"RMD", FtpRmd},   {"MKD", FtpMkd},   {"PWD", FtpPwd},   {"XPWD", FtpXpwd},
    {"USER", FtpUser}, {"PASS", FtpPass}, {"ACCT", FtpAcct}, {"CDUP", FtpCdup}, {"SMNT", FtpSmnt},
    {"QUIT", FtpQuit}, {"REIN", FtpRein}, {"PORT", FtpPort}, {"PASV", FtpPasv}, {"TYPE", FtpType},
    {"STRU", FtpStru}, {"MODE", FtpMode}, {"RETR", FtpRetr}, {"STOR", FtpStor}, {"STOU", FtpStou},
    {"APPE", FtpAppe}, {"ALLO", FtpAllo}, {"REST", FtpRest}, {"RNFR", FtpRnfr}, {"RNTO", FtpRnto},
    {"ABOR", FtpAbor}, {"DELE", FtpDele}, {"LIST", FtpList}, {"NLST", FtpNlst}, {"SITE", FtpSite},
    {"SYST", FtpSyst}, {"STAT", FtpStat}, {"HELP", FtpHelp}, {"AUTH", FtpAuth}, {"FEAT", FtpFeat},
    {"NOOP", FtpNoop}, {"PBSZ", FtpPbsz}, {"PROT", FtpProt}, {"SIZE", FtpSize}, {"MDTM", FtpMdtm},
    {nullptr, 0},
};

int lookupFtpCommand(const char* word) {
  char upper[kFtpWordMax + 1] = {};
  for (int i = 0; i < kFtpWordMax && word && word[i]; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
  for (const FtpCommandRow* row = FtpCommandTable; row->word; ++row)
    if (std::strcmp(row->word, upper) == 0) return row->code;
  return 0;
}

namespace {

// Rights masks of the commands: a command is allowed when one flag of its mask is set.
constexpr uint32_t kMaskAny = 0xF7;
constexpr uint32_t kMaskRmd = PermFolderDelete;
constexpr uint32_t kMaskMkd = PermFolderCreate | PermFolderDelete;
constexpr uint32_t kMaskRetr = PermFileRead;
constexpr uint32_t kMaskStor = PermFileWrite | PermFileDelete | PermFileModify;
constexpr uint32_t kMaskRnfr = PermFileDelete | PermFolderDelete;
constexpr uint32_t kMaskRnto = PermFileWrite | PermFileDelete | PermFolderCreate | PermFolderDelete;
constexpr uint32_t kMaskDele = PermFileDelete;
constexpr uint32_t kMaskRead = PermFileRead | PermFolderList;
constexpr uint32_t kMaskSetTime = PermFileWrite | PermFolderCreate;
// A SIZE, MDTM or DELE pattern beyond its bounds: refused whole, nothing done.
constexpr const char* kPatternTooBroad = "550 Too many names for one pattern; name fewer.\r\n";

// The words accepted before login.
bool allowedBeforeLogin(int code) {
  switch (code) {
    case FtpUser: case FtpPass: case FtpAcct: case FtpQuit: case FtpHelp:
    case FtpAuth: case FtpFeat: case FtpNoop: case FtpPbsz: case FtpProt:
      return true;
    default:
      return false;
  }
}

struct Command {
  Session* control;
  Session* data;
  Domain* domain;
  Connection* connection;
  const char* argument;
  bool argumentCut;        // the line held a NUL byte, which ends argument early
  Account* account;
  ChunkQueue* reply;
};

void reply(const Command& c, int number) { sendFtpReply(number, c.reply); }

void replyText(const Command& c, const char* code, int message, const std::string& text) {
  appendFtpTextReply(c.reply, code, message, text.c_str());
}

void replyRaw(const Command& c, const std::string& line) {
  appendQueueBytes(c.reply, line.data(), static_cast<int>(line.size()));
}

void logLine(const Command& c, const char* format, int level) {
  if (!c.domain) return;
  char line[128 + 2 * kFtpLineBuffer];
  std::snprintf(line, sizeof line, format, c.connection->peerAddressText, c.argument);
  logThroughHook(c.domain->logHook, line, level, 1);
}

// The server path of a client's text, against the home and current folder; false
// when it cannot be expressed (a drive form, or too long for the session's fields).
bool resolve(const Command& c, const char* text, std::string* path) {
  return resolveClientPath(c.account->home, text, c.control->currentFolder, path) == 0;
}

std::string clientView(const Command& c, const std::string& path) {
  return clientViewPath(c.account->home, path.c_str());
}

bool isLoggedIn(const Session* session) { return session->account != nullptr; }

// Ends the rename an accepted RNFR left pending: the name it was to move, or empty. A
// rename is pending only until the next RNFR or RNTO, whatever their outcome, or a new
// login, so an RNTO never moves a name other than the one the client's last RNFR named.
std::string takePendingRename(Session* control) {
  DataChannelParams* params = control->dataChannel;
  if (!params) return {};
  std::string from = params->renameFrom;
  params->renameFrom[0] = '\0';
  return from;
}

// ---- commands ----------------------------------------------------------------------

int doCwd(const Command& c) {
  std::string path, real;
  struct stat st;
  // A pattern names no single folder; a file is no folder to change to.
  if (!hasWildcard(c.argument) && resolve(c, c.argument, &path) &&
      (getRealPathPermissions(c.account, path.c_str(), RealPathFollow, &real) & kMaskAny) &&
      statRealPath(real.c_str(), RealPathFollow, c.account, &st) && S_ISDIR(st.st_mode) &&
      copyPathField(c.control->currentFolder, sizeof c.control->currentFolder, path)) {
    replyText(c, "250", FtpMsgPathChanged, clientView(c, path));
  } else {
    reply(c, FtpReplyPathInaccessible);
  }
  return FtpCmdReplied;
}

// CDUP is CWD ".." (the home's parent is the home itself).
int doCdup(const Command& c) {
  Command up = c;
  up.argument = "..";
  return doCwd(up);
}

// RMD removes an empty folder only: one that holds anything is refused and kept whole.
int doRmd(const Command& c) {
  std::string path, real;
  FtpFoundEntry entry;
  if (!hasWildcard(c.argument) && resolve(c, c.argument, &path) &&
      (getRealPathPermissions(c.account, path.c_str(), RealPathEntry, &real) & kMaskRmd) &&
      findPathEntry(real.c_str(), RealPathEntry, &entry, c.account) == 0 && entry.isFolder && !entry.isLink &&
      deletePath(real.c_str(), c.account) == 0) {
    replyText(c, "250", FtpMsgDeleted, clientView(c, path));
  } else {
    reply(c, FtpReplyCannotDelete);
  }
  return FtpCmdReplied;
}

// MKD makes the missing folders of its path; an existing folder counts as created, a
// file of that name does not.
int doMkd(const Command& c) {
  std::string path, real;
  if (!hasWildcard(c.argument) && resolve(c, c.argument, &path) &&
      (getRealPathPermissions(c.account, path.c_str(), RealPathFollow, &real) & kMaskMkd) &&
      makeFolderPath(real.c_str(), c.account) == 0) {
    replyText(c, "257", FtpMsgCreated, clientView(c, path));
  } else {
    reply(c, FtpReplyCannotCreateFolder);
  }
  return FtpCmdReplied;
}

int doPwd(const Command& c) {
  replyText(c, "257", FtpMsgCurrentPath, clientView(c, c.control->currentFolder));
  return FtpCmdReplied;
}

// A NUL byte would cut a name or password short ("bob", NUL, "x" would log in as bob):
// such a login is refused as a failed one is, and the connection ends.
int refuseCutLogin(const Command& c) {
  setLoginName(c.control, nullptr);
  c.control->account = nullptr;
  reply(c, FtpReplyNotLoggedIn);
  c.control->keepConnection = 0;
  return FtpCmdReplied;
}

int doUser(const Command& c) {
  if (c.domain && c.domain->protocol == ProtocolFtpsExplicit && c.control->tlsActive == 0) {
    reply(c, FtpReplyAuthFirst);
  } else if (c.argumentCut) {
    return refuseCutLogin(c);
  } else {
    setLoginName(c.control, c.argument);
    reply(c, FtpReplyNeedPassword);
  }
  return FtpCmdReplied;
}

// PASS's answer once the login is decided: the account's message lines and 230, or 530
// and the end of the session.
void answerPass(Session* control, Account* account) {
  control->account = account;
  takePendingRename(control);  // its name was checked with the rights of the login before
  if (!account) {
    sendFtpReply(FtpReplyNotLoggedIn, &control->sendQueue);
    control->keepConnection = 0;
    return;
  }
  appendAccountMessageLines(&control->sendQueue, account, "230- ", 5, "\r\n", 2);
  sendFtpReply(FtpReplyLoggedIn, &control->sendQueue);
  std::snprintf(control->currentFolder, sizeof control->currentFolder, "%s", account->home);
}

int doPass(const Command& c) {
  if (!c.control->userName) {
    reply(c, FtpReplyUserFirst);
    c.control->keepConnection = 0;
    return FtpCmdReplied;
  }
  if (c.argumentCut) return refuseCutLogin(c);
  // A machine account's check answers later; the front end then sends the reply.
  auto later = [](Connection* connection, Account* account) {
    answerPass(&connection->session, account);
    return static_cast<int>(HandlerResultSend);
  };
  Account* account = authenticateUser(c.domain, c.control->userName.get(), c.connection, c.argument, nullptr, later);
  if (!loginCheckRunning(c.connection)) answerPass(c.control, account);
  return FtpCmdReplied;
}

// PORT: only the control connection's own peer may be named, so no third host can be
// made the target of a transfer.
int doPort(const Command& c) {
  DataChannelParams* params = getDataChannelParams(c.control);
  if (!params) {
    reply(c, FtpReplyBadArguments);
    return FtpCmdReplied;
  }
  params->setupOk = 0;
  params->passive = 0;
  uint32_t port = 0;
  in_addr named = {}, peer = {};
  if (parsePortArgument(c.argument, params->address, &port) == 0 && inet_pton(AF_INET, params->address, &named) == 1 &&
      inet_pton(AF_INET, c.connection->peerAddressText, &peer) == 1 && named.s_addr == peer.s_addr) {
    params->port = static_cast<int32_t>(port);
    return FtpCmdDataSetup;
  }
  params->address[0] = 0;
  params->port = 0;
  reply(c, FtpReplyBadArguments);
  return FtpCmdReplied;
}

int doPasv(const Command& c) {
  DataChannelParams* params = getDataChannelParams(c.control);
  if (!params) {
    reply(c, FtpReplyBadArguments);
    return FtpCmdReplied;
  }
  params->setupOk = 0;
  params->passive = 1;
  params->address[0] = 0;
  params->port = 0;
  return FtpCmdDataSetup;
}

int doTypeOrStru(const Command& c, const char* accepted) {
  const char first = c.argument[0];
  reply(c, first && std::strchr(accepted, first) ? FtpReplyCommandOk : FtpReplyBadArguments);
  return FtpCmdReplied;
}

// Prepares the data Session for a new transfer of path (or for a listing with none).
void prepareDataSession(Session* data, int serverSends) {
  resetReceiveSide(data);
  resetSendSide(data);
  if (DataChannelParams* params = getDataChannelParams(data)) params->serverSends = serverSends;
}

// RETR: the file is opened here, before the 150 reply, so a folder, a missing file or
// a pattern is refused with 550 instead of a transfer that sends nothing.
int doRetr(const Command& c) {
  if (!c.data) {
    reply(c, FtpReplySelectPasvOrPort);
    return FtpCmdReplied;
  }
  std::string path, real;
  if (hasWildcard(c.argument) || !resolve(c, c.argument, &path) ||
      !(getRealPathPermissions(c.account, path.c_str(), RealPathFollow, &real) & kMaskRetr)) {
    reply(c, FtpReplyFileInaccessible);
    return FtpCmdReplied;
  }
  prepareDataSession(c.data, 1);
  BufferedFile* file = &c.data->transferFile;
  setFilePath(file, real.c_str());
  // Only a plain file, and exactly the one at the checked real path.
  const int fd = openRealFile(real.c_str(), O_RDONLY, c.account);
  if (fd < 0) {
    logLine(c, "Connection from %s unsuccessfully tried to download %s", LogLevelWarn);
    reply(c, FtpReplyFileInaccessible);
    return FtpCmdReplied;
  }
  adoptFileHandle(file, fd);
  logLine(c, "connection from %s begins downloading %s", LogLevelNote);
  c.data->downloadFile = file;
  return FtpCmdTransfer;
}

// STOR: the target is checked here, before the 150 reply, so one that cannot take an
// upload (a folder, a missing folder) is refused with 550. It is created or emptied
// only once the data connection is ready (openPreparedUpload), so an upload whose data
// connection fails first leaves it as it was.
int doStor(const Command& c) {
  if (!c.data) {
    reply(c, FtpReplySelectPasvOrPort);
    return FtpCmdReplied;
  }
  std::string path, real;
  struct stat st;
  if (hasWildcard(c.argument) || !resolve(c, c.argument, &path) ||
      !(getRealPathPermissions(c.account, path.c_str(), RealPathFollow, &real) & kMaskStor) ||
      (statRealPath(real.c_str(), RealPathEntry, c.account, &st) ? !S_ISREG(st.st_mode)
                                                                  : !realParentIsFolder(real.c_str(), c.account))) {
    logLine(c, "Connection from %s unsuccessfully tried to upload %s", LogLevelWarn);
    reply(c, FtpReplyCannotStore);
    return FtpCmdReplied;
  }
  logLine(c, "connection from %s begins uploading %s", LogLevelNote);
  prepareDataSession(c.data, 0);
  setFilePath(&c.data->transferFile, real.c_str());
  c.data->account = c.account;  // the data connection opens the file as the account's user
  c.data->uploadFile = &c.data->transferFile;
  return FtpCmdTransfer;
}

int doRnfr(const Command& c) {
  takePendingRename(c.control);  // a refused RNFR leaves nothing for an RNTO to move
  DataChannelParams* params = getDataChannelParams(c.control);
  std::string path, real;
  struct stat st;
  if (!params || hasWildcard(c.argument) || !resolve(c, c.argument, &path) ||
      !(getRealPathPermissions(c.account, path.c_str(), RealPathEntry, &real) & kMaskRnfr)) {
    reply(c, FtpReplyCannotRename);
  } else if (!statRealPath(real.c_str(), RealPathEntry, c.account, &st)) {
    // Told now, as missing: a client then shows the cause, not a refusal of its RNTO.
    reply(c, FtpReplyFileInaccessible);
  } else if (checkTreeBelow(c.account, real.c_str(), kMaskRnfr) == 1 &&
             // Checked here as well as at RNTO's rename: RNFR's own reply tells a name that may not move.
             mayChangeEntry(c.account, real.c_str()) &&
             copyPathField(params->renameFrom, sizeof params->renameFrom, real)) {
    reply(c, FtpReplyPendingInfo);
  } else {
    reply(c, FtpReplyCannotRename);
  }
  return FtpCmdReplied;
}

// RNTO uses up the pending rename whatever its outcome; without one it is out of sequence.
int doRnto(const Command& c) {
  const std::string from = takePendingRename(c.control);
  if (from.empty()) {
    appendFtpMessageReply(c.reply, "503", FtpMsgRnfrFirst);
    return FtpCmdReplied;
  }
  std::string path, real;
  if (!hasWildcard(c.argument) && resolve(c, c.argument, &path) &&
      (getRealPathPermissions(c.account, path.c_str(), RealPathEntry, &real) & kMaskRnto) &&
      checkTreeBelow(c.account, real.c_str(), kMaskRnto) == 1 &&
      renamePath(from.c_str(), real.c_str(), c.account) == 0) {
    replyText(c, "250", FtpMsgRenamed, clientView(c, path));
  } else {
    reply(c, FtpReplyCannotRename);
  }
  return FtpCmdReplied;
}

// Whether DELE may remove the one entry path (a server path) names, with that entry's own
// rights; real receives its real path. Every entry DELE removes, named or matched by a
// pattern, passes this one check, and the removal itself refuses a name the administrator's
// configured paths lead through or the home (mayChangeEntry), so a pattern skips what DELE
// of its name would refuse.
bool mayDeleteEntry(const Command& c, const std::string& path, std::string* real) {
  struct stat st;
  return (getRealPathPermissions(c.account, path.c_str(), RealPathEntry, real) & kMaskDele) &&
         statRealPath(real->c_str(), RealPathEntry, c.account, &st) && !S_ISDIR(st.st_mode);
}

// True when the last step of path (a server path) holds a wildcard: a pattern. One in a
// folder step is refused where the path is resolved.
bool namesPattern(const std::string& path) { return hasWildcard(std::strrchr(path.c_str(), '/')); }

// DELE of a pattern removes each matching file or link that DELE of its own name would,
// skipping the others. 0 when something was removed and nothing failed, 1 otherwise, 2
// when the pattern passes its bounds (nothing removed).
int deletePatternMatches(const Command& c, const std::string& path) {
  std::vector<FtpPatternMatch> matches;
  const int found = findPatternMatches(path.c_str(), c.account, &matches);
  if (found != 0) return found;
  std::erase_if(matches, [](const FtpPatternMatch& m) { return S_ISDIR(m.st.st_mode); });
  if (matches.size() > kFtpPatternDeletesMax) return 2;
  int removed = 0;
  bool failed = false;
  for (const FtpPatternMatch& match : matches) {
    std::string real;
    if (!mayDeleteEntry(c, patternMatchPath(path.c_str(), match.name), &real)) continue;
    const int result = removeRealEntry(real.c_str(), c.account);
    if (result == 0) {
      ++removed;
    } else if (result == 1) {
      failed = true;
    }  // 2: a name the account may not change, passed over
  }
  return removed == 0 || failed ? 1 : 0;
}

int doDele(const Command& c) {
  std::string path, real;
  int result = 1;
  if (resolve(c, c.argument, &path)) {
    if (namesPattern(path)) {
      result = deletePatternMatches(c, path);
    } else if (mayDeleteEntry(c, path, &real) && deletePath(real.c_str(), c.account) == 0) {
      result = 0;
    }
  }
  if (result == 0) {
    replyText(c, "250", FtpMsgDeleted, clientView(c, path));
  } else if (result == 2) {
    replyRaw(c, kPatternTooBroad);
  } else {
    reply(c, FtpReplyCannotDelete);
  }
  return FtpCmdReplied;
}

// LIST and NLST list the folder or the one file their argument names (options such as
// "-la" are skipped), else the current folder; the listing checks that path's own rights.
int doList(const Command& c, int namesOnly) {
  if (!c.data) {
    reply(c, FtpReplySelectPasvOrPort);
    return FtpCmdReplied;
  }
  const char* text = c.argument;
  while (*text == '-') {
    while (*text && *text != ' ') ++text;
    while (*text == ' ') ++text;
  }
  std::string folder = c.control->currentFolder;
  bool named = true;
  if (*text) named = resolve(c, text, &folder);
  prepareDataSession(c.data, 1);
  // Only checked and opened here: its lines are made once the data connection runs, a
  // piece at a time as it drains (takeListingPiece).
  if (named) {
    FtpListingHolder listing(new FtpListing, releaseFtpListing);
    // No descriptor left to open the folder with: refused, never an empty listing.
    if (prepareFtpListing(c.account, folder.c_str(), namesOnly, listing.get(), text) != 0 &&
        plat::isDescriptorShortage(errno)) {
      appendFtpMessageReply(c.reply, "550", FtpMsgActionNotTaken);
      return FtpCmdReplied;
    }
    if (ftpListingPending(*listing)) c.data->listing = std::move(listing);
  }
  return FtpCmdTransfer;
}

// Without a TLS context on the listener, AUTH and PROT P are refused as on a domain
// with TLS turned off: no TLS session can be made.
bool tlsRefused(const Command& c) {
  return (c.domain && c.domain->protocol == ProtocolFtpNoTls) || !c.connection->sslCtx;
}

int doAuth(const Command& c) {
  if (c.control->tlsActive == 1 || c.connection->mode == ConnectionModeSsl) {
    replyRaw(c, "503 Bad sequence of commands\r\n");
    return FtpCmdReplied;
  }
  if (tlsRefused(c)) {
    reply(c, FtpReplyAuthDisabled);
    c.control->tlsActive = 0;
    return FtpCmdReplied;
  }
  const char* mechanism = c.argument;
  bool protect = false;
  if (strcasecmp(mechanism, "TLS-P") == 0 || strcasecmp(mechanism, "SSL") == 0) {
    protect = true;
  } else if (strcasecmp(mechanism, "TLS") != 0 && strcasecmp(mechanism, "TLS-C") != 0) {
    reply(c, FtpReplyUnknownSecurity);
    c.control->tlsActive = 0;
    return FtpCmdReplied;
  }
  if (protect) {
    if (DataChannelParams* params = getDataChannelParams(c.control)) params->protectData = 1;
  }
  reply(c, FtpReplyAuthAccepted);
  c.control->tlsActive = 1;
  return FtpCmdStartTls;
}

int doPbsz(const Command& c) {
  DataChannelParams* params = getDataChannelParams(c.control);
  // Decimal digits, as an unsigned number; anything else reads as 0.
  uint64_t value = 0;
  for (const char* p = c.argument; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFu) break;
  }
  if (params) params->pbszGiven = value == 0 ? 1 : 0;
  reply(c, value == 0 ? FtpReplyPbszAccepted : FtpReplyPbszUnsupported);
  return FtpCmdReplied;
}

int doProt(const Command& c) {
  DataChannelParams* params = getDataChannelParams(c.control);
  if (!params || params->pbszGiven != 1) {
    reply(c, FtpReplyPbszFirst);
  } else if (strcasecmp(c.argument, "C") == 0) {
    params->protectData = 0;
    reply(c, FtpReplyProtAccepted);
  } else if (strcasecmp(c.argument, "P") == 0) {
    if (tlsRefused(c)) {
      reply(c, FtpReplyProtDisabled);
    } else {
      params->protectData = 1;
      reply(c, FtpReplyProtAccepted);
    }
  } else {
    reply(c, FtpReplyProtUnsupported);
  }
  return FtpCmdReplied;
}

// The entry SIZE and MDTM answer for: the one path names, or for a pattern the first match
// by name that is no link and that the command naming it would answer for, with its own
// rights. 0 found, 1 not, 2 the pattern passes its bounds.
int findReadableEntry(const Command& c, const char* text, FtpFoundEntry* entry) {
  std::string path, real;
  if (!resolve(c, text, &path)) return 1;
  if (!namesPattern(path)) {
    return (getRealPathPermissions(c.account, path.c_str(), RealPathFollow, &real) & kMaskRead) &&
                   findPathEntry(real.c_str(), RealPathFollow, entry, c.account) == 0
               ? 0
               : 1;
  }
  std::vector<FtpPatternMatch> matches;
  const int found = findPatternMatches(path.c_str(), c.account, &matches);
  if (found != 0) return found;
  for (const FtpPatternMatch& match : matches) {
    if (S_ISLNK(match.st.st_mode)) continue;  // a pattern names no link's target
    struct stat st;
    if ((getRealPathPermissions(c.account, patternMatchPath(path.c_str(), match.name).c_str(), RealPathFollow,
                                &real) &
         kMaskRead) &&
        statRealPath(real.c_str(), RealPathFollow, c.account, &st)) {
      fillFoundEntry(st, entry);
      entry->name = match.name;
      return 0;
    }
  }
  return 1;
}

int doSize(const Command& c) {
  FtpFoundEntry entry;
  const int found = findReadableEntry(c, c.argument, &entry);
  if (found == 0) {
    char digits[65];
    formatUnsigned64(entry.size, digits, 10);
    replyRaw(c, std::string("213 ") + digits + "\r\n");
  } else if (found == 2) {
    replyRaw(c, kPatternTooBroad);
  } else {
    reply(c, FtpReplyNoFileSize);
  }
  return FtpCmdReplied;
}

// MDTM with "YYYYMMDDHHMMSS path" sets the time (creating a missing file); with a
// path alone it reports it.
int doMdtm(const Command& c) {
  const char* space = std::strchr(c.argument, ' ');
  bool setting = space != nullptr;
  for (const char* p = c.argument; setting && p < space; ++p)
    if (*p < '0' || *p > '9') setting = false;
  std::string path, real;
  if (setting) {
    uint64_t fileTime = 0;
    bool done = false;
    if (parseMdtmTime(c.argument, &fileTime) == 0 && resolve(c, space + 1, &path) &&
        (getRealPathPermissions(c.account, path.c_str(), RealPathFollow, &real) & kMaskSetTime)) {
      plat::Descriptor file(openRealFile(real.c_str(), O_WRONLY | O_CREAT, c.account));
      if (file.valid()) {
        FileSystemIdentity identity(c.account);
        done = plat::setFileHandleWriteTime(file.get(), fileTime);
      }
    }
    if (done) {
      appendFtpMessageReply(c.reply, "200", FtpMsgFileTimeSet);
    } else {
      reply(c, FtpReplyNoFileTime);
    }
    return FtpCmdReplied;
  }
  FtpFoundEntry entry;
  const int found = findReadableEntry(c, c.argument, &entry);
  if (found == 0) {
    char text[kMdtmTextSize];
    formatMdtmTime(entry.lastWriteTime, text);
    replyRaw(c, std::string("213 ") + text + "\r\n");
  } else if (found == 2) {
    replyRaw(c, kPatternTooBroad);
  } else {
    reply(c, FtpReplyNoFileTime);
  }
  return FtpCmdReplied;
}

int execute(int code, const Command& c) {
  switch (code) {
    case FtpCwd: return doCwd(c);
    case FtpRmd: return doRmd(c);
    case FtpMkd: return doMkd(c);
    case FtpPwd:
    case FtpXpwd: return doPwd(c);
    case FtpUser: return doUser(c);
    case FtpPass: return doPass(c);
    case FtpCdup: return doCdup(c);
    case FtpQuit:
      reply(c, FtpReplyClosing);
      c.control->keepConnection = 0;
      return FtpCmdReplied;
    case FtpPort: return doPort(c);
    case FtpPasv: return doPasv(c);
    case FtpType: return doTypeOrStru(c, "AIai");
    case FtpStru: return doTypeOrStru(c, "FRfr");
    case FtpRetr: return doRetr(c);
    case FtpStor: return doStor(c);
    case FtpRnfr: return doRnfr(c);
    case FtpRnto: return doRnto(c);
    case FtpDele: return doDele(c);
    case FtpList: return doList(c, 0);
    case FtpNlst: return doList(c, 1);
    case FtpAuth: return doAuth(c);
    case FtpNoop:
      reply(c, FtpReplyCommandOk);
      return FtpCmdReplied;
    case FtpPbsz: return doPbsz(c);
    case FtpProt: return doProt(c);
    case FtpSize: return doSize(c);
    case FtpMdtm: return doMdtm(c);
    default:
      // ACCT, SMNT, REIN, MODE, STOU, APPE, ALLO, REST, ABOR, SITE, SYST, STAT, HELP,
      // FEAT and every unknown word.
      reply(c, FtpReplyNotImplemented);
      return FtpCmdReplied;
  }
}

}  // namespace

int openPreparedUpload(Session* data) {
  BufferedFile* file = data ? data->uploadFile : nullptr;
  if (!file) return -1;
  const int fd = openRealFile(file->path, O_WRONLY | O_CREAT | O_TRUNC, data->account);
  return fd >= 0 ? adoptFileHandle(file, fd) : -1;
}

int takeListingPiece(Session* data) {
  if (!data || !data->listing) return 0;
  const int made = nextFtpListingPiece(data->listing.get(), &data->sendQueue);
  if (!ftpListingPending(*data->listing)) data->listing.reset();
  return made;
}

int handleFtpCommand(Session* control, Session* data, Domain* domain, Connection* connection) {
  // The line is taken from a copy, so an incomplete line stays queued until its end arrives.
  // Only the front is copied, as much as a line and its end can be: commands queued
  // behind it cost nothing per command.
  char line[kFtpLineBuffer] = {};
  int complete = 0;
  int taken;
  int32_t consumed;
  {
    char front[kFtpLineBuffer + 1];
    const int peeked = peekQueueBytes(&control->receiveQueue, front, sizeof front);
    ChunkQueue copy;
    appendQueueBytes(&copy, front, peeked);
    taken = takeQueueLine(&copy, line, kFtpLineBuffer, &complete);
    consumed = peeked - copy.total;
  }
  if (!complete) {
    if (taken < kFtpLineMax) return FtpCmdIncomplete;
    sendFtpReply(FtpReplyUnrecognized, &control->sendQueue);
    control->keepConnection = 0;
    return FtpCmdReplied;
  }
  discardQueueBytes(&control->receiveQueue, consumed);
  if (taken < 3) return FtpCmdIncomplete;
  resetSendSide(control);

  char word[5] = {line[0], line[1], line[2], 0, 0};
  if (line[3] != ' ' && line[3] != 0) word[3] = line[3];
  const char* argument = line + std::strlen(word);
  while (*argument == ' ') ++argument;
  const bool argumentCut = std::memchr(line, 0, static_cast<size_t>(taken)) != nullptr;
  const int code = lookupFtpCommand(word);

  Command c{control, data, domain, connection, argument, argumentCut, control->account, &control->sendQueue};
  if (!isLoggedIn(control) && !allowedBeforeLogin(code)) {
    // The client may still log in; one that sends nothing else is ended at the cap.
    reply(c, FtpReplyNotLoggedIn);
    if (++control->ftpRefusedBeforeLogin >= kFtpRefusedBeforeLoginMax) control->keepConnection = 0;
    return FtpCmdReplied;
  }
  // A NUL byte ends the argument early, so the command would act on another name than
  // the one sent: it acts on nothing. USER and PASS refuse such a login themselves.
  if (argumentCut && code != FtpUser && code != FtpPass) {
    if (code == FtpRnfr || code == FtpRnto) takePendingRename(control);
    reply(c, FtpReplyBadArguments);
    return FtpCmdReplied;
  }
  return execute(code, c);
}

}  // namespace ornix
