// A machine-wide name that tests in other processes use too (a fixed interface name, whose
// wireguard-go control socket lives in one folder for the whole machine): held exclusively for as
// long as the object lives, waited for when another test process holds it. CTest's resource locks
// only order the tests of one run; this orders concurrent runs from other build trees as well.
#pragma once

#include <memory>
#include <string>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

class MachineNameLock {
 public:
  // Waits for the name; empty when its lock file cannot be made or locked.
  static std::unique_ptr<MachineNameLock> Acquire(const std::string& name);
  // The name only when nobody holds it now; empty as well when another process does.
  static std::unique_ptr<MachineNameLock> TryAcquire(const std::string& name);
  MachineNameLock(const MachineNameLock&) = delete;
  MachineNameLock& operator=(const MachineNameLock&) = delete;

 private:
  explicit MachineNameLock(UniqueHandle file) : file_(std::move(file)) {}
  UniqueHandle file_;  // the lock goes with the descriptor
};

}  // namespace kivovpn::platform
