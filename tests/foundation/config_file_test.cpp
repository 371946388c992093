/*
 * Tests reading, moving and creating the configuration file, using a fresh temporary folder for
 * each test. In the file, each record starts with a marker line ending in "+!~*#$", followed by
 * one value per line. The fixture's read() joins the given lines with a chosen line end and writes
 * them to ornixd.fsi. It then clears the DomainRoot and parses the file, so each test checks the
 * domains, accounts, key files and path permissions left in root_. Helpers flatten message queues
 * and key-file lists into vectors, so a whole result compares in one expectation.
 */
#include "foundation/config_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/password_hash.h"
#include "foundation/path_permissions.h"
#include "platform/system.h"

namespace ornix {
namespace {

using Lines = std::vector<std::string>;

// Eighty characters in all. The version-4 account record below stores it unchanged, and the legacy
// test expects hashed plain passwords to have this same length.
const std::string kHash = std::string(40, '0') + "5613607c48c13d95faf361816db0663273459c68";  // "abc"

// The lines of a message queue (a block continues its line until one is closed).
Lines messageLines(const ChunkQueue& q) {
  // Chunks with nothing used and no closed line are skipped, so an empty open chunk adds no empty
  // line. A chunk that follows an open one is appended to the last string. For example, "Big"
  // (open) then "world" (closed) give the single line "Bigworld".
  Lines out;
  bool open = false;
  for (const QueueChunk* c = q.chunks.first; c; c = c->next) {
    if (c->used == 0 && !c->lineClosed) continue;
    if (open) out.back() += c->data; else out.emplace_back(c->data);
    open = !c->lineClosed;
  }
  return out;
}

// Keeps list order, so a comparison checks the order in which key files were added as well as
// their types and paths.
std::vector<std::pair<int, std::string>> keyFiles(const ListForm<KeyFileEntry>& list) {
  std::vector<std::pair<int, std::string>> out;
  for (const KeyFileEntry* e = list.first; e; e = e->next) out.emplace_back(e->type, e->path);
  return out;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
    // passed. The ASSERT stops SetUp if no folder could be made.
    std::string pattern = ::testing::TempDir() + "ornix_cfg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/ornixd.fsi";
  }
  void TearDown() override {
    // The root is cleared before the folder goes, so whatever the last read allocated is freed
    // even when a test ends early.
    clearDomains(&root_);
    // Removes the folder with everything a test left in it, including the .bak file and renamed
    // legacy files.
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  void write(const std::string& content) {
    // Binary mode, so the line ends chosen by read() reach the file byte for byte.
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  static std::string join(const Lines& lines, const std::string& end) {
    std::string s;
    for (const auto& l : lines) s += l + end;
    return s;
  }
  // read() clears the root before parsing, so loops may call it repeatedly and each result
  // reflects only the last file written.
  void read(const Lines& lines, const std::string& end = "\r\n") {
    write(join(lines, end));
    clearDomains(&root_);
    ASSERT_EQ(readConfigFile(&root_, path_.c_str()), 0);
  }
  Domain* domain(int i) { return listAt(root_.domains, i); }
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    // Masks to permission and special bits only. A failed stat gives 0, so a missing file never
    // passes a 0600 check.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  DomainRoot root_;
  std::string dir_;
  std::string path_;
};

// A full file as the writer produces it.
const Lines kFull = {
    "INIVER+!~*#$", "4",
    "DOMOPT+!~*#$", "Main", "127.0.0.1", "2121", "14", "1", "1", "0", "12",
    "Hello\x1D" "Big\x1Cworld\x1D\x1D",
    "DOMKEY+!~*#$", "21", "/etc/ornix/host.pem", "pass phrase",
    "BLKLIST+!~*#$", "10.*",
    "ALWLIST+!~*#$", "127.0.0.*",
    "ANONACCT+!~*#$", "", "", "", "/srv/ftp/", "Anon\x1D", "", "0", "0", "600", "5", "1", "",
    "ANONACCPATH+!~*#$", "/srv/ftp", "44",
    "REGACCT+!~*#$", "", "Ann", kHash, "\\home\\ann\\", "Hi Ann\x1D", "", "a", "ff", "300", "3", "1",
    "/keys/ann.pub",
    "ACCPATH+!~*#$", "/home/ann", "44",
    "ACCPATH+!~*#$", "/home/ann/in", "66",
    "REGACCT+!~*#$", "", "ANN", "x", "/other", "dup", "", "", "", "", "", "0", "",
    "ACCPATH+!~*#$", "/home/ann/in", "7",
    "SLVDOMOPT+!~*#$", "Main SSH", "", "2222", "12", "1",
};

TEST_F(ConfigFile, FullFileGivesEveryRecord) {
  read(kFull);
  // One domain from DOMOPT and one slave from SLVDOMOPT.
  ASSERT_EQ(root_.domains.count, 2);
  Domain* d = domain(0);
  EXPECT_STREQ(d->name, "Main");
  EXPECT_STREQ(d->listenAddress, "127.0.0.1");
  EXPECT_EQ(d->port, 2121u);
  // The DOMOPT values are name, address, port, protocol, enabled, filter flag, filter mode,
  // account kind and message. Protocol value 14 reads as ProtocolFtpsExplicit.
  EXPECT_EQ(d->protocol, ProtocolFtpsExplicit);
  EXPECT_EQ(d->enabled, 1);
  EXPECT_EQ(d->filterEnabled, 1);
  EXPECT_EQ(d->filterMode, 0);
  // Account kind 12 gives AccountKindCustom, while 11 gives AccountKindWindows in NumbersAndFlags.
  EXPECT_EQ(d->accountKind, AccountKindCustom);
  EXPECT_EQ(messageLines(d->message), (Lines{"Hello", "Big world"}));
  // The file's host key stays; the TLS defaults are added after it.
  std::string folder = plat::programFolder();
  // The file supplies a type-21 key, so neither type-21 default is added. Only the defaults for
  // types 22 and 23 follow the file's entry.
  EXPECT_EQ(keyFiles(d->keyFiles),
            (std::vector<std::pair<int, std::string>>{{21, "/etc/ornix/host.pem"},
                                                       {22, folder + "certs/ftps_sslcert.pem"},
                                                       {23, folder + "certs/ftps_sslcert.pem"}}));
  EXPECT_STREQ(d->keyFiles.first->passPhrase, "pass phrase");
  EXPECT_STREQ(d->blockList.first->pattern, "10.*");
  EXPECT_STREQ(d->allowList.first->pattern, "127.0.0.*");

  const Account& anon = d->anonymous;
  EXPECT_STREQ(anon.name, "");
  // The written home "/srv/ftp/" is stored without its trailing slash.
  EXPECT_STREQ(anon.home, "/srv/ftp");
  EXPECT_EQ(anon.enabled, 1);
  EXPECT_EQ(anon.timeout, 600u);
  EXPECT_EQ(anon.connectionLimit, 5u);
  EXPECT_EQ(messageLines(anon.message), (Lines{"Anon"}));
  // The ANONACCPATH flags "44" are read as hexadecimal, giving 0x44 for a path below the home.
  EXPECT_EQ(lookupPathPermissions(12, &anon.tree, "/srv/ftp/pub"), 0x44u);
  // The path record names the same folder as the home, so it replaces that entry's flags instead
  // of adding a second entry.
  EXPECT_EQ(anon.tree.entries.count, 1);  // the home's entry, its flags replaced

  // Names compare without regard to case, so the second REGACCT record is dropped whole.
  ASSERT_EQ(d->accounts.count, 1);  // "ANN" duplicates "Ann"
  Account* ann = d->accounts.first;
  EXPECT_STREQ(ann->name, "Ann");
  EXPECT_EQ(std::string(ann->password), kHash);  // version 4: stored as written
  EXPECT_EQ(verifyPassword(ann->password, "abc", 3), 1);
  // Backslashes become slashes and the trailing separator is removed.
  EXPECT_STREQ(ann->home, "/home/ann");
  EXPECT_EQ(messageLines(ann->message), (Lines{"Hi Ann"}));
  // The flag words are hexadecimal text: "ff" gives 0xFF and "a" gives 0xA, with the seventh value
  // landing in the second word.
  EXPECT_EQ(ann->carriedWords[0], 0xFFu);  // line 8
  EXPECT_EQ(ann->carriedWords[1], 0xAu);   // line 7
  EXPECT_EQ(ann->timeout, 300u);
  EXPECT_EQ(ann->connectionLimit, 3u);
  EXPECT_EQ(ann->enabled, 1);
  EXPECT_STREQ(ann->publicKeyFile, "/keys/ann.pub");
  // The paths after the duplicate record changed nothing.
  EXPECT_EQ(getPathPermissions(ann, "/home/ann/in/f"), 0x66u);
  EXPECT_EQ(getPathPermissions(ann, "/home/ann/f"), 0x44u);
  // One entry for the home and one for /home/ann/in.
  EXPECT_EQ(ann->tree.entries.count, 2);

  Domain* s = domain(1);
  EXPECT_STREQ(s->name, "Main SSH");
  EXPECT_EQ(s->isSlave, 1);
  // A slave takes the domain read just before it as its master.
  EXPECT_EQ(s->master, d);
  EXPECT_EQ(s->port, 2222u);
  EXPECT_EQ(s->protocol, ProtocolSsh);
  // The defaults went to the master, and the slave reads the master's list through getKeyFileList.
  EXPECT_EQ(s->keyFiles.count, 0);  // the master received the defaults first
  EXPECT_EQ(getKeyFileList(s), &d->keyFiles);
  EXPECT_EQ(getDomainMessage(s), &d->message);
  // A lower-case lookup through the slave finds the master's account.
  EXPECT_EQ(findAccount(s, "ann"), ann);
}

TEST_F(ConfigFile, LineEndsAreAllRead) {
  const char* ends[] = {"\r\n", "\n", "\r", "\n\r"};
  for (const char* end : ends) {
    // The same records are read with CRLF, LF, CR and LFCR line ends.
    read(kFull, end);
    ASSERT_EQ(root_.domains.count, 2) << "line end " << int(end[0]);
    Domain* d = domain(0);
    EXPECT_EQ(d->port, 2121u);
    // The empty ANONACCT values must each count as a line, or the connection limit would be read
    // from the wrong position.
    EXPECT_EQ(d->anonymous.connectionLimit, 5u) << "empty lines count";
    ASSERT_EQ(d->accounts.count, 1);
    EXPECT_STREQ(d->accounts.first->publicKeyFile, "/keys/ann.pub");
    EXPECT_EQ(domain(1)->port, 2222u);
  }
  // The last line needs no line end.
  write("SRVROPT+!~*#$\r\n990");
  clearDomains(&root_);
  // The result is not asserted; only the parsed port is checked.
  readConfigFile(&root_, path_.c_str());
  // A SRVROPT record with no version line creates the domain and takes the following value as its
  // port.
  EXPECT_EQ(domain(0)->port, 990u);
}

TEST_F(ConfigFile, DefaultsAndSkippedRecords) {
  std::string folder = plat::programFolder();
  // The default order: types 22 and 23, then two type-21 host keys.
  const std::vector<std::pair<int, std::string>> kDefaults = {
      {22, folder + "certs/ftps_sslcert.pem"},
      {23, folder + "certs/ftps_sslcert.pem"},
      {21, folder + "keys/sftp_rsahostkey.pem"},
      {21, folder + "keys/sftp_dsahostkey.pem"}};
  const struct {
    const char* what;
    Lines lines;
  } cases[] = {
      {"empty file", {}},
      {"text before any marker", {"DOMOPT", "x", "INIVER+!~*#$ ", "domopt+!~*#$"}},
      {"records that need a domain", {"DOMKEY+!~*#$", "22", "/k", "", "BLKLIST+!~*#$", "1.*",
                                      "REGACCT+!~*#$", "", "ann", "x", "/h", "SLVDOMOPT+!~*#$",
                                      "S", "", "1", "12", "1", "ANONACCT+!~*#$", "", "", "", "/a"}},
      {"a domain record that ends before its creating line",
       {"DOMOPT+!~*#$", "Cut", "", "99", "15"}},
  };
  // None of these inputs creates a domain. Markers must match exactly, so a trailing space or
  // lower case is plain text, and records that need a domain are skipped while none exists.
  for (const auto& c : cases) {
    read(c.lines);
    // Whenever reading leaves no domain, one default domain is added, named "My FTP Server", on
    // port 21 with plain FTP.
    ASSERT_EQ(root_.domains.count, 1) << c.what;
    Domain* d = domain(0);
    EXPECT_STREQ(d->name, "My FTP Server") << c.what;
    EXPECT_EQ(d->port, 21u) << c.what;
    EXPECT_EQ(d->protocol, ProtocolFtp) << c.what;
    EXPECT_EQ(d->enabled, 1) << c.what;
    EXPECT_EQ(d->accounts.count, 0) << c.what;
    EXPECT_EQ(d->blockList.count, 0) << c.what;
    EXPECT_STREQ(d->anonymous.home, "") << c.what;
    EXPECT_EQ(keyFiles(d->keyFiles), kDefaults) << c.what;
  }
  // A missing file gives the same.
  clearDomains(&root_);
  // A file that cannot be opened still returns 0 and yields the same default domain.
  EXPECT_EQ(readConfigFile(&root_, (dir_ + "/missing.fsi").c_str()), 0);
  ASSERT_EQ(root_.domains.count, 1);
  EXPECT_EQ(keyFiles(domain(0)->keyFiles), kDefaults);
}

TEST_F(ConfigFile, OnlyMissingKeyTypesGetDefaults) {
  // Domain A has key types 21 and 22, B has none, and B2 is a slave.
  read({"DOMOPT+!~*#$", "A", "", "21", "15", "1",
        "DOMKEY+!~*#$", "21", "/host", "", "DOMKEY+!~*#$", "22", "/key", "secret",
        "DOMOPT+!~*#$", "B", "", "22", "12", "0",
        "SLVDOMOPT+!~*#$", "B2", "", "23", "18", "1"});
  ASSERT_EQ(root_.domains.count, 3);
  std::string folder = plat::programFolder();
  // Only type 23 is missing from A, so only its default is added after the file's entries.
  EXPECT_EQ(keyFiles(domain(0)->keyFiles),
            (std::vector<std::pair<int, std::string>>{
                {21, "/host"}, {22, "/key"}, {23, folder + "certs/ftps_sslcert.pem"}}));
  // B had no keys, so it receives all four defaults.
  EXPECT_EQ(domain(1)->keyFiles.count, 4);
  EXPECT_EQ(domain(1)->enabled, 0);
  EXPECT_EQ(domain(2)->master, domain(1));  // a slave takes the master before it
  // Slaves never receive defaults; they read their master's list.
  EXPECT_EQ(domain(2)->keyFiles.count, 0);
}

TEST_F(ConfigFile, LegacyFileHashesPlainPasswords) {
  // A SRVROPT file with no version line, and a version-1 file, both hold plain-text passwords.
  for (const Lines& lines :
       {Lines{"SRVROPT+!~*#$", "2121", "REGACCT+!~*#$", "", "bob", "plain pw", "/home/bob"},
        Lines{"INIVER+!~*#$", "1", "DOMOPT+!~*#$", "D", "", "2121", "15", "1",
              "REGACCT+!~*#$", "", "bob", "plain pw", "/home/bob"}}) {
    read(lines);
    ASSERT_EQ(root_.domains.count, 1);
    EXPECT_EQ(domain(0)->port, 2121u);
    EXPECT_EQ(domain(0)->protocol, ProtocolFtp);
    // The lookup ignores case, so the written "bob" is found as "BOB".
    Account* bob = findAccount(domain(0), "BOB");
    ASSERT_NE(bob, nullptr);
    // The plain password was hashed on reading to the same 80-character form as kHash.
    EXPECT_EQ(strlen(bob->password), 80u);
    EXPECT_EQ(verifyPassword(bob->password, "plain pw", 8), 1);
    // A prefix of the password, with its length passed as the third argument, must not verify.
    EXPECT_EQ(verifyPassword(bob->password, "plain", 5), 0);
  }
  read({"SRVROPT+!~*#$", "21"});
  // A SRVROPT domain takes the default name.
  EXPECT_STREQ(domain(0)->name, "My FTP Server");
}

TEST_F(ConfigFile, OverlongValuesAreCut) {
  std::string longName(500, 'n');
  // A line one beyond the limit is cut at 8190 characters, its last one is dropped,
  // and the empty rest reads as the following line (here the listen address).
  std::string overLimit = std::string(kConfigLineLimit, 'a') + "!";
  read({"DOMOPT+!~*#$", overLimit, "21", "15", "1",
        "REGACCT+!~*#$", "", longName, kHash, "/h/" + longName, "", "", "", "", "", "", "1",
        "/" + longName,
        "DOMKEY+!~*#$", "22", "/" + longName, longName});
  ASSERT_EQ(root_.domains.count, 1);
  Domain* d = domain(0);
  // The domain name field holds 391 characters, so the 8190-character value is cut again when
  // stored.
  EXPECT_EQ(std::string(d->name), std::string(391, 'a'));
  EXPECT_STREQ(d->listenAddress, "");
  // Because the cut's rest took the address slot, the following values keep their intended
  // positions: port 21, protocol 15, enabled 1.
  EXPECT_EQ(d->port, 21u);
  EXPECT_EQ(d->enabled, 1);
  ASSERT_EQ(d->accounts.count, 1);
  Account* a = d->accounts.first;
  // Account names, homes, public key files, key paths and pass phrases are each cut to 390
  // characters.
  EXPECT_EQ(strlen(a->name), 390u);
  EXPECT_EQ(strlen(a->home), 390u);
  EXPECT_EQ(strlen(a->publicKeyFile), 390u);
  EXPECT_EQ(strlen(d->keyFiles.first->path), 390u);
  EXPECT_EQ(strlen(d->keyFiles.first->passPhrase), 390u);
}

TEST_F(ConfigFile, NumbersAndFlags) {
  // Port "x21", empty protocol, enabled 2, filter flag 2, filter mode 7, kind 11. Account flag
  // words "zz" and "0x10", timeout "-1", limit "4294967296", enabled "2".
  read({"DOMOPT+!~*#$", "D", "", "x21", "", "2", "2", "7", "11", "",
        "REGACCT+!~*#$", "", "a", kHash, "/h", "", "", "zz", "0x10", "-1", "4294967296", "2", ""});
  Domain* d = domain(0);
  EXPECT_EQ(d->port, 0u);                // malformed numbers read as 0
  EXPECT_EQ(d->protocol, 0);
  EXPECT_EQ(d->enabled, 2);              // kept as written; only 1 starts a listener
  EXPECT_EQ(d->filterEnabled, 0);        // 1 only for the value 1
  // Filter mode 7 also reads as 0.
  EXPECT_EQ(d->filterMode, 0);
  EXPECT_EQ(d->accountKind, AccountKindWindows);
  Account* a = d->accounts.first;
  ASSERT_NE(a, nullptr);
  // "zz" is malformed, so it reads as 0. The "0x10" prefix is accepted as hexadecimal.
  EXPECT_EQ(a->carriedWords[1], 0u);
  EXPECT_EQ(a->carriedWords[0], 0x10u);
  // Both -1 and 2^32 end up at the 32-bit maximum.
  EXPECT_EQ(a->timeout, 4294967295u);
  EXPECT_EQ(a->connectionLimit, 4294967295u);
  // Unlike the domain's flag, an account's enabled value 2 reads as 0.
  EXPECT_EQ(a->enabled, 0);
}

TEST_F(ConfigFile, MovedAndCreatedFilesAreOwnerOnly) {
  // Builds a legacy file with mode 0644 under the old name, and a separate "older" file at the
  // target path.
  write("REGACCT+!~*#$\r\n");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  std::string legacy = dir_ + "/ornixold.bot";
  ASSERT_EQ(rename(path_.c_str(), legacy.c_str()), 0);
  write("older");
  // The move replaces the existing target and leaves the result readable by its owner only.
  ASSERT_EQ(moveConfigFile(legacy.c_str(), path_.c_str()), 0);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(access(legacy.c_str(), F_OK), -1);
  // A source that no longer exists returns 1 and leaves the target's mode as it was.
  EXPECT_EQ(moveConfigFile(legacy.c_str(), path_.c_str()), 1);  // nothing to move
  EXPECT_EQ(modeOf(path_), 0600u);

  // The mode is widened again so the next check shows that createConfigFile narrows it.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  BufferedFile file;
  initBufferedFile(&file, path_.c_str());
  ASSERT_EQ(createConfigFile(&file), 0);
  EXPECT_EQ(modeOf(path_), 0600u);
  // The previous file is kept as path.bak, also with mode 0600.
  EXPECT_EQ(modeOf(path_ + ".bak"), 0600u);
  // writeFileLine ends the line with CRLF, as the backup's content below shows.
  ASSERT_GT(writeFileLine(&file, "INIVER+!~*#$"), 0);
  closeFile(&file);
  // A second write replaces the older backup with the previous file.
  ASSERT_EQ(createConfigFile(&file), 0);
  closeFile(&file);
  releaseBufferedFile(&file);
  FILE* f = fopen((path_ + ".bak").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Zero-filled, with room for 31 bytes, so any longer backup would fail the comparison.
  char text[32] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(text, n), "INIVER+!~*#$\r\n");
  EXPECT_EQ(modeOf(path_), 0600u);
}

}  // namespace
}  // namespace ornix
