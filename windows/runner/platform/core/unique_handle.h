// Scope owner of one kernel handle (a file descriptor here): closed when the owner goes.
#pragma once

#include <utility>

namespace kivovpn::platform {

class UniqueHandle {
 public:
  static constexpr int kInvalid = -1;

  UniqueHandle() = default;
  explicit UniqueHandle(int handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  int Get() const { return handle_; }
  bool IsValid() const { return handle_ >= 0; }
  explicit operator bool() const { return IsValid(); }
  int Release() { return std::exchange(handle_, kInvalid); }
  // Closes the held handle (keeping the thread's last error) and takes the new one.
  void Reset(int handle = kInvalid);

 private:
  int handle_ = kInvalid;
};

}  // namespace kivovpn::platform
