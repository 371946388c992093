// The machine's register of shell uids: a uid once given stays with its owner
// (install, domain, account) and is never given to another, whatever the names
// hold, whatever the register's hand-edited lines say, and however many servers
// ask at once; a register anyone but root could change is refused.
#include "server/shell/shell_uid_register.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/shell/shell_identity.h"

namespace ornix {
namespace {

namespace fs = std::filesystem;

// Because every owner starts its probe from the same place, the register's records alone must keep
// the owners apart; expected uids in these tests are counted as steps past place_.
const std::string kKey = "account\nDemo FTP\ndemo";  // one probe start for every owner of a test

// Reports no uid as used by the machine, so nothing but the register's own lines can move an owner
// off place_.
bool nothingUsed(uid_t) { return false; }

constexpr unsigned kBoundSeconds = 5;  // for a call that must not wait at all

// Each test works in a scratch folder of its own; folder_ is a path inside it that does not exist
// until the register or writeRegister creates it.
class ShellUidRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The register refuses folders and files not owned by root, and some cases chown files away
    // from root, so the tests need root.
    if (geteuid() != 0) GTEST_SKIP() << "the register is root's";
    char path[] = "/tmp/ornix-uid-register-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    scratch_ = path;
    folder_ = scratch_ + "/register";
    // The uid that probing from kKey gives when nothing is taken, so a register's first owner is
    // expected to get it.
    place_ = probeShellUid(kKey, nothingUsed);
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // ask(), in a child that gets kBoundSeconds: a call that waits (on a FIFO, say) fails the test instead of hanging it.
  uid_t askBounded(const ShellUidOwner& owner, std::string* failure) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return kNoShellUid;
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipeEnds[0]);
      // If the call blocks, SIGALRM ends the child; the parent sees no normal exit and fails the
      // test.
      alarm(kBoundSeconds);
      std::string why;
      const uid_t uid = registeredShellUid(folder_, owner, kKey, nothingUsed, &why);
      // The uid comes first, then a newline, then the reason, which may be empty.
      const std::string answer = std::to_string(uid) + "\n" + why;
      // A short write exits with 2, so the parent never parses a partial answer.
      _exit(write(pipeEnds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 2);
    }
    close(pipeEnds[1]);
    std::string answer;
    char bytes[512];
    // Reads until end of file, which comes once the child has exited and its write end is closed.
    for (ssize_t n; pid > 0 && (n = read(pipeEnds[0], bytes, sizeof bytes)) > 0;) answer.append(bytes, n);
    close(pipeEnds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    // A failed fork, a death by the alarm and a failed write are all reported the same way.
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the register's call did not end within " << kBoundSeconds << " s";
      return kNoShellUid;
    }
    // Text before the first newline is the uid; everything after it is the reason, newlines
    // included.
    const size_t end = answer.find('\n');
    *failure = answer.substr(end + 1);
    return static_cast<uid_t>(std::stoul(answer.substr(0, end)));
  }
  // Without a failure pointer, kNoShellUid fails the test and shows the reason; with one, the
  // caller checks the reason itself.
  uid_t ask(const ShellUidOwner& owner, std::string* failure = nullptr) {
    std::string scratch;
    const uid_t uid = registeredShellUid(folder_, owner, kKey, nothingUsed, failure ? failure : &scratch);
    if (!failure) {
      EXPECT_NE(uid, kNoShellUid) << scratch;
    }
    return uid;
  }
  // Yields an empty string when the file cannot be opened.
  std::string registerText() const {
    std::ifstream in(folder_ + "/" + kShellUidRegisterFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lays down a hand-made register with the modes the register keeps (folder 0700, file 0600), so
  // that only what a case changes afterwards can make it refused.
  void writeRegister(const std::string& text) const {
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    std::ofstream(folder_ + "/" + kShellUidRegisterFile) << text;
    fs::permissions(folder_ + "/" + kShellUidRegisterFile, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Steps forward within the range, wrapping round: from the last uid, base + span - 1, one step
  // gives (span - 1 + 1) % span = 0, which is kShellUidBase.
  uid_t after(uid_t uid, int steps) const { return kShellUidBase + (uid - kShellUidBase + steps) % kShellUidSpan; }

  std::string scratch_, folder_;
  uid_t place_ = kNoShellUid;
};

TEST_F(ShellUidRegisterTest, OwnersKeepTheirUidsAcrossInstallsAndRereads) {
  const std::vector<ShellUidOwner> owners = {
      {"/srv/one/", "Demo FTP", kShellUidAccountKind, "demo"},
      {"/srv/two/", "Demo FTP", kShellUidAccountKind, "demo"},  // another install, the same names
      {"/srv/one/", "Demo FTP", kShellUidAnonymousKind, ""},
      {"/srv/one/", "Other", kShellUidAccountKind, "demo"},
  };
  std::vector<uid_t> given;
  for (const ShellUidOwner& owner : owners) given.push_back(ask(owner));
  // The register starts empty, so nothing stands in the first owner's way.
  EXPECT_EQ(given[0], place_) << "the first owner takes the hash's place";
  EXPECT_EQ(std::set<uid_t>(given.begin(), given.end()).size(), given.size()) << "two owners share a uid";
  // Every call reads the register anew, as a restarted server does; the order no longer matters.
  for (size_t i = owners.size(); i-- > 0;) EXPECT_EQ(ask(owners[i]), given[i]) << owners[i].install;

  struct stat folder {}, file {};
  ASSERT_EQ(stat(folder_.c_str(), &folder), 0);
  ASSERT_EQ(stat((folder_ + "/" + kShellUidRegisterFile).c_str(), &file), 0);
  // The register creates its folder and file with no access for group or others.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  // One record per line, in the order the owners were first given their uids: uid, install,
  // domain, kind and name, separated by tabs; an anonymous owner's name field is empty.
  EXPECT_EQ(registerText(), std::to_string(place_) + "\t/srv/one/\tDemo FTP\taccount\tdemo\n" +
                                std::to_string(given[1]) + "\t/srv/two/\tDemo FTP\taccount\tdemo\n" +
                                std::to_string(given[2]) + "\t/srv/one/\tDemo FTP\tanonymous\t\n" +
                                std::to_string(given[3]) + "\t/srv/one/\tOther\taccount\tdemo\n");
}

TEST_F(ShellUidRegisterTest, AnyByteInANameStaysInItsOwnRecord) {
  // Names that would run into each other, or into another field or line, unless escaped.
  const std::vector<ShellUidOwner> owners = {
      {"/srv/a/", "Demo", kShellUidAccountKind, "tab\there"},
      {"/srv/a/", "Demo", kShellUidAccountKind, "tab\\there"},
      {"/srv/a/", "Demo\taccount", kShellUidAccountKind, "x"},
      {"/srv/a/", "Demo", kShellUidAccountKind, "account\tx"},
      {"/srv/a/\n1879048192\t/srv/a/", "Demo", kShellUidAccountKind, "line\nbreak"},
      {"/srv/a/", "Demo", kShellUidAccountKind, "cr\r\\"},
      {"/srv/a/", "Demo", kShellUidAccountKind, "\\"},
      {"/srv/a/", "Demo", kShellUidAccountKind, "\\\\"},
  };
  std::set<uid_t> given;
  std::vector<uid_t> uids;
  for (const ShellUidOwner& owner : owners) {
    uids.push_back(ask(owner));
    given.insert(uids.back());
  }
  // Every owner starts at the same place, so each name must have been read back as its own record
  // for the uids to be distinct.
  EXPECT_EQ(given.size(), owners.size());
  for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(ask(owners[i]), uids[i]) << owners[i].name;
  const std::string text = registerText();
  // One line per owner shows that the tabs, newlines, CRs and backslashes in the names were
  // written escaped, not raw.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), owners.size()) << text;
}

TEST_F(ShellUidRegisterTest, LinesThatAreNoRecordsAreKeptAndTheirUidsNeverGiven) {
  // The uid the given number of steps past place_, as text.
  const auto id = [&](int step) { return std::to_string(after(place_, step)); };
  const std::string lines[] = {
      id(0) + "\t/srv/a/\tDemo FTP\tacc",                   // torn: four fields
      "# " + id(1) + " taken by hand",                      // a comment
      id(2) + "\t/srv/a/\tDemo FTP\taccount\tbad\\qescape",  // an escape that is none
      id(3) + "\t\tDemo FTP\taccount\tdemo",                // no install
      "0\t/srv/a/\tDemo FTP\taccount\troot",                // a uid outside the shells' range
      "garbage",
      id(4) + "\t/srv/a/\tDemo FTP\taccount\tcarol\r",      // an editor's CR LF: a record still
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // With no line end, this line is not a record even though its fields look whole.
  text += id(5) + "\t/srv/a/\tDemo FTP\tanonymous\tnot anonymous";  // torn last line, no line end
  writeRegister(text);

  // The CR before the line end is accepted, so carol's record holds and carol gets its uid back.
  EXPECT_EQ(ask({"/srv/a/", "Demo FTP", kShellUidAccountKind, "carol"}), after(place_, 4));
  // The owner of the record whose uid is 0 gets one of its own, past every uid the lines hold.
  EXPECT_EQ(ask({"/srv/a/", "Demo FTP", kShellUidAccountKind, "root"}), after(place_, 6));
  // Every uid written in a line, whether that line is a record or not, counts as taken: root took
  // id(6) because ids 0 to 5 were in use, so demo, whose lines were not records, goes one step
  // further.
  EXPECT_EQ(ask({"/srv/a/", "Demo FTP", kShellUidAccountKind, "demo"}), after(place_, 7));
  const std::string kept = registerText();
  for (std::string line : lines) {
    // Lines are expected back without a trailing CR, each followed by a newline.
    if (line.back() == '\r') line.pop_back();
    EXPECT_NE(kept.find(line + "\n"), std::string::npos) << line;
  }
  // The torn last line gains a line end, so the records added after it each start on a line of
  // their own.
  EXPECT_NE(kept.find("not anonymous\n"), std::string::npos);
}

TEST_F(ShellUidRegisterTest, ARegisterOthersCouldChangeIsRefused) {
  const std::string file = folder_ + "/" + kShellUidRegisterFile;
  const std::string lock = folder_ + "/" + kShellUidLockFile;
  const std::string elsewhere = scratch_ + "/elsewhere";
  const struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string cause;
  } cases[] = {
      {"folder is a symlink",
       [&] {
         fs::create_directory(elsewhere);
         // folder_ itself is a link to a real, empty folder.
         fs::create_directory_symlink(elsewhere, folder_);
       },
       folder_ + " refused: a symlink"},
      {"folder writable by its group",
       [&] { fs::create_directory(folder_); fs::permissions(folder_, fs::perms(0770)); },
       folder_ + " refused: writable by others than root"},
      {"folder not root's", [&] { fs::create_directory(folder_); ASSERT_EQ(chown(folder_.c_str(), 1, 1), 0); },
       folder_ + " refused: not owned by root"},
      {"folder is a file", [&] { std::ofstream(folder_) << "x"; }, folder_ + " refused: not a folder"},
      {"register is a symlink",
       [&] {
         writeRegister("");
         // The file is replaced by a link to an empty file elsewhere, while the folder around it
         // still passes every check.
         fs::remove(file);
         std::ofstream(elsewhere) << "";
         fs::create_symlink(elsewhere, file);
       },
       file + " refused: a symlink"},
      {"register writable by its group", [&] { writeRegister(""); fs::permissions(file, fs::perms(0620)); },
       file + " refused: writable by others than root"},
      {"register not root's", [&] { writeRegister(""); ASSERT_EQ(chown(file.c_str(), 1, 1), 0); },
       file + " refused: not owned by root"},
      {"lock is a symlink",
       [&] {
         writeRegister("");
         std::ofstream(elsewhere) << "";
         fs::create_symlink(elsewhere, lock);
       },
       lock + " refused: a symlink"},
      // Nothing in the register's place may keep the caller (a worker serving many connections) waiting.
      {"register is a FIFO", [&] { writeRegister(""); fs::remove(file); ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       file + " refused: not a regular file"},
      {"lock is a FIFO", [&] { writeRegister(""); ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
       lock + " refused: not a regular file"},
      {"folder is a FIFO", [&] { ASSERT_EQ(mkfifo(folder_.c_str(), 0600), 0); }, folder_ + " refused: not a folder"},
      // Whoever may open the lock may hold it, and every shell's start would wait for it.
      {"lock readable by others",
       [&] {
         writeRegister("");
         std::ofstream(lock) << "";
         fs::permissions(lock, fs::perms(0644));
       },
       lock + " refused: readable by others than root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing folder_ removes a symlink, not its target, so the target is removed separately
    // before the next case.
    fs::remove_all(folder_);
    fs::remove_all(elsewhere);
    c.prepare();
    std::string failure;
    // Run bounded, because opening a FIFO in this process could block the test forever.
    EXPECT_EQ(askBounded({"/srv/a/", "Demo FTP", kShellUidAccountKind, "demo"}, &failure), kNoShellUid);
    EXPECT_EQ(failure, "uid register " + c.cause);
    // Nothing refused may be written through a link: the target is either gone or still empty.
    EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere)) << "the symlink's target was written";
  }
}

TEST_F(ShellUidRegisterTest, AUidOnTheRecordsOfTwoAccountsIsNeithersAndOthersGoOn) {
  const auto id = [&](int step) { return std::to_string(after(place_, step)); };
  const std::string file = folder_ + "/" + kShellUidRegisterFile;
  // demo's record copied for carol by hand; dave's line twice, as an editor may leave it.
  const std::string text = id(0) + "\t/srv/a/\tDemo FTP\taccount\tdemo\n" +
                           id(1) + "\t/srv/a/\tDemo FTP\taccount\tdave\n" +
                           id(0) + "\t/srv/a/\tDemo FTP\taccount\tcarol\n" +
                           id(1) + "\t/srv/a/\tDemo FTP\taccount\tdave\n";
  writeRegister(text);
  const struct Case {
    const char* name;
    uid_t uid;
  } cases[] = {{"demo", kNoShellUid}, {"carol", kNoShellUid}, {"dave", after(place_, 1)}, {"erin", after(place_, 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure;
    EXPECT_EQ(ask({"/srv/a/", "Demo FTP", kShellUidAccountKind, c.name}, &failure), c.uid);
    // A refusal names the register file and the uid the owners share.
    EXPECT_EQ(failure, c.uid != kNoShellUid ? ""
                                            : "uid register " + file + ": uid " + id(0) +
                                                  " stands on the records of more than one account; none of them "
                                                  "gets it");
  }
  // Nothing in the file is rewritten or dropped, duplicates included; the only change is erin's
  // new record at the end.
  EXPECT_EQ(registerText(), text + id(2) + "\t/srv/a/\tDemo FTP\taccount\terin\n") << "a record was changed";
}

TEST_F(ShellUidRegisterTest, ServersAskingAtOnceNeverShareAUid) {
  // Several processes, each as one ornixd install, ask for uids of the same place at the same time.
  constexpr int kServers = 6, kOwnersEach = 8;
  int pipes[kServers][2];
  pid_t pids[kServers];
  for (int s = 0; s < kServers; ++s) {
    ASSERT_EQ(pipe(pipes[s]), 0);
    pids[s] = fork();
    ASSERT_GE(pids[s], 0);
    if (pids[s] == 0) {
      close(pipes[s][0]);
      alarm(60);
      for (int o = 0; o < kOwnersEach; ++o) {
        std::string failure;
        // Installs differ per process and names per owner, giving 48 distinct owners that all
        // probe from one place, so every request collides with the ones before it.
        const ShellUidOwner owner{"/srv/" + std::to_string(s) + "/", "Demo FTP", kShellUidAccountKind,
                                  "user" + std::to_string(o)};
        const uid_t uid = registeredShellUid(folder_, owner, kKey, nothingUsed, &failure);
        // Each uid goes back raw, as sizeof(uid_t) bytes, and is read back the same way.
        if (write(pipes[s][1], &uid, sizeof uid) != static_cast<ssize_t>(sizeof uid)) _exit(2);
      }
      _exit(0);
    }
    close(pipes[s][1]);
  }
  std::set<uid_t> given;
  for (int s = 0; s < kServers; ++s) {
    uid_t uid;
    // Reads until the child's end of the pipe is closed, then waits for the child and checks that
    // it exited with 0.
    while (read(pipes[s][0], &uid, sizeof uid) == static_cast<ssize_t>(sizeof uid)) {
      EXPECT_NE(uid, kNoShellUid);
      given.insert(uid);
    }
    close(pipes[s][0]);
    int status = 0;
    ASSERT_EQ(waitpid(pids[s], &status, 0), pids[s]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // 48 distinct uids and 48 lines mean that no two processes took the same place and no write was
  // lost under another.
  EXPECT_EQ(given.size(), static_cast<size_t>(kServers * kOwnersEach)) << "two owners share a uid";
  const std::string text = registerText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kServers * kOwnersEach) << "a record was lost";
}

TEST(ShellUidRegisterFolderTest, EnvironmentNamesTheFolder) {
  unsetenv(kShellUidRegisterVariable);
  // With the variable unset, the folder is the fixed default; this test neither needs root nor
  // touches the folder.
  EXPECT_EQ(shellUidRegisterFolder(), "/var/lib/ornixd");
  setenv(kShellUidRegisterVariable, "/tmp/uids", 1);
  EXPECT_EQ(shellUidRegisterFolder(), "/tmp/uids");
  unsetenv(kShellUidRegisterVariable);
}

}  // namespace
}  // namespace ornix
