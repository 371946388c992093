// The wildcard patterns FTP clients name files with ("*" any run, "?" one character,
// every other byte itself, case kept): compiled once, then matched against many names.
// Nothing backtracks: the text before the first star and after the last is compared in
// place, and each piece between stars is found at its first place after the one before
// (the leftmost place never loses a match), reading each name byte once. A match costs
// the name's length, times the longest piece's length in 64-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ornix {

class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern);
  // True when the whole name matches the whole pattern.
  bool matches(std::string_view name) const;
  // The most work one match of a name of that length takes (bytes compared, and bytes read
  // times the 64-bit words of a piece's search): what a batch of matches is bounded by.
  uint64_t workFor(size_t nameLength) const;

 private:
  struct Piece {
    size_t start;   // its first character among the pieces' characters
    size_t length;
  };
  // Where piece ends at its first place in text at or after from; npos when nowhere.
  size_t findPiece(const Piece& piece, std::string_view text, size_t from) const;
  // Bits start .. start + length - 1 (length 1..64) of the row of byte, bit 0 first.
  uint64_t window(unsigned char byte, size_t start, size_t length) const;

  std::string head_;             // before the first star (all of it without a star)
  std::string tail_;             // after the last star
  bool star_ = false;
  size_t fixed_ = 0;             // characters any matching name needs (the non-star ones)
  std::vector<Piece> pieces_;    // the star-free pieces between the first star and the last
  size_t searchWords_ = 0;       // the 64-bit words of the longest piece's search state
  size_t words_ = 1;             // 64-bit words of one row of takes_
  std::vector<uint64_t> takes_;  // [byte * words_ + w]: the pieces' characters that take byte ("?" or byte)
};

}  // namespace ornix
