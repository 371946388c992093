/*
 * Builds the web login interface's responses. handleScgiRequest matches the request path against
 * one pattern and reads its sid and pid parameters. It then queues the link page, the login page,
 * the placeholder page or a web-folder file, and finally prepends an HTTP head sized from what it
 * queued. A login form's body goes through decodeLoginForm and loginFromForm to authenticateUser,
 * and a successful login gets a new id from createWebSessionId. The ids live in one process-wide
 * table, which is a tree plus a creation-ordered list under one recursive lock, so table functions
 * can call each other while holding it.
 */
#include "server/http/web_login.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffered_file.h"
#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/password_hash.h"
#include "foundation/regex.h"
#include "foundation/text_fields.h"
#include "platform/file.h"
#include "server/engine/authentication.h"
#include "server/engine/login_checks.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/http/http_front_end.h"

namespace ornix {

const char kWebLinkPage[] =
    "<html><head></head><body><h1>FTP Service (Version 3.0)</h1>FTP server HTML interface<br><br>"
    "<a href=\"scgi?\">Click here</a> to login</body></html>";

// The page's script joins login and password with a newline, encodes the result and posts it as
// field fd to pid=dologin, which is the body loginFromForm expects.
const char kWebLoginPage[] =
    "<html>      <head>      <title>FTP Server HTML interface login page</title>      <script type=\"text/javascript\" src=\"scgi?pid=base64.js\">"
    "</script>      <script type=\"text/javascript\">function format_and_send() { document.sendform.fd.value = document.loginform.login.value + \"\\n\" + document.loginform.pass.value; document.sendform.fd.value = encode(document.sendform.fd.value); document.sendform.submit(); return false; }</script>"
    "      </head>      <body>      <form name=\"loginform\" action=\"\" onsubmit=\"return format_and_send();\">"
    "      Login&nbsp;&nbsp;&nbsp;&nbsp;<input type=\"text\" name=\"login\">      <br>      Password&nbsp;<input type=\"password\" name=\"pass\">"
    "      <br>      <input type=\"submit\" value=\"login\">     </form>     <form name=\"sendform\" method=\"POST\" action=\"scgi?sid=0&pid=dologin\">"
    "     <input type=\"hidden\" name=\"fd\" value=\"\">     </form>     </body>     </html>";

const char kWebPlaceholderPage[] = "<html><body>server ftp</body></html>";

namespace {

// Groups: 1 sid, 2 pid, 3 enc, 4 file, 5 dat, 6 login.
constexpr const char kScgiPattern[] =
    "/?scgi\\?"
    "(?:&?sid=([0-9a-fA-F]*))?"
    "(?:&?pid=([.\\\\0-9a-zA-Z/_:-]*))?"
    "(?:&?enc=([.0-9a-zA-Z/_-]*))?"
    "(?:&?file=([a-zA-Z0-9_.]*))?"
    "(?:&?dat=([^&]*))?"
    "(?:&?login=([^&]*))?";
constexpr int kSidGroup = 1;
constexpr int kPidGroup = 2;

constexpr const char kTypeHtml[] = "Content-Type: text/html\r\n";
constexpr const char kTypeGif[] = "Content-Type: image/gif\r\n";
constexpr const char kTypeJpeg[] = "Content-Type: image/jpeg\r\n";
constexpr const char kTypeScript[] = "Content-Type: application/x-javascript\r\n";
constexpr const char kTypeCss[] = "Content-Type: text/css\r\n";

// File time counts 100 ns units, so a difference of 432,000,000,000 units is 43,200 seconds.
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

// The lock is recursive because createWebSessionId and checkWebSessionId hold it while calling
// removeWebSession and findWebSession, which lock it again; a plain mutex would deadlock there.
std::recursive_mutex& webSessionLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The value of a group of the last match; empty when it did not take part or is too long.
std::string groupValue(const CompiledRegex& regex, int pairs, const char* subject, int group) {
  if (group >= pairs) return {};
  const int start = regex.matchVector[2 * group];
  const int end = regex.matchVector[2 * group + 1];
  // matchVector holds a start and end offset per group, and a negative start means the group did
  // not take part. A group at offsets 10 to 19 gives 9 characters, while a 391-character value is
  // returned empty, so an overlong pid acts as if it were absent.
  if (start < 0 || end < start || end - start > kWebParameterRoom) return {};
  return std::string(subject + start, static_cast<size_t>(end - start));
}

// The content type of a file the logged-in client may fetch, or nullptr.
const char* fileContentType(const std::string& pid) {
  // The last dot decides, so "a.b.css" is taken as ".css". The comparison ignores case, so "X.JPG"
  // gets image/jpeg, and any other extension gives nullptr and therefore the placeholder page.
  const size_t dot = pid.rfind('.');
  if (dot == std::string::npos) return nullptr;
  const char* extension = pid.c_str() + dot;
  if (strcasecmp(extension, ".css") == 0) return kTypeCss;
  if (strcasecmp(extension, ".js") == 0) return kTypeScript;
  if (strcasecmp(extension, ".gif") == 0) return kTypeGif;
  if (strcasecmp(extension, ".jpg") == 0) return kTypeJpeg;
  return nullptr;
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  // '=' also maps to 63 here; decodeLoginForm checks for padding by looking at the character
  // itself.
  return 63;  // '/' and everything outside the alphabet
}

// A web file name stays inside the web folder: no colon, no leading slash, no ".."
// component, and (links resolved) its target lies below the folder and is a regular
// file. The resolved path, or empty when refused.
std::string resolveWebFile(const char* name) {
  std::string relative(name ? name : "");
  // Backslashes become separators first, so "..\\x" is caught by the ".." component check below.
  for (char& c : relative)
    if (c == '\\') c = '/';
  if (relative.empty() || relative[0] == '/' || relative.find(':') != std::string::npos) return {};
  // The condition start <= size also examines a trailing empty component. For example, "a/../b"
  // splits into "a", ".." and "b" and is refused at "..".
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return {};
    start = end + 1;
  }
  char folder[PATH_MAX];
  char target[PATH_MAX];
  // realpath of "." gives the web folder. Resolving the name follows its links, so a link out of
  // the folder is caught by the prefix test, and a missing file fails here.
  if (!realpath(".", folder) || !realpath(relative.c_str(), target)) return {};
  std::string base(folder);
  // The trailing slash keeps a folder such as /srv/web from accepting a target under /srv/webx.
  if (base != "/") base += '/';
  if (std::strncmp(target, base.c_str(), base.size()) != 0) return {};
  struct stat info = {};
  // stat follows the resolved path; folders and devices are refused.
  if (stat(target, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return target;
}

void wipeQueue(ChunkQueue* queue) {
  wipeChunkQueue(queue);
}

// Takes the user name and password of a login form from the receive queue and
// authenticates them; the account or nullptr (also while a check goes on in later).
// Nothing of the password outlives the call.
Account* loginFromForm(Session* session, Domain* domain, Connection* connection, const LoginResume& later) {
  ChunkQueue* queue = &session->receiveQueue;
  // The three bytes "fd=" are the form's field name and are dropped before decoding.
  discardQueueBytes(queue, 3);  // "fd="
  decodeLoginForm(queue);
  char name[kWebLoginFieldRoom + 1] = {};
  char password[kWebLoginFieldRoom + 1] = {};
  // The decoded text holds the user name on its first line and the password on its second; each
  // buffer keeps one byte for the terminator.
  const int nameLength = takeQueueLine(queue, name, sizeof name, nullptr);
  const int passwordLength = takeQueueLine(queue, password, sizeof password, nullptr);
  // Both are decoded bytes: one holding a NUL would reach the check cut short.
  const bool withoutNul = std::strlen(name) == static_cast<size_t>(nameLength) &&
                    std::strlen(password) == static_cast<size_t>(passwordLength);
  Account* account = withoutNul ? authenticateUser(domain, name, connection, password, nullptr, later) : nullptr;
  // Only the password is cleansed here; the queue that held the decoded form is wiped next.
  OPENSSL_cleanse(password, sizeof password);
  wipeQueue(queue);
  // Resetting the receive side lets the next request on the connection start from an empty receive
  // state.
  resetReceiveSide(session);
  return account;
}

void appendText(ChunkQueue* queue, const char* text) {
  appendQueueBytes(queue, text, static_cast<int>(std::strlen(text)));
}

// The session's login is now account's (none: refused): a new id stands for it, and
// its home is the current folder. True when logged in.
bool takeWebLogin(Session* session, Account* account) {
  // The account is stored even when it is null, so a refused login clears any earlier account of
  // the session.
  session->account = account;
  if (!account) return false;
  char id[kWebSessionIdSize];
  HttpExchange* exchange = httpExchangeOf(session);
  // The id reaches the exchange only when it was made and an exchange exists; the login counts
  // either way.
  if (createWebSessionId(webSessionTable(), id, account) && exchange)
    std::memcpy(exchange->webSessionId, id, kWebSessionIdSize);
  // A home longer than currentFolder is cut short by snprintf.
  std::snprintf(session->currentFolder, sizeof session->currentFolder, "%s", account->home);
  return true;
}

// Puts the response's head in front of its body, the bytes queued after queuedBefore
// or a file of fileLength bytes (only for version codes 10 and 11): 200 with the body's
// length, or 404 and the close for an empty body.
void prependResponseHead(Session* session, int versionCode, int queuedBefore, bool isFile, int64_t fileLength,
                         const char* contentType) {
  ChunkQueue* out = &session->sendQueue;
  // The length is taken before the head is prepended, counting only bytes queued since
  // queuedBefore. With queuedBefore 100 and a total of 136 after the placeholder page, the length
  // is 36.
  const int64_t contentLength = isFile ? fileLength : out->total - queuedBefore;
  // Other version codes get the body without a head.
  if (versionCode != HttpVersion10 && versionCode != HttpVersion11) return;
  std::string head = versionCode == HttpVersion10 ? "HTTP/1.0" : "HTTP/1.1";
  // A zero length, including a refused, missing or empty file, gives 404 and clears
  // keepConnection.
  if (contentLength >= 1) {
    head += " 200 OK\r\n";
    head += session->keepConnection == 1 ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
    head += contentType;
    head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  } else {
    head += " 404 Not Found\r\nConnection: Close\r\n";
    session->keepConnection = 0;
  }
  head += "\r\n";
  prependQueueBytes(out, head.data(), static_cast<int>(head.size()));
}

// Returns the slot that holds id or would hold it, so callers can insert or unlink through it; the
// tree is ordered by strcmp.
WebSessionNode** findLink(WebSessionTable* table, const char* id) {
  WebSessionNode** link = &table->root;
  while (*link) {
    const int order = std::strcmp(id, (*link)->id.get());
    if (order == 0) break;
    link = order < 0 ? &(*link)->left : &(*link)->right;
  }
  return link;
}

}  // namespace

WebSessionTable::~WebSessionTable() { clearSessionNodeList(this); }

WebSessionTable* webSessionTable() {
  static WebSessionTable table;
  return &table;
}

void appendPlaceholderPage(ChunkQueue* queue) { appendText(queue, kWebPlaceholderPage); }

void decodeLoginForm(ChunkQueue* queue) {
  // The whole body is taken out and the queue reinitialised, so only the decoded bytes go back in.
  std::vector<char> input(static_cast<size_t>(queue->total));
  const int length = takeQueueBytes(queue, input.data(), queue->total);
  input.resize(static_cast<size_t>(length));
  initChunkQueue(queue);

  // Percent-decoding: "%" and the two characters after it always give one byte.
  std::vector<unsigned char> plain;
  plain.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '%') {
      plain.push_back(static_cast<unsigned char>(input[i]));
      continue;
    }
    int value = 0;
    size_t taken = 0;
    // Up to two hex digits are read. "%4" at the end gives byte 4, and "%zz" gives byte 0.
    while (taken < 2 && i + 1 + taken < input.size()) {
      const int digit = hexDigitValue(input[i + 1 + taken]);
      if (digit < 0) break;
      value = value * 16 + digit;
      ++taken;
    }
    plain.push_back(static_cast<unsigned char>(value));
    // The skip is at most 2 and never past the end. For input "%4", i=0 skips one byte, so the
    // loop ends.
    i += 2 < input.size() - i - 1 ? 2 : input.size() - i - 1;
  }

