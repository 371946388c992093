// Fuzz target: the HTTP request parser with the web login behind it. The web folder (the
// current folder) holds the files a logged-in client may fetch; the domain has the account
// "bob" / "right"; the session id below stands for one a login on the connection was given. The input is what arrives on one
// connection, NUL bytes marking where the client waited for the response before sending on.
// Responses are taken and the rest of a request dropped as the HTTP front end does. The
// input is served twice, each piece arriving whole and one byte at a time: the
// responses must be the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/password_hash.h"
#include "fuzz_support.h"
#include "platform/file.h"
#include "server/engine/connection.h"
#include "server/http/http_front_end.h"
#include "server/engine/session.h"
#include "server/http/web_login.h"

using namespace ornix;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLoggedInId = "0123456789abcdef0123456789abcdef01234567";

DomainRoot* root;
Domain* domain;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = fs::path(fuzz::scratchFolder()) / "www";
  fs::create_directories(folder / "images");
  std::ofstream(folder / "style.css") << "body { color: black }";
  std::ofstream(folder / "base64.js") << "function encode(s) { return s; }";
  std::ofstream(folder / "images" / "logo.png") << "\x89PNG";
  std::ofstream(folder / "empty.txt").close();
  fs::create_symlink("/etc/hostname", folder / "escape.txt");
  fs::current_path(folder);

  root = new DomainRoot;
  domain = addDomain(root, "web", 1, "", 80, ProtocolHttp);
  char hash[kPasswordHashBufferSize] = {};
  std::snprintf(hash, sizeof hash, "%s", "right");
  hashPassword(hash, 5);
  addAccount(domain, "bob", hash, "/srv/bob", 0x44)->enabled = 1;
  return 0;
}

namespace {

// Serves the input on a new connection, each piece arriving whole or one byte at a
// time (then the bytes after a request that completed inside the piece are dropped,
// and *behind tells whether any but line ends were: a piece that came whole closes
// after such a request); the responses queued, one after the other.
std::string serve(const std::vector<std::string>& pieces, bool byteAtATime, bool* behind = nullptr) {
  auto* c = new Connection;
  initConnection(c);
  c->domain = domain;
  c->mode = ConnectionModeHttp;
  std::snprintf(c->peerAddressText, sizeof c->peerAddressText, "127.0.0.1");
  Session* s = &c->session;
  std::string responses;
  bool open = true;
  for (size_t p = 0; p < pieces.size() && open; ++p) {
    const std::string& piece = pieces[p];
    int result = HttpParseIncomplete;
    size_t at = 0;
    for (; at < piece.size() && result == HttpParseIncomplete;) {
      const size_t length = byteAtATime ? 1 : piece.size();
      appendQueueBytes(&s->receiveQueue, piece.data() + at, static_cast<int>(length));
      at += length;
      result = parseHttpRequest(s, domain, c);
    }
    if (piece.empty()) result = parseHttpRequest(s, domain, c);
    if (result == HttpParseIncomplete) continue;
    if (behind && byteAtATime && piece.find_first_not_of("\r\n", at) != std::string::npos) *behind = true;
    resetReceiveSide(s);
    std::string sent(static_cast<size_t>(s->sendQueue.total), '\0');
    peekQueueBytes(&s->sendQueue, sent.data(), s->sendQueue.total);
    responses += sent + '\n';
    if (result == HttpParseQueued && s->downloadFile) openFile(s->downloadFile, FileModeRead);
    resetSendSide(s);
    open = result == HttpParseQueued && s->keepConnection;
  }
  freeConnection(c);
  return responses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WebSessionTable* table = webSessionTable();
  findWebSession(table, kLoggedInId, 1)->creationTime = plat::getSystemTimeAsFileTime();
  const std::vector<std::string> pieces = fuzz::splitInput(data, size, '\0', size + 1);
  const std::string whole = serve(pieces, false);
  // A request is read the same however its bytes are cut into receives (short of
  // the request limit, which a piece that came whole may pass before it is looked at,
  // and of bytes behind a request, which only a piece that came whole shows).
  bool behind = false;
  const std::string byByte = serve(pieces, true, &behind);
  if (size <= static_cast<size_t>(kHttpMaxRequestBytes) && !behind)
    fuzz::require(byByte == whole, "a request read byte by byte differs from the whole");
  clearSessionNodeList(table);
  return 0;
}
