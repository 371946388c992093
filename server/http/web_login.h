// The web login interface behind the HTTP front end: the link page, the login
// page, the login check, the process-wide table of web session ids and the
// style sheets, scripts and pictures a logged-in client may fetch by name from
// the web folder (the server process's current folder).
//
// Requests run on the workers of their connections; the session table is shared
// by all of them and every find, insert, check and removal takes one
// process-wide lock. Results: as stated at each function.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/list_form.h"

namespace ornix {

struct Account;
struct ChunkQueue;
struct Connection;
struct Domain;
struct Session;

constexpr uint32_t kWebSessionLifetime = 43200;     // seconds
constexpr int kWebSessionIdLength = 40;             // hexadecimal digits
constexpr int kWebSessionIdSize = kWebSessionIdLength + 1;
constexpr int kWebParameterRoom = 390;              // longer path parameters are taken as empty
constexpr int kWebLoginFieldRoom = 390;             // user name and password of a login form
constexpr int kWebSessionsPerAccount = 8;           // ids kept for one account; its oldest go first

// The exact page texts.
extern const char kWebLinkPage[];         // 145 bytes
extern const char kWebLoginPage[];        // 879 bytes
extern const char kWebPlaceholderPage[];  // 36 bytes

struct WebSessionNode {
  uint64_t creationTime = 0;              // file time (100 ns units)
  std::unique_ptr<char[]> id;
  const Account* account = nullptr;       // whose login it is; compared, never dereferenced
  WebSessionNode* left = nullptr;
  WebSessionNode* right = nullptr;
  WebSessionNode* prev = nullptr;         // node list
  WebSessionNode* next = nullptr;
};

// A binary search tree of session ids (byte-wise order) and the list of all nodes.
struct WebSessionTable {
  WebSessionNode* root = nullptr;
  ListForm<WebSessionNode> nodes;
  uint32_t lifetime = kWebSessionLifetime;

  WebSessionTable() = default;
  WebSessionTable(const WebSessionTable&) = delete;
  WebSessionTable& operator=(const WebSessionTable&) = delete;
  ~WebSessionTable();                     // frees every node and its id
};

// The one table of the process.
WebSessionTable* webSessionTable();

// Builds the response to a GET (postFlag 0) or POST (postFlag 1) of path in the
// session's send queue (headers only for version codes 10 and 11) and, for a
// file, makes it the session's download file. A login takes its form from the
// front of the receive queue; while a machine account's check for it goes on
// (loginCheckRunning), nothing is queued yet: the check's answer makes the response,
// to be sent as HandlerResultSend. Returns 0.
int handleScgiRequest(Session* session, const char* path, int versionCode, Domain* domain, Connection* connection,
                      int postFlag);
// Decodes a login form body in place: percent-decoding, then base64 (groups of 4;
// a shorter trailing group is dropped). The queue's total becomes the decoded length.
void decodeLoginForm(ChunkQueue* queue);
// Makes name, relative to the web folder, the session's download file and opens it:
// its size, or 0 when it is refused (a colon, a leading slash or backslash, a ".."
// component, a link leading out of the web folder, not a regular file), cannot be
// opened or is empty. A refused name leaves a download file that cannot be opened.
int64_t openWebFile(Session* session, const char* name);
void appendPlaceholderPage(ChunkQueue* queue);

// A new 40-digit id of account's login entered in the table, copied to id
// (kWebSessionIdSize bytes); the account's oldest ids beyond kWebSessionsPerAccount
// are removed (none for a null account). Returns id, or nullptr (id empty) when no
// id could be made.
char* createWebSessionId(WebSessionTable* table, char* id, const Account* account);
// Ends the login a connection's id stood for: removes id (empty: none) from the
// process's table and empties it.
void endWebSession(char* id);
// 1 when id is in the table and not older than its lifetime, else 0; an expired
// id is removed.
int checkWebSessionId(const char* id, WebSessionTable* table);
// The node of id; with insert a missing id is added (creation time 0, for the
// caller to set), without it nullptr.
WebSessionNode* findWebSession(WebSessionTable* table, const char* id, int insert);
// Removes the node of id; 0, or 1 when it is not in the table.
int removeWebSession(WebSessionTable* table, const char* id);
void appendWebSessionNode(WebSessionTable* table, WebSessionNode* node);
void removeWebSessionNode(WebSessionTable* table, WebSessionNode* node);  // unlinks and frees
void clearSessionNodeList(WebSessionTable* table);                        // frees every node

}  // namespace ornix