  std::vector<char> output;
  output.reserve(plain.size() / 4 * 3);
  // Only full groups of four are decoded. A '=' in third place yields one byte, a '=' in fourth
  // place yields two, and otherwise the group yields three.
  for (size_t i = 0; i + 4 <= plain.size(); i += 4) {
    const uint32_t bits = (base64Value(plain[i]) << 18) | (base64Value(plain[i + 1]) << 12) |
                          (base64Value(plain[i + 2]) << 6) | base64Value(plain[i + 3]);
    output.push_back(static_cast<char>(bits >> 16));
    if (plain[i + 2] == '=') continue;
    output.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (plain[i + 3] == '=') continue;
    output.push_back(static_cast<char>(bits & 0xFF));
  }
  if (!output.empty()) appendQueueBytes(queue, output.data(), static_cast<int>(output.size()));
  // All three buffers held the password in some form and are cleansed before they are freed.
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(output.data(), output.size());
}

int64_t openWebFile(Session* session, const char* name) {
  const std::string path = resolveWebFile(name);
  // The download file is replaced on every call, even for a refused name, because the path is set
  // before the checks.
  setFilePath(&session->transferFile, path.c_str());
  session->downloadFile = &session->transferFile;
  if (path.empty() || openFile(&session->transferFile, FileModeRead) != 0) return 0;
  const int64_t size = queryFileSize(&session->transferFile);
  // A failed or zero size gives 0, which prependResponseHead turns into 404.
  return size > 0 ? size : 0;
}

