// Crash report for faults of the main thread.
//
// The report is written from a signal handler on an alternate stack after a
// fault, so this file formats with its own small formatter into static
// buffers, reads the faulting process's memory only through the kernel
// (process_vm_readv, or a pipe where that call is not allowed) and gathers
// everything that needs the C library's allocator at install time.
#include "server/engine/crash_report.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "foundation/text_fields.h"
#include "platform/system.h"

#if !defined(__x86_64__)
#error "the crash report reads the registers of an x86-64 signal context"
#endif

namespace ornix {
namespace {

constexpr size_t kPieceBufferSize = 2000;   // one formatted piece of the report
constexpr size_t kFormatLimit = 1024;       // most characters the formatter writes
constexpr size_t kProgramNameMax = 259;
constexpr size_t kUserNameMax = 199;
constexpr size_t kCodeByteCount = 16;       // bytes shown at the instruction pointer
constexpr uintptr_t kStackDumpLimit = 8192; // most bytes dumped above the stack pointer
constexpr size_t kDumpBufferSize = 1000;
constexpr size_t kDumpFlushAt = 950;        // the dump text is written once it holds more
constexpr size_t kDumpWordsPerLine = 8;
constexpr size_t kMaxModules = 512;
constexpr size_t kNoteBufferSize = 1024;    // most bytes of a note segment searched for the build id
constexpr int kProcessorType = 8664;        // the processor type Windows gives x86-64
constexpr size_t kAltStackSize = 64 * 1024;
constexpr uintptr_t kStackProbeReach = 64 * 1024;  // how far below the stack pointer a frame's access may land
constexpr uintptr_t kStackGuardGap = 1024 * 1024;  // the kernel's gap kept below the main stack
constexpr greg_t kPageFaultWrite = 0x2;             // page-fault error code: the access was a write
constexpr unsigned long kAlignmentCheckFlag = 0x40000;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

// The Windows view of a fault: code, faulting instruction and, for access
// violations, whether it was a write and the address.
struct ExceptionRecord {
  uint32_t code = 0;
  uintptr_t address = 0;
  uint32_t parameterCount = 0;
  uintptr_t parameters[2] = {0, 0};
};

struct ExceptionText {
  uint32_t code;
  const char* description;
};

const ExceptionText ExceptionTextTable[] = {
    {0x40010005, "a Control-C"},
    {0x40010008, "a Control-Break"},
    {0x80000002, "a Datatype Misalignment"},
    {0x80000003, "a Breakpoint"},
    {0xC0000005, "an Access Violation"},
    {0xC0000006, "an In Page Error"},
    {0xC0000017, "a No Memory"},
    {0xC000001D, "an Illegal Instruction"},
    {0xC0000025, "a Noncontinuable Exception"},
    {0xC0000026, "an Invalid Disposition"},
    {0xC000008C, "a Array Bounds Exceeded"},
    {0xC000008D, "a Float Denormal Operand"},
    {0xC000008E, "a Float Divide by Zero"},
    {0xC000008F, "a Float Inexact Result"},
    {0xC0000090, "a Float Invalid Operation"},
    {0xC0000091, "a Float Overflow"},
    {0xC0000092, "a Float Stack Check"},
    {0xC0000093, "a Float Underflow"},
    {0xC0000094, "an Integer Divide by Zero"},
    {0xC0000095, "an Integer Overflow"},
    {0xC0000096, "a Privileged Instruction"},
    {0xC00000FD, "a Stack Overflow"},
    {0xC0000142, "a DLL Initialization Failed"},
    {0xE06D7363, "a Microsoft C++ Exception"},
};

// A loaded object as the report lists it.
struct ModuleEntry {
  uintptr_t base;    // lowest loaded address, where the ELF header lies
  uintptr_t end;     // end of the highest loaded segment
  const char* path;  // full path; the program's own path for the program
  uint32_t stamp;    // first four bytes of the build id, 0 without one
};

// What the handler needs and must not compute itself; filled at install.
struct CrashState {
  bool installed = false;
  pid_t mainThreadId = 0;
  char programPath[PATH_MAX] = {};   // empty when it could not be read
  char programName[kProgramNameMax + 1] = {};
  char reportPath[PATH_MAX + sizeof(kCrashReportFileName)] = {};
  uid_t userId = 0;
  char userName[kUserNameMax + 1] = {};  // empty when unknown
  uintptr_t stackTop = 0;            // end of the main thread's stack mapping, 0 unknown
  uintptr_t stackLow = 0;            // lowest address the main stack may grow to
  uintptr_t pageSize = 4096;
};

CrashState state;
std::atomic<bool> reportWritten{false};
int probePipe[2] = {-1, -1};
alignas(64) char altStack[kAltStackSize];
char pieceBuffer[kPieceBufferSize];
ModuleEntry modules[kMaxModules];
size_t moduleCount = 0;
unsigned char noteBuffer[kNoteBufferSize];

// ---- formatting ----

// One argument of the formatter: a number (signed or not) or a text.
class FormatArg {
 public:
  FormatArg(std::integral auto value)  // NOLINT: converts on purpose
      : number_(static_cast<uint64_t>(value)), signed_(std::is_signed_v<decltype(value)>) {}
  FormatArg(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT

  uint64_t number() const { return number_; }
  bool isSigned() const { return signed_; }
  const char* text() const { return text_ != nullptr ? text_ : ""; }

 private:
  uint64_t number_ = 0;
  bool signed_ = false;
  const char* text_ = nullptr;
};

// Formats printf-style ("%[0][width](d|u|x|s)" and "%%") into out, at most
// kFormatLimit characters and always NUL-terminated; returns the length.
size_t formatText(char* out, size_t capacity, const char* format, std::initializer_list<FormatArg> args) {
  if (capacity == 0) return 0;
  const size_t limit = std::min(capacity - 1, kFormatLimit);
  size_t n = 0;
  auto put = [&](char c) {
    if (n < limit) out[n++] = c;
  };
  const FormatArg* arg = args.begin();
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      put(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      put('%');
      continue;
    }
    bool zeroPad = false;
    if (*p == '0') {
      zeroPad = true;
      ++p;
    }
    size_t width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<size_t>(*p++ - '0');
    const char conversion = *p;
    if (conversion == '\0') break;
    if (arg == args.end()) continue;  // a missing argument prints nothing
    const FormatArg& value = *arg++;
    if (conversion == 's') {
      const char* text = value.text();
      const size_t length = ::strlen(text);
      for (size_t i = length; i < width; ++i) put(' ');
      for (size_t i = 0; i < length; ++i) put(text[i]);
      continue;
    }
    if (conversion != 'd' && conversion != 'u' && conversion != 'x') continue;
    uint64_t number = value.number();
    bool negative = false;
    if (conversion == 'd' && value.isSigned() && static_cast<int64_t>(number) < 0) {
      negative = true;
      number = 0 - number;
    }
    const unsigned base = conversion == 'x' ? 16 : 10;
    char digits[24];
    size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[number % base];
      number /= base;
    } while (number != 0);
    const size_t length = count + (negative ? 1 : 0);
    if (!zeroPad)
      for (size_t i = length; i < width; ++i) put(' ');
    if (negative) put('-');
    if (zeroPad)
      for (size_t i = length; i < width; ++i) put('0');
    while (count > 0) put(digits[--count]);
  }
  out[n] = '\0';
  return n;
}

// Writes every byte; false when the file refuses them.
bool writeAll(int file, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(file, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Formats one piece of the report and writes it whole.
template <typename... Args>
void writeReportText(int file, const char* format, Args... args) {
  const size_t length = formatText(pieceBuffer, sizeof(pieceBuffer), format, {FormatArg(args)...});
  writeAll(file, pieceBuffer, length);
}

// ---- guarded memory reads ----

// Copies size bytes at address into out; false (and nothing faults) when any
// of them cannot be read. The kernel does the copy, so a bad address only
// fails the call.
bool guardedRead(uintptr_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (copied >= 0) return static_cast<size_t>(copied) == size;
  if (errno == EFAULT) return false;
  // The call is not allowed here (a system-call filter): let write() on a
  // pipe test the bytes instead, which fails with EFAULT just the same.
  if (probePipe[0] < 0 && ::pipe2(probePipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const ssize_t written = ::write(probePipe[1], reinterpret_cast<const void*>(address), size);
  if (written <= 0) return false;
  const ssize_t drained = ::read(probePipe[0], out, static_cast<size_t>(written));
  return written == static_cast<ssize_t>(size) && drained == written;
}

// ---- the fault ----

const greg_t* registersOf(const FaultPointers& fault) {
  static const greg_t kNoRegisters[NGREG] = {};
  return fault.context != nullptr ? fault.context->uc_mcontext.gregs : kNoRegisters;
}

// A main-thread fault at address with the stack pointer at sp is a stack
// overflow when the address lies just below the stack pointer or between it
// and the top of the main stack: the stack could not grow there.
bool isStackOverflow(uintptr_t address, uintptr_t sp) {
  if (state.stackTop == 0 || sp > state.stackTop || sp < state.stackLow) return false;
  return address < state.stackTop && address + kStackProbeReach >= sp;
}

ExceptionRecord exceptionFromFault(const FaultPointers& fault) {
  const greg_t* regs = registersOf(fault);
  const int code = fault.info != nullptr ? fault.info->si_code : 0;
  const uintptr_t address = fault.info != nullptr ? reinterpret_cast<uintptr_t>(fault.info->si_addr) : 0;
  ExceptionRecord record;
  record.address = static_cast<uintptr_t>(regs[REG_RIP]);
  switch (fault.signal) {
    case SIGSEGV:
      if (isStackOverflow(address, static_cast<uintptr_t>(regs[REG_RSP]))) {
        record.code = kExceptionStackOverflow;
      } else {
        record.code = kExceptionAccessViolation;
        record.parameterCount = 2;
        record.parameters[0] = (regs[REG_ERR] & kPageFaultWrite) != 0 ? 1 : 0;
        record.parameters[1] = address;
      }
      break;
    case SIGBUS:
      record.code = code == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
      break;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: record.code = kExceptionIntDivideByZero; break;
        case FPE_INTOVF: record.code = kExceptionIntOverflow; break;
        case FPE_FLTDIV: record.code = kExceptionFloatDivideByZero; break;
        case FPE_FLTOVF: record.code = kExceptionFloatOverflow; break;
        case FPE_FLTUND: record.code = kExceptionFloatUnderflow; break;
        case FPE_FLTRES: record.code = kExceptionFloatInexactResult; break;
        case FPE_FLTINV: record.code = kExceptionFloatInvalidOperation; break;
        case FPE_FLTSUB: record.code = kExceptionArrayBoundsExceeded; break;
        default: break;  // undiagnosed: an unknown exception type
      }
      break;
    case SIGILL:
      record.code = code == ILL_PRVOPC || code == ILL_PRVREG ? kExceptionPrivilegedInstruction
                                                             : kExceptionIllegalInstruction;
      break;
    case SIGTRAP:
      record.code = code == TRAP_TRACE || code == TRAP_BRANCH || code == TRAP_HWBKPT ? kExceptionSingleStep
                                                                                      : kExceptionBreakpoint;
      break;
    default:
      break;
  }
  return record;
}

// ---- modules ----

uint32_t readBigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The first four bytes of the object's GNU build id (what identifies the
// build, as the link time stamp does on Windows); 0 without one.
uint32_t buildIdStamp(const dl_phdr_info* info) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const size_t size = std::min<size_t>(segment.p_memsz, sizeof(noteBuffer));
    if (!guardedRead(info->dlpi_addr + segment.p_vaddr, noteBuffer, size)) continue;
    size_t at = 0;
    while (at + 12 <= size) {
      uint32_t nameSize, descSize, type;
      ::memcpy(&nameSize, noteBuffer + at, 4);
      ::memcpy(&descSize, noteBuffer + at + 4, 4);
      ::memcpy(&type, noteBuffer + at + 8, 4);
      const size_t nameAt = at + 12;
      const size_t descAt = nameAt + ((size_t{nameSize} + 3) & ~size_t{3});
      const size_t next = descAt + ((size_t{descSize} + 3) & ~size_t{3});
      if (next > size || next <= at) break;
      if (type == NT_GNU_BUILD_ID && nameSize == 4 && ::memcmp(noteBuffer + nameAt, "GNU", 4) == 0 && descSize >= 4)
        return readBigEndian32(noteBuffer + descAt);
      at = next;
    }
  }
  return 0;
}

// dl_iterate_phdr callback: adds one loaded object, keeping the list in
// ascending order of base address.
int collectModule(dl_phdr_info* info, size_t, void*) {
  if (moduleCount == kMaxModules) return 1;
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    low = std::min<uintptr_t>(low, info->dlpi_addr + segment.p_vaddr);
    high = std::max<uintptr_t>(high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
  }
  if (high == 0) return 0;
  ModuleEntry entry{low & ~(state.pageSize - 1), high,
                    info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : state.programPath,
                    buildIdStamp(info)};
  size_t at = moduleCount++;
  while (at > 0 && modules[at - 1].base > entry.base) {
    modules[at] = modules[at - 1];
    --at;
  }
  modules[at] = entry;
  return 0;
}

void collectModules() {
  moduleCount = 0;
  ::dl_iterate_phdr(collectModule, nullptr);
}

const ModuleEntry* moduleContaining(uintptr_t address) {
  for (size_t i = 0; i < moduleCount; ++i)
    if (address >= modules[i].base && address < modules[i].end) return &modules[i];
  return nullptr;
}

const char* fileNameOf(const char* path) {
  const char* slash = ::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// One module line; modules whose memory does not start with an ELF header
// are left out.
void writeModuleLine(int file, const ModuleEntry& module) {
  unsigned char magic[SELFMAG];
  if (module.path[0] == '\0' || !guardedRead(module.base, magic, sizeof(magic)) ||
      ::memcmp(magic, ELFMAG, SELFMAG) != 0)
    return;
  int64_t size = 0;
  bool haveTime = false;
  char date[64] = "";
  const int image = ::open(module.path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (image >= 0) {
    struct stat st;
    if (::fstat(image, &st) == 0) {
      size = st.st_size;
      haveTime = true;
      formatFileTime(st.st_mtime, date, sizeof(date));
    }
    ::close(image);
  }
  writeReportText(file, "%s, loaded at 0x%08x - %d bytes - %08x%s%s\r\n", module.path, module.base, size,
                  module.stamp, haveTime ? " - file date is " : "", date);
}

void writeModuleList(int file) {
  writeReportText(file, "\r\n\tModule list: names, addresses, sizes, time stamps and file times:\r\n");
  for (size_t i = 0; i < moduleCount; ++i) writeModuleLine(file, modules[i]);
}

// ---- the other sections ----

void writeSystemInfo(int file) {
  char now[64] = "";
  timespec clock{};
  if (::clock_gettime(CLOCK_REALTIME, &clock) == 0) formatFileTime(clock.tv_sec, now, sizeof(now));
  writeReportText(file, "Error occurred at %s.\r\n", now);
  const bool userKnown = state.userName[0] != '\0' && ::geteuid() == state.userId;
  writeReportText(file, "%s, run by %s.\r\n", state.programPath[0] != '\0' ? state.programPath : "Unknown",
                  userKnown ? state.userName : "Unknown");
  writeReportText(file, "%d processor(s), type %d.\r\n", ::sysconf(_SC_NPROCESSORS_ONLN), kProcessorType);
  struct sysinfo memory {};
  uint64_t bytes = 0;
  if (::sysinfo(&memory) == 0) bytes = static_cast<uint64_t>(memory.totalram) * memory.mem_unit;
  writeReportText(file, "%d MBytes physical memory.\r\n", (bytes + 0xFFFFF) >> 20);
}

uint16_t selector(int which) {
  uint16_t value = 0;
  switch (which) {
    case 0: asm volatile("mov %%ss, %0" : "=r"(value)); break;
    case 1: asm volatile("mov %%ds, %0" : "=r"(value)); break;
    case 2: asm volatile("mov %%es, %0" : "=r"(value)); break;
    case 3: asm volatile("mov %%fs, %0" : "=r"(value)); break;
    default: asm volatile("mov %%gs, %0" : "=r"(value)); break;
  }
  return value;
}

void writeRegisters(int file, const greg_t* regs) {
  auto r = [regs](int index) { return static_cast<uint64_t>(regs[index]); };
  const unsigned cs = static_cast<unsigned>(r(REG_CSGSFS) & 0xFFFF);
  writeReportText(file, "\r\n");
  writeReportText(file, "Registers:\r\n");
  writeReportText(file, "EAX=%08x CS=%04x EIP=%08x EFLGS=%08x\r\n", r(REG_RAX), cs, r(REG_RIP), r(REG_EFL));
  writeReportText(file, "EBX=%08x SS=%04x ESP=%08x EBP=%08x\r\n", r(REG_RBX), selector(0), r(REG_RSP), r(REG_RBP));
  writeReportText(file, "ECX=%08x DS=%04x ESI=%08x FS=%04x\r\n", r(REG_RCX), selector(1), r(REG_RSI), selector(3));
  writeReportText(file, "EDX=%08x ES=%04x EDI=%08x GS=%04x\r\n", r(REG_RDX), selector(2), r(REG_RDI), selector(4));
}

void writeCodeBytes(int file, uintptr_t ip) {
  writeReportText(file, "Bytes at CS:EIP:\r\n");
  for (size_t i = 0; i < kCodeByteCount; ++i) {
    unsigned char byte;
    if (guardedRead(ip + i, &byte, 1))
      writeReportText(file, "%02x ", byte);
    else
      writeReportText(file, "?? ");
  }
}

// The machine words from the stack pointer up to the top of the stack, at
// most kStackDumpLimit bytes, eight to a line.
void writeStackDump(int file, uintptr_t sp) {
  writeReportText(file, "\r\nStack dump:\r\n");
  uintptr_t end = sp + kStackDumpLimit;
  if (end < sp) end = UINTPTR_MAX;
  if (state.stackTop != 0 && sp < state.stackTop && state.stackTop < end) end = state.stackTop;
  static char gathered[kDumpBufferSize];
  size_t used = 0;
  size_t index = 0;
  for (uintptr_t at = sp; at <= end && end - at >= sizeof(uintptr_t); at += sizeof(uintptr_t), ++index) {
    uintptr_t word;
    if (!guardedRead(at, &word, sizeof(word))) {
      writeReportText(file, "Exception encountered during stack dump.\r\n");
      return;
    }
    if (index % kDumpWordsPerLine == 0)
      used += formatText(gathered + used, sizeof(gathered) - used, "%08x: ", {at});
    const bool last = end - at < 2 * sizeof(uintptr_t);
    const bool lineEnd = index % kDumpWordsPerLine == kDumpWordsPerLine - 1 || last;
    used += formatText(gathered + used, sizeof(gathered) - used, "%08x%s", {word, lineEnd ? "\r\n" : " "});
    if (used > kDumpFlushAt) {
      writeAll(file, gathered, used);
      used = 0;
    }
  }
  if (used > 0) writeAll(file, gathered, used);
}

// Opens the report for appending: created owner-only when missing, refused
// when it is a link (symbolic or hard), not a regular file, or held by
// another writer.
int openReportFile(const char* path) {
  const int file =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_DSYNC, 0600);
  if (file < 0) return -1;
  struct stat st;
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::flock(file, LOCK_EX | LOCK_NB) != 0) {
    ::close(file);
    return -1;
  }
  return file;
}

// ---- the handler ----

void restoreDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void handleFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // si_code > 0: raised by the machine, not sent by kill() or raise().
  if (info != nullptr && info->si_code > 0 && ::gettid() == state.mainThreadId) {
    const FaultPointers pointers{signal, info, static_cast<const ucontext_t*>(context)};
    crashReportFilter(&pointers);
  }
  // Continue the search: the default action ends the process as soon as
  // this handler returns (the signal stays blocked until then).
  restoreDefaultAction(signal);
  ::raise(signal);
  errno = savedErrno;
}

// The handler proper. A fault under alignment checking would fault again in
// the writer, so the check is switched off before anything else runs (no
// sanitizer prologue either: its shadow stores need not be aligned). The
// asm steps over the red zone, which the compiler may be using.
[[gnu::no_sanitize_address]] void onFaultSignal(int signal, siginfo_t* info, void* context) {
  asm volatile("sub $128, %%rsp\n\tpushfq\n\tandq %0, (%%rsp)\n\tpopfq\n\tadd $128, %%rsp"
               :
               : "i"(~kAlignmentCheckFlag)
               : "memory", "cc");
  handleFault(signal, info, context);
}

// The end of the mapping that holds address, from /proc/self/maps; 0 when
// it cannot be found.
uintptr_t mappingEnd(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long low = 0, high = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &low, &high) == 2 && address >= low && address < high) return high;
  }
  return 0;
}

}  // namespace

