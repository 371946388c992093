// The FTP command interpreter on its own: command lines in, replies and results out,
// against a home folder in a temporary directory.
#include "server/ftp/ftp_commands.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/config_model.h"
#include "foundation/password_hash.h"
#include "foundation/path_permissions.h"
#include "server/engine/connection.h"
#include "server/engine/session.h"
#include "server/ftp/ftp_paths.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "letmein";
constexpr uint64_t kFiveGib = 5ull * 1024 * 1024 * 1024;

std::string takeAll(ChunkQueue* queue) {
  std::string text(static_cast<size_t>(queue->total), '\0');
  takeQueueBytes(queue, text.data(), queue->total);
  return text;
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FtpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ftp-commands-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_ / "sub");
    fs::create_directories(home_ / "tree" / "locked");
    writeFile(home_ / "a.txt", "hello");
    writeFile(home_ / "sub" / "in-sub.txt", "in sub");
    std::ofstream(home_ / "huge.bin").close();
    fs::resize_file(home_ / "huge.bin", kFiveGib);

    initDomain(&domain_);
    domain_.protocol = ProtocolFtp;
    char hash[kPasswordHashLength + 1] = {};
    std::snprintf(hash, sizeof hash, "%s", kPassword);
    hashPassword(hash, static_cast<int>(std::strlen(kPassword)));
    Account* account = addAccount(&domain_, "bob", hash, home_.c_str(), 0xF7);
    ASSERT_NE(account, nullptr);
    account->enabled = 1;
    addAccountPath(account, (home_ / "tree" / "locked").c_str(), PermFileRead | PermFolderList);

    initConnection(&control_);
    std::snprintf(control_.peerAddressText, sizeof control_.peerAddressText, "127.0.0.1");
    control_.domain = &domain_;
    initSession(&data_);
  }

  void TearDown() override {
    releaseSession(&data_);
    releaseConnection(&control_);
    releaseDomain(&domain_);
    fs::remove_all(root_);
  }

  Session* session() { return &control_.session; }

  // Queues text as the client's bytes and runs the interpreter once.
  int feed(const std::string& text, bool withData = false) {
    appendQueueBytes(&session()->receiveQueue, text.data(), static_cast<int>(text.size()));
    result_ = handleFtpCommand(session(), withData ? &data_ : nullptr, &domain_, &control_);
    return result_;
  }

  // One command line; the reply it queued (the receive queue is emptied as the front end does).
  std::string reply(const std::string& line, bool withData = false) {
    feed(line + "\r\n", withData);
    resetReceiveSide(session());
    return takeAll(&session()->sendQueue);
  }

  // The listing LIST or NLST prepared on the data Session, made as the data connection
  // would: nothing is queued before, and it is taken a piece at a time.
  std::string listing() {
    EXPECT_EQ(data_.sendQueue.total, 0) << "listed before the data connection runs";
    std::string lines;
    while (data_.listing) {
      takeListingPiece(&data_);
      lines += takeAll(&data_.sendQueue);
    }
    EXPECT_EQ(data_.listing, nullptr) << "a listing done is freed";
    return lines;
  }

  void logIn() {
    ASSERT_EQ(reply("USER bob"), "331 User name okay, need password\r\n");
    ASSERT_EQ(reply(std::string("PASS ") + kPassword), "230 User logged in, proceed\r\n");
  }

  fs::path root_, home_;
  Domain domain_;
  Connection control_;
  Session data_;
  int result_ = 0;
};

TEST_F(FtpCommands, LookupIsExactAfterUpperCasing) {
  EXPECT_EQ(lookupFtpCommand("cwd"), FtpCwd);
  EXPECT_EQ(lookupFtpCommand("Xpwd"), FtpXpwd);
  EXPECT_EQ(lookupFtpCommand("MDTM"), FtpMdtm);
  EXPECT_EQ(lookupFtpCommand("CWDX"), 0);
  EXPECT_EQ(lookupFtpCommand("EPSV"), 0);
  EXPECT_EQ(lookupFtpCommand(""), 0);
  int rows = 0;
  for (const FtpCommandRow* row = FtpCommandTable; row->word; ++row) ++rows;
  EXPECT_EQ(rows, kFtpCommandCount);
}

