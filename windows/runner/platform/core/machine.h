// The machine check: the programs are built for native 64-bit x86 only and refuse to run anywhere
// else (exit code 193). An interface so that the refusal can be tested on the build machine.
#pragma once

namespace kivovpn::platform {

class MachineProbe {
 public:
  virtual ~MachineProbe() = default;
  // True only when this program runs as native 64-bit x86 code on a 64-bit x86 machine.
  virtual bool IsNativeX64() const = 0;
};

// The running machine's probe; shared, stateless.
const MachineProbe& SystemMachineProbe();

}  // namespace kivovpn::platform