void installCrashReportHandler() {
  if (state.installed) return;
  state.installed = true;
  state.mainThreadId = ::gettid();
  state.pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));

  // Program name and report path; without a program path the report goes to
  // the current folder.
  const std::string path = plat::programPath();
  if (path.size() < sizeof(state.programPath)) copyFixedText(state.programPath, sizeof(state.programPath), path.c_str());
  copyFixedText(state.programName, sizeof(state.programName), fileNameOf(state.programPath));
  if (char* dot = ::strrchr(state.programName, '.')) *dot = '\0';
  const size_t folderLength = static_cast<size_t>(fileNameOf(state.programPath) - state.programPath);
  ::memcpy(state.reportPath, state.programPath, folderLength);
  copyFixedText(state.reportPath + folderLength, sizeof(state.reportPath) - folderLength, kCrashReportFileName);

  state.userId = ::geteuid();
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(state.userId, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
    copyFixedText(state.userName, sizeof(state.userName), found->pw_name);

  int onStack = 0;
  state.stackTop = mappingEnd(reinterpret_cast<uintptr_t>(&onStack));
  rlimit limit{};
  if (state.stackTop != 0 && ::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur + kStackGuardGap < state.stackTop)
    state.stackLow = state.stackTop - limit.rlim_cur - kStackGuardGap;

  ::tzset();  // the report's local times must not load the zone inside the handler

  stack_t alternate{};
  alternate.ss_sp = altStack;
  alternate.ss_size = sizeof(altStack);
  ::sigaltstack(&alternate, nullptr);

  struct sigaction action {};
  action.sa_sigaction = onFaultSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFaultSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kFaultSignals) ::sigaction(signal, &action, nullptr);
}

