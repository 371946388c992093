// Wildcard matching without backtracking: the pieces between stars are found with a
// shift-and search (a bit per piece character, stepped one name byte at a time).
#include "server/ftp/name_pattern.h"

#include <algorithm>

namespace ornix {

namespace {

constexpr size_t kBitsPerWord = 64;
constexpr size_t kByteValues = 256;
constexpr size_t kLocalWords = 8;  // the search state of a piece of up to 512 characters lives on the stack

// The name's bytes against a star-free text of the same length.
bool sameLength(std::string_view name, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '?' && text[i] != name[i]) return false;
  return true;
}

}  // namespace

NamePattern::NamePattern(std::string_view pattern) {
  const size_t first = pattern.find('*');
  if (first == std::string_view::npos) {
    head_ = pattern;
    fixed_ = pattern.size();
    return;
  }
  star_ = true;
  const size_t last = pattern.rfind('*');
  head_ = pattern.substr(0, first);
  tail_ = pattern.substr(last + 1);
  fixed_ = head_.size() + tail_.size();
  std::string characters;
  for (size_t at = first + 1; at < last;) {
    const size_t end = std::min(pattern.find('*', at), last);
    if (end > at) {
      pieces_.push_back({characters.size(), end - at});
      searchWords_ = std::max(searchWords_, (end - at + kBitsPerWord - 1) / kBitsPerWord);
      characters += pattern.substr(at, end - at);
    }
    at = end + 1;
  }
  fixed_ += characters.size();
  // One spare word, so a window may always read the word after its first.
  words_ = characters.size() / kBitsPerWord + 2;
  takes_.assign(kByteValues * words_, 0);
  for (size_t i = 0; i < characters.size(); ++i) {
    const uint64_t bit = uint64_t{1} << (i % kBitsPerWord);
    const size_t w = i / kBitsPerWord;
    if (characters[i] == '?') {
      for (size_t b = 0; b < kByteValues; ++b) takes_[b * words_ + w] |= bit;
    } else {
      takes_[static_cast<unsigned char>(characters[i]) * words_ + w] |= bit;
    }
  }
}

uint64_t NamePattern::window(unsigned char byte, size_t start, size_t length) const {
  const uint64_t* row = &takes_[byte * words_ + start / kBitsPerWord];
  const size_t shift = start % kBitsPerWord;
  uint64_t bits = row[0] >> shift;
  if (shift) bits |= row[1] << (kBitsPerWord - shift);
  return length < kBitsPerWord ? bits & ((uint64_t{1} << length) - 1) : bits;
}

size_t NamePattern::findPiece(const Piece& piece, std::string_view text, size_t from) const {
  // Bit i of the state: the piece's first i + 1 characters end at the byte just read.
  if (piece.length <= kBitsPerWord) {
    const uint64_t whole = uint64_t{1} << (piece.length - 1);
    uint64_t state = 0;
    for (size_t i = from; i < text.size(); ++i) {
      state = ((state << 1) | 1) & window(static_cast<unsigned char>(text[i]), piece.start, piece.length);
      if (state & whole) return i + 1;
    }
    return std::string_view::npos;
  }
  const size_t words = (piece.length + kBitsPerWord - 1) / kBitsPerWord;
  uint64_t local[kLocalWords] = {};
  std::vector<uint64_t> heap;
  if (words > kLocalWords) heap.assign(words, 0);
  uint64_t* state = words > kLocalWords ? heap.data() : local;
  const size_t top = (piece.length - 1) / kBitsPerWord;
  const uint64_t whole = uint64_t{1} << ((piece.length - 1) % kBitsPerWord);
  for (size_t i = from; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    uint64_t carry = 1;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t out = state[w] >> (kBitsPerWord - 1);
      const size_t length = std::min(kBitsPerWord, piece.length - w * kBitsPerWord);
      state[w] = ((state[w] << 1) | carry) & window(byte, piece.start + w * kBitsPerWord, length);
      carry = out;
    }
    if (state[top] & whole) return i + 1;
  }
  return std::string_view::npos;
}

uint64_t NamePattern::workFor(size_t nameLength) const {
  if (nameLength < fixed_ || (!star_ && nameLength != fixed_)) return 1;  // refused on its length alone
  return 1 + head_.size() + tail_.size() + static_cast<uint64_t>(nameLength) * searchWords_;
}

bool NamePattern::matches(std::string_view name) const {
  if (!star_) return name.size() == head_.size() && sameLength(name, head_);
  if (name.size() < fixed_) return false;
  if (!sameLength(name, head_) || !sameLength(name.substr(name.size() - tail_.size()), tail_)) return false;
  // The pieces in order, each at its first place after the one before, all before the tail.
  const std::string_view middle = name.substr(head_.size(), name.size() - head_.size() - tail_.size());
  size_t at = 0;
  for (const Piece& piece : pieces_) {
    at = findPiece(piece, middle, at);
    if (at == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace ornix
