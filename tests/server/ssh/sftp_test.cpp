// The SFTP handler driven with hand-built packets: the request table, rights and
// refusals, traversal and links, 64-bit offsets, folder listings and bad packets.
#include "server/ssh/sftp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/path_permissions.h"
#include "server/engine/connection.h"
#include "server/ftp/ftp_paths.h"
#include "server/ssh/sftp_attributes.h"
#include "ssh/ssh_session.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFiveGiB = 5ULL << 30;

constexpr uid_t kMachineUid = 54327;  // a machine account's user that owns no other file

// Truncates any earlier content. The ASSERT in a void helper returns only from writeText, so the
// calling test carries on after a failed write and fails on a later check instead.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Opens in binary mode so the NUL bytes from sparse holes or size extensions come back unchanged.
// A missing file reads as "" because the failed stream gives an empty iterator range.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds one request payload.
class Packet {
 public:
  // The payload starts with the type byte. Every field added afterwards is appended in call order,
  // and framing happens only in framed().
  explicit Packet(uint8_t type) { bytes_.push_back(static_cast<char>(type)); }
  Packet& u32(uint32_t v) {
    // Writes big-endian, most significant byte first: 7 becomes 00 00 00 07. Each builder returns
    // *this so a whole request can be chained in one expression.
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  // Sends the high word first. For kFiveGiB (0x140000000) that is u32(1) followed by
  // u32(0x40000000).
  Packet& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  // Length-prefixed using the std::string size, so embedded NULs such as "cut\0dir" are sent in
  // full and counted in the length.
  Packet& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_ += s;
    return *this;
  }
  // Bytes with no length prefix. The malformed-packet tests use it to send a length field that
  // does not match the bytes that follow.
  Packet& raw(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  // The framed packet: length, then payload.
  std::string framed() const {
    // For Packet(SftpInit).u32(3) the payload is 5 bytes, so the framed packet is 9 bytes: 00 00
    // 00 05, then the type, then 00 00 00 03.
    std::string out;
    uint32_t n = static_cast<uint32_t>(bytes_.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    return out + bytes_;
  }

 private:
  std::string bytes_;
};

// Reads one reply payload.
struct Reply {
  std::string bytes;
  // Read cursor into bytes. Every reader below moves it forward, so the fields of a reply must be
  // read in wire order.
  size_t at = 0;
  // Uses at(), which throws std::out_of_range on a read past the end. gtest reports that as a
  // failure of the running test instead of letting it read garbage.
  uint8_t type() { return static_cast<uint8_t>(bytes.at(at++)); }
  uint32_t u32() {
    uint32_t v = 0;
    // Assembles big-endian, the mirror of Packet::u32.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at++));
    return v;
  }
  uint64_t u64() {
    // The high word is read in its own statement. The two operands of | have no fixed evaluation
    // order, so reading both words in one expression could take the low word first.
    uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string str() {
    uint32_t n = u32();
    // substr clips at the end of the buffer, so a length field past the end shows up as the EXPECT
    // below failing. The cursor still moves by n, which also makes done() fail afterwards.
    std::string s = bytes.substr(at, n);
    EXPECT_EQ(s.size(), n);
    at += n;
    return s;
  }
  // True only when every byte has been consumed. The tests use it to prove that a reply carries no
  // trailing fields.
  bool done() const { return at == bytes.size(); }
};

// The attribute fields this handler sends, filled in by readAttrs in wire order.
struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
};

Attrs readAttrs(Reply* r) {
  Attrs a;
  a.flags = r->u32();
  // Each attribute block read here must carry the flag word 13, and the four reads below assume
  // exactly size, permissions, access time and modification time follow in that order.
  EXPECT_EQ(a.flags, 13u);
  a.size = r->u64();
  a.permissions = r->u32();
  a.atime = r->u32();
  a.mtime = r->u32();
  return a;
}

// One entry of a NAME reply: the short name, the ls-style long name, and the attribute block.
struct NameEntry {
  std::string name;
  std::string longName;
  Attrs attrs;
};

// Log lines as "level text", recorded by recordLog.
std::vector<std::string> loggedLines;
// Matches the log hook's callback signature and ignores its last two arguments. loggedLines is a
// global shared by all tests, so each test that checks it clears it first.
void recordLog(const char* text, int level, int, uintptr_t) {
  loggedLines.push_back(std::to_string(level) + " " + text);
}

class Sftp : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place. The C++17 non-const data() gives it the writable
    // buffer it needs.
    std::string templ = (fs::temp_directory_path() / "ornix-sftp-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    // canonical resolves any links in the temporary path. This lets home_ equal the real path the
    // handler reports, for example as currentFolder and in the logged download paths.
    root_ = fs::canonical(templ).string();
    home_ = root_ + "/home";
    // The fixed layout the tests rely on: sub is a plain folder, ro gets read and list rights
    // below, none gets no rights, and outside lies beyond the home.
    fs::create_directories(home_ + "/sub");
    fs::create_directories(home_ + "/ro");
    fs::create_directories(home_ + "/none");
    fs::create_directories(root_ + "/outside/inner");
    writeText(home_ + "/a.txt", "hello");
    writeText(home_ + "/ro/r.txt", "read only");
    writeText(home_ + "/none/n.txt", "hidden");
    writeText(root_ + "/outside/secret.txt", "secret");
    // Two absolute links out of the home, one to the system's /etc and one to outside. No account
    // path gives rights at either target; the traversal tests depend on this.
    fs::create_symlink("/etc", home_ + "/etc");
    fs::create_symlink(root_ + "/outside", home_ + "/out");
    fillAccount(&account_, "bob", home_.c_str(), "", 0x77);
    // As the listing test shows, each addAccountPath call for a path replaces that path's rights.
    // Later tests call it again on ro to change what the account may do there.
    addAccountPath(&account_, (home_ + "/ro").c_str(), PermFileRead | PermFolderList);
    // Rights 0: the account may do nothing under none, which is how the refusal tests make an
    // existing name look the same as a missing one.
    addAccountPath(&account_, (home_ + "/none").c_str(), 0);
    initSession(&session_);
    // The session holds only a pointer. Tests swap it for another account or null and must point
    // it back before that account goes out of scope.
    session_.account = &account_;
  }
  void TearDown() override {
    // The session is released before the tree is removed. The error_code overload keeps a failed
    // removal from throwing out of TearDown.
    releaseSession(&session_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Queues the packet, runs the handler once and returns the one reply payload.
  Reply call(const Packet& p, int expected = 2) {
    std::string framed = p.framed();
    // The request bytes reach the handler only through the receive queue, just as they would from
    // the SSH channel.
    appendQueueBytes(&session_.receiveQueue, framed.data(), static_cast<int>(framed.size()));
    // In these tests the handler returns 2 when it answered a packet, 1 when no whole packet is
    // queued, and 3 when the packet is too large.
    EXPECT_EQ(handleSftpRequest(&session_, domain_, connection_), expected);
    return takeReply();
  }
  Reply takeReply() {
    Reply r;
    // With fewer than 4 bytes queued the handler sent nothing, so an empty Reply is returned.
    // Calling type() on it throws and fails the test.
    if (session_.sendQueue.total < 4) return r;
    uint8_t head[4];
    takeQueueBytes(&session_.sendQueue, head, 4);
    // Big-endian frame length, the mirror of Packet::framed. Exactly that many payload bytes are
    // taken, leaving any later reply queued.
    uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    r.bytes.resize(n);
    EXPECT_EQ(takeQueueBytes(&session_.sendQueue, r.bytes.data(), static_cast<int>(n)), static_cast<int>(n));
    return r;
  }
  void init(uint32_t version = 3) {
    // The version field goes right after the type; INIT carries no request id.
    Reply r = call(Packet(SftpInit).u32(version));
    EXPECT_EQ(r.type(), SftpVersion);
    // The server always answers version 3, even when init(2) is sent. The session still treats a
    // version-2 client as one without status texts, as the first test shows.
    EXPECT_EQ(r.u32(), 3u);
    EXPECT_TRUE(r.done()) << "no extension pairs";
  }
  // The status code of a STATUS reply to request id 7 (texts checked for a version-3 client).
  uint32_t status(const Packet& p) {
    // Every request the tests build uses id 7, so the id check here also catches a reply meant for
    // another request.
    Reply r = call(p);
    EXPECT_EQ(r.type(), SftpStatus);
    EXPECT_EQ(r.u32(), 7u);
    uint32_t code = r.u32();
    // Reads the version from the session, so the same helper works before INIT. In that state the
    // STATUS ends right after the code.
    if (session_.sftpVersion >= 3) {
      // The message text is skipped; only the language tag after it is required to be empty.
      r.str();
      EXPECT_EQ(r.str(), "");
    }
    EXPECT_TRUE(r.done());
    return code;
  }
  // The handle string of a HANDLE reply, or "" for anything else. Files are
  // opened for reading and writing, created when missing.
  std::string open(uint8_t type, const std::string& path,
                   uint32_t flags = SftpOpenRead | SftpOpenWrite | SftpOpenCreate) {
    Packet p(type);
    p.u32(7).str(path);
    // OPEN takes the pflags word and then an attribute block whose flag word 0 carries no
    // attributes. OPENDIR carries only the path.
    if (type == SftpOpen) p.u32(flags).u32(0);
    Reply r = call(p);
    // Any other reply yields "" without reading further. The unread rest is dropped along with the
    // Reply, so the next call starts on a fresh reply.
    if (r.type() != SftpHandleReply) return "";
    EXPECT_EQ(r.u32(), 7u);
    return r.str();
  }
  uint32_t write(const std::string& handle, uint64_t offset, const std::string& data) {
    // WRITE carries the handle, a 64-bit offset and the data as a length-prefixed string.
    return status(Packet(SftpWrite).u32(7).str(handle).u64(offset).str(data));
  }
  // DATA bytes, or "" with *code set from a STATUS reply.
  std::string read(const std::string& handle, uint64_t offset, uint32_t length, uint32_t* code = nullptr) {
    Reply r = call(Packet(SftpRead).u32(7).str(handle).u64(offset).u32(length));
    // The type is read before the id because every reply starts with it. code is set only when the
    // caller passes one.
    uint8_t type = r.type();
    EXPECT_EQ(r.u32(), 7u);
    if (type == SftpData) return r.str();
    EXPECT_EQ(type, SftpStatus);
    if (code) *code = r.u32();
    return "";
  }
  // One READDIR reply's entries; empty with *code set for a STATUS.
  std::vector<NameEntry> readdir(const std::string& handle, uint32_t* code) {
    std::vector<NameEntry> entries;
    // code must not be null: it is written for both kinds of reply, SftpOk for NAME and the STATUS
    // code otherwise.
    Reply r = call(Packet(SftpReaddir).u32(7).str(handle));
    uint8_t type = r.type();
    EXPECT_EQ(r.u32(), 7u);
    if (type != SftpName) {
      *code = r.u32();
      return entries;
    }
    *code = SftpOk;
    // The entry count, then name, long name and attributes for each entry. done() then proves the
    // count matched the entries sent.
    uint32_t n = r.u32();
    for (uint32_t i = 0; i < n; ++i) {
      NameEntry e;
      e.name = r.str();
      e.longName = r.str();
      e.attrs = readAttrs(&r);
      entries.push_back(e);
    }
    EXPECT_TRUE(r.done());
    return entries;
  }
  std::string realpath(const std::string& path, uint32_t* code) {
    Reply r = call(Packet(SftpRealpath).u32(7).str(path));
    uint8_t type = r.type();
    EXPECT_EQ(r.u32(), 7u);
    if (type != SftpName) {
      *code = r.u32();
      return "";
    }
    *code = SftpOk;
    // A REALPATH answer is a NAME with one entry whose long name repeats the name and whose
    // attribute flag word is 0.
    EXPECT_EQ(r.u32(), 1u);
    std::string name = r.str();
    EXPECT_EQ(r.str(), name);
    EXPECT_EQ(r.u32(), 0u) << "REALPATH carries no attributes";
    EXPECT_TRUE(r.done());
    return name;
  }
  bool stat(uint8_t type, const std::string& pathOrHandle, Attrs* attrs, uint32_t* code) {
    // type chooses STAT, LSTAT or FSTAT; the same packet shape carries either a path or a handle.
    // attrs is written only for an ATTRS reply.
    Reply r = call(Packet(type).u32(7).str(pathOrHandle));
    uint8_t got = r.type();
    EXPECT_EQ(r.u32(), 7u);
    if (got != SftpAttrs) {
      *code = r.u32();
      return false;
    }
    *attrs = readAttrs(&r);
    EXPECT_TRUE(r.done());
    return true;
  }

  std::string root_;
  std::string home_;
  Account account_;
  Session session_;
  // Makes call() hand the handler a domain whose log hook records into loggedLines,
  // and a connection from 127.0.0.1.
  void recordTransferLog() {
    // The hook is a fixture member, so the domain's pointer to it stays valid for the whole test.
    hook_.enabled = 1;
    hook_.callback = recordLog;
    loggingDomain_ = std::make_unique<Domain>();
    loggingDomain_->logHook = &hook_;
    clientConnection_ = std::make_unique<Connection>();
    std::strcpy(clientConnection_->peerAddressText, "127.0.0.1");
    // Until this runs, domain_ and connection_ stay null and call() hands the handler nulls. It
    // must therefore come before the first request whose logging is checked.
    domain_ = loggingDomain_.get();
    connection_ = clientConnection_.get();
    loggedLines.clear();
  }

  // Null by default. recordTransferLog points it at loggingDomain_, which the fixture owns, so it
  // outlives every call().
  Domain* domain_ = nullptr;          // what call() hands the handler
  Connection* connection_ = nullptr;
  LogHook hook_;
  std::unique_ptr<Domain> loggingDomain_;
  std::unique_ptr<Connection> clientConnection_;
};

// ---- INIT, REALPATH, status texts ---------------------------------------------------------------

TEST_F(Sftp, InitRealpathAndStatusTexts) {
  // Before INIT a STATUS carries no texts.
  Reply before = call(Packet(SftpClose).u32(7).str("zzzz"));
  // The handle "zzzz" was never issued, so the answer is SftpNoSuchFile. Before INIT that STATUS
  // ends right after the code.
  EXPECT_EQ(before.type(), SftpStatus);
  EXPECT_EQ(before.u32(), 7u);
  EXPECT_EQ(before.u32(), uint32_t{SftpNoSuchFile});
  EXPECT_TRUE(before.done());

  init(2);
  Reply v2 = call(Packet(SftpClose).u32(7).str("zzzz"));
  // Skips the type, the id and the code. Anything left would be the texts a version-2 client must
  // not get.
  v2.type();
  v2.u32();
  v2.u32();
  EXPECT_TRUE(v2.done()) << "a version-2 client gets no texts";

  // A second INIT is accepted. It sets the session's current folder to the home, as the next check
  // shows.
  init(3);
  EXPECT_EQ(std::string(session_.currentFolder), home_);
  Reply v3 = call(Packet(SftpClose).u32(7).str("zzzz"));
  v3.type();
  v3.u32();
  EXPECT_EQ(v3.u32(), uint32_t{SftpNoSuchFile});
  // A version-3 client gets the message for the code, then the empty language tag that status()
  // also requires.
  EXPECT_EQ(v3.str(), "No such file");
  EXPECT_EQ(v3.str(), "");

  struct Case {
    const char* path;
    uint32_t code;
    const char* view;
  };
  // Views are relative to the home, where "/" is the home itself; backslashes act as separators
  // and ".." never climbs above "/". In "/sub/x/../../sub/./a..b/..", neither x nor a..b exists,
  // yet the result is SftpOk "/sub": x and a..b are each cancelled by a following "..", and "a..b"
  // counts as a plain name.
  const Case cases[] = {
      {".", SftpOk, "/"},
      {"", SftpOk, "/"},
      {"/.", SftpOk, "/"},
      {"/", SftpOk, "/"},
      {"sub", SftpOk, "/sub"},
      {"/sub/", SftpOk, "/sub"},
      {"\\sub", SftpOk, "/sub"},
      {"sub/../a.txt", SftpOk, "/a.txt"},
      {"/sub/x/../../sub/./a..b/..", SftpOk, "/sub"},
      {"/sub/../sub/./new", SftpOk, "/sub/new"},
      {"../../..", SftpOk, "/"},
      {"/..", SftpOk, "/"},
      {"sub/a..b", SftpOk, "/sub/a..b"},
      {"Wait... what.txt", SftpOk, "/Wait... what.txt"},
      // The last step may be missing (a name about to be made), no other.
      {"missing", SftpOk, "/missing"},
      {"sub/missing", SftpOk, "/sub/missing"},
      {"missing/deeper", SftpNoSuchFile, ""},
      {"a.txt/x", SftpPermissionDenied, ""},  // cannot be resolved: no right on it
      {"/none", SftpPermissionDenied, ""},
      {"/none/missing", SftpPermissionDenied, ""},
  };
  // Both the code and the view are compared. For a STATUS the helper returns "" as the view, which
  // the failing cases expect.
  for (const Case& c : cases) {
    uint32_t code = 0;
    std::string view = realpath(c.path, &code);
    EXPECT_EQ(code, c.code) << c.path;
    EXPECT_EQ(view, c.view) << c.path;
  }
}

// ---- files ----------------------------------------------------------------------------------

TEST_F(Sftp, OpenWriteReadCloseRoundTrip) {
  init();
  // The default flags include create, so the missing name is made and a 4-byte handle comes back.
  std::string h = open(SftpOpen, "new.bin");
  ASSERT_EQ(h.size(), 4u);
  EXPECT_TRUE(fs::exists(home_ + "/new.bin")) << "a missing file is created empty";
  EXPECT_EQ(fs::file_size(home_ + "/new.bin"), 0u);

  // A repeating alphabet: a slice read from the wrong offset would differ from the expected
  // substring.
  std::string big(100000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(write(h, 0, big), uint32_t{SftpOk});
  std::string first = read(h, 0, 100000);
  // One READ returns at most 65536 bytes even when 100000 are asked for. The next READ from 65536
  // returns the remaining 34464, less than the cap.
  EXPECT_EQ(first.size(), 65536u) << "READ is capped";
  EXPECT_EQ(first, big.substr(0, 65536));
  EXPECT_EQ(read(h, 65536, 65536), big.substr(65536));
  uint32_t code = 0;
  // A READ starting exactly at the end, or 1000 bytes past it, answers SftpEof rather than an
  // error or empty data.
  EXPECT_EQ(read(h, big.size(), 10, &code), "");
  EXPECT_EQ(code, uint32_t{SftpEof});
  EXPECT_EQ(read(h, big.size() + 1000, 10, &code), "");
  EXPECT_EQ(code, uint32_t{SftpEof});
  // The second CLOSE of the same handle finds nothing, so a closed handle is forgotten at once.
  EXPECT_EQ(status(Packet(SftpClose).u32(7).str(h)), uint32_t{SftpOk});
  EXPECT_EQ(status(Packet(SftpClose).u32(7).str(h)), uint32_t{SftpNoSuchFile});
  EXPECT_EQ(readText(home_ + "/new.bin"), big);

  // Without TRUNC neither OPEN nor WRITE empties the file; with it OPEN does.
  std::string again = open(SftpOpen, "a.txt");
  ASSERT_EQ(again.size(), 4u);
  // The new handle differs from the closed one, so a stale handle can never reach the newer file.
  EXPECT_NE(again, h) << "handles are never reused";
  EXPECT_EQ(readText(home_ + "/a.txt"), "hello");
  // Writing "HE" at offset 0 overwrites only two bytes: "hello" becomes "HEllo" on disk after
  // CLOSE.
  EXPECT_EQ(write(again, 0, "HE"), uint32_t{SftpOk});
  EXPECT_EQ(status(Packet(SftpClose).u32(7).str(again)), uint32_t{SftpOk});
  EXPECT_EQ(readText(home_ + "/a.txt"), "HEllo");
  // TRUNC empties the file at OPEN. The following WRITE is visible on disk while the handle is
  // still open, with no CLOSE needed.
  again = open(SftpOpen, "a.txt", SftpOpenWrite | SftpOpenCreate | SftpOpenTruncate);
  EXPECT_EQ(readText(home_ + "/a.txt"), "");
  EXPECT_EQ(write(again, 0, "HI"), uint32_t{SftpOk});
  EXPECT_EQ(readText(home_ + "/a.txt"), "HI");

  // A handle opened for reading only takes no data.
  std::string reader = open(SftpOpen, "a.txt", SftpOpenRead);
  EXPECT_EQ(read(reader, 0, 10), "HI");
  // The account may write here, but the handle was opened for reading only, so the answer is
  // SftpFailure rather than SftpPermissionDenied.
  EXPECT_EQ(write(reader, 0, "zz"), uint32_t{SftpFailure});
  EXPECT_EQ(readText(home_ + "/a.txt"), "HI");

  // Unknown handles: READ, WRITE and READDIR fail; FSTAT and CLOSE find no file.
  const std::string unknown = "\x01\x02\x03\x04";
  // An unknown 4-byte handle fails READ with SftpFailure, not SftpNoSuchFile.
  EXPECT_EQ(read(unknown, 0, 10, &code), "");
  EXPECT_EQ(code, uint32_t{SftpFailure});
  EXPECT_EQ(write(unknown, 0, "x"), uint32_t{SftpFailure});
  Attrs attrs;
  // Cutting a real handle to its first 3 bytes finds nothing, so handles are matched on their full
  // length.
  EXPECT_FALSE(stat(SftpFstat, reader.substr(0, 3), &attrs, &code)) << "a 3-byte handle matches nothing";
  EXPECT_EQ(code, uint32_t{SftpNoSuchFile});
  ASSERT_TRUE(stat(SftpFstat, reader, &attrs, &code));
  EXPECT_EQ(attrs.size, 2u);
  // The file holds "HI", so the size is 2. The mode is the one the listing test shows as
  // "-rw-------", the account's rights rather than the file's own mode.
  EXPECT_EQ(attrs.permissions, 0x8180u);
}

TEST_F(Sftp, OffsetsBeyondFourGiBOnASparseFile) {
  init();
  std::string h = open(SftpOpen, "sparse.bin");
  ASSERT_EQ(h.size(), 4u);
  // Writing at 5 GiB into a new, empty file leaves a hole before the data. The test needs a file
  // system with sparse files, since no 5 GiB of data is written.
  EXPECT_EQ(write(h, kFiveGiB, "tail"), uint32_t{SftpOk});
  Attrs attrs;
  uint32_t code = 0;
  ASSERT_TRUE(stat(SftpFstat, h, &attrs, &code));
  EXPECT_EQ(attrs.size, kFiveGiB + 4);
  EXPECT_EQ(read(h, kFiveGiB, 100), "tail");
  // Reading 4 bytes from two before kFiveGiB returns the hole's two zero bytes followed by "ta".
  EXPECT_EQ(read(h, kFiveGiB - 2, 4), std::string("\0\0ta", 4));
  EXPECT_EQ(read(h, kFiveGiB + 4, 100, &code), "");
  EXPECT_EQ(code, uint32_t{SftpEof});
  // The largest offset, where adding the length would wrap around 64 bits, still answers SftpEof.
  EXPECT_EQ(read(h, ~0ULL, 100, &code), "");
  EXPECT_EQ(code, uint32_t{SftpEof});
  ASSERT_TRUE(stat(SftpStat, "sparse.bin", &attrs, &code));
  EXPECT_EQ(attrs.size, kFiveGiB + 4);
  // The listing's long name prints the full size.
  std::string d = open(SftpOpendir, "/");
  // Only the first READDIR reply is read. The home holds few enough entries to fit in one slice,
  // so sparse.bin is in it.
  std::vector<NameEntry> entries = readdir(d, &code);
  bool seen = false;
  for (const NameEntry& e : entries) {
    if (e.name != "sparse.bin") continue;
    seen = true;
    EXPECT_EQ(e.attrs.size, kFiveGiB + 4);
    // Surrounded by spaces so that only the full 64-bit size matches. The size cut to 32 bits,
    // 1073741828, would not.
    EXPECT_NE(e.longName.find(" 5368709124 "), std::string::npos) << e.longName;
  }
  EXPECT_TRUE(seen);
}

// Each OPEN: the file before (missing when null), the flags, the reply and the file after.
TEST_F(Sftp, OpenFlagsDecideWhatHappensToTheFile) {
  init();
  constexpr uint32_t R = SftpOpenRead, W = SftpOpenWrite, C = SftpOpenCreate, T = SftpOpenTruncate,
                     X = SftpOpenExclusive;
  struct Case {
    const char* path;
    const char* before;
    uint32_t flags;
    uint32_t code;  // SftpOk for a HANDLE
    const char* after;  // null: still missing
  };
  // Each case starts from the file removed and, when before is set, rewritten. EXCLUSIVE on an
  // existing file fails and keeps it. In ro, where the account has no write right, an existing
  // file is refused, while a missing name reads as absent (SftpNoSuchFile) and is not created.
  const Case cases[] = {
      {"f.txt", nullptr, R, SftpNoSuchFile, nullptr},
      {"f.txt", nullptr, W, SftpNoSuchFile, nullptr},
      {"f.txt", nullptr, W | C, SftpOk, ""},
      {"f.txt", nullptr, W | C | X, SftpOk, ""},
      {"f.txt", "hello", W | C | X, SftpFailure, "hello"},
      {"f.txt", "hello", W | C | T, SftpOk, ""},
      {"f.txt", "hello", R | W | C, SftpOk, "hello"},
      {"ro/f.txt", "hello", W | T, SftpPermissionDenied, "hello"},
      {"ro/f.txt", nullptr, W | C, SftpNoSuchFile, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags) + (c.before ? " existing" : " missing"));
    const std::string real = home_ + "/" + c.path;
    // Removing a file that is not there is not an error, so every case starts from a known state.
    fs::remove(real);
    if (c.before) writeText(real, c.before);
    // Built directly instead of through open() so that the STATUS code of the refused cases can be
    // compared.
    Reply r = call(Packet(SftpOpen).u32(7).str(c.path).u32(c.flags).u32(0));
    if (c.code == SftpOk) {
      EXPECT_EQ(r.type(), SftpHandleReply);
    } else {
      // ASSERT because reading a code out of a HANDLE reply would compare garbage.
      ASSERT_EQ(r.type(), SftpStatus);
      r.u32();
      EXPECT_EQ(r.u32(), c.code);
    }
    // A null after means the name must still be missing: a refused or read-only OPEN never creates
    // the file.
    EXPECT_EQ(fs::exists(real), c.after != nullptr);
    if (c.after) {
      EXPECT_EQ(readText(real), c.after);
    }
  }

  // A machine account's file that its user may write but not read (mode 0200) opens for
  // writing only: a WRITE goes in, a READ fails.
  Account machine;
  // An account with rights 0 and the same home. The token below, not account rights, is what lets
  // it reach wo.txt.
  fillAccount(&machine, "alice", home_.c_str(), "", 0);
  // The token gives the account the uid, gid and group list of kMachineUid. With it the outcome
  // follows the file's owner and mode: 0200 lets that uid write but not read.
  machine.logonToken = std::make_unique<WindowsToken>();
  machine.logonToken->uid = machine.logonToken->gid = kMachineUid;
  machine.logonToken->groups = {kMachineUid};
  // mkdtemp makes the root 0700, which another uid could not pass through to reach the home.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  writeText(home_ + "/wo.txt", "secret");
  // Handing a file to another uid needs the right to change owners. Without it the ASSERT stops
  // the test here.
  ASSERT_EQ(chown((home_ + "/wo.txt").c_str(), kMachineUid, kMachineUid), 0);
  ASSERT_EQ(chmod((home_ + "/wo.txt").c_str(), 0200), 0);
  // Every request until the restore below runs as the machine account. Only then does account_
  // come back.
  session_.account = &machine;
  std::string writeOnly = open(SftpOpen, "wo.txt", W);
  ASSERT_EQ(writeOnly.size(), 4u);
  EXPECT_EQ(write(writeOnly, 0, "new"), uint32_t{SftpOk});
  uint32_t code = 0;
  EXPECT_EQ(read(writeOnly, 0, 10, &code), "");
  EXPECT_EQ(code, uint32_t{SftpFailure});
  // An OPEN for reading of the same file is refused outright and gives no handle.
  EXPECT_EQ(open(SftpOpen, "wo.txt", R), "");
  session_.account = &account_;
  // "new" overwrote the first three bytes of "secret", giving "newret". The test process reads it
  // directly, not through the handler.
  EXPECT_EQ(readText(home_ + "/wo.txt"), "newret");

  // APPEND writes at the end whatever the offset; READ and WRITE share one handle.
  writeText(home_ + "/log.txt", "12345");
  // With APPEND, the offsets 0 and 1 are ignored: "ab" and then "cd" land after "12345", giving
  // "12345abcd".
  std::string h = open(SftpOpen, "log.txt", W | SftpOpenAppend);
  EXPECT_EQ(write(h, 0, "ab"), uint32_t{SftpOk});
  EXPECT_EQ(write(h, 1, "cd"), uint32_t{SftpOk});
  EXPECT_EQ(readText(home_ + "/log.txt"), "12345abcd");
  // Reopened without APPEND or TRUNC. "x" at offset 1 turns the file into "1x345abcd", so the next
  // 3 bytes read "1x3".
  h = open(SftpOpen, "log.txt", R | W);
  EXPECT_EQ(read(h, 0, 2), "12");
  EXPECT_EQ(write(h, 1, "x"), uint32_t{SftpOk});
  EXPECT_EQ(read(h, 0, 3), "1x3");

  // The size of FSETSTAT and SETSTAT is applied, with the file-write right only.
  EXPECT_EQ(status(Packet(SftpFsetstat).u32(7).str(h).u32(kSftpAttrSize).u64(3)), uint32_t{SftpOk});
  // The FSETSTAT size of 3 cut "1x345abcd" down to "1x3".
  EXPECT_EQ(readText(home_ + "/log.txt"), "1x3");
  // A larger size through SETSTAT extends the file with zero bytes up to 6.
  EXPECT_EQ(status(Packet(SftpSetstat).u32(7).str("log.txt").u32(kSftpAttrSize).u64(6)), uint32_t{SftpOk});
  EXPECT_EQ(readText(home_ + "/log.txt"), std::string("1x3\0\0\0", 6));
  writeText(home_ + "/ro/f.txt", "hello");
  // This replaces ro's rights with file read and delete. Neither is file write, so the size change
  // is refused and the content stays.
  addAccountPath(&account_, (home_ + "/ro").c_str(), PermFileRead | PermFileDelete);  // attributes, not data
  EXPECT_EQ(status(Packet(SftpSetstat).u32(7).str("ro/f.txt").u32(kSftpAttrSize).u64(0)),
            uint32_t{SftpPermissionDenied});
  EXPECT_EQ(readText(home_ + "/ro/f.txt"), "hello");
}

// Only a plain file opens, and a READ never answers an empty end of file for a name
// that is no readable file: a client would store an empty "download".
TEST_F(Sftp, OnlyPlainFilesOpenAndReadsNeverFakeAnEmptyFile) {
  init();
  fs::create_directories(home_ + "/dots");
  writeText(home_ + "/dots/Wait... what.txt", "Wait... what");
  // A FIFO next to the folders. Opening it as a file could wait for a writer, so refusing it also
  // keeps the test from hanging.
  ASSERT_EQ(mkfifo((home_ + "/pipe").c_str(), 0600), 0);
  // Folders named in several ways ("", ".", "/" and "sub/.." all reach a folder) and a FIFO. Each
  // is refused for reading and also for create plus truncate.
  for (const char* path : {"sub", ".", "", "/", "sub/..", "dots", "pipe"}) {
    for (uint32_t flags : {uint32_t{SftpOpenRead}, uint32_t{SftpOpenWrite | SftpOpenCreate | SftpOpenTruncate}}) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(flags));
      EXPECT_EQ(status(Packet(SftpOpen).u32(7).str(path).u32(flags).u32(0)), uint32_t{SftpFailure});
    }
  }
  // The truncating OPEN of sub touched nothing: it is still a folder.
  EXPECT_TRUE(fs::is_directory(home_ + "/sub"));
  // Dots inside a name are plain characters, both as given and behind a "/sub/../" detour and a
  // "./" step.
  std::string h = open(SftpOpen, "dots/Wait... what.txt", SftpOpenRead);
  EXPECT_EQ(read(h, 0, 100), "Wait... what");
  h = open(SftpOpen, "/sub/../dots/./Wait... what.txt", SftpOpenRead);
  EXPECT_EQ(read(h, 0, 100), "Wait... what");

  // A folder handle, and a file that is gone or has become a folder since OPEN.
  uint32_t code = 0;
  // A handle from OPENDIR cannot be READ as a file: the answer is SftpFailure.
  EXPECT_EQ(read(open(SftpOpendir, "sub"), 0, 100, &code), "");
  EXPECT_EQ(code, uint32_t{SftpFailure});
  std::string gone = open(SftpOpen, "a.txt", SftpOpenRead);
  std::string replaced = open(SftpOpen, "dots/Wait... what.txt", SftpOpenRead);
  fs::remove(home_ + "/a.txt");
  fs::remove(home_ + "/dots/Wait... what.txt");
  // The second file's name now holds a folder, so its handle's file is gone under a name that
  // still exists.
  fs::create_directories(home_ + "/dots/Wait... what.txt");
  // Both handles fail with SftpFailure rather than an empty SftpEof, which a client could store as
  // an empty download.
  for (const std::string& handle : {gone, replaced}) {
    code = 0;
    EXPECT_EQ(read(handle, 0, 100, &code), "");
    EXPECT_EQ(code, uint32_t{SftpFailure});
  }
}

// ---- rights ---------------------------------------------------------------------------------

TEST_F(Sftp, RefusalsFollowTheFlagsAndWhetherThePathExists) {
  init();
  uint32_t code = 0;
  Attrs attrs;
  // Read-only folder: reading works, every change is refused.
  std::string h = open(SftpOpen, "ro/r.txt");
  // The default flags ask for write and create, yet ro/r.txt opens, because it exists and may be
  // read. Writing is refused later, at WRITE.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(read(h, 0, 100), "read only");
  std::string w = open(SftpOpen, "ro/r.txt");
  // The write is refused at WRITE with SftpPermissionDenied and the file keeps its content.
  EXPECT_EQ(write(w, 0, "x"), uint32_t{SftpPermissionDenied});
  EXPECT_EQ(readText(home_ + "/ro/r.txt"), "read only");
  // In ro a missing name is not created: open() gets no handle and the file stays absent.
  EXPECT_EQ(open(SftpOpen, "ro/new.txt"), "");
  EXPECT_FALSE(fs::exists(home_ + "/ro/new.txt"));

  struct Case {
    Packet request;
    uint32_t code;
  };
  // Removing, renaming or changing an existing name in ro is refused. A missing name in ro answers
  // SftpNoSuchFile. SETSTAT sends flag word 8 followed by two 32-bit times, the same layout sent
  // elsewhere with kSftpAttrAcModTime.
  const Case cases[] = {
      {Packet(SftpOpen).u32(7).str("ro/new.txt").u32(SftpOpenWrite | SftpOpenCreate | SftpOpenTruncate),
       SftpNoSuchFile},
      {Packet(SftpRemove).u32(7).str("ro/r.txt"), SftpPermissionDenied},
      {Packet(SftpRemove).u32(7).str("ro/missing.txt"), SftpNoSuchFile},
      {Packet(SftpRmdir).u32(7).str("ro"), SftpPermissionDenied},
      {Packet(SftpMkdir).u32(7).str("ro/d").u32(0), SftpPermissionDenied},
      {Packet(SftpMkdir).u32(7).str("none/d").u32(0), SftpPermissionDenied},
      {Packet(SftpRename).u32(7).str("ro/r.txt").str("ro/s.txt"), SftpPermissionDenied},
      {Packet(SftpRename).u32(7).str("a.txt").str("ro/a.txt"), SftpPermissionDenied},
      {Packet(SftpRename).u32(7).str("ro/missing").str("x"), SftpNoSuchFile},
      {Packet(SftpSetstat).u32(7).str("ro/r.txt").u32(8).u32(1).u32(1), SftpPermissionDenied},
      {Packet(SftpOpendir).u32(7).str("none"), SftpPermissionDenied},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.request), c.code);
  // Where the account has no right at all, an existing name and a missing one get the same
  // answer, so nothing tells whether it is there.
  auto requests = [](const std::string& name) {
    // Ten requests covering every path-taking type, all built for the same name, each with id 7 as
    // status() requires.
    return std::vector<Packet>{
        Packet(SftpStat).u32(7).str(name),
        Packet(SftpLstat).u32(7).str(name),
        Packet(SftpOpen).u32(7).str(name).u32(SftpOpenRead).u32(0),
        Packet(SftpOpen).u32(7).str(name).u32(SftpOpenWrite | SftpOpenCreate).u32(0),
        Packet(SftpOpendir).u32(7).str(name),
        Packet(SftpRealpath).u32(7).str(name),
        Packet(SftpRemove).u32(7).str(name),
        Packet(SftpRmdir).u32(7).str(name),
        Packet(SftpSetstat).u32(7).str(name).u32(8).u32(1).u32(1),
        Packet(SftpRename).u32(7).str(name).str("renamed"),
    };
  };
  // Existing and missing names under none, a name two levels under a missing one, and names behind
  // the out link. All ten requests answer SftpPermissionDenied for every one of them.
  for (const char* name : {"none/n.txt", "none/missing", "none/missing/deeper", "out/secret.txt", "out/missing"}) {
    SCOPED_TRACE(name);
    for (const Packet& request : requests(name)) EXPECT_EQ(status(request), uint32_t{SftpPermissionDenied});
  }
  // None of the refused requests removed, renamed or made anything.
  EXPECT_TRUE(fs::exists(home_ + "/ro/r.txt"));
  EXPECT_TRUE(fs::exists(home_ + "/a.txt"));
  EXPECT_FALSE(fs::exists(home_ + "/ro/d"));
  EXPECT_FALSE(fs::exists(home_ + "/none/d"));
  // Attributes show the account's rights, not the file's modes.
  ASSERT_TRUE(stat(SftpStat, "ro/r.txt", &attrs, &code));
  // The same mode as the "-r--------" long name: the file was written with the process's default
  // mode, but only the account's read right shows.
  EXPECT_EQ(attrs.permissions, 0x8100u);
  ASSERT_TRUE(stat(SftpLstat, "sub", &attrs, &code));
  EXPECT_EQ(attrs.permissions, 0x41C0u);
  // LSTAT of a folder reports size 0, while a listing entry for the same folder reports 512.
  EXPECT_EQ(attrs.size, 0u);
}