TEST_F(FtpCommands, CommandLinesAreTakenWhole) {
  // A partial line waits, untouched, for its end.
  EXPECT_EQ(feed("NOO"), FtpCmdIncomplete);
  EXPECT_EQ(session()->receiveQueue.total, 3);
  EXPECT_EQ(feed("P\r\n"), FtpCmdReplied);
  EXPECT_EQ(takeAll(&session()->sendQueue), "200 Command okay\r\n");
  // A line shorter than a command word is dropped without a reply.
  EXPECT_EQ(feed("AB\r\n"), FtpCmdIncomplete);
  EXPECT_EQ(session()->receiveQueue.total, 0);
  EXPECT_EQ(session()->sendQueue.total, 0);
  // A line too long for the command buffer is refused and ends the session.
  EXPECT_EQ(feed(std::string(kFtpLineMax + 5, 'A')), FtpCmdReplied);
  EXPECT_EQ(takeAll(&session()->sendQueue), "500 Syntax error, command unrecognized\r\n");
  EXPECT_EQ(session()->keepConnection, 0);
}

// Before login a word outside the ten is refused but the connection stays, so a client
// that asks SYST first still logs in; only a run of refusals ends it.
TEST_F(FtpCommands, BeforeLoginOnlyTheTenWordsAreAccepted) {
  struct Case {
    const char* line;
    int times;  // sent this often on a fresh session; the last reply is checked
    const char* reply;
    int keep;
  };
  const Case cases[] = {
      {"NOOP", 1, "200 Command okay\r\n", 1},
      {"FEAT", 1, "502 Command not implemented\r\n", 1},
      {"PBSZ 0", 1, "200 PBSZ Command accepted. Protection buffer set to 0\r\n", 1},
      {"PASS x", 1, "503 Send USER first, before sending PASS\r\n", 0},
      {"PWD", 1, "530 Not logged in\r\n", 1},
      {"cwdx /", 1, "530 Not logged in\r\n", 1},
      {"RETR a.txt", 1, "530 Not logged in\r\n", 1},
      {"SYST", kFtpRefusedBeforeLoginMax - 1, "530 Not logged in\r\n", 1},
      {"SYST", kFtpRefusedBeforeLoginMax, "530 Not logged in\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " x" + std::to_string(c.times));
    releaseSession(session());
    initSession(session());
    std::string last;
    for (int i = 0; i < c.times; ++i) last = reply(c.line);
    EXPECT_EQ(last, c.reply);
    EXPECT_EQ(session()->keepConnection, c.keep);
    EXPECT_EQ(session()->account, nullptr);
  }
  releaseSession(session());
  initSession(session());
  EXPECT_EQ(reply("SYST"), "530 Not logged in\r\n");
  logIn();
  EXPECT_EQ(session()->keepConnection, 1);
  EXPECT_EQ(reply("SYST"), "502 Command not implemented\r\n");

  releaseSession(session());
  initSession(session());
  EXPECT_EQ(reply("SYST"), "530 Not logged in\r\n");
  EXPECT_EQ(reply("USER bob"), "331 User name okay, need password\r\n");
  EXPECT_EQ(reply("PASS wrong"), "530 Not logged in\r\n");
  EXPECT_EQ(session()->keepConnection, 0);
  EXPECT_EQ(session()->account, nullptr);
}

TEST_F(FtpCommands, FoldersAndPaths) {
  logIn();
  EXPECT_STREQ(session()->currentFolder, home_.c_str());
  EXPECT_EQ(reply("PWD"), "257 \"/\" is current path\r\n");
  EXPECT_EQ(reply("CWDX"), "502 Command not implemented\r\n");
  EXPECT_EQ(reply("cwd sub"), "250 Path changed to \"/sub\"\r\n");
  EXPECT_EQ(reply("XPWD"), "257 \"/sub\" is current path\r\n");
  EXPECT_EQ(reply("CWD in-sub.txt"), "550 Path does not exist or is inaccessible\r\n");
  // The home's parent is the home itself.
  EXPECT_EQ(reply("CWD ../.."), "250 Path changed to \"/\"\r\n");
  EXPECT_EQ(reply("cwd sub"), "250 Path changed to \"/sub\"\r\n");
  EXPECT_EQ(reply("CDUP"), "250 Path changed to \"/\"\r\n");
  EXPECT_EQ(reply("CDUP"), "250 Path changed to \"/\"\r\n");
  EXPECT_EQ(reply("cwd /"), "250 Path changed to \"/\"\r\n");
  EXPECT_EQ(reply("MKD new/deeper"), "257 \"/new/deeper\" created\r\n");
  EXPECT_TRUE(fs::is_directory(home_ / "new" / "deeper"));
  EXPECT_EQ(reply("MKD x*"), "550 Permissions not sufficient to create folder\r\n");
  // RMD takes an empty folder only: one that holds anything is refused and stays whole.
  EXPECT_EQ(reply("RMD new"), "550 Permissions not sufficient for delete\r\n");
  EXPECT_TRUE(fs::is_directory(home_ / "new" / "deeper"));
  EXPECT_EQ(reply("RMD sub"), "550 Permissions not sufficient for delete\r\n");
  EXPECT_TRUE(fs::exists(home_ / "sub" / "in-sub.txt"));
  EXPECT_EQ(reply("RMD new/deeper"), "250 Deleted \"/new/deeper\"\r\n");
  EXPECT_EQ(reply("RMD new"), "250 Deleted \"/new\"\r\n");
  EXPECT_FALSE(fs::exists(home_ / "new"));
  EXPECT_EQ(reply("RMD tree"), "550 Permissions not sufficient for delete\r\n");
  // A sub-folder with fewer rights protects the whole tree above it from a move.
  EXPECT_EQ(reply("RNFR tree"), "550 Permissions not sufficient for renaming\r\n");
  EXPECT_TRUE(fs::exists(home_ / "tree" / "locked"));
  EXPECT_EQ(reply("RNFR a.txt"), "350 Requested file action pending further information\r\n");
  EXPECT_EQ(reply("RNTO b.txt"), "250 Renamed to \"/b.txt\"\r\n");
  EXPECT_TRUE(fs::exists(home_ / "b.txt"));
  EXPECT_EQ(reply("DELE sub"), "550 Permissions not sufficient for delete\r\n");
  EXPECT_EQ(reply("DELE b.txt"), "250 Deleted \"/b.txt\"\r\n");
  EXPECT_EQ(reply("DELE b.txt"), "550 Permissions not sufficient for delete\r\n");
  EXPECT_EQ(reply("QUIT"), "221 Service closing control connection\r\n");
  EXPECT_EQ(session()->keepConnection, 0);
}

// Paths are resolved step by step from a deep folder; nothing reaches above the home,
// names with dots are names, and a ".." never borrows the rights of a folder it passes.
TEST_F(FtpCommands, ParentStepsStayInTheHomeAndKeepEachFoldersRights) {
  fs::create_directories(home_ / "d1" / "d2" / "d3");
  fs::create_directories(home_ / "dots");
  writeFile(home_ / "dots" / "Wait... what.txt", "dots");
  writeFile(home_ / "a..b", "ab");
  logIn();
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"CWD ../../..", "250 Path changed to \"/\"\r\n"},
      {"CWD ../../../../..", "250 Path changed to \"/\"\r\n"},
      {"CWD /..", "250 Path changed to \"/\"\r\n"},
      {"CWD ../../../../sub", "250 Path changed to \"/sub\"\r\n"},
      {"CWD ../x/../../d2", "250 Path changed to \"/d1/d2\"\r\n"},
      {"CWD ../../d2/./d3/..", "250 Path changed to \"/d1/d2\"\r\n"},
      {"CWD ../../../dots/Wait... what.txt", "550 Path does not exist or is inaccessible\r\n"},
      {"SIZE ../../../a.txt", "213 5\r\n"},
      {"SIZE /dots/Wait... what.txt", "213 4\r\n"},
      {"SIZE ../../../a..b", "213 2\r\n"},
      {"SIZE ../../../sub/../../../../sub/in-sub.txt", "213 6\r\n"},
      {"SIZE ../../../../../../etc/passwd", "550 Could not determine file size\r\n"},
      {"MKD ../../../tree/locked/x/../made", "550 Permissions not sufficient to create folder\r\n"},
      {"DELE ../../../tree/locked/../locked/keep.txt", "550 Permissions not sufficient for delete\r\n"},
      {"RMD ../../../tree/locked/..", "550 Permissions not sufficient for delete\r\n"},
  };
  writeFile(home_ / "tree" / "locked" / "keep.txt", "keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(reply("CWD /d1/d2/d3"), "250 Path changed to \"/d1/d2/d3\"\r\n");
    EXPECT_EQ(reply(c.line), c.reply);
  }
  EXPECT_FALSE(fs::exists(home_ / "tree" / "locked" / "made"));
  EXPECT_TRUE(fs::exists(home_ / "tree" / "locked" / "keep.txt"));
}

