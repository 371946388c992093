/*
 * Turns reply and message numbers into FTP control-connection lines appended to a ChunkQueue.
 * FtpReplyTable pairs each reply number with a three-digit code and an index into FtpMessageTable;
 * sendFtpReply resolves that pair and hands it to appendFtpMessageReply, while appendFtpTextReply
 * also fills a message's "%s" slot. The greeting and the domain and account message helpers copy
 * each block of a stored line list between a prefix and a suffix. Both tables are constant, and
 * nothing here keeps state between calls.
 */
#include "server/ftp/ftp_replies.h"

#include <cstring>
#include <string>

#include "foundation/config_model.h"

namespace ornix {

// An empty string marks a message that is never sent; validMessage rejects such indexes, so asking
// for message 0 or 8 appends nothing instead of a bare code line.
const char* const FtpMessageTable[kFtpMessageCount] = {
    "",                                                      // 0
    "",                                                      // 1
    "",                                                      // 2
    "File status okay; about to open data connection",       // 3
    "Command okay",                                          // 4
    "PBSZ Command accepted. Protection buffer set to 0",     // 5
    "PROT Command accepted",                                 // 6
    "File time set",                                         // 7
    "",                                                      // 8
    "",                                                      // 9
    "",                                                      // 10
    "",                                                      // 11
    "",                                                      // 12
    "",                                                      // 13
    "",                                                      // 14
    "Service closing control connection",                    // 15
    "",                                                      // 16
    "Closing data connection",                               // 17
    "Entering Passive Mode (%s,%d,%d)",                      // 18
    "User logged in, proceed",                               // 19
    "AUTH command accepted. Setting up SSL/TLS connection",  // 20
    "Path changed to \"%s\"",                                // 21
    "Renamed to \"%s\"",                                     // 22
    "Deleted \"%s\"",                                        // 23
    "\"%s\" is current path",                                // 24
    "\"%s\" created",                                        // 25
    "User name okay, need password",                         // 26
    "",                                                      // 27
    "Requested file action pending further information",     // 28
    "",                                                      // 29
    "",                                                      // 30
    "",                                                      // 31
    "Connection closed; transfer aborted",                   // 32
    "",                                                      // 33
    "Requested file action not taken: Select PASV or PORT first",  // 34
    "",                                                      // 35
    "",                                                      // 36
    "Syntax error, command unrecognized",                    // 37
    "Syntax error in parameters or arguments",               // 38
    "PBSZ Command contains unsupported argument",            // 39
    "Command not implemented",                               // 40
    "Send RNFR first, before sending RNTO",                  // 41
    "Send USER first, before sending PASS",                  // 42
    "Send PBSZ first, before sending PROT",                  // 43
    "Send AUTH first. Only secure connections accepted",     // 44
    "",                                                      // 45
    "Unknown security protocol",                             // 46
    "PROT Command contains unsupported argument",            // 47
    "Not logged in",                                         // 48
    "",                                                      // 49
    "AUTH command has been disabled for this account",       // 50
    "PROT command has been disabled for this account",       // 51
    "Requested action not taken",                            // 52
    "Path does not exist or is inaccessible",                // 53
    "File does not exist or is inaccessible",                // 54
    "Permissions not sufficient to store file",              // 55
    "Permissions not sufficient for renaming",               // 56
    "Permissions not sufficient for delete",                 // 57
    "Permissions not sufficient to create folder",           // 58
    "Could not determine file size",                         // 59
    "Could not determine file modification time",            // 60
    "",                                                      // 61
    "",                                                      // 62
    "",                                                      // 63
};

// Entries are listed seven per row, so row r, column c is reply number 7*r+c. For example, index 9
// is {"550", 53}, which sendFtpReply turns into "550 Path does not exist or is inaccessible\r\n".
const FtpReplyEntry FtpReplyTable[kFtpReplyCount + 1] = {
    {nullptr, 0},  {"530", 48}, {"331", 26}, {"503", 42}, {nullptr, 0}, {"230", 19}, {"502", 40},
    {"500", 37},   {nullptr, 0}, {"550", 53}, {"200", 4},  {"501", 38}, {"450", 34}, {"550", 54},
    {"550", 55},   {"221", 15}, {"550", 56}, {"350", 28}, {"550", 57}, {"550", 58}, {"234", 20},
    {"504", 46},   {"534", 50}, {"200", 5},  {"501", 39}, {"503", 43}, {"200", 6},  {"534", 51},
    {"504", 47},   {"503", 44}, {"550", 59}, {"550", 60},
};

namespace {

constexpr char kLineEnd[] = "\r\n";

// ChunkQueue takes an int length, so the string's size is narrowed here for every line this file
// builds.
void appendText(ChunkQueue* queue, const std::string& text) {
  appendQueueBytes(queue, text.data(), static_cast<int>(text.size()));
}

// The index is checked against the table bounds before the first character is read, so a negative
// or too-large number never reaches the array.
bool validMessage(int message) {
  return message >= 0 && message < kFtpMessageCount && FtpMessageTable[message][0] != '\0';
}

// Every block of a line list, each between prefix and suffix. The walk keeps its own
// position, so the shared message is only read.
void appendLineList(ChunkQueue* queue, const ChunkQueue* lines, const char* prefix, int prefixLength,
                    const char* suffix, int suffixLength) {
  if (!queue || !lines) return;
  // Each block of the line list is treated as one line, so a message of three blocks yields three
  // prefixed and suffixed lines. An empty block still gets its prefix and suffix.
  for (const QueueChunk* block = lines->chunks.first; block; block = block->next) {
    if (prefix && prefixLength > 0) appendQueueBytes(queue, prefix, prefixLength);
    if (block->used > 0) appendQueueBytes(queue, block->data, block->used);
    if (suffix && suffixLength > 0) appendQueueBytes(queue, suffix, suffixLength);
  }
}

}  // namespace

int sendFtpReply(int reply, ChunkQueue* queue) {
  // Reply 0 and the numbers with a null code are filtered here, so the code pointer passed on is
  // never null.
  if (!queue || reply < 1 || reply > kFtpReplyCount || !FtpReplyTable[reply].code) return 0;
  return appendFtpMessageReply(queue, FtpReplyTable[reply].code, FtpReplyTable[reply].message);
}

int appendFtpMessageReply(ChunkQueue* queue, const char* code, int message) {
  if (!queue || !code || !validMessage(message)) return 0;
  appendText(queue, std::string(code) + " " + FtpMessageTable[message] + kLineEnd);
  return 0;
}

int appendFtpTextReply(ChunkQueue* queue, const char* code, int message, const char* text) {
  if (!queue || !code || !validMessage(message)) return 0;
  std::string line = std::string(code) + " " + FtpMessageTable[message];
  // Only the first "%s" is replaced; any other text in the message, including a second "%s", is
  // sent as it stands.
  size_t mark = line.find("%s");
  // The text is inserted without any length limit.
  if (mark != std::string::npos) line.replace(mark, 2, text ? text : "");
  appendText(queue, line + kLineEnd);
  return 0;
}

int appendFtpPassiveReply(ChunkQueue* queue, const char* address, uint32_t port) {
  if (!queue) return 0;
  // A null address leaves the numbers empty, so the line still goes out with only the port pair
  // after the opening parenthesis.
  std::string numbers = address ? address : "";
  for (char& c : numbers) {
    if (c == '.') c = ',';
  }
  // The port is split into its high and low bytes; port 50000 gives 50000/256 = 195 and 50000%256
  // = 80, so the line ends "...,195,80)". The line is built here directly, not from
  // FtpMessageTable.
  appendText(queue, "227 Entering Passive Mode (" + numbers + "," + std::to_string(port / 256) + "," +
                        std::to_string(port % 256) + ")" + kLineEnd);
  return 0;
}

int appendFtpGreeting(ChunkQueue* queue, Domain* domain) {
  if (!queue) return 0;
  appendText(queue, kFtpGreetingFirstLine);
  // The banner lines get the "220- " continuation prefix (5 characters) and CR LF (2). Under the
  // FTP multi-line rule they sit inside the reply opened by the first line.
  appendDomainMessageLines(queue, domain, "220- ", 5, kLineEnd, 2);
  appendText(queue, kFtpGreetingLastLine);
  return 0;
}

void appendDomainMessageLines(ChunkQueue* queue, Domain* domain, const char* prefix, int prefixLength,
                              const char* suffix, int suffixLength) {
  if (!domain) return;
  // The domain message is resolved by getDomainMessage; appendLineList handles a null result by
  // appending nothing.
  appendLineList(queue, getDomainMessage(domain), prefix, prefixLength, suffix, suffixLength);
}

void appendAccountMessageLines(ChunkQueue* queue, Account* account, const char* prefix, int prefixLength,
                               const char* suffix, int suffixLength) {
  if (!account) return;
  // The account's own message queue is walked in place; only its chunks are read, and nothing is
  // taken out of it.
  appendLineList(queue, &account->message, prefix, prefixLength, suffix, suffixLength);
}

}  // namespace ornix