TEST_F(Sftp, TraversalAndLinksReachNothingOutside) {
  init();
  // Every path here is outside the home or behind a link to a folder without flags.
  const char* paths[] = {"..", "../..", "../../../etc/passwd", "..\\..\\etc\\passwd", "/../etc/passwd",
                         "/..", "etc", "etc/passwd", "etc/", "out/secret.txt", "out", "/C:/etc"};
  // Each path is tried with REALPATH, STAT, OPEN and an OPEN of a name below it. Outcomes may
  // vary, but none may reach outside.
  for (const char* path : paths) {
    uint32_t code = 0;
    Attrs attrs;
    std::string view = realpath(path, &code);
    // A successful view is "/" or starts with the names of the etc or out links in the home, never
    // a path outside it.
    if (code == SftpOk) {
      // Traversal falls back inside the home; it never names anything outside.
      EXPECT_TRUE(view == "/" || view.rfind("/etc", 0) == 0 || view.rfind("/out", 0) == 0) << path << " " << view;
    }
    if (stat(SftpStat, path, &attrs, &code)) {
      // Only paths that fold back to the home itself stat successfully, and they report the home's
      // folder mode.
      EXPECT_TRUE(attrs.permissions == 0x41C0u) << path << " only the home itself";
    }
    // What a handle reaches is never the content of a file outside.
    std::string h = open(SftpOpen, path);
    // Any handle the traversal produces must read no bytes.
    if (!h.empty()) {
      std::string bytes = read(h, 0, 100, &code);
      EXPECT_EQ(bytes, "") << path;
    }
    // The result is ignored. The existence checks below prove that none of these creations landed
    // outside the home.
    open(SftpOpen, std::string(path) + "/x.txt");
  }
  EXPECT_EQ(open(SftpOpen, "etc/passwd"), "");
  EXPECT_EQ(open(SftpOpen, "out/secret.txt"), "");
  EXPECT_EQ(open(SftpOpen, "out/new.txt"), "");
  EXPECT_FALSE(fs::exists(root_ + "/outside/new.txt"));
  // "../x.txt" would land here if ".." could climb out of the home.
  EXPECT_FALSE(fs::exists(root_ + "/x.txt"));
  EXPECT_FALSE(fs::exists("/etc/x.txt"));
  // The out link itself is in the home, but nothing may be made, removed, renamed into or changed
  // behind it.
  EXPECT_EQ(status(Packet(SftpMkdir).u32(7).str("out/made").u32(0)), uint32_t{SftpPermissionDenied});
  EXPECT_EQ(status(Packet(SftpRemove).u32(7).str("out/secret.txt")), uint32_t{SftpPermissionDenied});
  EXPECT_EQ(status(Packet(SftpRename).u32(7).str("a.txt").str("out/a.txt")), uint32_t{SftpPermissionDenied});
  EXPECT_EQ(status(Packet(SftpSetstat).u32(7).str("out/secret.txt").u32(8).u32(1).u32(1)),
            uint32_t{SftpPermissionDenied});
  // RMDIR never follows a link: the link is no folder, its target keeps its content.
  EXPECT_EQ(status(Packet(SftpRmdir).u32(7).str("out")), uint32_t{SftpFailure});
  // The failed RMDIR left the target folder and its file in place.
  EXPECT_TRUE(fs::exists(root_ + "/outside/secret.txt"));
  // REMOVE of a link removes the link itself.
  EXPECT_EQ(status(Packet(SftpRemove).u32(7).str("out")), uint32_t{SftpOk});
  // The link is a name in the home, where the account has rights, so REMOVE deletes the link
  // itself. The target and its content stay.
  EXPECT_FALSE(fs::is_symlink(home_ + "/out"));
  EXPECT_TRUE(fs::exists(root_ + "/outside/secret.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/outside/inner"));
}