int handleScgiRequest(Session* session, const char* path, int versionCode, Domain* domain, Connection* connection,
                      int /*postFlag*/) {
  ChunkQueue* out = &session->sendQueue;
  // queuedBefore marks where this response's body starts, so bytes already queued are not counted
  // in Content-Length.
  const int queuedBefore = out->total;
  const char* contentType = kTypeHtml;
  bool isFile = false;
  int64_t fileLength = 0;

  CompiledRegex regex;
  // A pattern that fails to compile is treated like no match and gets the link page.
  const int pairs = compileRegex(kScgiPattern, nullptr, nullptr, &regex) == 0 ? matchRegex(&regex, path, -1)
                                                                              : kRegexFailed;
  if (pairs < 1) {
    appendText(out, kWebLinkPage);
  } else {
    const std::string sid = groupValue(regex, pairs, path, kSidGroup);
    const std::string pid = groupValue(regex, pairs, path, kPidGroup);
    // A login needs both an account on the session and a live sid; checkWebSessionId removes an
    // expired id.
    bool loggedIn = session->account && checkWebSessionId(sid.c_str(), webSessionTable()) == 1;
    if (!loggedIn) {
      // Before login, only dologin and base64.js are served, because the login page needs that
      // script; any other pid gets the login page.
      if (strcasecmp(pid.c_str(), "dologin") == 0) {
        // The connection's login changes: the id of its last one is done with.
        if (HttpExchange* exchange = httpExchangeOf(session)) endWebSession(exchange->webSessionId);
        // A machine account's check answers later, with the page a login gets here.
        auto later = [versionCode, queuedBefore](Connection* c, Account* account) {
          Session* s = &c->session;
          if (takeWebLogin(s, account)) appendPlaceholderPage(&s->sendQueue);
          prependResponseHead(s, versionCode, queuedBefore, false, 0, kTypeHtml);
          return static_cast<int>(HandlerResultSend);
        };
        Account* account = loginFromForm(session, domain, connection, later);
        // No head is queued here; the lambda builds the whole response when the check answers.
        if (loginCheckRunning(connection)) {
          releaseRegex(&regex);
          return 0;
        }
        // A successful login falls into the logged-in branch below. Because "dologin" has no dot,
        // that branch queues the placeholder page.
        loggedIn = takeWebLogin(session, account);
      } else if (strcasecmp(pid.c_str(), "base64.js") == 0) {
        fileLength = openWebFile(session, "base64.js");
        isFile = true;
        contentType = kTypeScript;
      } else {
        appendText(out, kWebLoginPage);
      }
    }
    if (loggedIn) {
      if (const char* type = fileContentType(pid)) {
        fileLength = openWebFile(session, pid.c_str());
        isFile = true;
        contentType = type;
      } else {
        appendPlaceholderPage(out);
      }
    }
  }
  releaseRegex(&regex);
  prependResponseHead(session, versionCode, queuedBefore, isFile, fileLength, contentType);
  return 0;
}

