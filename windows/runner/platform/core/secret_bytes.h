// The one way secrets are held and wiped: SecretBytes, a byte buffer that zeroes every byte it
// lets go of, and the wipes for memory that must stay in another type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kivovpn::platform {

// Zeroes the bytes with a write the compiler cannot drop.
void WipeBytes(std::span<uint8_t> bytes);

// Zeroes every byte of the buffer, also those past the size that earlier, longer contents left
// there, and empties it. For secrets whose type is fixed by an interface (profile text, typed
// values); anything else holds its secret in SecretBytes.
void WipeAndClear(std::string& text);
void WipeAndClear(std::vector<uint8_t>& bytes);

// For a standard string or container that must hold a secret (the test PKI's key text): every
// block it gives back is zeroed first, reallocations included.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    WipeBytes({reinterpret_cast<uint8_t*>(p), n * sizeof(T)});
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

// A key, a plaintext or a message body. Every byte it drops is zeroed: on destruction, by clear
// and by a smaller resize (in place: data() stays valid up to capacity(), the dropped bytes read
// zero), when growing moves it to a larger block, and when it is assigned over. A moved-from
// buffer holds no block at all. Bytes past size() are always zero.
class SecretBytes {
 public:
  using value_type = uint8_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;

  SecretBytes() = default;
  explicit SecretBytes(size_t size, uint8_t fill = 0);
  explicit SecretBytes(std::span<const uint8_t> bytes);
  SecretBytes(std::initializer_list<uint8_t> bytes) : SecretBytes(std::span(bytes)) {}
  // From any contiguous range of bytes or chars (a string's text, a slice of a key block).
  template <std::contiguous_iterator It>
    requires(sizeof(std::iter_value_t<It>) == 1)
  SecretBytes(It first, It last)
      : SecretBytes(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(std::to_address(first)),
            static_cast<size_t>(last - first))) {}
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  const uint8_t& operator[](size_t i) const { return data_[i]; }
  uint8_t& back() { return data_[size_ - 1]; }
  const uint8_t& back() const { return data_[size_ - 1]; }

  // New bytes read zero (or `fill`); dropped bytes are zeroed in place.
  void resize(size_t size, uint8_t fill = 0);
  void reserve(size_t capacity);
  void clear() { resize(0); }
  void push_back(uint8_t byte);
  void pop_back() { resize(size_ - 1); }
  void append(std::span<const uint8_t> bytes);
  void assign(std::span<const uint8_t> bytes);
  void assign(size_t size, uint8_t fill);
  void assign(std::initializer_list<uint8_t> bytes) { assign(std::span(bytes)); }
  template <std::contiguous_iterator It>
    requires(sizeof(std::iter_value_t<It>) == 1)
  void assign(It first, It last) {
    assign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::to_address(first)),
                                    static_cast<size_t>(last - first)));
  }
  // As the standard containers do: insert before `at`, erase [first, last).
  template <std::contiguous_iterator It>
    requires(sizeof(std::iter_value_t<It>) == 1)
  uint8_t* insert(const uint8_t* at, It first, It last) {
    return Insert(static_cast<size_t>(at - data_),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::to_address(first)),
                                           static_cast<size_t>(last - first)));
  }
  uint8_t* erase(const uint8_t* first, const uint8_t* last);
  void swap(SecretBytes& other) noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  uint8_t* Insert(size_t at, std::span<const uint8_t> bytes);
  // Makes room for `size` bytes, moving to a larger block only when the block is too small.
  void Grow(size_t size);
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace kivovpn::platform
