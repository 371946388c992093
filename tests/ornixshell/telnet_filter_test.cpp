// Telnet filtering in the shell program: commands out, line ends folded, 0xFF
// kept as data, whatever way the bytes are split over reads.
#include "ornixshell/telnet_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace ornix {
namespace {

// All pieces go through one filter, so a command or CR pair split across calls must be carried in
// the filter's state. A piece bigger than the input means a single call. Output is written over
// the input, as the shell does.
std::string filterWhole(const std::string& in, size_t piece) {
  TelnetInputFilter filter;
  std::string out;
  for (size_t at = 0; at < in.size(); at += piece) {
    std::string part = in.substr(at, piece);
    auto* bytes = reinterpret_cast<uint8_t*>(part.data());
    out.append(part.data(), takeTelnetData(&filter, bytes, part.size(), bytes));
  }
  return out;
}

TEST(TelnetFilterTest, RemovesCommandsAndFoldsLineEnds) {
  using namespace std::string_literals;
  // The "LF NUL after a command" row shows that a CR is still folded with an LF that comes after a
  // command between them: "\r IAC NOP \n" keeps only "\r".
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"plain text", "ls -l\r", "ls -l\r"},
      {"option commands", "a\xff\xfb\x18" "b\xff\xfd\x01" "c\xff\xfc\x03\xff\xfe\x1f" "d", "abcd"},
      {"two-byte commands", "a\xff\xf1" "b\xff\xf9" "c\xff\xf4", "abc"},
      {"IAC IAC is one data byte", "a\xff\xff" "b", "a\xff" "b"},
      {"subnegotiation", "a\xff\xfa\x18\x00xterm\xff\xf0" "b"s, "ab"},
      {"IAC IAC inside a subnegotiation", "a\xff\xfa\x1f\xff\xff\x00\x18\xff\xf0" "b"s, "ab"},
      {"CR NUL", "ls\r\0pwd\r\0"s, "ls\rpwd\r"},
      {"CR LF", "ls\r\npwd\r\n", "ls\rpwd\r"},
      {"CR CR LF", "\r\r\n", "\r\r"},
      {"bare LF and NUL stay", "a\nb\0c"s, "a\nb\0c"s},
      {"LF NUL after a command", "\r\xff\xf1\n", "\r"},
      {"command at the end", "x\xff", "x"},
  };
  for (const auto& c : cases) {
    // size+1 filters each input whole; 1, 2 and 3 cut every command and line end at a different
    // place, and each split must give the same result.
    for (size_t piece : {c.in.size() + 1, size_t{1}, size_t{2}, size_t{3}})
      EXPECT_EQ(filterWhole(c.in, piece), c.out) << c.what << ", pieces of " << piece;
  }
}

// The prefix "kept:" shows that escaping appends to what the string already holds; each 0xFF,
// including a trailing one, becomes two.
TEST(TelnetFilterTest, OutputDoublesEveryIac) {
  const std::string in = "a\xff\xff" "b\xff";
  std::string out = "kept:";
  escapeTelnetOutput(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &out);
  EXPECT_EQ(out, "kept:a\xff\xff\xff\xff" "b\xff\xff");
}

}  // namespace
}  // namespace ornix