// ---- the session table --------------------------------------------------------------------

void appendWebSessionNode(WebSessionTable* table, WebSessionNode* node) {
  std::lock_guard<std::recursive_mutex> guard(webSessionLock());
  listAppend(table->nodes, node);
}

void removeWebSessionNode(WebSessionTable* table, WebSessionNode* node) {
  std::lock_guard<std::recursive_mutex> guard(webSessionLock());
  listUnlink(table->nodes, node);
  // Only the list link is undone here; removeWebSession must take the node out of the tree before
  // calling this.
  delete node;
}

void clearSessionNodeList(WebSessionTable* table) {
  std::lock_guard<std::recursive_mutex> guard(webSessionLock());
  listDeleteAll(table->nodes);
  // The tree's nodes were all freed with the list, so root is cleared as well.
  table->root = nullptr;
}

WebSessionNode* findWebSession(WebSessionTable* table, const char* id, int insert) {
  if (!id) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(webSessionLock());
  WebSessionNode** link = findLink(table, id);
  // A missing id without insert returns the empty slot, which is nullptr.
  if (*link || !insert) return *link;
  auto* node = new WebSessionNode;
  const size_t length = std::strlen(id);
  node->id = std::make_unique<char[]>(length + 1);
  std::memcpy(node->id.get(), id, length + 1);
  *link = node;
  appendWebSessionNode(table, node);
  return node;
}