// ---- folders --------------------------------------------------------------------------------

TEST_F(Sftp, FolderListingsInSlicesWithLongNames) {
  init();
  fs::create_directories(home_ + "/many");
  // 250 empty files, enough for several READDIR replies.
  for (int i = 0; i < 250; ++i) writeText(home_ + "/many/f" + std::to_string(i), "");
  std::string d = open(SftpOpendir, "many");
  ASSERT_EQ(d.size(), 4u);
  uint32_t code = 0;
  // Replies come in slices of 100: 100, 100, then the remaining 50, followed by an empty answer
  // with SftpEof.
  EXPECT_EQ(readdir(d, &code).size(), 100u);
  EXPECT_EQ(readdir(d, &code).size(), 100u);
  EXPECT_EQ(readdir(d, &code).size(), 50u);
  EXPECT_TRUE(readdir(d, &code).empty());
  EXPECT_EQ(code, uint32_t{SftpEof});
  // Once at the end, each further READDIR keeps answering SftpEof.
  EXPECT_TRUE(readdir(d, &code).empty());
  EXPECT_EQ(code, uint32_t{SftpEof});
  writeText(home_ + "/many/late", "");
  // A file made after the end is not picked up, so the folder is read once per handle.
  EXPECT_TRUE(readdir(d, &code).empty()) << "a folder is read once per handle";

  // Home (flags 0x77): a file and a sub-folder with their ls-like long names.
  std::string home = open(SftpOpendir, ".");
  std::vector<NameEntry> entries = readdir(home, &code);
  // A date like "Mon dd hh:mm" or "Mon dd  yyyy", the two forms DateTextAndCut shows.
  const std::regex date("[A-Z][a-z]{2} [ 123][0-9] ([0-9]{2}:[0-9]{2}| [0-9]{4})");
  int checked = 0;
  for (const NameEntry& e : entries) {
    // The listing never contains "." or "..".
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
    if (e.name == "a.txt") {
      // The file's mode is owner read and write, and its size is the 5 bytes of "hello".
      EXPECT_EQ(e.attrs.permissions, 0x8180u);
      EXPECT_EQ(e.attrs.size, 5u);
      EXPECT_EQ(e.attrs.atime, e.attrs.mtime);
      // Long-name columns: mode text, link count 0, the account name as owner and group, size,
      // date and name.
      EXPECT_TRUE(std::regex_match(e.longName, std::regex("-rw-------   0 bob    bob     5 (.*) a\\.txt")))
          << e.longName;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(e.longName, m, date)) << e.longName;
      ++checked;
    }
    if (e.name == "sub") {
      EXPECT_EQ(e.attrs.permissions, 0x41C0u);
      // The folder's attributes say 512 while its long name shows 0.
      EXPECT_EQ(e.attrs.size, 512u);
      EXPECT_EQ(e.longName.rfind("drwx------   0 bob    bob     0 ", 0), 0u) << e.longName;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);

  // Read-only folder: template text for files, owner read only; a folder without list is empty.
  entries = readdir(open(SftpOpendir, "ro"), &code);
  ASSERT_EQ(entries.size(), 1u);
  // With file read and folder list on ro, the one file shows owner read only, and its size column
  // is the 9 bytes of "read only".
  EXPECT_EQ(entries[0].attrs.permissions, 0x8100u);
  EXPECT_EQ(entries[0].longName.rfind("-r--------   0 bob    bob     9 ", 0), 0u) << entries[0].longName;
  // With folder list only, the file still appears, but its mode text loses every permission
  // letter.
  addAccountPath(&account_, (home_ + "/ro").c_str(), PermFolderList);
  entries = readdir(open(SftpOpendir, "ro"), &code);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].longName.substr(0, 10), "----------");
  // This replaces ro's rights with file read only. Without folder list the folder lists as empty
  // with SftpEof rather than a refusal.
  addAccountPath(&account_, (home_ + "/ro").c_str(), PermFileRead);
  EXPECT_TRUE(readdir(open(SftpOpendir, "ro"), &code).empty());
  EXPECT_EQ(code, uint32_t{SftpEof});
}

