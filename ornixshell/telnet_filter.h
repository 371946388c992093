// The Telnet layer of the shell program: what a Telnet client types, with its
// protocol commands taken out, and the shell's output made safe to send back.
//
// Input: commands of three bytes (IAC WILL/WONT/DO/DONT option) and of two
// bytes (IAC and any other verb) are removed, IAC IAC is one data byte 0xFF,
// a subnegotiation IAC SB ... IAC SE is removed whole, and the line ends
// CR NUL and CR LF become CR. All of it survives being split over reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ornix {

constexpr uint8_t kIac = 0xFF;
constexpr uint8_t kIacSe = 0xF0;   // end of subnegotiation
constexpr uint8_t kIacSb = 0xFA;   // start of subnegotiation
constexpr uint8_t kIacWill = 0xFB;
constexpr uint8_t kIacDont = 0xFE;

enum TelnetInputState : uint8_t {
  TelnetData,         // plain bytes
  TelnetCommand,      // after IAC
  TelnetOption,       // after IAC and a verb that takes an option
  TelnetSub,          // inside a subnegotiation
  TelnetSubCommand,   // IAC inside a subnegotiation
};

struct TelnetInputFilter {
  TelnetInputState state = TelnetData;
  bool afterCr = false;  // the last data byte was CR: a NUL or LF next is dropped
};

// Copies the data bytes of n input bytes to out (room for n bytes; in and out
// may be the same); returns how many were kept.
size_t takeTelnetData(TelnetInputFilter* filter, const uint8_t* in, size_t n, uint8_t* out);
// Appends n bytes of shell output to out with every 0xFF doubled.
void escapeTelnetOutput(const uint8_t* in, size_t n, std::string* out);

}  // namespace ornix