int removeWebSession(WebSessionTable* table, const char* id) {
  if (!id) return 1;
  std::lock_guard<std::recursive_mutex> guard(webSessionLock());
  WebSessionNode** link = findLink(table, id);
  WebSessionNode* node = *link;
  if (!node) return 1;
  if (!node->left) {
    *link = node->right;
  } else if (!node->right) {
    *link = node->left;
  } else {
    // Two children: the leftmost node of the right subtree takes the node's place.
    WebSessionNode** successorLink = &node->right;
    while ((*successorLink)->left) successorLink = &(*successorLink)->left;
    WebSessionNode* successor = *successorLink;
    *successorLink = successor->right;
    // When the successor is node's right child, the earlier assignment already set node->right to
    // the successor's right subtree, so the successor keeps that subtree.
    successor->left = node->left;
    successor->right = node->right;
    *link = successor;
  }
  removeWebSessionNode(table, node);
  return 0;
}

char* createWebSessionId(WebSessionTable* table, char* id, const Account* account) {
  id[0] = 0;
  const uint64_t now = plat::getSystemTimeAsFileTime();
  char text[kPasswordHashBufferSize] = {};
  // The text is the hex form of the high and low 32 bits of the time. hashPassword replaces it
  // with its hash, and the id is the hash's last 40 characters plus the terminator.
  std::snprintf(text, sizeof text, "%x%x", static_cast<unsigned>(now >> 32), static_cast<unsigned>(now));
  if (hashPassword(text, static_cast<int>(std::strlen(text))) != kPasswordHashLength) return nullptr;
  std::memcpy(id, text + kPasswordHashLength - kWebSessionIdLength, kWebSessionIdSize);
  std::lock_guard<std::recursive_mutex> guard(webSessionLock());
  // Ids are looked up only by clients that present them, so most are never seen
  // again: drop the expired ones here (the list is in creation order), or every
  // login would stay in memory for the life of the process.
  while (table->nodes.first && now > table->nodes.first->creationTime &&
         (now - table->nodes.first->creationTime) / kFileTimeUnitsPerSecond > table->lifetime) {
    removeWebSession(table, table->nodes.first->id.get());
  }
  if (account) {
    int kept = 0;
    for (WebSessionNode* node = table->nodes.first; node; node = node->next) kept += node->account == account;
    // The oldest matching nodes go first until fewer than the limit remain. With 8 kept, one is
    // removed, so the new id makes 8.
    for (WebSessionNode* node = table->nodes.first; node && kept >= kWebSessionsPerAccount;) {
      WebSessionNode* next = node->next;
      if (node->account == account) {
        removeWebSession(table, node->id.get());
        --kept;
      }
      node = next;
    }
  }
  // An id that is already in the table is reused, and its time and account are overwritten.
  if (WebSessionNode* node = findWebSession(table, id, 1)) {
    node->creationTime = now;
    node->account = account;
  }
  return id;
}

void endWebSession(char* id) {
  // An empty id stands for no login.
  if (!id[0]) return;
  removeWebSession(webSessionTable(), id);
  id[0] = 0;
}

int checkWebSessionId(const char* id, WebSessionTable* table) {
  std::lock_guard<std::recursive_mutex> guard(webSessionLock());
  WebSessionNode* node = findWebSession(table, id, 0);
  if (!node) return 0;
  const uint64_t now = plat::getSystemTimeAsFileTime();
  // A clock that went backwards gives an elapsed time of 0, so the id stays valid.
  const uint64_t elapsed = now > node->creationTime ? (now - node->creationTime) / kFileTimeUnitsPerSecond : 0;
  if (elapsed <= table->lifetime) return 1;
  removeWebSession(table, id);
  return 0;
}

}  // namespace ornix