// A link lists its target only where the account has a right on it, as STAT of it
// answers; any other link lists its own status, in SFTP READDIR and FTP LIST alike, and
// never the target's type, size or time.
TEST_F(Sftp, LinksWithoutRightsOnTheirTargetListAsLinks) {
  init();
  // 424242 bytes and a known modification time. The listings below must show neither, since the
  // account has no right on the target.
  const std::string big = root_ + "/outside/big.bin";
  writeText(big, std::string(424242, 'b'));
  struct timespec bigTimes[2] = {{0, UTIME_OMIT}, {978307200, 0}};  // 2001-01-01
  // UTIME_OMIT keeps the access time; only the modification time is set.
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), bigTimes, 0), 0);
  fs::create_directories(root_ + "/pub");
  writeText(root_ + "/pub/p.txt", "p");
  // pub lies outside the home but gets read and list rights, so a link to it lists as the folder
  // it leads to.
  addAccountPath(&account_, (root_ + "/pub").c_str(), PermFileRead | PermFolderList);
  fs::create_directories(home_ + "/links");
  struct Case {
    const char* name;
    std::string target;
    char type;  // 'l': the link itself; 'd' or '-': its target
  };
  const Case cases[] = {
      {"leak", big, 'l'},
      {"relative", "../../outside/big.bin", 'l'},
      {"chain", "leak", 'l'},
      {"folder", root_ + "/outside/inner", 'l'},
      {"no-rights", home_ + "/none/n.txt", 'l'},  // a configured folder without rights
      {"dangling", root_ + "/outside/missing", 'l'},
      {"pub", root_ + "/pub", 'd'},  // clients walk into root's links to configured folders
      {"mine", "../a.txt", '-'},
      {"read-only", home_ + "/ro/r.txt", '-'},
  };
  // AT_SYMLINK_NOFOLLOW stamps each link itself, not its target. The " 2010 " checks below read
  // this time back from the link entries.
  const struct timespec linkTimes[2] = {{0, UTIME_OMIT}, {1276560000, 0}};  // 2010-06-15
  for (const Case& c : cases) {
    fs::create_symlink(c.target, home_ + "/links/" + c.name);
    ASSERT_EQ(utimensat(AT_FDCWD, (home_ + "/links/" + c.name).c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::map<std::string, NameEntry> sftpEntries;
  const std::string handle = open(SftpOpendir, "links");
  uint32_t code = SftpOk;
  // code starts at SftpOk and readdir sets it to the STATUS code at the end, so the loop gathers
  // every slice until SftpEof.
  while (code == SftpOk)
    for (const NameEntry& e : readdir(handle, &code)) sftpEntries[e.name] = e;
  ChunkQueue queue;
  // The FTP long listing of the same folder, compared entry by entry with READDIR below. Its bytes
  // are taken out of the queue into one string.
  ASSERT_EQ(writeFtpListing(&account_, (home_ + "/links").c_str(), 0, &queue), 0);
  std::string listing(static_cast<size_t>(queue.total), '\0');
  listing.resize(static_cast<size_t>(takeQueueBytes(&queue, listing.data(), queue.total)));
  std::map<std::string, std::string> ftpLines;
  // The listing is split on CRLF, and each line is keyed by the text after its last space, which
  // is the name, since no name here has spaces.
  for (size_t at = 0, end; (end = listing.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = listing.substr(at, end - at);
    ftpLines[line.substr(line.rfind(' ') + 1)] = line;
  }
  // Neither the target's size nor its year appears anywhere in the listing.
  EXPECT_EQ(listing.find("424242"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(" 2001 "), std::string::npos) << listing;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home_ + "/links/" + c.name;
    struct stat shown;
    // The expected values come from lstat for entries listed as links and from stat for entries
    // listed as their targets.
    ASSERT_EQ(c.type == 'l' ? ::lstat(path.c_str(), &shown) : ::stat(path.c_str(), &shown), 0);
    ASSERT_EQ(sftpEntries.count(c.name), 1u);
    const NameEntry& e = sftpEntries[c.name];
    // Only the type bits are compared, the mask 0xF000 keeping them.
    const uint32_t type = c.type == 'l' ? kSftpModeLink : c.type == 'd' ? kSftpModeFolder : kSftpModeFile;
    EXPECT_EQ(e.attrs.permissions & 0xF000u, type);
    // A folder target's attributes show kSftpFolderEntrySize, while its long name shows 0. Every
    // other entry shows the real size of what it lists.
    EXPECT_EQ(e.attrs.size, c.type == 'd' ? kSftpFolderEntrySize : static_cast<uint64_t>(shown.st_size));
    EXPECT_EQ(e.attrs.mtime, static_cast<uint32_t>(shown.st_mtime));
    EXPECT_EQ(e.longName[0], c.type) << e.longName;
    const std::string shownSize = " " + std::to_string(c.type == 'd' ? 0 : shown.st_size) + " ";
    EXPECT_NE(e.longName.find(shownSize), std::string::npos) << e.longName;
    ASSERT_EQ(ftpLines.count(c.name), 1u);
    const std::string& line = ftpLines[c.name];
    EXPECT_EQ(line[0], c.type) << line;
    // The FTP line shows the stat size even for the folder, where the SFTP long name shows 0.
    EXPECT_NE(line.find(" " + std::to_string(shown.st_size) + " "), std::string::npos) << line;
    if (c.type == 'l') {
      // Link lines always carry this fixed mode text, whatever the link leads to.
      EXPECT_EQ(line.substr(0, 10), "lrwxrwxrwx");
      EXPECT_NE(line.find(" 2010 "), std::string::npos) << line;
      EXPECT_NE(e.longName.find(" 2010 "), std::string::npos) << e.longName;
    }
    // STAT tells as much: the targets listed are the ones it answers for.
    Attrs attrs;
    uint32_t statCode = 0;
    // STAT succeeds exactly for the entries listed as targets and refuses every link listed as a
    // link.
    EXPECT_EQ(stat(SftpStat, std::string("links/") + c.name, &attrs, &statCode), c.type != 'l');
  }
  // NLST names every link, whatever it leads to.
  ChunkQueue names;
  // The second writeFtpListing argument, 1 here, gives the names-only form.
  ASSERT_EQ(writeFtpListing(&account_, (home_ + "/links").c_str(), 1, &names), 0);
  std::string nameText(static_cast<size_t>(names.total), '\0');
  nameText.resize(static_cast<size_t>(takeQueueBytes(&names, nameText.data(), names.total)));
  // The expected text is compared whole: names in this order, each ending in CRLF.
  EXPECT_EQ(nameText, "chain\r\ndangling\r\nfolder\r\nleak\r\nmine\r\nno-rights\r\npub\r\nread-only\r\nrelative\r\n");
}

// A big folder is read a reply at a time from where the last READDIR left it: every
// entry comes exactly once, in the folder's own order, whatever its name's length, and
// two handles on one folder each go their own way.
TEST_F(Sftp, BigFoldersAreReadAReplyAtATime) {
  init();
  fs::create_directories(home_ + "/big");
  // The names get from 0 to 199 trailing 'n's: for i = 1 that is "1nnnnnnn" (7), for i = 29 it is
  // 203 % 200 = 3, "29nnn". This spreads name lengths across many replies.
  for (int i = 0; i < 3000; ++i)
    writeText(home_ + "/big/" + std::to_string(i) + std::string(static_cast<size_t>(i * 7 % 200), 'n'), "");
  std::vector<std::string> expected;
  // The expected order is the folder's own iteration order, unsorted, which READDIR must keep.
  for (const auto& entry : fs::directory_iterator(home_ + "/big")) expected.push_back(entry.path().filename());
  const std::string handles[] = {open(SftpOpendir, "big"), open(SftpOpendir, "big")};
  std::vector<std::string> listed[2];
  bool done[2] = {false, false};
  for (int turn = 0; !done[0] || !done[1]; ++turn) {
    // Handle 1 gets every third turn while both run, and every turn once handle 0 is done. This
    // interleaves two readers over one folder.
    const int which = done[0] || turn % 3 == 2 ? 1 : 0;  // the second handle now and then
    if (done[which]) continue;
    uint32_t code = 0;
    std::vector<NameEntry> entries = readdir(handles[which], &code);
    EXPECT_TRUE(code == SftpOk || code == SftpEof) << code;
    // No reply holds more than kSftpDirSlice entries.
    EXPECT_LE(entries.size(), static_cast<size_t>(kSftpDirSlice));
    // A handle is finished on its first non-Ok code. Only SftpOk and SftpEof are allowed, as
    // checked above.
    done[which] = code != SftpOk;
    for (const NameEntry& e : entries) listed[which].push_back(e.name);
  }
  for (const std::vector<std::string>& names : listed) {
    EXPECT_EQ(names.size(), expected.size());
    // Each handle must list every name once, in the folder's order, whatever the other handle did.
    EXPECT_TRUE(names == expected) << "names lost, repeated or out of the folder's order";
  }
}

TEST(SftpLongName, DateTextAndCut) {
  uint64_t march = unixTimeToFileTime(1741165620);  // 2025-03-05 09:07 UTC
  // When the file's year matches the year passed in, the time of day is shown; otherwise the year
  // appears, padded to the same width.
  EXPECT_EQ(sftpLongName("-rw-------", "anne", 1234, march, 2025, "data.bin"),
            "-rw-------   0 anne    anne     1234 Mar  5 09:07 data.bin");
  EXPECT_EQ(sftpLongName("-rw-------", "anne", 1234, march, 2026, "data.bin"),
            "-rw-------   0 anne    anne     1234 Mar  5  2025 data.bin");
  // A 900-character name is cut so the whole long name is kSftpLongNameSize - 1 characters,
  // leaving room for a terminator in a buffer of that size.
  std::string longName = sftpLongName("----------", "ftp", 0, march, 2025, std::string(900, 'n').c_str());
  EXPECT_EQ(longName.size(), size_t{kSftpLongNameSize - 1});
  EXPECT_EQ(fileTimeToUnixTime(unixTimeToFileTime(1741165620)), 1741165620u);
  // A file time of 0, before 1970, maps to Unix time 0 rather than wrapping.
  EXPECT_EQ(fileTimeToUnixTime(0), 0u) << "before 1970";
}

TEST_F(Sftp, MakeRemoveRenameAndSetTimes) {
  init();
  fs::create_directories(home_ + "/a/b");
  writeText(home_ + "/a/b/keep.txt", "x");
  writeText(home_ + "/b.txt", "b");
  struct Case {
    Packet request;
    uint32_t code;
  };
  // MKDIR of an existing folder is SftpOk. REMOVE of a folder, RMDIR of a file, and RENAME onto an
  // existing name fail. A second REMOVE of the same file finds nothing.
  const Case cases[] = {
      {Packet(SftpMkdir).u32(7).str("a/b/c").u32(0), SftpOk},
      {Packet(SftpMkdir).u32(7).str("a/b/c").u32(0), SftpOk},
      {Packet(SftpRemove).u32(7).str("a"), SftpFailure},
      {Packet(SftpRemove).u32(7).str("."), SftpFailure},
      {Packet(SftpRmdir).u32(7).str("a.txt"), SftpFailure},
      {Packet(SftpRename).u32(7).str("a.txt").str("sub/a.txt"), SftpOk},
      // Rename never replaces: both files keep their content.
      {Packet(SftpRename).u32(7).str("ro/r.txt").str("sub/a.txt"), SftpPermissionDenied},
      {Packet(SftpRename).u32(7).str("sub/a.txt").str("none/n.txt"), SftpPermissionDenied},
      {Packet(SftpRename).u32(7).str("sub/a.txt").str("b.txt"), SftpFailure},
      // RMDIR takes an empty folder only: one that holds anything stays whole.
      {Packet(SftpRmdir).u32(7).str("a"), SftpFailure},
      {Packet(SftpRmdir).u32(7).str("a/b"), SftpFailure},
      {Packet(SftpRmdir).u32(7).str("a/b/c"), SftpOk},
      {Packet(SftpRemove).u32(7).str("sub/a.txt"), SftpOk},
      {Packet(SftpRemove).u32(7).str("sub/a.txt"), SftpNoSuchFile},
  };
  // Each request carries id 7, so status() can check every reply in table order.
  for (const Case& c : cases) EXPECT_EQ(status(c.request), c.code);
  EXPECT_EQ(readText(home_ + "/a/b/keep.txt"), "x");
  EXPECT_FALSE(fs::exists(home_ + "/a/b/c"));
  EXPECT_EQ(readText(home_ + "/none/n.txt"), "hidden");
  EXPECT_EQ(readText(home_ + "/b.txt"), "b");

  // A pattern-like name is removed as it is, never as a pattern.
  writeText(home_ + "/sub/*", "star");
  // A plain file next to the one literally named "*". It must survive the REMOVE of "*".
  writeText(home_ + "/sub/other", "other");
  EXPECT_EQ(status(Packet(SftpRemove).u32(7).str("sub/*")), uint32_t{SftpOk});
  EXPECT_TRUE(fs::exists(home_ + "/sub/other"));
  // "s*" is taken as a literal name, which does not exist, so sub is not matched.
  EXPECT_EQ(status(Packet(SftpRmdir).u32(7).str("s*")), uint32_t{SftpNoSuchFile});
  EXPECT_TRUE(fs::exists(home_ + "/sub"));
  fs::create_directories(home_ + "/d?r");
  fs::create_directories(home_ + "/d0r");
  // Only the folder literally named "d?r" goes; "d0r", which the pattern would match, stays.
  EXPECT_EQ(status(Packet(SftpRmdir).u32(7).str("d?r")), uint32_t{SftpOk});
  EXPECT_FALSE(fs::exists(home_ + "/d?r"));
  EXPECT_TRUE(fs::exists(home_ + "/d0r"));

  // SETSTAT applies the size and the modification time; owner and modes are ignored.
  writeText(home_ + "/t.txt", "time");
  // The flag word 0xF sends every field: size 2, owner 1 and group 2, mode 0, access time 1000 and
  // modification time 123456789. Only the size and the modification time take effect: "time"
  // becomes "ti".
  EXPECT_EQ(status(Packet(SftpSetstat).u32(7).str("t.txt").u32(0xF).u64(2).u32(1).u32(2).u32(0).u32(1000).u32(
                123456789)),
            uint32_t{SftpOk});
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 123456789);
  EXPECT_EQ(readText(home_ + "/t.txt"), "ti");
  Attrs attrs;
  uint32_t code = 0;
  ASSERT_TRUE(stat(SftpStat, "t.txt", &attrs, &code));
  EXPECT_EQ(attrs.mtime, 123456789u);
  // The WRITE comes before the stamp. The check after CLOSE then proves that neither the write nor
  // the close overwrote the stamp.
  std::string h = open(SftpOpen, "t.txt");
  EXPECT_EQ(write(h, 0, "new"), uint32_t{SftpOk});
  // Flag word 8 followed by the access time 0 and the modification time.
  EXPECT_EQ(status(Packet(SftpFsetstat).u32(7).str(h).u32(8).u32(0).u32(987654321)), uint32_t{SftpOk});
  EXPECT_EQ(status(Packet(SftpClose).u32(7).str(h)), uint32_t{SftpOk});
  ASSERT_EQ(::stat((home_ + "/t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 987654321);
  // After CLOSE the handle is unknown, even for a request with an empty attribute block.
  EXPECT_EQ(status(Packet(SftpFsetstat).u32(7).str(h).u32(0)), uint32_t{SftpNoSuchFile});
}

// MKDIR makes every missing folder and counts an existing folder as made, but never a
// name held by anything else: that MKDIR fails and changes nothing.
TEST_F(Sftp, MkdirNeverReportsAFileAsAFolder) {
  init();
  // A link to a file, a link to a folder, and a FIFO: names held by something other than a folder.
  fs::create_symlink(home_ + "/a.txt", home_ + "/file-link");
  fs::create_symlink(home_ + "/sub", home_ + "/folder-link");
  ASSERT_EQ(mkfifo((home_ + "/pipe").c_str(), 0600), 0);
  struct Case {
    const char* path;
    uint32_t code;
  };
  // A name held by a file, a file link or a FIFO fails. A path through a file is refused. An
  // existing folder, or a link to one, counts as made, and n1/n2/n3 makes every missing level.
  const Case cases[] = {
      {"a.txt", SftpFailure},
      {"/a.txt", SftpFailure},
      {"file-link", SftpFailure},
      {"pipe", SftpFailure},
      {"a.txt/sub", SftpPermissionDenied},
      {"/a.txt/sub/deeper", SftpPermissionDenied},
      {"sub", SftpOk},
      {"folder-link", SftpOk},
      {"n1/n2/n3", SftpOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(status(Packet(SftpMkdir).u32(7).str(c.path).u32(0)), c.code);
  }
  // symlink_status proves a.txt was not replaced by a folder or a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_ + "/a.txt")));
  EXPECT_EQ(readText(home_ + "/a.txt"), "hello");
  EXPECT_TRUE(fs::is_fifo(home_ + "/pipe"));
  EXPECT_TRUE(fs::is_directory(home_ + "/n1/n2/n3"));
}

// ---- packets ---------------------------------------------------------------------------------

TEST_F(Sftp, MalformedAndOversizedPackets) {
  init();
  // Incomplete packets wait.
  std::string framed = Packet(SftpInit).u32(3).framed();
  // Only 3 bytes, not even a whole length, so the handler waits and returns 1.
  appendQueueBytes(&session_.receiveQueue, framed.data(), 3);
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, nullptr), 1);
  // Adds bytes 3 to 7 of the 9, so the length is known but the payload is still one byte short.
  appendQueueBytes(&session_.receiveQueue, framed.data() + 3, static_cast<int>(framed.size()) - 4);
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, nullptr), 1);
  // The final byte completes the INIT, but the handler is not run until a second packet is queued
  // behind it.
  appendQueueBytes(&session_.receiveQueue, framed.data() + framed.size() - 1, 1);
  // Two packets queued: one answered per call.
  std::string second = Packet(SftpRealpath).u32(7).str(".").framed();
  appendQueueBytes(&session_.receiveQueue, second.data(), static_cast<int>(second.size()));
  // With two whole packets queued, each call answers one: the INIT first, then the REALPATH.
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, nullptr), 2);
  EXPECT_EQ(takeReply().type(), SftpVersion);
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, nullptr), 2);
  EXPECT_EQ(takeReply().type(), SftpName);
  // Nothing left in the queue: 1 again.
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, nullptr), 1);

  // Unsupported types, an empty packet, and requests whose fields are cut short.
  for (uint8_t type : {uint8_t{SftpVersion}, uint8_t{19}, uint8_t{20}, uint8_t{200}}) {
    // The server's own VERSION type and unknown numbers answer SftpOpUnsupported, still echoing id
    // 7.
    EXPECT_EQ(status(Packet(type).u32(7).str("x")), uint32_t{SftpOpUnsupported}) << int{type};
  }
  // An INIT with no version field still gets a STATUS.
  Reply empty = call(Packet(SftpInit).raw(""));
  EXPECT_EQ(empty.type(), SftpStatus);
  std::string none;  // length 0: no type byte at all
  // A zero-length frame has no type and no id, so the STATUS carries id 0.
  appendQueueBytes(&session_.receiveQueue, "\0\0\0\0", 4);
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, nullptr), 2);
  Reply unsupported = takeReply();
  EXPECT_EQ(unsupported.type(), SftpStatus);
  EXPECT_EQ(unsupported.u32(), 0u);
  EXPECT_EQ(unsupported.u32(), uint32_t{SftpOpUnsupported});

  // In order: a path length of 100 over 7 bytes; OPEN without pflags; a length of 0xFFFFFFFF;
  // REMOVE without a path; RENAME without a new name; WRITE without data; READ without a length;
  // and a SETSTAT time missing. The last two paths hold a NUL byte.
  const Packet shortRequests[] = {
      Packet(SftpOpen).u32(7).u32(100).raw("cut.txt"),
      Packet(SftpOpen).u32(7).str("cut.txt"),
      Packet(SftpMkdir).u32(7).u32(0xFFFFFFFF).raw("cutdir"),
      Packet(SftpRemove).u32(7),
      Packet(SftpRename).u32(7).str("a.txt"),
      Packet(SftpWrite).u32(7).str("abcd").u64(0),
      Packet(SftpRead).u32(7).str("abcd").u64(0),
      Packet(SftpSetstat).u32(7).str("a.txt").u32(8).u32(1),
      Packet(SftpMkdir).u32(7).str(std::string("cut\0dir", 7)),
      Packet(SftpRemove).u32(7).str(std::string("a.txt\0x", 7)),
  };
  // Every short or NUL-holding request fails with SftpFailure and touches nothing.
  for (const Packet& p : shortRequests) EXPECT_EQ(status(p), uint32_t{SftpFailure});
  EXPECT_FALSE(fs::exists(home_ + "/cut.txt"));
  EXPECT_FALSE(fs::exists(home_ + "/cutdir"));
  // "cut" is absent, so the NUL in "cut\0dir" did not end the name early and make that folder.
  EXPECT_FALSE(fs::exists(home_ + "/cut"));
  EXPECT_TRUE(fs::exists(home_ + "/a.txt"));

  // The largest packet is accepted; one byte more closes the connection without a reply.
  std::string payload(kSftpMaxPacket - 5, 'p');
  // The type byte, the 4-byte id and this payload add up to exactly kSftpMaxPacket. That size is
  // still read and answered.
  EXPECT_EQ(status(Packet(200).u32(7).raw(payload)), uint32_t{SftpOpUnsupported});
  // Only the four length bytes are queued. The handler returns 3 from the length alone, before any
  // payload arrives, and sends no reply.
  const char tooBig[4] = {0x00, 0x04, 0x00, 0x01};
  appendQueueBytes(&session_.receiveQueue, tooBig, 4);
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, nullptr), 3);
  EXPECT_EQ(session_.sendQueue.total, 0);
}