// A NUL byte would cut the name or the password short; such a login is refused whatever
// follows the NUL, and the connection ends.
TEST_F(FtpCommands, NulInTheNameOrPasswordIsRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"bob\0zz"s, kPassword},
      {"bob\0"s, kPassword},
      {"bob", kPassword + "\0anything"s},
      {"bob", kPassword + "\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    session()->keepConnection = 1;
    std::string answer = reply("USER " + c.user);
    if (answer == "331 User name okay, need password\r\n") answer = reply("PASS " + c.password);
    EXPECT_EQ(answer, "530 Not logged in\r\n");
    EXPECT_EQ(session()->keepConnection, 0);
    EXPECT_EQ(session()->account, nullptr);
  }
  session()->keepConnection = 1;
  logIn();
}

// MKD makes every missing folder and counts an existing folder as created, but never a
// name held by anything else: such a MKD is refused and changes nothing.
TEST_F(FtpCommands, MkdNeverReportsAFileAsAFolder) {
  fs::create_symlink(home_ / "a.txt", home_ / "file-link");
  fs::create_symlink(home_ / "sub", home_ / "folder-link");
  ASSERT_EQ(mkfifo((home_ / "pipe").c_str(), 0600), 0);
  logIn();
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"MKD a.txt", "550 Permissions not sufficient to create folder\r\n"},
      {"MKD /a.txt", "550 Permissions not sufficient to create folder\r\n"},
      {"MKD a.txt/sub", "550 Permissions not sufficient to create folder\r\n"},
      {"MKD /a.txt/sub/deeper", "550 Permissions not sufficient to create folder\r\n"},
      {"MKD file-link", "550 Permissions not sufficient to create folder\r\n"},
      {"MKD pipe", "550 Permissions not sufficient to create folder\r\n"},
      {"MKD sub", "257 \"/sub\" created\r\n"},
      {"MKD folder-link", "257 \"/folder-link\" created\r\n"},
      {"MKD /n1/n2/n3", "257 \"/n1/n2/n3\" created\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply(c.line), c.reply);
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_ / "a.txt")));
  std::ifstream in(home_ / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  EXPECT_TRUE(fs::is_fifo(home_ / "pipe"));
  EXPECT_TRUE(fs::is_directory(home_ / "n1" / "n2" / "n3"));
}

