// The web login interface: exact pages and headers, the login check with what
// reaches the log, the session-id table with its expiry, and which web files a
// client can fetch (the web folder is the current folder: a fresh one per test).
#include "server/http/web_login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/log_writer.h"
#include "foundation/password_hash.h"
#include "platform/file.h"
#include "server/engine/connection.h"
#include "server/engine/front_end_dispatch.h"
#include "tests/server/server_test_support.h"
#include "server/http/http_front_end.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSecond = 10000000;  // file-time units

std::string queueText(ChunkQueue* queue) {
  // Copies all queue->total bytes into a string of that length; peekQueueBytes reads them without
  // removing them, so the queue is left as it was.
  std::string text(static_cast<size_t>(queue->total), '\0');
  peekQueueBytes(queue, text.data(), static_cast<int>(text.size()));
  return text;
}

using test_support::hashOf;

// Used as the log hook's callback: userData carries the address of the fixture's lines_ vector,
// and each logged line is appended to it. The two int arguments are ignored.
void collectLine(const char* text, int, int, uintptr_t userData) {
  reinterpret_cast<std::vector<std::string>*>(userData)->push_back(text);
}

// Creates any parent folders first, so names like "sub/pic.GIF" can be written into the web
// folder.
void writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class WebLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the log hook at collectLine with lines_ as its user data, so tests can check exactly
    // which lines reach the log.
    hook_ = {1, collectLine, reinterpret_cast<uintptr_t>(&lines_)};
    root_.logHook = &hook_;
    domain_ = addDomain(&root_, "web", 1, "", 80, ProtocolHttp);
    // Bob's stored hash is hashOf("right"), so only forms carrying that password log in; the
    // account must also be enabled.
    bob_ = addAccount(domain_, "bob", hashOf("right").c_str(), "/srv/bob", 0x44);
    bob_->enabled = 1;
    c_ = new Connection;
    initConnection(c_);
    c_->domain = domain_;
    snprintf(c_->peerAddressText, sizeof c_->peerAddressText, "127.0.0.1");
    c_->sendSource = sendSource;
    // Attaching the exchange gives httpExchangeOf a place to keep webSessionId, which loginId and
    // the session table rely on.
    attachHttpExchange(&c_->session);  // where the connection keeps its login's id, as the front end does
    // Each test gets a fresh current folder that serves as the web folder. base_ is the root that
    // CurrentFolder reports, and the refusal test writes files there as a location outside the web
    // folder.
    current_ = std::make_unique<test_support::CurrentFolder>("ornix_web", "www");
    base_ = current_->root();
    folder_ = current_->path();
  }
  void TearDown() override {
    // Freeing the connection before the folder goes away also drops any ids its logins left in the
    // shared session table, as the bounded-ids test checks.
    freeConnection(c_);
    current_.reset();
  }

  // Runs one request as the parser hands it over (body at the front of the receive queue).
  std::string request(const char* path, int version = HttpVersion11, const std::string& body = "", int post = 0) {
    Session* s = &c_->session;
    // Both queues are cleared so each request starts empty. keepConnection is then set from the
    // version, and the handler may clear it again: refused requests leave it at 0.
    resetSendSide(s);
    resetReceiveSide(s);
    s->keepConnection = version == HttpVersion11 ? 1 : 0;
    appendQueueBytes(&s->receiveQueue, body.data(), static_cast<int>(body.size()));
    // The handler must report 0 for every request. The returned text is only the send queue: for
    // file downloads it holds just the headers, and the body comes from downloadFile through
    // sendSource.
    EXPECT_EQ(handleScgiRequest(s, path, version, domain_, c_, post), 0);
    return queueText(&s->sendQueue);
  }
  // Everything the send source yields: the queue, then the download file.
  std::string sendAll() {
    Session* s = &c_->session;
    // A download file must be opened before sendSource can read from it. A file that cannot be
    // opened yields the "<cannot open>" marker instead of output.
    if (s->downloadFile && openFile(s->downloadFile, FileModeRead) != 0) return "<cannot open>";
    std::string sent;
    char buffer[kIoBufferSize];
    int length = 0;
    while (sendSource(c_, buffer, &length, kIoBufferSize) == 0) sent.append(buffer, static_cast<size_t>(length));
    return sent;
  }
  // Sends the form as a POST body (post = 1) to the dologin page, the same target the login page's
  // form uses.
  std::string loginAs(const char* form) { return request("/scgi?sid=0&pid=dologin", HttpVersion11, form, 1); }
  // The id the connection's last login was given; empty when it has none.
  std::string loginId() { return httpExchangeOf(&c_->session)->webSessionId; }

  DomainRoot root_;
  LogHook hook_;
  std::vector<std::string> lines_;
  Domain* domain_ = nullptr;
  Account* bob_ = nullptr;
  Connection* c_ = nullptr;
  std::unique_ptr<test_support::CurrentFolder> current_;
  fs::path base_, folder_;
};