TEST_F(Sftp, OversizedPacketSetsTheSessionErrorAndLogsIt) {
  SshSession ssh;
  // The oversize error is reported through the SSH session's own callback, not through the
  // domain's hook.
  ssh.logCallback = recordLog;
  auto connection = std::make_unique<Connection>();
  connection->sshSession = &ssh;
  std::strcpy(connection->peerAddressText, "127.0.0.1");
  loggedLines.clear();
  const char tooBig[4] = {0x00, 0x04, 0x00, 0x01};
  appendQueueBytes(&session_.receiveQueue, tooBig, 4);
  EXPECT_EQ(handleSftpRequest(&session_, nullptr, connection.get()), 3);
  // The handler records the error on the SSH session reached through the connection.
  EXPECT_EQ(ssh.error, SshErrPacketTooBig);
  ASSERT_EQ(loggedLines.size(), 1u);
  // Exactly one line, at level 103.
  EXPECT_EQ(loggedLines[0], "103 Received message packet is too big");
  connection->sshSession = nullptr;
}

TEST_F(Sftp, TransfersAreLoggedThroughTheDomainsHook) {
  recordTransferLog();
  call(Packet(SftpInit).u32(3));
  // No attribute block follows the flags. ro has no write right, so the WRITE below is refused.
  Reply opened = call(Packet(SftpOpen).u32(7).str("ro/r.txt").u32(SftpOpenRead | SftpOpenWrite));
  opened.type();
  opened.u32();
  std::string h = opened.str();
  // The refused write produces the level-2 "unsuccessfully tried to upload" line.
  call(Packet(SftpWrite).u32(7).str(h).u64(0).str("x"));
  // The first READ produces the download line. The READ at offset 4 after it adds nothing.
  call(Packet(SftpRead).u32(7).str(h).u64(0).u32(4));
  call(Packet(SftpRead).u32(7).str(h).u64(4).u32(4));
  // Neither a folder refused by OPEN nor a READ on a folder handle is a transfer.
  call(Packet(SftpOpen).u32(7).str("sub").u32(SftpOpenRead).u32(0));
  // The OPEN of sub above was refused. This OPENDIR gives a folder handle whose READ below fails;
  // neither adds a log line.
  Reply folder = call(Packet(SftpOpendir).u32(7).str("sub"));
  folder.type();
  folder.u32();
  call(Packet(SftpRead).u32(7).str(folder.str()).u64(0).u32(4));
  // The full expected log: the refused upload and the download, each with the canonical home path.
  const std::vector<std::string> expected = {
      "2 Connection from 127.0.0.1 unsuccessfully tried to upload " + home_ + "/ro/r.txt",
      "1 connection from 127.0.0.1 begins downloading " + home_ + "/ro/r.txt",
  };
  EXPECT_EQ(loggedLines, expected) << "one line per handle, at its first transfer";
}

