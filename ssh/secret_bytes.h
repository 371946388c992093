// Heap bytes that hold key material: always overwritten with zero before the
// storage is released or replaced. Move-only, so no stray copy can exist.
// Also the wipe used for bulk buffers (wipeBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>  // explicit_bzero
#include <utility>

namespace ornix {

// Overwrites n bytes with zero; the compiler may not drop it as a dead store.
// At memset speed, unlike a byte-wise loop, so bulk data can be wiped too.
inline void wipeBytes(void* bytes, size_t n) {
  if (bytes && n) explicit_bzero(bytes, n);
}

class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const uint8_t* bytes, size_t n) { assign(bytes, n); }
  ~SecretBytes() { clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  // Replaces the content by a copy of n bytes (the old content is wiped first).
  void assign(const uint8_t* bytes, size_t n) {
    clear();
    if (n == 0) return;
    data_ = static_cast<uint8_t*>(std::malloc(n));
    if (!data_) std::abort();
    std::memcpy(data_, bytes, n);
    size_ = n;
  }
  // Wipes and releases the content.
  void clear() {
    if (data_) {
      wipeBytes(data_, size_);
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ornix