// Builds the exact 200 header the handler emits: Connection, Content-Type, then Content-Length,
// then a blank line.
std::string ok(const char* type, size_t length, const char* connection = "Keep-Alive") {
  return std::string("HTTP/1.1 200 OK\r\nConnection: ") + connection + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}
// Refusals get a bare 404 that closes the connection and has no body or length.
const std::string kNotFound11 = "HTTP/1.1 404 Not Found\r\nConnection: Close\r\n\r\n";

TEST_F(WebLogin, PagesHaveTheirExactSizesAndParts) {
  // The page lengths are fixed here because PagesByPath and the login tests expect these exact
  // Content-Length values (145, 879, 36).
  EXPECT_EQ(strlen(kWebLinkPage), 145u);
  EXPECT_EQ(strlen(kWebLoginPage), 879u);
  EXPECT_EQ(strlen(kWebPlaceholderPage), 36u);
  const std::string login = kWebLoginPage;
  // The login page is a single line: it contains no '\n' anywhere.
  EXPECT_EQ(login.find('\n'), std::string::npos);
  for (const char* part : {"<title>FTP Server HTML interface login page</title>", "src=\"scgi?pid=base64.js\"",
                           "function format_and_send()", "encode(", "name=\"loginform\"",
                           "Login&nbsp;&nbsp;&nbsp;&nbsp;<input type=\"text\" name=\"login\">",
                           "Password&nbsp;<input type=\"password\" name=\"pass\">", "value=\"login\"",
                           "method=\"POST\" action=\"scgi?sid=0&pid=dologin\"",
                           "<input type=\"hidden\" name=\"fd\" value=\"\">"})
    EXPECT_NE(login.find(part), std::string::npos) << part;
  ChunkQueue queue;
  appendPlaceholderPage(&queue);
  EXPECT_EQ(queueText(&queue), kWebPlaceholderPage);
}

TEST_F(WebLogin, PagesByPath) {
  const std::string linkPage = ok("text/html", 145) + kWebLinkPage;
  const std::string loginPage = ok("text/html", 879) + kWebLoginPage;
  // "/" and "/index.html" give the link page. Any path containing scgi with no pid, with pid
  // "login.htm", or with "LOGIN" gives the login page, so pid matching ignores case, and a leading
  // "/x/" or a missing slash makes no difference.
  EXPECT_EQ(request("/"), linkPage);
  EXPECT_EQ(request("/index.html"), linkPage);
  EXPECT_EQ(request("/scgi?"), loginPage);
  EXPECT_EQ(request("scgi?pid=login.htm"), loginPage);
  EXPECT_EQ(request("/x/scgi?sid=12&pid=LOGIN"), loginPage);
  // Not logged in: a file name alone gives the login page, not the file.
  writeFile("style.css", "body{}");
  EXPECT_EQ(request("/scgi?pid=style.css"), loginPage);
  // For HTTP/1.0 the 1.1 header is reused with its first 8 characters ("HTTP/1.1") replaced and
  // Connection set to Close.
  EXPECT_EQ(request("/scgi?", HttpVersion10),
            "HTTP/1.0" + ok("text/html", 879, "Close").substr(8) + kWebLoginPage);
  // Without a version text: the page alone.
  EXPECT_EQ(request("/", HttpVersionNone), kWebLinkPage);
  // Fetching pages never logs anyone in.
  EXPECT_EQ(c_->session.account, nullptr);
}