// A handle reads only the file its OPEN found: one renamed over, removed or replaced by a
// pipe since then fails without a download logged (and without blocking or creating
// anything); a file a READ has begun keeps being read.
TEST_F(Sftp, AHandleReadsOnlyTheFileItsOpenFound) {
  recordTransferLog();
  init();
  // What happens to the file's name between OPEN and the READ after it.
  enum Change { Kept, RenamedOver, Removed, Piped };
  struct Case {
    const char* name;
    uint32_t flags;
    bool readFirst;   // a READ before the change
    Change change;
    const char* data; // what the READ after the change returns, or null for FAILURE
  };
  const uint32_t readWrite = SftpOpenRead | SftpOpenWrite;
  // After a rename over the name, a removal or a FIFO in its place, a READ fails, even on a handle
  // that created the file. A kept file reads normally, and a file already READ before the rename
  // keeps giving its old data.
  const Case cases[] = {
      {"kept.txt", SftpOpenRead, false, Kept, "old"},
      {"renamed.txt", SftpOpenRead, false, RenamedOver, nullptr},
      {"renamed-rw.txt", readWrite, false, RenamedOver, nullptr},
      {"created.txt", readWrite | SftpOpenCreate, false, RenamedOver, nullptr},
      {"removed-rw.txt", readWrite, false, Removed, nullptr},
      {"piped.txt", SftpOpenRead, false, Piped, nullptr},
      {"read-before.txt", SftpOpenRead, true, RenamedOver, "old"},
  };
  std::vector<std::string> expectedLog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = home_ + "/" + c.name;
    // Cases that create the file start with the name missing; all others start with "old".
    if (!(c.flags & SftpOpenCreate)) writeText(path, "old");
    const std::string h = open(SftpOpen, c.name, c.flags);
    ASSERT_EQ(h.size(), 4u);
    if (c.readFirst) {
      EXPECT_EQ(read(h, 0, 100), "old");
    }
    if (c.change == RenamedOver) {
      writeText(home_ + "/next", "new");
      // The new file takes the name, so the handle's own file no longer has one.
      fs::rename(home_ + "/next", path);
    } else if (c.change != Kept) {
      fs::remove(path);
      if (c.change == Piped) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      }
    }
    uint32_t code = SftpOk;
    // Read after the change: the old data or nothing, with SftpOk or SftpFailure to match.
    EXPECT_EQ(read(h, 0, 100, &code), c.data ? c.data : "");
    EXPECT_EQ(code, c.data ? uint32_t{SftpOk} : uint32_t{SftpFailure});
    // A download line is expected only for the reads that return data.
    if (c.data) expectedLog.push_back("1 connection from 127.0.0.1 begins downloading " + path);
    if (c.change == RenamedOver) {
      // The file now under the name keeps "new": the handle's READ never touched it.
      EXPECT_EQ(readText(path), "new");
    } else if (c.change == Removed) {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(status(Packet(SftpClose).u32(7).str(h)), uint32_t{SftpOk});
  }
  EXPECT_EQ(loggedLines, expectedLog);
}