int crashReportFilter(const FaultPointers* pointers) {
  return writeCrashReport(pointers, kMainThreadLabel);
}

int writeCrashReport(const FaultPointers* pointers, const char* threadLabel) {
  if (reportWritten.exchange(true)) return 0;
  const int file = openReportFile(state.reportPath[0] != '\0' ? state.reportPath : kCrashReportFileName);
  if (file < 0) {
    static const char kMessage[] = "Error creating exception report\n";
    writeAll(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
    return 0;
  }
  const FaultPointers fault = pointers != nullptr ? *pointers : FaultPointers{0, nullptr, nullptr};
  const greg_t* regs = registersOf(fault);
  const ExceptionRecord record = exceptionFromFault(fault);
  collectModules();

  writeReportText(file, "\r\n\r\n\r\n\r\n");
  const ModuleEntry* module = moduleContaining(record.address);
  const char* moduleName = module != nullptr ? fileNameOf(module->path) : "";
  writeReportText(file, "%s caused %s in module %s at %04x:%08x.\r\n", state.programName,
                  describeException(record.code), moduleName[0] != '\0' ? moduleName : "Unknown",
                  static_cast<uint64_t>(regs[REG_CSGSFS]) & 0xFFFF, record.address);
  writeReportText(file, "Exception handler called in %s.\r\n", threadLabel);
  writeSystemInfo(file);
  if (record.code == kExceptionAccessViolation && record.parameterCount >= 2)
    writeReportText(file, "%s location %08x caused an access violation.\r\n",
                    record.parameters[0] != 0 ? "Write to" : "Read from", record.parameters[1]);
  writeRegisters(file, regs);
  writeCodeBytes(file, static_cast<uintptr_t>(regs[REG_RIP]));
  writeStackDump(file, static_cast<uintptr_t>(regs[REG_RSP]));
  writeModuleList(file);
  ::close(file);
  return 0;
}

const char* describeException(uint32_t code) {
  for (const ExceptionText& row : ExceptionTextTable)
    if (row.code == code) return row.description;
  return "Unknown exception type";
}

void formatFileTime(time_t time, char* output, size_t size) {
  if (size == 0) return;
  output[0] = '\0';
  tm local{};
  if (::localtime_r(&time, &local) == nullptr) return;
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return;  // beyond a file-system date
  formatText(output, size, "%d/%d/%d %02d:%02d:%02d",
             {local.tm_mon + 1, local.tm_mday, year, local.tm_hour, local.tm_min, local.tm_sec & ~1});
}

}  // namespace ornix
