// The FTP command interpreter: takes one command line from the control
// connection's receive queue, checks the account's rights for the path it
// names, acts on the file system, queues the reply and tells the control
// front end what to do next. Transfers are only prepared here (file, listing,
// direction on the data connection's Session); the data front end moves the bytes.
//
// Runs on the control connection's worker. It writes the partner data
// connection's Session only in RETR, STOR, LIST and NLST, while that data
// connection waits for the notice that follows the 150 reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ornix {

struct Connection;
struct Domain;
struct Session;

// What handleFtpCommand asks of the control front end.
enum FtpCommandResult {
  FtpCmdIncomplete = 1,   // no complete command line is queued
  FtpCmdReplied = 2,      // a reply was queued
  FtpCmdDataSetup = 4,    // PORT or PASV accepted: set the data connection up
  FtpCmdTransfer = 5,     // a transfer or listing was prepared: answer "150 "
  FtpCmdStartTls = 6,     // AUTH accepted: send the reply, then switch to TLS
};

enum FtpCommandCode {
  FtpCwd = 1, FtpRmd, FtpMkd, FtpPwd, FtpXpwd, FtpUser, FtpPass, FtpAcct, FtpCdup, FtpSmnt,
  FtpQuit, FtpRein, FtpPort, FtpPasv, FtpType, FtpStru, FtpMode, FtpRetr, FtpStor, FtpStou,
  FtpAppe, FtpAllo, FtpRest, FtpRnfr, FtpRnto, FtpAbor, FtpDele, FtpList, FtpNlst, FtpSite,
  FtpSyst, FtpStat, FtpHelp, FtpAuth, FtpFeat, FtpNoop, FtpPbsz, FtpProt, FtpSize, FtpMdtm,
};

constexpr int kFtpCommandCount = 40;
constexpr int kFtpLineMax = 390;          // characters of a command line
constexpr int kFtpLineBuffer = kFtpLineMax + 1;
constexpr int kFtpWordMax = 7;            // characters of a word looked up
// Commands refused with 530 before login that a connection may send; the last of them
// ends it. Clients such as `ftp -n` send SYST before USER, so a refusal alone keeps it open.
constexpr int kFtpRefusedBeforeLoginMax = 20;
// Entries one DELE pattern removes at most, each checked and removed as DELE of its own
// name would be, all within the command's turn on the worker; more matches refuse it whole.
constexpr size_t kFtpPatternDeletesMax = 1000;

struct FtpCommandRow {
  const char* word;                       // null in the closing row
  int code;
};

// The command words in lookup order, ended by an empty row.
extern const FtpCommandRow FtpCommandTable[kFtpCommandCount + 1];

// The command code of word (at most kFtpWordMax characters, upper-cased first), or 0.
int lookupFtpCommand(const char* word);

// Executes one command line of the control session; returns an FtpCommandResult.
// data is the partner data connection's Session, or null when there is none. A line
// holding a NUL byte acts on nothing: 501, or for USER and PASS a refused login. Before
// login a word other than the ten taken then is answered 530 and the connection stays,
// up to kFtpRefusedBeforeLoginMax such words.
int handleFtpCommand(Session* control, Session* data, Domain* domain, Connection* connection);

// Opens the upload that STOR prepared on the data connection's Session, as the account's
// user: created, or emptied when it is a plain file (a link or anything else put there
// fails). The data front end calls it once its connection is ready for the transfer, so
// an upload whose data connection fails first leaves the file as it was. 0, or -1.
int openPreparedUpload(Session* data);

// Appends the next piece of the listing that LIST or NLST prepared on the data
// connection's Session to its send queue, made as the account's user; the listing is
// freed once it is done. The data front end calls it whenever the queue has run dry, so
// no more than one piece is held at a time. The bytes appended; 0 when nothing more comes.
int takeListingPiece(Session* data);

}  // namespace ornix
