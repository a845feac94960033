// An operating system that describes itself as told, or cannot be asked at all.
#pragma once

#include "windows/runner/platform/core/os_info.h"

namespace kivovpn::platform {

class FakeOsInfo final : public OsInfo {
 public:
  FakeOsInfo() = default;
  explicit FakeOsInfo(OsDescription description) : description_(std::move(description)) {}
  bool Read(OsDescription& description) const override {
    if (fails_) return false;
    description = description_;
    return true;
  }
  void SetFails(bool fails) { fails_ = fails; }

 private:
  OsDescription description_;
  bool fails_ = false;
};

}  // namespace kivovpn::platform
