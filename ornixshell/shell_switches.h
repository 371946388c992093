// The command line of the shell program: the four switches the server passes,
//   ornixshell /pread HEX /pwrite HEX /isssh 0|1 /evname NAME
// naming the inherited pipe ends (hexadecimal descriptors), whether the client
// came over SSH, and the named event that tells the program to end.
#pragma once

#include <string>

namespace ornix {

constexpr char kShellUsage[] = "usage: ornixshell /pread HEX /pwrite HEX /isssh 0|1 /evname NAME";
constexpr int kShellUsageStatus = 2;       // exit status after a bad command line
constexpr size_t kMaxDescriptorDigits = 8;

struct ShellSwitches {
  int readFd = -1;      // the client's bytes arrive here
  int writeFd = -1;     // everything for the client goes here
  bool isSsh = false;   // false: Telnet, whose commands are filtered
  std::string eventName;
};

// True when argv (argc entries, the program name first) holds exactly the four
// switches, each once, in any order (switch names in any case), with valid
// values and two different descriptors; fills out.
bool parseShellSwitches(int argc, const char* const* argv, ShellSwitches* out);

}  // namespace ornix