TEST_F(WebLogin, LoginSetsAccountAndHomeAndKeepsThePasswordOutOfTheLog) {
  // A correct form returns the placeholder page, sets the account and its home as the current
  // folder, and keeps the connection open.
  EXPECT_EQ(loginAs("fd=Ym9iCnJpZ2h0"), ok("text/html", 36) + kWebPlaceholderPage);
  EXPECT_EQ(c_->session.account, bob_);
  EXPECT_STREQ(c_->session.currentFolder, "/srv/bob");
  EXPECT_EQ(c_->session.keepConnection, 1);
  ASSERT_EQ(lines_.size(), 1u);
  // Exactly one line is logged, naming the peer address and the account.
  EXPECT_EQ(lines_[0], "Connection from 127.0.0.1 logged into account bob");

  struct Case {
    const char* form;
    const char* why;
  };
  // Each refusal is a form that must not log in: bad passwords, bad encoding, no body, or NUL
  // bytes added to the name or password.
  const Case refusals[] = {
      {"fd=Ym9iCndyb25n", "wrong password"},
      {"fd=Ym9iCnJpZ2g%3D", "a prefix of the password"},
      {"fd=!!!!", "not base64"},
      {"", "no form at all"},
      {"fd=Ym9iCnJpZ2h0AHg%3D", "the password, then a NUL and more"},
      {"fd=Ym9iCnJpZ2h0AA%3D%3D", "the password and a NUL"},
      {"fd=Ym9iAHp6CnJpZ2h0", "the name, a NUL and more"},
  };
  for (const Case& tc : refusals) {
    SCOPED_TRACE(tc.why);
    lines_.clear();
    // Every refusal gives the same bare 404 and closes the connection.
    EXPECT_EQ(loginAs(tc.form), kNotFound11);
    EXPECT_EQ(c_->session.account, nullptr);
    EXPECT_EQ(c_->session.keepConnection, 0);
    for (const std::string& line : lines_) {
      // No log line may contain the wrong password that was tried or the start of the real one
      // ("righ"), whatever the refusal.
      EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
      EXPECT_EQ(line.find("righ"), std::string::npos) << line;
    }
  }
}

TEST_F(WebLogin, LoggedInConnectionFetchesFilesWithAValidId) {
  writeFile("style.css", "body{}");
  writeFile("sub/pic.GIF", "GIF89a");
  writeFile("photo.jpg", "jpeg");
  writeFile("app.js", "var a;");
  ASSERT_EQ(loginAs("fd=Ym9iCnJpZ2h0"), ok("text/html", 36) + kWebPlaceholderPage);
  // checkWebSessionId returns 1 for an id that is in the table and not expired.
  ASSERT_EQ(checkWebSessionId(loginId().c_str(), webSessionTable()), 1);
  const std::string sid = "/scgi?sid=" + loginId();

  struct Case {
    const char* pid;
    const char* type;
    const char* content;
  };
  // The type comes from the extension, ignoring case (".GIF" gives image/gif), and a backslash
  // works as a folder separator just like '/'.
  const Case files[] = {
      {"style.css", "text/css", "body{}"},
      {"sub/pic.GIF", "image/gif", "GIF89a"},
      {"sub\\pic.GIF", "image/gif", "GIF89a"},
      {"photo.jpg", "image/jpeg", "jpeg"},
      {"app.js", "application/x-javascript", "var a;"},
  };
  for (const Case& tc : files) {
    SCOPED_TRACE(tc.pid);
    request((sid + "&pid=" + tc.pid).c_str());
    // The send source yields the headers from the queue, then the file's bytes.
    EXPECT_EQ(sendAll(), ok(tc.type, strlen(tc.content)) + tc.content);
  }
  // Any other name gives the placeholder page.
  EXPECT_EQ(request((sid + "&pid=notes.txt").c_str()), ok("text/html", 36) + kWebPlaceholderPage);
  // An id not in the table: the login page.
  EXPECT_EQ(request("/scgi?sid=00112233445566778899aabbccddeeff00112233&pid=style.css"),
            ok("text/html", 879) + kWebLoginPage);
}

