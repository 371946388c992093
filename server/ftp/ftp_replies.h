// FTP reply texts and the lines that build replies on a control connection:
// numbered replies, composed replies ("code message\r\n" with the message's
// "%s" filled), the greeting and the banner and login-message lines.
//
// Every function appends to a send queue and returns 0; a reply or message
// number outside its table appends nothing. The tables are constant, so any
// number of connections may use them at the same time.
#pragma once

#include <cstdint>

#include "foundation/chunk_queue.h"

namespace ornix {

struct Account;
struct Domain;

constexpr int kFtpMessageCount = 64;
constexpr int kFtpReplyCount = 31;             // numbered replies 1..31

// Messages of FtpMessageTable that are sent (the others are never sent).
enum FtpMessage {
  FtpMsgFileStatusOk = 3,          // "150 " before a transfer
  FtpMsgCommandOk = 4,             // "200 " after PORT
  FtpMsgPbszAccepted = 5,
  FtpMsgProtAccepted = 6,
  FtpMsgFileTimeSet = 7,           // "200 " after MDTM with a time
  FtpMsgClosingControl = 15,
  FtpMsgClosingData = 17,          // "226 "
  FtpMsgPassiveMode = 18,          // "227 ", see appendFtpPassiveReply
  FtpMsgLoggedIn = 19,
  FtpMsgAuthAccepted = 20,
  FtpMsgPathChanged = 21,          // "250 " after CWD and CDUP, %s = client view
  FtpMsgRenamed = 22,              // "250 " after RNTO
  FtpMsgDeleted = 23,              // "250 " after DELE and RMD
  FtpMsgCurrentPath = 24,          // "257 " after PWD and XPWD
  FtpMsgCreated = 25,              // "257 " after MKD
  FtpMsgNeedPassword = 26,
  FtpMsgPendingInfo = 28,
  FtpMsgTransferAborted = 32,      // "426 "
  FtpMsgSelectPasvOrPort = 34,
  FtpMsgUnrecognized = 37,
  FtpMsgBadArguments = 38,
  FtpMsgPbszUnsupported = 39,
  FtpMsgNotImplemented = 40,
  FtpMsgRnfrFirst = 41,            // "503 " for an RNTO with no rename pending
  FtpMsgUserFirst = 42,
  FtpMsgPbszFirst = 43,
  FtpMsgAuthFirst = 44,
  FtpMsgUnknownSecurity = 46,
  FtpMsgProtUnsupported = 47,
  FtpMsgNotLoggedIn = 48,
  FtpMsgAuthDisabled = 50,
  FtpMsgProtDisabled = 51,
  FtpMsgActionNotTaken = 52,       // "550 " after a failed data set-up
  FtpMsgPathInaccessible = 53,
  FtpMsgFileInaccessible = 54,
  FtpMsgCannotStore = 55,
  FtpMsgCannotRename = 56,
  FtpMsgCannotDelete = 57,
  FtpMsgCannotCreateFolder = 58,
  FtpMsgNoFileSize = 59,
  FtpMsgNoFileTime = 60,
};

// Numbered replies of sendFtpReply (code, message).
enum FtpReply {
  FtpReplyNotLoggedIn = 1,         // 530 48
  FtpReplyNeedPassword = 2,        // 331 26
  FtpReplyUserFirst = 3,           // 503 42
  FtpReplyLoggedIn = 5,            // 230 19
  FtpReplyNotImplemented = 6,      // 502 40
  FtpReplyUnrecognized = 7,        // 500 37
  FtpReplyPathInaccessible = 9,    // 550 53
  FtpReplyCommandOk = 10,          // 200 4
  FtpReplyBadArguments = 11,       // 501 38
  FtpReplySelectPasvOrPort = 12,   // 450 34
  FtpReplyFileInaccessible = 13,   // 550 54
  FtpReplyCannotStore = 14,        // 550 55
  FtpReplyClosing = 15,            // 221 15
  FtpReplyCannotRename = 16,       // 550 56
  FtpReplyPendingInfo = 17,        // 350 28
  FtpReplyCannotDelete = 18,       // 550 57
  FtpReplyCannotCreateFolder = 19, // 550 58
  FtpReplyAuthAccepted = 20,       // 234 20
  FtpReplyUnknownSecurity = 21,    // 504 46
  FtpReplyAuthDisabled = 22,       // 534 50
  FtpReplyPbszAccepted = 23,       // 200 5
  FtpReplyPbszUnsupported = 24,    // 501 39
  FtpReplyPbszFirst = 25,          // 503 43
  FtpReplyProtAccepted = 26,       // 200 6
  FtpReplyProtDisabled = 27,       // 534 51
  FtpReplyProtUnsupported = 28,    // 504 47
  FtpReplyAuthFirst = 29,          // 503 44
  FtpReplyNoFileSize = 30,         // 550 59
  FtpReplyNoFileTime = 31,         // 550 60
};

struct FtpReplyEntry {
  const char* code;                // three digits
  int message;                     // index into FtpMessageTable
};

// Default reply texts, indexed from 0; entries that are never sent are empty.
extern const char* const FtpMessageTable[kFtpMessageCount];
// Index 0 and the unused numbers 4 and 8 have a null code.
extern const FtpReplyEntry FtpReplyTable[kFtpReplyCount + 1];

// First and closing lines of the greeting.
constexpr const char* kFtpGreetingFirstLine = "220- Ornix Velmora Service (Version 4)\r\n";
constexpr const char* kFtpGreetingLastLine = "220  \r\n";

// Appends code, one space, the reply's message and CR LF; 0 (nothing for an unknown number).
int sendFtpReply(int reply, ChunkQueue* queue);
// Appends code (three digits), one space, the message's text and CR LF; 0.
int appendFtpMessageReply(ChunkQueue* queue, const char* code, int message);
// The same with the message's "%s" replaced by text (any length; a null text counts as empty); 0.
int appendFtpTextReply(ChunkQueue* queue, const char* code, int message, const char* text);
// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)\r\n": address's dots become commas; 0.
int appendFtpPassiveReply(ChunkQueue* queue, const char* address, uint32_t port);
// The whole greeting: first line, the domain's banner lines as "220- " lines, closing line; 0.
int appendFtpGreeting(ChunkQueue* queue, Domain* domain);

// For each line of the domain's message (the master's for a slave): prefix, line, suffix.
// Nothing for a null domain or an empty message. Only reads the shared message.
void appendDomainMessageLines(ChunkQueue* queue, Domain* domain, const char* prefix, int prefixLength,
                              const char* suffix, int suffixLength);
// The same over the account's login message (nothing for a null account).
void appendAccountMessageLines(ChunkQueue* queue, Account* account, const char* prefix, int prefixLength,
                               const char* suffix, int suffixLength);

}  // namespace ornix
