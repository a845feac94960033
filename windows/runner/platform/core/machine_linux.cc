#include "windows/runner/platform/core/machine.h"

#include <sys/utsname.h>

#include <string_view>

namespace kivovpn::platform {
namespace {

class LinuxMachineProbe final : public MachineProbe {
 public:
  bool IsNativeX64() const override {
    // The x32 ABI also defines __x86_64__, but its 32-bit pointers are not a native x64 program.
#if defined(__x86_64__) && !defined(__ILP32__)
    utsname name{};
    if (::uname(&name) != 0) return false;
    // The kernel reports the machine seen by this process: a 32-bit personality or an emulator
    // presenting another machine does not say "x86_64".
    return std::string_view(name.machine) == "x86_64";
#else
    return false;
#endif
  }
};

}  // namespace

const MachineProbe& SystemMachineProbe() {
  static const LinuxMachineProbe probe;
  return probe;
}

}  // namespace kivovpn::platform
