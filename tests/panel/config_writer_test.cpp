// The configuration file writer: a full model through the reader and back, the
// exact bytes of a small file, message lines, the backup and its mode, and the
// failures that must leave the old file alone.
#include "panel/config_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config_file.h"
#include "foundation/path_permissions.h"
#include "panel_test_support.h"
#include "tests/foundation/temp_folder.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

std::vector<std::string> chunkTexts(const ChunkQueue& queue) {
  std::vector<std::string> texts;
  for (const QueueChunk* c = queue.chunks.first; c; c = c->next) texts.emplace_back(c->data, c->used);
  return texts;
}

void appendLines(ChunkQueue* queue, const std::string& text) {
  appendQueueLines(queue, text.data(), static_cast<int>(text.size()));
}

// ---- field-by-field comparison of two models ---------------------------------------

void expectSameAccount(const Account& a, const Account& b) {
  SCOPED_TRACE(std::string("account '") + a.name + "'");
  EXPECT_STREQ(a.name, b.name);
  EXPECT_STREQ(a.password, b.password);
  EXPECT_STREQ(a.home, b.home);
  EXPECT_STREQ(a.publicKeyFile, b.publicKeyFile);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.carriedWords[0], b.carriedWords[0]);
  EXPECT_EQ(a.carriedWords[1], b.carriedWords[1]);
  EXPECT_EQ(a.timeout, b.timeout);
  EXPECT_EQ(a.connectionLimit, b.connectionLimit);
  EXPECT_EQ(chunkTexts(a.message), chunkTexts(b.message));
  std::vector<std::pair<std::string, uint32_t>> pa, pb;
  for (const PathPermissionEntry* e = a.tree.entries.first; e; e = e->next) pa.emplace_back(e->path, e->flags);
  for (const PathPermissionEntry* e = b.tree.entries.first; e; e = e->next) pb.emplace_back(e->path, e->flags);
  EXPECT_EQ(pa, pb);
}

void expectSameDomain(const Domain& a, const Domain& b) {
  SCOPED_TRACE(std::string("domain '") + a.name + "'");
  EXPECT_STREQ(a.name, b.name);
  EXPECT_STREQ(a.listenAddress, b.listenAddress);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.protocol, b.protocol);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.isSlave, b.isSlave);
  EXPECT_EQ(a.master == nullptr, b.master == nullptr);
  if (a.isSlave) {
    ASSERT_TRUE(a.master && b.master);
    EXPECT_STREQ(a.master->name, b.master->name);
    return;
  }
  EXPECT_EQ(a.filterEnabled, b.filterEnabled);
  EXPECT_EQ(a.filterMode, b.filterMode);
  EXPECT_EQ(a.accountKind, b.accountKind);
  EXPECT_EQ(chunkTexts(a.message), chunkTexts(b.message));
  std::vector<std::string> ka, kb;
  for (const KeyFileEntry* k = a.keyFiles.first; k; k = k->next)
    ka.push_back(std::to_string(k->type) + "|" + k->path + "|" + k->passPhrase);
  for (const KeyFileEntry* k = b.keyFiles.first; k; k = k->next)
    kb.push_back(std::to_string(k->type) + "|" + k->path + "|" + k->passPhrase);
  EXPECT_EQ(ka, kb);
  auto patterns = [](const ListForm<AddressPattern>& list) {
    std::vector<std::string> out;
    for (const AddressPattern* p = list.first; p; p = p->next) out.emplace_back(p->pattern);
    return out;
  };
  EXPECT_EQ(patterns(a.blockList), patterns(b.blockList));
  EXPECT_EQ(patterns(a.allowList), patterns(b.allowList));
  expectSameAccount(a.anonymous, b.anonymous);
  ASSERT_EQ(a.accounts.count, b.accounts.count);
  for (const Account *x = a.accounts.first, *y = b.accounts.first; x && y; x = x->next, y = y->next)
    expectSameAccount(*x, *y);
}

