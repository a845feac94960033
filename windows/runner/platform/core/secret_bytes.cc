/*
 * Implements a byte buffer that zeroes what it drops, on top of OPENSSL_cleanse. Growth goes
 * through reserve, and Release wipes and frees a block; shrinking wipes the tail in place. These
 * steps share one invariant, that bytes between size_ and capacity_ are zero, which lets Release
 * wipe only up to the size and resize skip writing zeros.
 */
#include "windows/runner/platform/core/secret_bytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kivovpn::platform {

void WipeBytes(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

// Resizing to the capacity never reallocates and makes every byte of the buffer addressable.
template <typename Container>
void WipeWholeBuffer(Container& container) {
  container.resize(container.capacity());
  WipeBytes({reinterpret_cast<uint8_t*>(container.data()), container.size()});
  container.clear();
}

}  // namespace

void WipeAndClear(std::string& text) { WipeWholeBuffer(text); }
void WipeAndClear(std::vector<uint8_t>& bytes) { WipeWholeBuffer(bytes); }

SecretBytes::SecretBytes(size_t size, uint8_t fill) { resize(size, fill); }

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) { assign(bytes); }

SecretBytes::SecretBytes(const SecretBytes& other) { assign(other); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) assign(other);
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old block must be wiped and freed before its pointer is overwritten.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { Release(); }

void SecretBytes::Release() {
  // Bytes past the size are zero already.
  WipeBytes({data_, size_});
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // Value-initialised: the new block's bytes past the size read zero from the start.
  auto* block = new uint8_t[capacity]();
  if (size_ != 0) std::memcpy(block, data_, size_);
  // Release sets size_ to zero, so the size is saved first; the old block is wiped only after its
  // bytes were copied.
  const size_t size = size_;
  Release();
  data_ = block;
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::Grow(size_t size) {
  // Doubling keeps a run of small appends linear; a block that is large enough stays.
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
}

void SecretBytes::resize(size_t size, uint8_t fill) {
  if (size < size_) {
    WipeBytes({data_ + size, size_ - size});
  } else if (size > size_) {
    Grow(size);
    // A zero fill needs no write, because bytes past the size are zero already.
    if (fill != 0) std::memset(data_ + size_, fill, size - size_);
  }
  size_ = size;
}

void SecretBytes::push_back(uint8_t byte) { resize(size_ + 1, byte); }

// The span must not point into this buffer: Grow may free the old block before the copy reads from
// it.
void SecretBytes::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const size_t at = size_;
  Grow(at + bytes.size());
  std::memcpy(data_ + at, bytes.data(), bytes.size());
  size_ = at + bytes.size();
}

void SecretBytes::assign(std::span<const uint8_t> bytes) {
  // Clearing wipes the old contents but keeps the block, so a shorter new value leaves no old
  // bytes behind it.
  clear();
  append(bytes);
}

void SecretBytes::assign(size_t size, uint8_t fill) {
  clear();
  resize(size, fill);
}

// The position is an index because Grow may move the block and leave a pointer into it dangling.
uint8_t* SecretBytes::Insert(size_t at, std::span<const uint8_t> bytes) {
  const size_t old_size = size_;
  if (!bytes.empty()) {
    Grow(old_size + bytes.size());
    // The tail moves over itself, so this needs memmove.
    std::memmove(data_ + at + bytes.size(), data_ + at, old_size - at);
    std::memcpy(data_ + at, bytes.data(), bytes.size());
    size_ = old_size + bytes.size();
  }
  return data_ + at;
}

uint8_t* SecretBytes::erase(const uint8_t* first, const uint8_t* last) {
  const size_t at = static_cast<size_t>(first - data_);
  const size_t count = static_cast<size_t>(last - first);
  if (count != 0) {
    std::memmove(data_ + at, data_ + at + count, size_ - at - count);
    // The shift leaves stale copies at the end, which resize wipes. Erasing [1, 3) of five bytes
    // moves bytes 3 and 4 to 1 and 2, then zeroes 3 and 4.
    resize(size_ - count);
  }
  return data_ + at;
}

void SecretBytes::swap(SecretBytes& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  // Two empty buffers may hold null pointers, so memcmp is not called for them.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace kivovpn::platform