// Logins keep few ids: a connection holds the id of its last login only, until
// it ends, and an account keeps at most kWebSessionsPerAccount (its oldest go first).
TEST_F(WebLogin, LoginsKeepABoundedNumberOfIds) {
  WebSessionTable* table = webSessionTable();
  // Counts the table's nodes that belong to bob; adding the comparison's result adds 1 for each
  // match.
  auto idsOfBob = [this, table] {
    int count = 0;
    for (const WebSessionNode* node = table->nodes.first; node; node = node->next) count += node->account == bob_;
    return count;
  };
  // The id the connection's login was given, "" when it failed.
  auto login = [this](Connection* c, const char* form) {
    Session* s = &c->session;
    resetSendSide(s);
    appendQueueBytes(&s->receiveQueue, form, static_cast<int>(strlen(form)));
    handleScgiRequest(s, "/scgi?sid=0&pid=dologin", HttpVersion11, domain_, c, 1);
    return std::string(httpExchangeOf(s)->webSessionId);
  };
  const char* right = "fd=Ym9iCnJpZ2h0";

  std::string id;
  // Fifty logins on one connection still leave bob with one id, because each login replaces the
  // connection's previous id.
  for (int i = 0; i < 50; ++i) id = login(c_, right);
  EXPECT_EQ(idsOfBob(), 1);
  EXPECT_EQ(checkWebSessionId(id.c_str(), table), 1);
  EXPECT_EQ(login(c_, "fd=Ym9iCndyb25n"), "");  // a failed login ends the one before
  EXPECT_EQ(checkWebSessionId(id.c_str(), table), 0);
  EXPECT_EQ(idsOfBob(), 0);

  std::vector<Connection*> others;
  std::vector<std::string> ids;
  // Each new connection logs in once. Bob's count never goes above the limit, so older
  // connections' ids are dropped as new ones arrive.
  for (int i = 0; i < 3 * kWebSessionsPerAccount; ++i) {
    Connection* c = others.emplace_back(new Connection);
    initConnection(c);
    c->domain = domain_;
    attachHttpExchange(&c->session);
    ids.push_back(login(c, right));
    EXPECT_LE(idsOfBob(), kWebSessionsPerAccount);
  }
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(checkWebSessionId(ids[i].c_str(), table), i + kWebSessionsPerAccount >= ids.size() ? 1 : 0) << i;
  // The newest connection fetches with its id; the oldest is not logged in any more.
  writeFile("style.css", "body{}");
  for (size_t i : {size_t{0}, ids.size() - 1}) {
    Session* s = &others[i]->session;
    resetSendSide(s);
    handleScgiRequest(s, ("/scgi?sid=" + ids[i] + "&pid=style.css").c_str(), HttpVersion11, domain_, others[i], 0);
    // The evicted first id gets the full login page. The last id gets only the css headers, since
    // the file's 6 bytes are sent from downloadFile, not from the queue.
    EXPECT_EQ(queueText(&s->sendQueue), i == 0 ? ok("text/html", 879) + kWebLoginPage : ok("text/css", 6)) << i;
  }
  for (Connection* c : others) freeConnection(c);
  // Freeing a connection removes its id, so after all are freed bob has none.
  EXPECT_EQ(idsOfBob(), 0) << "ids outlived their connections";
}