class ConfigWriterTest : public test::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path_ = folder_ / kConfigFileName;
  }

  int write() { return writeConfigFile(path_.c_str(), &root_.domains); }

  // Names in the folder besides the configuration file and its backup.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      std::string name = entry.path().filename();
      if (name != kConfigFileName && name != std::string(kConfigFileName) + kBackupSuffix) names.push_back(name);
    }
    return names;
  }

  // One master with every kind of record, a slave after it and a second master.
  static void buildFullModel(DomainRoot* root) {
    Domain* main = addDomain(root, "Main server", 1, "127.0.0.1", 2121, ProtocolFtp);
    main->filterEnabled = 1;
    main->filterMode = 0;
    setAccountKind(main, AccountKindWindows);
    appendLines(&main->message, "Welcome to Main\r\n\r\nSecond line\n");
    addKeyFile(main, KeyTypeSshHost, "/opt/ornix/keys/sftp_rsahostkey.pem", "");
    addKeyFile(main, KeyTypeSshHost, "/opt/ornix/keys/sftp_dsahostkey.pem", "host phrase");
    addKeyFile(main, KeyTypeSslKey, "/opt/ornix/certs/key.pem", "s3cret pass");
    addKeyFile(main, KeyTypeSslCertificate, "/opt/ornix/certs/cert.pem", "");
    addBlockedAddress(main, "10.0.*.*");
    addBlockedAddress(main, "192.168.1.?");
    addAllowedAddress(main, "127.0.0.*");

    Account* anon = &main->anonymous;
    fillAccount(anon, "", "/srv/ftp", "", kNewFolderPermissions);
    anon->enabled = 1;
    anon->carriedWords[0] = 0xdeadbeef;
    anon->carriedWords[1] = 0x1f;
    anon->timeout = 300;
    anon->connectionLimit = 5;
    appendLines(&anon->message, "Anonymous access\n" + std::string(1500, 'x'));
    addAccountPath(anon, "/srv/ftp/incoming", PermFileWrite | PermFolderCreate);

    Account* ann = addAccount(main, "ann", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                              "/home/ann", PermFileRead | PermFileWrite | PermFolderList);
    ann->enabled = 1;
    setText(ann->publicKeyFile, "/home/ann/.ssh/authorized_keys");
    appendLines(&ann->message, "Hello Ann");
    addAccountPath(ann, "/home/ann/private", 0);
    addAccountPath(ann, "/srv/shared", PermFileRead | PermFileDelete | PermFolderDelete | PermFileModify);
    Account* bob = addAccount(main, "Bob", "", "/home/bob", 0);
    bob->timeout = 0;
    bob->connectionLimit = 4294967295u;

    Domain* side = addDomain(root, "Side door", 0, "", 990, ProtocolFtpsImplicit);
    side->isSlave = 1;
    side->master = main;

    Domain* web = addDomain(root, "Web", 1, "::1", 8080, ProtocolHttp);
    addKeyFile(web, KeyTypeSshHost, "/k/host.pem", "");
    addKeyFile(web, KeyTypeSslKey, "/k/web.pem", "");
    addKeyFile(web, KeyTypeSslCertificate, "/k/web.pem", "");
    fillAccount(&web->anonymous, "", "/var/www", "", 0x44);
  }

  DomainRoot root_;
  fs::path path_;
};

TEST_F(ConfigWriterTest, FullModelReadsBackFieldByField) {
  buildFullModel(&root_);
  ASSERT_EQ(write(), 0);
  DomainRoot read;
  readConfigFile(&read, path_.c_str());
  ASSERT_EQ(read.domains.count, root_.domains.count);
  for (const Domain *a = root_.domains.first, *b = read.domains.first; a && b; a = a->next, b = b->next)
    expectSameDomain(*a, *b);
  // The reader gives the slave the domain before it as its master.
  EXPECT_EQ(listAt(read.domains, 1)->master, read.domains.first);
  // A second write of what was read gives the same bytes.
  const std::string first = paneltest::readFile(path_);
  ASSERT_EQ(writeConfigFile(path_.c_str(), &read.domains), 0);
  EXPECT_EQ(paneltest::readFile(path_), first);
}