// FSTAT and FSETSTAT act on the handle's own file or folder: one whose name was moved
// aside and given to another, or removed, is still the one reported, resized and
// stamped, whatever the handle was opened for; what has its name now is left alone.
TEST_F(Sftp, FstatAndFsetstatActOnTheHandlesOwnFile) {
  init();
  enum Change { Replaced, Removed };
  struct Case {
    const char* name;
    uint8_t type;  // SftpOpen or SftpOpendir
    uint32_t flags;
    Change change;
  };
  // Files opened read-write or read-only, a removed file, and a folder handle. Each is then moved
  // aside with a new object put under its name, or removed.
  const Case cases[] = {
      {"rw.txt", SftpOpen, SftpOpenRead | SftpOpenWrite, Replaced},
      {"read-only.txt", SftpOpen, SftpOpenRead, Replaced},
      {"removed.txt", SftpOpen, SftpOpenRead | SftpOpenWrite, Removed},
      {"folder", SftpOpendir, 0, Replaced},
  };
  constexpr uint32_t kStamp = 1234567;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool folder = c.type == SftpOpendir;
    const std::string path = home_ + "/" + c.name;
    const std::string aside = path + ".aside";
    if (folder) {
      fs::create_directory(path);
    } else {
      writeText(path, "own data");
    }
    // The OPENDIR case passes flags 0, which open() does not send for that type.
    const std::string h = open(c.type, c.name, c.flags);
    ASSERT_EQ(h.size(), 4u);
    if (c.change == Replaced) {
      fs::rename(path, aside);
      if (folder) {
        fs::create_directory(path);
      } else {
        writeText(path, "another file's longer data");
      }
    } else {
      fs::remove(path);
    }

    Attrs attrs;
    uint32_t code = 0;
    // FSTAT answers for the handle's own object even after its name was taken or removed.
    ASSERT_TRUE(stat(SftpFstat, h, &attrs, &code)) << code;
    EXPECT_EQ(attrs.permissions & (kSftpModeFolder | kSftpModeFile), folder ? kSftpModeFolder : kSftpModeFile);
    if (!folder) {
      // The size of "own data" (8), not of the longer file now under the name. Truncating through
      // FSETSTAT works even on the read-only handle.
      EXPECT_EQ(attrs.size, 8u);
      EXPECT_EQ(status(Packet(SftpFsetstat).u32(7).str(h).u32(kSftpAttrSize).u64(0)), uint32_t{SftpOk});
    }
    // The stamp is sent for every case, folders included.
    EXPECT_EQ(status(Packet(SftpFsetstat).u32(7).str(h).u32(kSftpAttrAcModTime).u32(0).u32(kStamp)), uint32_t{SftpOk});
    ASSERT_TRUE(stat(SftpFstat, h, &attrs, &code)) << code;
    // The folder's FSTAT size is 0, and each file was cut to 0 above.
    EXPECT_EQ(attrs.size, 0u);
    EXPECT_EQ(attrs.mtime, kStamp);

    struct stat st;
    if (c.change == Replaced) {
      // The stamp landed on the moved-aside object, which is still the handle's own.
      ASSERT_EQ(::stat(aside.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, kStamp);
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_NE(st.st_mtime, kStamp) << "the name's new owner was stamped";
      if (!folder) {
        // The moved-aside file was emptied by the resize, while the file under the name kept its
        // data.
        EXPECT_EQ(readText(aside), "");
        EXPECT_EQ(readText(path), "another file's longer data");
      }
    }
    EXPECT_EQ(status(Packet(SftpClose).u32(7).str(h)), uint32_t{SftpOk});
  }
  // A handle whose path has lost every right answers as any such path does, whether its
  // name is still there or not.
  fs::create_directory(home_ + "/later");
  // Two handles in a folder that loses every right after they are opened; one file is also removed
  // first.
  writeText(home_ + "/later/kept.txt", "x");
  writeText(home_ + "/later/gone.txt", "x");
  const std::string kept = open(SftpOpen, "later/kept.txt");
  const std::string gone = open(SftpOpen, "later/gone.txt");
  ASSERT_EQ(kept.size(), 4u);
  ASSERT_EQ(gone.size(), 4u);
  fs::remove(home_ + "/later/gone.txt");
  // Replaces any rights on later with 0. After this, both handles are refused, whether their file
  // still exists or not.
  addAccountPath(&account_, (home_ + "/later").c_str(), 0);
  for (const std::string& h : {kept, gone}) {
    EXPECT_EQ(status(Packet(SftpFstat).u32(7).str(h)), uint32_t{SftpPermissionDenied});
    EXPECT_EQ(status(Packet(SftpFsetstat).u32(7).str(h).u32(kSftpAttrSize).u64(0)), uint32_t{SftpPermissionDenied});
  }
  EXPECT_EQ(readText(home_ + "/later/kept.txt"), "x");
}

