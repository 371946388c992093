// Crash report: when the main thread faults, a plain-text report is appended
// to "errorlog.txt" beside the program; then the fault takes its default
// course (the signal's default action ends the process).
//
// Faults are SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP raised by the
// machine; each is reported under the Windows exception code it stands for.
// Faults of other threads, and these signals sent by kill(), write nothing.
// The report writer is async-signal-safe apart from the loader's module list
// and the local-time conversion, and never faults itself: memory of the
// faulting process is read only through guarded reads.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace ornix {

// Windows exception codes that faults are reported under.
constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002;
constexpr uint32_t kExceptionBreakpoint = 0x80000003;
constexpr uint32_t kExceptionSingleStep = 0x80000004;
constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
constexpr uint32_t kExceptionInPageError = 0xC0000006;
constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
constexpr uint32_t kExceptionArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kExceptionFloatDivideByZero = 0xC000008E;
constexpr uint32_t kExceptionFloatInexactResult = 0xC000008F;
constexpr uint32_t kExceptionFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kExceptionFloatOverflow = 0xC0000091;
constexpr uint32_t kExceptionFloatUnderflow = 0xC0000093;
constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
constexpr uint32_t kExceptionIntOverflow = 0xC0000095;
constexpr uint32_t kExceptionPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kExceptionStackOverflow = 0xC00000FD;

constexpr int kExceptionContinueSearch = 0;  // the filter's only decision

constexpr char kCrashReportFileName[] = "errorlog.txt";
constexpr char kMainThreadLabel[] = "main thread";

// One fault as the signal handler received it: the signal, its information
// (si_code, si_addr) and the machine context at the fault.
struct FaultPointers {
  int signal;
  const siginfo_t* info;
  const ucontext_t* context;  // null: registers read as 0
};

// Installs the fault handler (on an alternate signal stack) for the calling
// thread, which must be the main thread; call it first thing in main. Also
// records the program path, user name and stack bounds the report needs.
// A second call does nothing.
void installCrashReportHandler();

// The main thread's fault filter: writes the report (writeCrashReport with
// "main thread") and returns kExceptionContinueSearch.
int crashReportFilter(const FaultPointers* pointers);

// Appends one report for the fault to errorlog.txt beside the program; at
// most one report per process (later calls write nothing). Returns 0 always.
int writeCrashReport(const FaultPointers* pointers, const char* threadLabel);

// The description of a Windows exception code ("an Access Violation", ...),
// "Unknown exception type" for a code not in the table.
const char* describeException(uint32_t code);

// Writes time as a local file-system date ("%d/%d/%d %02d:%02d:%02d": month,
// day, year, hour, minute, even second) into output (NUL-terminated, cut to
// size); an empty text when the conversion fails or the year lies outside
// what a file-system date holds (1980..2107).
void formatFileTime(time_t time, char* output, size_t size);

}  // namespace ornix