TEST_F(WebLogin, FileNamesLeavingTheWebFolderAreRefused) {
  writeFile(base_ / "x.css", "secret");
  writeFile("in.css", "fine");
  // link.css points outside the web folder and must be refused. inner.css points to a file inside
  // it and must be served.
  fs::create_symlink(base_ / "x.css", "link.css");
  fs::create_symlink("in.css", "inner.css");
  ASSERT_EQ(loginAs("fd=Ym9iCnJpZ2h0"), ok("text/html", 36) + kWebPlaceholderPage);
  const std::string sid = "/scgi?sid=" + loginId() + "&pid=";

  // Parent steps with either separator, a drive prefix, rooted paths, a step out through a
  // subfolder, an outward link and a missing file all give the same 404.
  for (const char* pid : {"..\\x.css", "../x.css", "C:x.gif", "/etc/x.css", "\\x.css", "sub/../../x.css",
                          "link.css", "missing.css"}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(request((sid + pid).c_str()), kNotFound11);
    EXPECT_EQ(c_->session.keepConnection, 0);
    // The front end cannot open it and closes without sending anything.
    ASSERT_NE(c_->session.downloadFile, nullptr);
    EXPECT_NE(openFile(c_->session.downloadFile, FileModeRead), 0);
  }
  for (const char* pid : {"in.css", "inner.css"}) {
    SCOPED_TRACE(pid);
    request((sid + pid).c_str());
    EXPECT_EQ(sendAll(), ok("text/css", 4) + "fine");
  }
}

TEST_F(WebLogin, Base64ScriptIsServedWithoutLogin) {
  // base64.js is served without a login, but only if the file exists; before it is written the
  // request gets the 404.
  EXPECT_EQ(request("/scgi?pid=base64.js"), kNotFound11);
  EXPECT_NE(openFile(c_->session.downloadFile, FileModeRead), 0);
  const std::string script = "function encode(s) { return s; }\n";
  writeFile("base64.js", script);
  // The name matches regardless of case, and the type follows from the ".JS" extension.
  request("/scgi?pid=BASE64.JS");
  EXPECT_EQ(sendAll(), ok("application/x-javascript", script.size()) + script);
}

TEST_F(WebLogin, DecodeLoginForm) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Each 4 'A' characters decode to 3 zero bytes, so 1020 of them give 765 zeros. The "%69" escape
  // that follows becomes "i", completing "Ym9i" as "bob".
  std::string blockSpanning = std::string(1020, 'A') + "Ym9%69";  // the escape straddles two blocks
  const Case cases[] = {
      {"Ym9i", "bob"},
      {"Ym8%3D", "bo"},
      {"Yg%3D%3D", "b"},
      {"Ym9iYQ", "bob"},                                  // a short last group is dropped
      {"Ym9%69", "bob"},                                  // %69 is "i"
      {"%zzAAA", std::string("\xfc\x00\x00", 3)},         // no hex digits: byte 0, read as 63
      {"!!!!", "\xff\xff\xff"},                           // outside the alphabet: 63
      {"", ""},
      {blockSpanning, std::string(765, '\0') + "bob"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.input.substr(0, 20));
    ChunkQueue queue;
    appendQueueBytes(&queue, tc.input.data(), static_cast<int>(tc.input.size()));
    decodeLoginForm(&queue);
    // queue.total must match the decoded length exactly, so decodeLoginForm replaces the queue's
    // contents rather than appending to them.
    EXPECT_EQ(queue.total, static_cast<int>(tc.output.size()));
    EXPECT_EQ(queueText(&queue), tc.output);
  }
}