// A NUL byte in an argument would make the command act on the name before it
// ("SIZE a.txt", NUL, ".x" is not a.txt): every such command is refused, transfers
// included, and nothing is touched.
TEST_F(FtpCommands, NulInAnArgumentActsOnNothing) {
  using namespace std::string_literals;
  fs::create_directories(home_ / "empty");
  const fs::file_time_type written = fs::last_write_time(home_ / "a.txt");
  logIn();
  ASSERT_EQ(reply("RNFR a.txt"), "350 Requested file action pending further information\r\n");
  const std::string lines[] = {
      "RNTO b.txt\0.x"s,
      "SIZE /a.txt\0.x"s,
      "CWD sub\0/../.."s,
      "CWD\0/sub"s,
      "RETR a.txt\0.x"s,
      "STOR new.bin\0.x"s,
      "APPE a.txt\0.x"s,
      "LIST sub\0x"s,
      "NLST sub\0"s,
      "RNFR a.txt\0.x"s,
      "DELE a.txt\0.x"s,
      "RMD empty\0x"s,
      "MKD made\0x"s,
      "MDTM 20040105090703 a.txt\0.x"s,
      "MDTM a.txt\0.x"s,
      "SITE CHMOD 777 a.txt\0"s,
      "PORT 127,0,0,1,4,1\0"s,
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(feed(line + "\r\n", true), FtpCmdReplied);
    resetReceiveSide(session());
    EXPECT_EQ(takeAll(&session()->sendQueue), "501 Syntax error in parameters or arguments\r\n");
    EXPECT_EQ(data_.downloadFile, nullptr);
    EXPECT_EQ(data_.uploadFile, nullptr);
    EXPECT_EQ(data_.sendQueue.total, 0);
    EXPECT_EQ(data_.listing, nullptr);
  }
  EXPECT_EQ(session()->keepConnection, 1);
  EXPECT_STREQ(session()->currentFolder, home_.c_str());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty", "huge.bin", "sub", "tree"}));
  EXPECT_EQ(fs::last_write_time(home_ / "a.txt"), written);
  // The refused RNTO and RNFR ended the rename begun before: no later RNTO moves a.txt.
  EXPECT_EQ(reply("RNTO b.txt"), "503 Send RNFR first, before sending RNTO\r\n");
  EXPECT_TRUE(fs::exists(home_ / "a.txt"));
}

