// The shell program's command line: exactly the four switches, or nothing.
#include "ornixshell/shell_switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ornix {
namespace {

// One row of the table: the arguments after the program name, whether parsing must accept them,
// and the values it must then produce; rows that must be refused carry zeros and empty text that
// are never compared.
struct SwitchCase {
  std::vector<std::string> args;  // after the program name
  bool accepted;
  // The descriptors are given in hex without a prefix: "a" gives 10, "FF" gives 255 and "1b" gives
  // 27, as the accepted rows expect.
  int readFd, writeFd;
  bool isSsh;
  const char* eventName;
};

// The rows pin down the rules: switch names match in any case and any order, and each of the four
// appears once. Descriptors take at most eight hex digits ("000000003" is refused) and no more
// than 7fffffff, and the two must differ. isssh takes only "0" or "1". The event name must not be
// empty but may hold a space. Nothing may follow the last value.
TEST(ShellSwitchesTest, AcceptsExactlyTheFourSwitches) {
  const SwitchCase cases[] = {
      {{"/pread", "3", "/pwrite", "a", "/isssh", "1", "/evname", "_1f_3_a_"}, true, 3, 10, true, "_1f_3_a_"},
      {{"/evname", "e", "/isssh", "0", "/pwrite", "FF", "/pread", "1b"}, true, 27, 255, false, "e"},
      {{"/PREAD", "7fffffff", "/PWrite", "0", "/IsSsh", "0", "/EVNAME", "x y"}, true, 0x7fffffff, 0, false, "x y"},
      {{}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pwrite", "4", "/isssh", "1"}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pwrite", "4", "/isssh", "1", "/evname"}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pwrite", "4", "/isssh", "1", "/evname", "e", "extra"}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pread", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"-pread", "3", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pwrite", "4", "/isssh", "1", "/name", "e"}, false, 0, 0, false, ""},
      {{"/pread", "0x3", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "-3", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "80000000", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "000000003", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "3g", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "4", "/pwrite", "4", "/isssh", "1", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pwrite", "4", "/isssh", "2", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pwrite", "4", "/isssh", "01", "/evname", "e"}, false, 0, 0, false, ""},
      {{"/pread", "3", "/pwrite", "4", "/isssh", "1", "/evname", ""}, false, 0, 0, false, ""},
  };
  for (const SwitchCase& c : cases) {
    // argv[0] is the program name, as main receives it, so the parser sees a real command line.
    std::vector<const char*> argv{"ornixshell"};
    std::string line;
    for (const std::string& a : c.args) {
      argv.push_back(a.c_str());
      // The joined arguments are shown on each failure, to tell which row broke.
      line += a + " ";
    }
    ShellSwitches parsed;
    // A value the parser never writes, so a refused row can show that the event name was left as
    // it was.
    parsed.eventName = "untouched";
    ASSERT_EQ(parseShellSwitches(static_cast<int>(argv.size()), argv.data(), &parsed), c.accepted) << line;
    if (!c.accepted) {
      EXPECT_EQ(parsed.eventName, "untouched") << line;
      continue;
    }
    EXPECT_EQ(parsed.readFd, c.readFd) << line;
    EXPECT_EQ(parsed.writeFd, c.writeFd) << line;
    EXPECT_EQ(parsed.isSsh, c.isSsh) << line;
    EXPECT_EQ(parsed.eventName, c.eventName) << line;
  }
}

}  // namespace
}  // namespace ornix
