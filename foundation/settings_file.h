// The settings file "ornixd.cfg": process-wide switches of the server.
#pragma once

#include <cstdint>

namespace ornix {

constexpr const char* kSettingsMarker = "FTPSERVSCPCONF+!~*#$";
constexpr int kSettingsLineLimit = 395;

struct SettingsRecord {
  uint32_t startMode = 0;              // line 1
  uint32_t carriedNumberA = 0;         // line 2
  char carriedTextA[391] = {};         // line 3
  char carriedTextB[391] = {};         // line 5
  uint32_t carriedPortA = 80;          // line 7
  uint32_t carriedSwitch = 0;          // line 9
  char carriedAddress[392] = {};       // line 10
  uint32_t carriedPortB = 8080;        // line 13
  char carriedTextC[391] = {};         // line 15
  char logFolder[391] = {};            // line 16
  uint32_t logOn = 1;                  // line 17
  uint32_t rollOverOn = 1;             // line 18
  uint32_t rollOverSize = 0x200000;    // line 19 (hexadecimal)
  uint32_t carriedNumberB = 0;         // line 14 (hexadecimal)
  uint32_t carriedNumberC = 0;         // line 11 (hexadecimal)
};

// Sets the defaults shared by both programs.
void setDefaultSettings(SettingsRecord* record);
// Reads the file over the defaults already in record; always returns 0 (a missing
// file leaves the defaults). Lines before the first marker are ignored, each marker
// (any case) restarts the numbering, texts are cut to their field. A "\" in the log
// folder is read as "/"; an empty log folder becomes programFolder() + "logs".
int readSettingsFile(const char* path, SettingsRecord* record);
// strtoul with 32-bit behaviour on any build: leading blanks skipped, optional sign,
// optional 0x for base 16, digits up to the first other character; overflow gives
// 4294967295, a minus sign negates modulo 2^32, no digits (or a base outside 2..36) gives 0.
uint32_t parseUnsigned32(const char* text, int base);

}  // namespace ornix