// A handle keeps the rights its path had when it was opened: a read-only folder that the
// home's owner swaps for its link to a writable one lends its handles none of the new rights.
TEST_F(Sftp, AHandleNeverGainsTheRightsItsPathGainsLater) {
  init();
  // The read-only handle, the read-write handle and the folder handle are all taken while ro
  // grants read and list only.
  const std::string readOnly = open(SftpOpen, "ro/r.txt", SftpOpenRead);
  const std::string readWrite = open(SftpOpen, "ro/r.txt", SftpOpenRead | SftpOpenWrite);
  const std::string folder = open(SftpOpendir, "ro");
  ASSERT_EQ(readOnly.size(), 4u);
  ASSERT_EQ(readWrite.size(), 4u);
  ASSERT_EQ(folder.size(), 4u);
  struct stat before;
  ASSERT_EQ(::stat((home_ + "/ro/r.txt").c_str(), &before), 0);
  // Changing owners needs the right to do so. Without it the ASSERT stops the test here.
  ASSERT_EQ(::chown(home_.c_str(), kMachineUid, kMachineUid), 0);
  // The real read-only folder moves aside, and a link named ro, owned like the home, now leads to
  // the writable sub.
  fs::rename(home_ + "/ro", home_ + "/ro.real");
  fs::create_symlink(home_ + "/sub", home_ + "/ro");
  ASSERT_EQ(::lchown((home_ + "/ro").c_str(), kMachineUid, kMachineUid), 0);
  writeText(home_ + "/sub/r.txt", "writable");
  // Through the path, ro/r.txt now reaches sub/r.txt, and stamping it is allowed.
  ASSERT_EQ(status(Packet(SftpSetstat).u32(7).str("ro/r.txt").u32(kSftpAttrAcModTime).u32(0).u32(7654321)),
            uint32_t{SftpOk})
      << "the path itself is writable now";

  struct Case {
    const char* what;
    Packet request;
  };
  // For each handle, the write, resize and stamp must all be refused, despite the new rights on
  // the path.
  for (const std::string& h : {readOnly, readWrite, folder}) {
    const Case cases[] = {
        {"write", Packet(SftpWrite).u32(7).str(h).u64(0).str("changed")},
        {"resize", Packet(SftpFsetstat).u32(7).str(h).u32(kSftpAttrSize).u64(0)},
        {"stamp", Packet(SftpFsetstat).u32(7).str(h).u32(kSftpAttrAcModTime).u32(0).u32(1234567)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const uint32_t code = status(c.request);
      // The read-write handle must answer SftpPermissionDenied. The others may also answer
      // SftpFailure, being opened for reading or as a folder.
      EXPECT_TRUE(code == SftpPermissionDenied || (h != readWrite && code == SftpFailure)) << code;
    }
  }
  struct stat after;
  ASSERT_EQ(::stat((home_ + "/ro.real/r.txt").c_str(), &after), 0);
  EXPECT_EQ(readText(home_ + "/ro.real/r.txt"), "read only");
  // The file each handle opened kept its content and its modification time.
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  ASSERT_EQ(::stat((home_ + "/ro.real").c_str(), &after), 0);
  // The folder handle's own folder was not stamped either.
  EXPECT_NE(after.st_mtime, 1234567);
  // What the handle had still holds.
  EXPECT_EQ(read(readWrite, 0, 100), "read only");
}

TEST_F(Sftp, HandleCountIsBoundedAndLoginIsRequired) {
  init();
  std::string last;
  // Fills every handle slot; each OPENDIR of the same folder gets a slot of its own.
  for (int i = 0; i < kSftpMaxHandles; ++i) last = open(SftpOpendir, "sub");
  EXPECT_EQ(last.size(), 4u);
  // One more OPENDIR past the cap fails with SftpFailure.
  EXPECT_EQ(status(Packet(SftpOpendir).u32(7).str("sub")), uint32_t{SftpFailure});
  // Closing one handle frees a slot, so the next OPENDIR succeeds.
  EXPECT_EQ(status(Packet(SftpClose).u32(7).str(last)), uint32_t{SftpOk});
  EXPECT_EQ(open(SftpOpendir, "sub").size(), 4u);

  session_.account = nullptr;
  // Without an account, even an absolute path inside the home fails and the file stays.
  EXPECT_EQ(status(Packet(SftpRemove).u32(7).str(home_ + "/a.txt")), uint32_t{SftpFailure});
  EXPECT_TRUE(fs::exists(home_ + "/a.txt"));
}

TEST_F(Sftp, AnOpenRefusedAtTheHandleCapTouchesNoFile) {
  init();
  std::string last;
  for (int i = 0; i < kSftpMaxHandles; ++i) last = open(SftpOpendir, "sub");
  ASSERT_EQ(last.size(), 4u);
  const uint32_t write = SftpOpenWrite | SftpOpenCreate;
  struct Case {
    const char* path;
    uint32_t flags;
  };
  // Truncating an existing file, creating a new one, and creating one exclusively with truncate.
  // At the cap, each fails before any file is emptied or made.
  const Case cases[] = {
      {"keep.txt", write | SftpOpenTruncate},
      {"new.txt", write},
      {"new.txt", write | SftpOpenTruncate | SftpOpenExclusive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    writeText(home_ + "/keep.txt", "kept");
    fs::remove(home_ + "/new.txt");
    // The OPEN is refused with SftpFailure. keep.txt is rewritten and new.txt removed before each
    // case, so every case starts from the same files.
    EXPECT_EQ(status(Packet(SftpOpen).u32(7).str(c.path).u32(c.flags).u32(0)), uint32_t{SftpFailure});
    EXPECT_EQ(readText(home_ + "/keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(home_ + "/new.txt"));
  }
  // One handle closed, the same open empties the file.
  EXPECT_EQ(status(Packet(SftpClose).u32(7).str(last)), uint32_t{SftpOk});
  // With a slot free, the same truncating OPEN succeeds and empties the file.
  EXPECT_EQ(open(SftpOpen, "keep.txt", write | SftpOpenTruncate).size(), 4u);
  EXPECT_EQ(readText(home_ + "/keep.txt"), "");
}

TEST_F(Sftp, OpendirOfWhatIsNoFolderIsNoSuchFile) {
  init();
  ASSERT_EQ(mkfifo((home_ + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(home_ + "/a.txt", home_ + "/to-file");
  // A file given as relative and absolute, a file in ro, a link to a file and a FIFO: none is a
  // folder.
  for (const char* path : {"a.txt", "/a.txt", "ro/r.txt", "to-file", "pipe"}) {
    SCOPED_TRACE(path);
    Reply r = call(Packet(SftpOpendir).u32(7).str(path));
    EXPECT_EQ(r.type(), SftpStatus);
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.u32(), uint32_t{SftpNoSuchFile});
  }
  // No handle is left behind by any of the refused OPENDIRs.
  EXPECT_EQ(session_.sftpHandles.count, 0);
}

}  // namespace
}  // namespace ornix