TEST_F(ConfigWriterTest, SmallModelGivesTheExactBytes) {
  Domain* d = addDomain(&root_, kDefaultDomainName, 1, "", 21, ProtocolFtp);
  d->filterEnabled = 0;
  d->filterMode = 1;
  addDefaultKeyFiles(&root_, "/opt/ornix/");
  fillAccount(&d->anonymous, "", "/ftp", "", 0x44);
  d->anonymous.carriedWords[0] = 0xAB;
  d->anonymous.carriedWords[1] = 0;
  addAccountPath(&d->anonymous, "/ftp/up", 0x20);
  // A slave writes its five values only, whatever its own lists hold; numbers are unsigned.
  Domain* slave = addDomain(&root_, "Slave", 0, "127.0.0.2", 0, -1);
  slave->isSlave = 1;
  slave->master = d;
  addKeyFile(slave, KeyTypeSslKey, "/never/written.pem", "");
  addBlockedAddress(slave, "1.2.3.4");
  appendLines(&slave->message, "never written");

  ASSERT_EQ(write(), 0);
  EXPECT_EQ(paneltest::readFile(path_),
            "INIVER+!~*#$\r\n4\r\n"
            "DOMOPT+!~*#$\r\nMy FTP Server\r\n\r\n21\r\n15\r\n1\r\n0\r\n1\r\n12\r\n\r\n"
            "DOMKEY+!~*#$\r\n22\r\n/opt/ornix/certs/ftps_sslcert.pem\r\n\r\n"
            "DOMKEY+!~*#$\r\n23\r\n/opt/ornix/certs/ftps_sslcert.pem\r\n\r\n"
            "DOMKEY+!~*#$\r\n21\r\n/opt/ornix/keys/sftp_rsahostkey.pem\r\n\r\n"
            "DOMKEY+!~*#$\r\n21\r\n/opt/ornix/keys/sftp_dsahostkey.pem\r\n\r\n"
            "ANONACCT+!~*#$\r\n\r\n\r\n\r\n/ftp\r\n\r\n\r\n0\r\nab\r\n900\r\n20\r\n0\r\n\r\n"
            "ANONACCPATH+!~*#$\r\n/ftp\r\n44\r\n"
            "ANONACCPATH+!~*#$\r\n/ftp/up\r\n20\r\n"
            "SLVDOMOPT+!~*#$\r\nSlave\r\n127.0.0.2\r\n0\r\n4294967295\r\n0\r\n");
}

