// Crash report tests. Each fault runs in a copy of this program placed in a
// temporary program folder; the copy learns which fault to commit from an
// environment setting read by a static initializer, before main runs.
#include "server/engine/crash_report.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The parent copies this environment into the child's, minus the settings it replaces.
extern char** environ;

namespace ornix {
namespace {

namespace fs = std::filesystem;

// The child reads the fault mode from this variable in a static initializer, before main and
// before the test framework start.
constexpr char kChildSetting[] = "ORNIX_CRASH_CHILD";
// The copy's file name. The expected reports give it as the faulting module, while the report's
// first line names the program "ornixd".
constexpr char kChildProgram[] = "ornixd.test";  // program name "ornixd", module "ornixd.test"
constexpr char kProgramName[] = "ornixd";
// The child handles its faults itself, also in the sanitizer build.
constexpr char kChildAsanOptions[] =
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
// The child exits with this code when the fault did not end it, including when the mode name is
// unknown.
constexpr int kChildSurvived = 99;  // the fault did not end the child
// The child's stack is capped at this size, so the stack-overflow mode runs out of stack quickly.
constexpr rlim_t kChildStackLimit = 8 * 1024 * 1024;
constexpr auto kChildTimeLimit = std::chrono::seconds(60);
// Every report begins with four CR LF pairs; reportsIn and the file check below rely on this.
constexpr char kReportStart[] = "\r\n\r\n\r\n\r\n";

// ---- the child side: one fault per mode, each by a single instruction ----

[[gnu::noinline]] void nullWrite() { asm volatile("movl $1, (%0)" : : "r"(uintptr_t{0}) : "memory"); }

[[gnu::noinline]] void nullCall() { asm volatile("xorl %%eax, %%eax\n\tcall *%%rax" : : : "rax", "memory"); }

// Divides edx:eax by a zero in ecx. The instruction's bytes f7 f1 are what the divide-by-zero case
// expects at CS:EIP.
[[gnu::noinline]] void divideByZero() {
  unsigned dividend = 1, divisor = 0;
  asm volatile("xorl %%edx, %%edx\n\tdivl %1" : "+a"(dividend) : "c"(divisor) : "rdx", "cc");
}

// The ud2 instruction's bytes, 0f 0b, are the expected code bytes.
[[gnu::noinline]] void illegalInstruction() { asm volatile("ud2"); }

[[gnu::noinline]] void breakpoint() { asm volatile("int3"); }

// Moves the stack pointer past the area just below it before pushing the flags, so pushfq does not
// overwrite what the compiler may keep there. The changed flag then makes the read at data+1, one
// byte past a 16-byte boundary, end the child with SIGBUS.
[[gnu::noinline]] void misalignedRead() {
  alignas(16) static char data[32];
  asm volatile(
      "sub $128, %%rsp\n\tpushfq\n\torl $0x40000, (%%rsp)\n\tpopfq\n\tadd $128, %%rsp\n\t"
      "movl 1(%0), %%eax"
      :
      : "r"(data)
      : "rax", "memory", "cc");
}

// volatile stops the compiler from treating the limit as known, so the recursion only ends when
// the stack does.
volatile int recursionLimit = INT_MAX;

// Each frame holds 512 volatile bytes, and the result is added to frame[0] after the call, so the
// call cannot become a jump that reuses the frame.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < recursionLimit) return recurse(depth + 1) + frame[0];
  return frame[0];
}

void stackOverflow() { recurse(0); }

// The fault happens on a second thread; the test expects no report from it.
void workerNullWrite() { std::thread(nullWrite).join(); }

// Two faults handed to the filter: only the first may write.
void filterTwice() {
  // Static, so the captured context stays valid for both filter calls.
  static ucontext_t context;
  getcontext(&context);
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  // A made-up SIGSEGV with no fault behind it, handed twice to the filter as if two faults had
  // arrived.
  const FaultPointers pointers{SIGSEGV, &info, &context};
  crashReportFilter(&pointers);
  crashReportFilter(&pointers);
  // Exits at once with 0, so the test can tell that the filter returned both times and wrote a
  // single report.
  _exit(0);
}

struct ChildMode {
  const char* name;
  void (*run)();
};

const ChildMode kChildModes[] = {
    {"null-write", nullWrite},
    {"null-call", nullCall},
    {"divide-by-zero", divideByZero},
    {"illegal-instruction", illegalInstruction},
    {"breakpoint", breakpoint},
    {"misaligned-read", misalignedRead},
    {"stack-overflow", stackOverflow},
    {"worker-null-write", workerNullWrite},
    {"filter-twice", filterTwice},
};

// Returns 0 in a normal run. In a child it installs the handler and runs the named mode; a mode
// that returns ends with kChildSurvived.
int runChildIfAsked() {
  const char* mode = std::getenv(kChildSetting);
  if (mode == nullptr) return 0;
  installCrashReportHandler();
  for (const ChildMode& m : kChildModes)
    if (std::string(mode) == m.name) m.run();
  _exit(kChildSurvived);
}

// Running from a static initializer means the fault happens before main and before the test
// framework starts.
[[maybe_unused]] const int childRan = runChildIfAsked();

// ---- the test side ----

std::string readFile(const fs::path& path) {
  // Reads in binary mode so the CR LF line ends reach the checks unchanged.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits only at CR LF. A trailing piece without CR LF is kept, and text ending in CR LF yields no
// empty last line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// The reports of a report file, each without its leading blank lines. A
// report's own last line end comes just before the next one's blank lines.
std::vector<std::string> reportsIn(const std::string& text) {
  const size_t startLength = sizeof(kReportStart) - 1;
  // If a report's last CR LF is followed by the next start, there are five pairs in a row. The
  // loop steps on by one pair while a full start still follows, so the start is the last four
  // pairs and the first CR LF stays with the earlier report.
  auto findStart = [&](size_t from) {
    size_t at = text.find(kReportStart, from);
    while (at != std::string::npos && text.compare(at + 2, startLength, kReportStart) == 0) at += 2;
    return at;
  };
  std::vector<std::string> reports;
  size_t at = findStart(0);
  while (at != std::string::npos) {
    const size_t begin = at + startLength;
    at = findStart(begin);
    // A report runs to the next start, or to the end of the text for the last one.
    reports.push_back(text.substr(begin, at == std::string::npos ? std::string::npos : at - begin));
  }
  return reports;
}

std::string userName() {
  const passwd* entry = getpwuid(geteuid());
  // Falls back to "Unknown" when the user id has no passwd entry.
  return entry != nullptr ? entry->pw_name : "Unknown";
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the build folder: the copy must be allowed to run (/tmp may be noexec).
    std::string pattern = std::string(ORNIX_BINARY_DIR) + "/crash-report-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    program_ = folder_ / kChildProgram;
    // The copy sits in its own folder, so a report written beside it can be found, and told apart
    // from one written to the current folder.
    fs::copy_file("/proc/self/exe", program_);
    // The child runs with this subfolder as its current folder, which proves the report follows
    // the program's location.
    fs::create_directory(folder_ / "cwd");
  }

  void TearDown() override {
    // Removal errors are ignored, so an unexpected leftover in the folder cannot fail TearDown.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Runs the program copy with the fault mode, from another current folder,
  // without core dumps; returns its wait status (-1 when it had to be killed).
  int runChild(const std::string& mode) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Drops any inherited mode and sanitizer settings. They are added back below: the child's
      // options follow any inherited sanitizer options.
      if (entry.rfind(std::string(kChildSetting) + "=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0) continue;
      env.push_back(entry);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + kChildAsanOptions);
    env.push_back(std::string(kChildSetting) + "=" + mode);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = program_.string();
    char* argv[] = {program.data(), nullptr};
    const std::string cwd = (folder_ / "cwd").string();
    // The file is opened before fork with O_CLOEXEC. This descriptor closes at exec, while the
    // dup2 copy on stderr stays open for the child.
    const int errors = open((folder_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors < 0) return -1;

    const pid_t pid = fork();
    if (pid == 0) {
      dup2(errors, STDERR_FILENO);
      // Core dumps are turned off so the expected crashes leave no core files behind.
      rlimit core{0, 0};
      setrlimit(RLIMIT_CORE, &core);
      rlimit stack{};
      getrlimit(RLIMIT_STACK, &stack);
      // An unlimited limit or one above kChildStackLimit is lowered to it; a smaller limit is
      // kept.
      if (stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur > kChildStackLimit) stack.rlim_cur = kChildStackLimit;
      setrlimit(RLIMIT_STACK, &stack);
      if (chdir(cwd.c_str()) == 0) execve(argv[0], argv, envp.data());
      // Reached only if chdir or execve failed; 127 then shows up as an unexpected exit status.
      _exit(127);
    }
    close(errors);
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
    int status = 0;
    // Polls every 10 ms without blocking. After kChildTimeLimit the child is killed, reaped and
    // reported, and -1 is returned.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "child '" << mode << "' did not end in time";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }

  fs::path reportPath() const { return folder_ / kCrashReportFileName; }
  std::string childErrors() const { return readFile(folder_ / "stderr.txt"); }

  fs::path folder_;
  fs::path program_;
};

void expectKilledBy(int status, int signal, const std::string& errors) {
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
      << "expected signal " << signal << ", child " << describeStatus(status) << "; its errors:\n" << errors;
}

// ---- one fault of each kind ----

struct FaultCase {
  const char* mode;
  int signal;
  const char* description;  // as the first line gives it
  const char* module;       // the faulting module
  const char* accessLine;   // the access-violation line, or null when there is none
  const char* codeBytes;    // how the code bytes begin, or null
};

const FaultCase kFaultCases[] = {
    {"null-write", SIGSEGV, "an Access Violation", kChildProgram,
     "Write to location 00000000 caused an access violation.", nullptr},
    {"null-call", SIGSEGV, "an Access Violation", "Unknown", "Read from location 00000000 caused an access violation.",
     "?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? "},
    {"divide-by-zero", SIGFPE, "an Integer Divide by Zero", kChildProgram, nullptr, "f7 f1 "},
    {"illegal-instruction", SIGILL, "an Illegal Instruction", kChildProgram, nullptr, "0f 0b "},
    {"breakpoint", SIGTRAP, "a Breakpoint", kChildProgram, nullptr, nullptr},
    {"misaligned-read", SIGBUS, "a Datatype Misalignment", kChildProgram, nullptr, nullptr},
    {"stack-overflow", SIGSEGV, "a Stack Overflow", kChildProgram, nullptr, nullptr},
};

// gtest prints each case by its mode name instead of its raw bytes.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.mode; }

class CrashReportFaultTest : public CrashReportTest, public ::testing::WithParamInterface<FaultCase> {};

// Walks the report line by line: every section in its place and form.
void expectReportShape(const std::string& report, const FaultCase& fault, const std::string& program) {
  const std::vector<std::string> lines = splitLines(report);
  size_t at = 0;
  // Past the last line, next() returns a marker text, so a missing line fails its match instead of
  // reading out of range.
  auto next = [&]() -> std::string { return at < lines.size() ? lines[at++] : std::string("<end of report>"); };
  auto expectMatch = [&](const std::string& line, const std::string& pattern) {
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << "line " << at << ": \"" << line << "\"\nwanted: " << pattern;
  };

  expectMatch(next(), std::string(kProgramName) + " caused " + fault.description + " in module " + fault.module +
                          " at [0-9a-f]{4}:[0-9a-f]{8,16}\\.");
  EXPECT_EQ(next(), "Exception handler called in main thread.");
  // The seconds must end in an even digit, so times are given at two-second resolution.
  expectMatch(next(), "Error occurred at \\d{1,2}/\\d{1,2}/\\d{4} \\d{2}:\\d{2}:\\d[02468]\\.");
  EXPECT_EQ(next(), program + ", run by " + userName() + ".");
  expectMatch(next(), "\\d+ processor\\(s\\), type 8664\\.");
  expectMatch(next(), "[1-9]\\d* MBytes physical memory\\.");
  // Only access violations have this line, placed before the blank line that opens the registers.
  if (fault.accessLine != nullptr) {
    EXPECT_EQ(next(), fault.accessLine);
  }
  EXPECT_EQ(next(), "");
  EXPECT_EQ(next(), "Registers:");
  const std::string hex = "[0-9a-f]{8,16}", selector = "[0-9a-f]{4}";
  expectMatch(next(), "EAX=" + hex + " CS=" + selector + " EIP=" + hex + " EFLGS=" + hex);
  expectMatch(next(), "EBX=" + hex + " SS=" + selector + " ESP=" + hex + " EBP=" + hex);
  expectMatch(next(), "ECX=" + hex + " DS=" + selector + " ESI=" + hex + " FS=" + selector);
  expectMatch(next(), "EDX=" + hex + " ES=" + selector + " EDI=" + hex + " GS=" + selector);
  EXPECT_EQ(next(), "Bytes at CS:EIP:");
  const std::string codeBytes = next();
  expectMatch(codeBytes, "(([0-9a-f]{2}|\\?\\?) ){16}");
  if (fault.codeBytes != nullptr) {
    EXPECT_EQ(codeBytes.rfind(fault.codeBytes, 0), 0u) << codeBytes;
  }
  EXPECT_EQ(next(), "Stack dump:");
  size_t dumpLines = 0;
  // Dump lines run until a blank line. A fault while dumping ends the dump with its own line,
  // which must be followed directly by that blank line.
  while (at < lines.size() && !lines[at].empty()) {
    const std::string line = next();
    if (line == "Exception encountered during stack dump.") {
      ++dumpLines;
      EXPECT_EQ(lines[at], "") << "the dump ends at a fault";
      break;
    }
    // Each line is an address, a colon and one to eight words.
    expectMatch(line, hex + ": " + hex + "( " + hex + "){0,7}");
    ++dumpLines;
  }
  EXPECT_GT(dumpLines, 0u);
  EXPECT_EQ(next(), "");
  EXPECT_EQ(next(), "\tModule list: names, addresses, sizes, time stamps and file times:");
  bool programListed = false, libcListed = false;
  while (at < lines.size() && !lines[at].empty()) {
    const std::string line = next();
    expectMatch(line, ".+, loaded at 0x" + hex + " - \\d+ bytes - [0-9a-f]{8}( - file date is .*)?");
    if (line.rfind(program + ", loaded at 0x", 0) == 0) {
      programListed = true;
      // The program's own line must carry a file date at two-second resolution; other modules'
      // dates are optional.
      expectMatch(line, ".* - file date is \\d{1,2}/\\d{1,2}/\\d{4} \\d{2}:\\d{2}:\\d[02468]");
    }
    if (line.find("/libc.so.6, loaded at 0x") != std::string::npos) libcListed = true;
  }
  EXPECT_TRUE(programListed) << report;
  EXPECT_TRUE(libcListed) << report;
  // All lines must have been consumed, so nothing may follow the module list.
  EXPECT_EQ(at, lines.size()) << "text after the module list";
}

TEST_P(CrashReportFaultTest, MainThreadFaultAppendsReportBesideProgram) {
  const FaultCase& fault = GetParam();
  const int status = runChild(fault.mode);
  expectKilledBy(status, fault.signal, childErrors());

  struct stat st {};
  ASSERT_EQ(lstat(reportPath().c_str(), &st), 0) << "no report beside the program";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the report holds stack memory: owner only";
  EXPECT_FALSE(fs::exists(folder_ / "cwd" / kCrashReportFileName)) << "report written to the current folder";

  const std::string text = readFile(reportPath());
  EXPECT_EQ(text.rfind(kReportStart, 0), 0u);
  size_t bareNewlines = 0;
  // Counts every LF that has no CR before it; any such LF fails the test.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++bareNewlines;
  EXPECT_EQ(bareNewlines, 0u) << "every line ends in CR LF";
  const std::vector<std::string> reports = reportsIn(text);
  ASSERT_EQ(reports.size(), 1u) << text;
  expectReportShape(reports[0], fault, program_.string());
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashReportFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           // Test names are the mode names without dashes; for example
                           // "divide-by-zero" becomes "dividebyzero".
                           std::string name = info.param.mode;
                           std::erase(name, '-');
                           return name;
                         });

// ---- across processes and threads ----

TEST_F(CrashReportTest, SecondFaultingRunAppendsSecondReport) {
  // Both runs write to the same file beside the same copy, so the second report is appended after
  // the first.
  for (int run = 0; run < 2; ++run) expectKilledBy(runChild("divide-by-zero"), SIGFPE, childErrors());
  const std::vector<std::string> reports = reportsIn(readFile(reportPath()));
  ASSERT_EQ(reports.size(), 2u);
  for (const std::string& report : reports)
    EXPECT_EQ(report.rfind("ornixd caused an Integer Divide by Zero in module ornixd.test at ", 0), 0u) << report;
}

TEST_F(CrashReportTest, OneReportPerProcess) {
  const int status = runChild("filter-twice");
  // The child ends normally with 0 after both filter calls, and only the first call produced a
  // report.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeStatus(status) << "\n" << childErrors();
  EXPECT_EQ(reportsIn(readFile(reportPath())).size(), 1u);
}

TEST_F(CrashReportTest, WorkerThreadFaultWritesNoReport) {
  expectKilledBy(runChild("worker-null-write"), SIGSEGV, childErrors());
  EXPECT_FALSE(fs::exists(reportPath()));
  EXPECT_FALSE(fs::exists(folder_ / "cwd" / kCrashReportFileName));
}

TEST_F(CrashReportTest, ReportIsNeverWrittenThroughALink) {
  const fs::path target = folder_ / "kept.txt";
  // Each pass puts a link at the report path, first symbolic, then hard, both to a file holding
  // "kept".
  for (const bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    std::ofstream(target, std::ios::trunc) << "kept";
    // Removes the link left by the previous pass before making the next one.
    fs::remove(reportPath());
    if (symbolic)
      fs::create_symlink(target, reportPath());
    else
      fs::create_hard_link(target, reportPath());

    expectKilledBy(runChild("null-write"), SIGSEGV, childErrors());
    // The target keeps its text, the link is still in place, and the child reports its failure on
    // stderr.
    EXPECT_EQ(readFile(target), "kept");
    EXPECT_EQ(fs::is_symlink(reportPath()), symbolic);
    EXPECT_NE(childErrors().find("Error creating exception report"), std::string::npos) << childErrors();
  }
}

// ---- texts ----

TEST(CrashReportTextTest, DescribesExceptionCodes) {
  EXPECT_STREQ(describeException(0x40010005), "a Control-C");
  EXPECT_STREQ(describeException(kExceptionAccessViolation), "an Access Violation");
  EXPECT_STREQ(describeException(kExceptionStackOverflow), "a Stack Overflow");
  EXPECT_STREQ(describeException(0xE06D7363), "a Microsoft C++ Exception");
  // Codes outside the described set, including kExceptionSingleStep and 0, give the fallback text.
  EXPECT_STREQ(describeException(kExceptionSingleStep), "Unknown exception type");
  EXPECT_STREQ(describeException(0), "Unknown exception type");
}

TEST(CrashReportTextTest, FileTimeHasFileSystemResolution) {
  const char* savedZone = std::getenv("TZ");
  const std::string saved = savedZone != nullptr ? savedZone : "";
  // UTC is forced so the expected texts do not depend on the machine's zone; the caller's TZ is
  // restored at the end.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    time_t time;
    const char* text;
  };
  const Case cases[] = {
      {1614834367, "3/4/2021 05:06:06"},  // odd seconds round down
      {1614834366, "3/4/2021 05:06:06"},
      {315532800, "1/1/1980 00:00:00"},   // the first file-system date
      {315532799, ""},                    // before it: no date
  };
  for (const Case& c : cases) {
    // Starting with "x" shows that the call writes the empty text itself, rather than leaving the
    // buffer as it was.
    char text[64] = "x";
    formatFileTime(c.time, text, sizeof(text));
    EXPECT_STREQ(text, c.text) << c.time;
  }
  char small[6];
  // A six-byte buffer keeps the first five characters and the terminating zero.
  formatFileTime(1614834367, small, sizeof(small));
  EXPECT_STREQ(small, "3/4/2");
  if (savedZone != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace ornix