// A rename is pending from an accepted RNFR to the next RNFR or RNTO, whatever their
// outcome, or to a new login: no RNTO moves a name the client's last RNFR did not name.
TEST_F(FtpCommands, RntoMovesOnlyWhatTheLastRnfrNamed) {
  using namespace std::string_literals;
  const std::string pending = "350 Requested file action pending further information\r\n";
  const std::string missing = "550 File does not exist or is inaccessible\r\n";
  const std::string noRename = "550 Permissions not sufficient for renaming\r\n";
  const std::string cut = "501 Syntax error in parameters or arguments\r\n";
  const std::string rnfrFirst = "503 Send RNFR first, before sending RNTO\r\n";
  struct Step {
    std::string line;
    std::string reply;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing pending", {{"RNTO c.txt", rnfrFirst}}},
      {"a missing name", {{"RNFR nosuch.txt", missing}, {"RNTO c.txt", rnfrFirst}}},
      {"a missing name after a pending one", {{"RNFR a.txt", pending}, {"RNFR nosuch.txt", missing},
                                               {"RNTO c.txt", rnfrFirst}}},
      {"a refused RNFR", {{"RNFR a.txt", pending}, {"RNFR /", noRename}, {"RNTO c.txt", rnfrFirst}}},
      {"a refused pattern", {{"RNFR a.txt", pending}, {"RNFR a.tx?", noRename}, {"RNTO c.txt", rnfrFirst}}},
      {"an RNFR cut at a NUL", {{"RNFR a.txt", pending}, {"RNFR a.txt\0.x"s, cut}, {"RNTO c.txt", rnfrFirst}}},
      {"a failed RNTO", {{"RNFR a.txt", pending}, {"RNTO sub", noRename}, {"RNTO c.txt", rnfrFirst}}},
      {"an RNTO cut at a NUL", {{"RNFR a.txt", pending}, {"RNTO c.txt\0.x"s, cut}, {"RNTO c.txt", rnfrFirst}}},
      {"a done RNTO", {{"RNFR a.txt", pending}, {"RNTO b.txt", "250 Renamed to \"/b.txt\"\r\n"},
                       {"RNTO c.txt", rnfrFirst}}},
      {"a new login", {{"RNFR a.txt", pending}, {"USER bob", "331 User name okay, need password\r\n"},
                       {std::string("PASS ") + kPassword, "230 User logged in, proceed\r\n"},
                       {"RNTO c.txt", rnfrFirst}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    releaseSession(session());
    initSession(session());
    if (fs::exists(home_ / "b.txt")) fs::rename(home_ / "b.txt", home_ / "a.txt");
    logIn();
    for (const Step& step : c.steps) EXPECT_EQ(reply(step.line), step.reply) << step.line;
    EXPECT_FALSE(fs::exists(home_ / "c.txt"));
    EXPECT_TRUE(fs::exists(home_ / "a.txt") != fs::exists(home_ / "b.txt"));
  }
}

// Through a link, SIZE, MDTM and RETR answer for the one entry the link leads to, whatever
// characters its name holds; a folder a link leads to is used by its name alone too.
TEST_F(FtpCommands, ALinksTargetIsNeverReadAsAPattern) {
  writeFile(home_ / "a?b", "ten bytes!");
  writeFile(home_ / "a0b", "1");
  fs::create_symlink("a?b", home_ / "lnk");
  fs::create_directories(home_ / "x*" / "empty");
  fs::create_directories(home_ / "x0");
  writeFile(home_ / "x*" / "f.txt", "f");
  writeFile(home_ / "x0" / "f.txt", "f");
  fs::create_directory_symlink("x*", home_ / "dir");
  logIn();
  ASSERT_EQ(reply("MDTM 20040105090703 lnk"), "200 File time set\r\n");
  ASSERT_EQ(reply("MDTM 20200101000000 a0b"), "200 File time set\r\n");
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {"SIZE lnk", "213 10\r\n"},
      {"MDTM lnk", "213 20040105090703\r\n"},
      {"DELE dir/f.txt", "250 Deleted \"/dir/f.txt\"\r\n"},
      {"RMD dir/empty", "250 Deleted \"/dir/empty\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
  EXPECT_EQ(feed("RETR lnk\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  ASSERT_NE(data_.downloadFile, nullptr);
  EXPECT_EQ(getRemainingBytes(data_.downloadFile), 10);
  EXPECT_FALSE(fs::exists(home_ / "x*" / "f.txt"));
  EXPECT_FALSE(fs::exists(home_ / "x*" / "empty"));
  EXPECT_TRUE(fs::exists(home_ / "x0" / "f.txt"));
}

TEST_F(FtpCommands, SizesAndTimes) {
  logIn();
  EXPECT_EQ(reply("SIZE huge.bin"), "213 5368709120\r\n");
  EXPECT_EQ(reply("SIZE a.txt"), "213 5\r\n");
  EXPECT_EQ(reply("SIZE missing"), "550 Could not determine file size\r\n");
  EXPECT_EQ(reply("MDTM 20040105090703 a.txt"), "200 File time set\r\n");
  EXPECT_EQ(reply("MDTM a.txt"), "213 20040105090703\r\n");
  EXPECT_EQ(reply("MDTM 20040105090703 new.txt"), "200 File time set\r\n");
  EXPECT_EQ(fs::file_size(home_ / "new.txt"), 0u);
  EXPECT_EQ(reply("MDTM 2004 a.txt"), "550 Could not determine file modification time\r\n");
  // A folder's time cannot be set through a file: the failure is answered, never "set".
  EXPECT_EQ(reply("MDTM 20040105090703 sub"), "550 Could not determine file modification time\r\n");
}

// A pattern acts on each match with that match's own rights, as the command naming it
// would: DELE skips what may not be deleted, SIZE and MDTM answer only from what may be read.
TEST_F(FtpCommands, PatternsTakeEachMatchsOwnRights) {
  const fs::path rw = home_ / "rw";
  fs::create_directories(rw);
  fs::create_directories(root_ / "srv-pub");
  writeFile(rw / "README.txt", "read me, keep me");
  writeFile(rw / "a.txt", "aaaaaaa");  // may be deleted, not read
  writeFile(rw / "b.txt", "bb");
  writeFile(rw / "c.txt", "ccc");
  writeFile(rw / "d.log", "d");
  fs::create_directory_symlink(root_ / "srv-pub", home_ / "pub");
  Account* account = domain_.accounts.first;
  addAccountPath(account, (rw / "README.txt").c_str(), PermFileRead | PermFolderList);
  addAccountPath(account, (rw / "a.txt").c_str(), PermFileDelete);
  addAccountPath(account, (home_ / "pub").c_str(), PermFileRead | PermFolderList);
  logIn();
  ASSERT_EQ(reply("MDTM 20040105090703 rw/b.txt"), "200 File time set\r\n");
  ASSERT_EQ(reply("MDTM 20050105090703 rw/a.txt"), "550 Could not determine file modification time\r\n");

  const std::string noDelete = "550 Permissions not sufficient for delete\r\n";
  struct Case {
    const char* line;
    std::string reply;
  };
  const Case cases[] = {
      {"DELE rw/README.txt", noDelete},
      {"DELE rw/README.tx?", noDelete},
      {"DELE rw/R*", noDelete},
      {"DELE pu?", noDelete},
      {"SIZE rw/a.txt", "550 Could not determine file size\r\n"},
      {"SIZE rw/a.tx?", "550 Could not determine file size\r\n"},
      {"SIZE rw/?.txt", "213 2\r\n"},  // a.txt comes first but may not be read: b.txt answers
      {"MDTM rw/?.txt", "213 20040105090703\r\n"},
      {"SIZE rw/*.txt", "213 16\r\n"},  // README.txt may be read
      {"DELE rw/*.txt", "250 Deleted \"/rw/*.txt\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
  // a.txt's rights allow a delete, but it is a configured entry: what the administrator
  // named stays, whether named or matched.
  for (const char* kept : {"README.txt", "a.txt", "d.log"}) EXPECT_TRUE(fs::exists(rw / kept)) << kept;
  // More matches than one DELE removes: refused whole, every file kept.
  for (size_t i = 0; i <= kFtpPatternDeletesMax; ++i) writeFile(rw / ("m" + std::to_string(i) + ".log"), "");
  EXPECT_EQ(reply("DELE rw/*.log"), "550 Too many names for one pattern; name fewer.\r\n");
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(rw), fs::directory_iterator())),
            4 + kFtpPatternDeletesMax);
  EXPECT_TRUE(fs::exists(rw / "d.log"));
  for (const char* gone : {"b.txt", "c.txt"}) EXPECT_FALSE(fs::exists(rw / gone)) << gone;
  EXPECT_TRUE(fs::is_symlink(home_ / "pub"));
}

// A pattern matches in its own folder only: DELE removes the matching files there (never a
// folder that matches, nor anything in one) that DELE of their names would, and skips a
// name another account's configured path passes through; SIZE and MDTM answer for no link.
// A pattern in a folder step names nothing.
TEST_F(FtpCommands, PatternsStayInTheirFolder) {
  const fs::path f = home_ / "f";
  fs::create_directories(f / "sub.txt");
  fs::create_directories(f / "deeper");
  for (const char* name : {"a.txt", "b.txt", "c.log", "theirs.txt", "sub.txt/x.txt", "deeper/y.txt"})
    writeFile(f / name, name);
  fs::create_symlink("c.log", f / "link");
  DomainRoot others;
  Account* carol = addAccount(addDomain(&others, "other", 1, "", 21, ProtocolFtp), "carol", "", root_.c_str(), 0x77);
  addAccountPath(carol, (f / "theirs.txt").c_str(), PermFileRead);
  setConfiguredPathRoot(&others);
  logIn();
  const std::string noSize = "550 Could not determine file size\r\n";
  const std::string noDelete = "550 Permissions not sufficient for delete\r\n";
  struct Case {
    const char* line;
    std::string reply;
  };
  const Case cases[] = {
      {"SIZE f/l*", noSize},  // only a link matches
      {"MDTM f/l*", "550 Could not determine file modification time\r\n"},
      {"SIZE f/*.none", noSize},
      {"SIZE */c.log", noSize},
      {"DELE */c.log", noDelete},
      {"DELE f/their?.txt", noDelete},
      {"DELE f/*.txt", "250 Deleted \"/f/*.txt\"\r\n"},
      {"DELE f/*.txt", noDelete},  // nothing left that may go
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
  setConfiguredPathRoot(nullptr);
  for (const char* gone : {"a.txt", "b.txt"}) EXPECT_FALSE(fs::exists(f / gone)) << gone;
  for (const char* kept : {"c.log", "theirs.txt", "sub.txt/x.txt", "deeper/y.txt"})
    EXPECT_TRUE(fs::exists(f / kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(f / "link"));
}

TEST_F(FtpCommands, DataChannelParameters) {
  logIn();
  EXPECT_EQ(feed("PORT 127,0,0,1,4,1\r\n"), FtpCmdDataSetup);
  DataChannelParams* params = session()->dataChannel;
  ASSERT_NE(params, nullptr);
  EXPECT_STREQ(params->address, "127.0.0.1");
  EXPECT_EQ(params->port, 1025);
  EXPECT_EQ(params->passive, 0);
  resetReceiveSide(session());
  for (const char* argument : {"127,0,0,2,4,1", "10,0,0,1,4,1", "127,0,0,1,0,0", "127,0,0,1,4", "127.0.0.1,4,1"}) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(reply(std::string("PORT ") + argument), "501 Syntax error in parameters or arguments\r\n");
  }
  EXPECT_EQ(feed("PASV\r\n"), FtpCmdDataSetup);
  EXPECT_EQ(params->passive, 1);
  resetReceiveSide(session());
  EXPECT_EQ(reply("TYPE i"), "200 Command okay\r\n");
  EXPECT_EQ(reply("TYPE E"), "501 Syntax error in parameters or arguments\r\n");
  EXPECT_EQ(reply("STRU R"), "200 Command okay\r\n");
  EXPECT_EQ(reply("STRU P"), "501 Syntax error in parameters or arguments\r\n");
}

TEST_F(FtpCommands, TransfersArePreparedOrRefusedBeforeTheirStart) {
  logIn();
  EXPECT_EQ(reply("RETR a.txt"), "450 Requested file action not taken: Select PASV or PORT first\r\n");
  EXPECT_EQ(feed("RETR a.txt\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  ASSERT_NE(data_.downloadFile, nullptr);
  EXPECT_NE(data_.downloadFile->handle, plat::kInvalidFile);
  EXPECT_EQ(getRemainingBytes(data_.downloadFile), 5);
  EXPECT_EQ(data_.dataChannel->serverSends, 1);
  for (const char* line : {"RETR sub", "RETR missing.txt", "RETR *.txt", "RETR ../../etc/passwd"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(reply(line, true), "550 File does not exist or is inaccessible\r\n");
  }
  // STOR checks its target; the file is made, or emptied, only when the data connection
  // is ready and opens it.
  writeFile(home_ / "keep.bin", "kept until the upload starts");
  for (const char* name : {"up.bin", "keep.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(feed(std::string("STOR ") + name + "\r\n", true), FtpCmdTransfer);
    resetReceiveSide(session());
    ASSERT_NE(data_.uploadFile, nullptr);
    EXPECT_EQ(data_.dataChannel->serverSends, 0);
    EXPECT_EQ(fs::exists(home_ / name), std::string(name) == "keep.bin");
    EXPECT_EQ(openPreparedUpload(&data_), 0);
    EXPECT_EQ(fs::file_size(home_ / name), 0u);
  }
  for (const char* line : {"STOR no/such/up.bin", "STOR sub", "STOR u*.bin", "STOR tree/locked/x.bin"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(reply(line, true), "550 Permissions not sufficient to store file\r\n");
  }
}

TEST_F(FtpCommands, ListingsFollowTheirArgument) {
  logIn();
  EXPECT_EQ(feed("NLST sub\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  EXPECT_EQ(listing(), "in-sub.txt\r\n");
  EXPECT_EQ(feed("LIST -la sub\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  std::string lines = listing();
  EXPECT_EQ(lines.rfind("-rw-rw-rw-   1 bob    bob     6 ", 0), 0u) << lines;
  EXPECT_NE(lines.find(" in-sub.txt\r\n"), std::string::npos);
  EXPECT_EQ(feed("LIST -a\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  lines = listing();
  EXPECT_NE(lines.find(" 5368709120 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" sub\r\n"), std::string::npos);
  EXPECT_EQ(lines.find(" in-sub.txt"), std::string::npos);
  // A file named alone is listed alone.
  writeFile(home_ / "Wait... what.txt", "dots");
  EXPECT_EQ(feed("LIST /Wait... what.txt\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  lines = listing();
  EXPECT_EQ(lines.rfind("-rw-rw-rw-   1 bob    bob     4 ", 0), 0u) << lines;
  EXPECT_EQ(lines.find("\r\n"), lines.size() - 2) << lines;
  EXPECT_NE(lines.find(" Wait... what.txt\r\n"), std::string::npos) << lines;
  EXPECT_EQ(feed("NLST sub/in-sub.txt\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  EXPECT_EQ(listing(), "sub/in-sub.txt\r\n");
  // A pattern lists its matches, named as the client named their folder (mget, mdelete).
  EXPECT_EQ(feed("NLST -l sub/*.txt\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  EXPECT_EQ(listing(), "sub/in-sub.txt\r\n");
  EXPECT_EQ(feed("NLST /s?b\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  EXPECT_EQ(listing(), "/sub\r\n");
  // A listing nobody took goes with the next transfer's preparation.
  EXPECT_EQ(feed("LIST\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  EXPECT_NE(data_.listing, nullptr);
  EXPECT_EQ(feed("RETR a.txt\r\n", true), FtpCmdTransfer);
  resetReceiveSide(session());
  EXPECT_EQ(data_.listing, nullptr);
}

TEST_F(FtpCommands, TlsNegotiation) {
  // Without a TLS context on the listener nothing can be switched to TLS.
  EXPECT_EQ(reply("AUTH TLS"), "534 AUTH command has been disabled for this account\r\n");
  EXPECT_EQ(reply("PROT P"), "503 Send PBSZ first, before sending PROT\r\n");
  EXPECT_EQ(reply("PBSZ 7"), "501 PBSZ Command contains unsupported argument\r\n");
  EXPECT_EQ(reply("PBSZ"), "200 PBSZ Command accepted. Protection buffer set to 0\r\n");
  EXPECT_EQ(reply("PROT P"), "534 PROT command has been disabled for this account\r\n");
  EXPECT_EQ(reply("PROT C"), "200 PROT Command accepted\r\n");
  EXPECT_EQ(reply("PROT E"), "504 PROT Command contains unsupported argument\r\n");

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  setConnectionSslCtx(&control_, context);
  SSL_CTX_free(context);
  EXPECT_EQ(reply("AUTH KERBEROS"), "504 Unknown security protocol\r\n");
  EXPECT_EQ(reply("PROT P"), "200 PROT Command accepted\r\n");
  EXPECT_EQ(session()->dataChannel->protectData, 1);
  domain_.protocol = ProtocolFtpNoTls;
  EXPECT_EQ(reply("AUTH TLS"), "534 AUTH command has been disabled for this account\r\n");
  domain_.protocol = ProtocolFtpsExplicit;
  EXPECT_EQ(reply("USER bob"), "503 Send AUTH first. Only secure connections accepted\r\n");
  EXPECT_EQ(session()->keepConnection, 1);
  EXPECT_EQ(feed("AUTH tls-c\r\n"), FtpCmdStartTls);
  resetReceiveSide(session());
  EXPECT_EQ(takeAll(&session()->sendQueue), "234 AUTH command accepted. Setting up SSL/TLS connection\r\n");
  EXPECT_EQ(session()->tlsActive, 1);
  EXPECT_EQ(reply("AUTH TLS").substr(0, 4), "503 ");
  EXPECT_EQ(reply("USER bob"), "331 User name okay, need password\r\n");
}

}  // namespace
}  // namespace ornix