TEST(WebSessionTableTest, FindInsertAndRemoveKeepTheTreeOrdered) {
  WebSessionTable table;
  const char* ids[] = {"m", "f", "t", "c", "h", "p", "w", "a", "e", "g", "k", "r", "z"};
  // With a third argument of 1, findWebSession inserts an id that is missing. Asking for an
  // existing id returns the node already there, as the next line checks against a plain lookup
  // (0).
  for (const char* id : ids) ASSERT_NE(findWebSession(&table, id, 1), nullptr);
  EXPECT_EQ(findWebSession(&table, "m", 1), findWebSession(&table, "m", 0));  // no duplicate
  EXPECT_EQ(table.nodes.count, 13);
  EXPECT_EQ(findWebSession(&table, "b", 0), nullptr);

  // A node with two children (root, then inner), one child, a leaf, and a missing id.
  std::set<std::string> left(std::begin(ids), std::end(ids));
  for (const char* gone : {"m", "f", "w", "a", "g"}) {
    SCOPED_TRACE(gone);
    // removeWebSession returns 0 when it removed the id and 1 when the id was absent. After each
    // removal, every remaining id must still be found and the count must match.
    EXPECT_EQ(removeWebSession(&table, gone), 0);
    left.erase(gone);
    for (const std::string& id : left) EXPECT_NE(findWebSession(&table, id.c_str(), 0), nullptr) << id;
    EXPECT_EQ(findWebSession(&table, gone, 0), nullptr);
    EXPECT_EQ(table.nodes.count, static_cast<int>(left.size()));
  }
  EXPECT_EQ(removeWebSession(&table, "nope"), 1);
}

TEST(WebSessionTableTest, IdsExpireAfterTheirLifetime) {
  WebSessionTable table;
  char id[kWebSessionIdSize];
  ASSERT_EQ(createWebSessionId(&table, id, nullptr), id);
  // Ids are 40 lowercase hex characters; kWebSessionIdSize must leave room for the terminator.
  ASSERT_EQ(strlen(id), 40u);
  EXPECT_EQ(strspn(id, "0123456789abcdef"), 40u);
  EXPECT_EQ(checkWebSessionId(id, &table), 1);
  EXPECT_EQ(checkWebSessionId("", &table), 0);

  WebSessionNode* node = findWebSession(&table, id, 0);
  ASSERT_NE(node, nullptr);
  // creationTime is in file-time units, 10,000,000 per second. An id exactly kWebSessionLifetime
  // seconds old still passes; one second older fails.
  node->creationTime = plat::getSystemTimeAsFileTime() - uint64_t{kWebSessionLifetime} * kSecond;
  EXPECT_EQ(checkWebSessionId(id, &table), 1);
  node->creationTime = plat::getSystemTimeAsFileTime() - (uint64_t{kWebSessionLifetime} + 1) * kSecond;
  EXPECT_EQ(checkWebSessionId(id, &table), 0);
  // A check that finds an expired id also removes it from the table.
  EXPECT_EQ(findWebSession(&table, id, 0), nullptr);
  EXPECT_EQ(table.nodes.count, 0);
}

TEST(WebSessionTableTest, NewLoginsDropExpiredIds) {
  WebSessionTable table;
  const uint64_t now = plat::getSystemTimeAsFileTime();
  // Creating any new id sweeps the table: "old" is 5 seconds past the lifetime and goes, while
  // "fresh", 5 seconds old, stays alongside the new id.
  findWebSession(&table, "old", 1)->creationTime = now - (uint64_t{kWebSessionLifetime} + 5) * kSecond;
  findWebSession(&table, "fresh", 1)->creationTime = now - 5 * kSecond;
  char id[kWebSessionIdSize];
  ASSERT_NE(createWebSessionId(&table, id, nullptr), nullptr);
  EXPECT_EQ(findWebSession(&table, "old", 0), nullptr);
  EXPECT_NE(findWebSession(&table, "fresh", 0), nullptr);
  EXPECT_NE(findWebSession(&table, id, 0), nullptr);
  EXPECT_EQ(table.nodes.count, 2);
}

TEST(WebSessionTableTest, ConcurrentLoginsGetDistinctIds) {
  WebSessionTable table;
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, &made, t] {
      for (int i = 0; i < kEach; ++i) {
        char id[kWebSessionIdSize];
        // Ids are made without an account, so no per-account limit applies; an id counts only if
        // it checks as valid right after it is made.
        if (createWebSessionId(&table, id, nullptr) && checkWebSessionId(id, &table) == 1) made[t].push_back(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  // All 400 ids must differ and all must remain in the table, since none expires within the test.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(table.nodes.count, kThreads * kEach);
}

}  // namespace
}  // namespace ornix