TEST_F(ConfigWriterTest, MessageLinesFitTheirRoomAndReadBackAsLines) {
  const std::string full(1024, 'f');
  struct Case {
    const char* name;
    std::string text;      // appended as lines
    std::string expected;  // the message line
  } cases[] = {
      {"empty", "", ""},
      {"two lines", "Welcome\r\nBye", "Welcome\x1d" "Bye\x1d"},
      {"long line spreads over chunks", std::string(1500, 'a'),
       std::string(1024, 'a') + "\x1d" + std::string(476, 'a') + "\x1d"},
      // Seven full chunks fill 7175 bytes; the eighth and ninth do not fit the
      // 1015 left, the last 1013 characters do.
      {"chunks that do not fit are skipped", std::string(9 * 1024, 'f') + "\n" + std::string(1013, 'l'),
       [&] {
         std::string s;
         for (int i = 0; i < 7; ++i) s += full + "\x1d";
         return s + std::string(1013, 'l') + "\x1d";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DomainRoot root;
    Domain* d = addDomain(&root, "M", 1, "", 21, ProtocolFtp);
    if (!c.text.empty()) appendLines(&d->anonymous.message, c.text);
    EXPECT_EQ(buildMessageLine(&d->anonymous.message), c.expected);
    EXPECT_LT(c.expected.size(), static_cast<size_t>(kMessageLineRoom));

    ASSERT_EQ(writeConfigFile(path_.c_str(), &root.domains), 0);
    EXPECT_NE(paneltest::readFile(path_).find("\r\n\r\n" + c.expected + "\r\n\r\n"), std::string::npos);
    DomainRoot read;
    readConfigFile(&read, path_.c_str());
    std::vector<std::string> lines;
    std::istringstream split(c.expected);
    for (std::string line; std::getline(split, line, '\x1d');) lines.push_back(line);
    EXPECT_EQ(chunkTexts(read.domains.first->anonymous.message), lines);
  }
}

TEST_F(ConfigWriterTest, OldFileBecomesTheOwnerOnlyBackup) {
  buildFullModel(&root_);
  ::umask(022);
  ASSERT_EQ(write(), 0);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_FALSE(fs::exists(folder_ / "ornixd.fsi.bak")) << "no old file, no backup";

  paneltest::writeFile(path_, "older\r\n");
  ::chmod(path_.c_str(), 0644);
  paneltest::writeFile(folder_ / "ornixd.fsi.bak", "oldest\r\n");
  ASSERT_EQ(write(), 0);
  EXPECT_EQ(paneltest::readFile(folder_ / "ornixd.fsi.bak"), "older\r\n");
  EXPECT_EQ(modeOf(folder_ / "ornixd.fsi.bak"), 0600u);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_NE(paneltest::readFile(path_).find("s3cret pass"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ConfigWriterTest, ValuesThatWouldBreakTheFileAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Domain*, Domain*)> spoil;  // master, slave
  } cases[] = {
      {"domain name with LF", [](Domain* d, Domain*) { setText(d->name, "a\nb"); }},
      {"slave name with CR", [](Domain*, Domain* s) { setText(s->name, "a\rb"); }},
      {"listen address with 0x1D", [](Domain* d, Domain*) { setText(d->listenAddress, "127.0.0.1\x1d"); }},
      {"key path with 0x1C", [](Domain* d, Domain*) { setText(d->keyFiles.first->path, "/k\x1c.pem"); }},
      {"pass phrase with LF", [](Domain* d, Domain*) { setText(d->keyFiles.first->passPhrase, "pass\nDOMOPT+!~*#$"); }},
      {"block pattern with CR", [](Domain* d, Domain*) { setText(d->blockList.first->pattern, "10.*\r"); }},
      {"allow pattern with LF", [](Domain* d, Domain*) { setText(d->allowList.first->pattern, "\n"); }},
      {"account name with LF", [](Domain* d, Domain*) { setText(d->accounts.first->name, "ann\nREGACCT+!~*#$"); }},
      {"password with CR", [](Domain* d, Domain*) { setText(d->accounts.first->password, "\r"); }},
      {"home with 0x1D", [](Domain* d, Domain*) { setText(d->anonymous.home, "/srv\x1d"); }},
      {"public-key file with LF", [](Domain* d, Domain*) { setText(d->accounts.first->publicKeyFile, "/a\n"); }},
      {"permission path with LF", [](Domain* d, Domain*) { d->anonymous.tree.entries.last->path = "/x\ny"; }},
      {"message chunk with 0x1C", [](Domain* d, Domain*) { appendLines(&d->message, "a\x1c" "b"); }},
      {"login message chunk with 0x1D",
       [](Domain* d, Domain*) { appendLines(&d->accounts.first->message, "x\x1dy"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DomainRoot root;
    buildFullModel(&root);
    Domain* main = root.domains.first;
    c.spoil(main, main->next);
    paneltest::writeFile(path_, "old configuration\r\n");
    EXPECT_EQ(writeConfigFile(path_.c_str(), &root.domains), 1);
    EXPECT_EQ(paneltest::readFile(path_), "old configuration\r\n");
    EXPECT_FALSE(fs::exists(folder_ / "ornixd.fsi.bak"));
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_TRUE(isConfigTextWritable("plain text with blanks\t and tabs"));
  EXPECT_FALSE(isConfigTextWritable(nullptr));
}

TEST_F(ConfigWriterTest, UnwritablePlacesFailAndChangeNothing) {
  buildFullModel(&root_);
  // Tests run as root, so rights do not stop the writer: a missing folder, a
  // folder in the file's place and one in the temporary file's place do.
  fs::path missing = folder_ / "no-such-folder" / kConfigFileName;
  EXPECT_EQ(writeConfigFile(missing.c_str(), &root_.domains), 1);
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  fs::create_directory(path_);
  paneltest::writeFile(path_ / "inside", "x");
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(paneltest::readFile(path_ / "inside"), "x");
  fs::remove_all(path_);

  paneltest::writeFile(path_, "old configuration\r\n");
  fs::create_directory(folder_ / "ornixd.fsi.new");
  paneltest::writeFile(folder_ / "ornixd.fsi.new" / "inside", "x");
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(paneltest::readFile(path_), "old configuration\r\n");
  EXPECT_FALSE(fs::exists(folder_ / "ornixd.fsi.bak"));

  EXPECT_EQ(writeConfigFile("", &root_.domains), 1);
  EXPECT_EQ(writeConfigFile(nullptr, &root_.domains), 1);
  EXPECT_EQ(writeConfigFile(("/tmp/" + std::string(400, 'n')).c_str(), &root_.domains), 1);
}

TEST_F(ConfigWriterTest, FailedWriteLeavesTheOldFileAndNoLeftovers) {
  buildFullModel(&root_);
  paneltest::writeFile(path_, "old configuration\r\n");
  int result = 0;
  {
    paneltest::FileSizeLimit limit(100);  // the writes past 100 bytes fail
    ASSERT_TRUE(limit.set());
    result = write();
  }

  EXPECT_EQ(result, 1);
  EXPECT_EQ(paneltest::readFile(path_), "old configuration\r\n");
  EXPECT_FALSE(fs::exists(folder_ / "ornixd.fsi.bak"));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace ornix
