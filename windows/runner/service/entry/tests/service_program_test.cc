#include "windows/runner/service/entry/service_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::service {
namespace {

using platform::kErrorAccessDenied;
using platform::kErrorBadConfiguration;
using platform::kErrorBusy;
using platform::kErrorInvalidData;
using platform::kErrorInvalidName;
using platform::kErrorSuccess;

class FakeMachine final : public platform::MachineProbe {
 public:
  explicit FakeMachine(bool native) : native_(native) {}
  bool IsNativeX64() const override { return native_; }

 private:
  bool native_;
};

// Records which mode ran with which arguments; each mode answers a code of its own so that the
// test sees the mode's code come through unchanged.
class RecordingModes final : public ServiceModes {
 public:
  uint32_t RunService() override { return Record("service", kErrorSuccess); }
  uint32_t InstallService() override { return Record("install", kErrorBadConfiguration); }
  uint32_t UninstallService() override { return Record("uninstall", kErrorAccessDenied); }
  uint32_t RunBroker(uint32_t client_pid, bool portable) override {
    return Record((portable ? "portable broker " : "privileged broker ") +
                      std::to_string(client_pid),
                  kErrorBusy);
  }
  uint32_t RunWireGuardService(const std::string& config_path) override {
    return Record("tunnel service " + config_path, kErrorInvalidData);
  }
  uint32_t RunBootProtection() override { return Record("boot protection", kErrorInvalidName); }

  std::vector<std::string> runs;

 private:
  uint32_t Record(std::string run, uint32_t code) {
    runs.push_back(std::move(run));
    return code;
  }
};

constexpr uint32_t kUnrecognised = kExitCodeUnrecognised;
constexpr uint32_t kWrongMachine = kExitCodeWrongMachine;
constexpr char kProgram[] = "/opt/KivoVPN/kivovpn-service";

struct Case {
  bool native;
  std::vector<std::string> args;  // argv, program name included
  uint32_t exit_code;
  std::string ran;  // empty: no mode ran
};

const Case kCases[] = {
    // The table of modes.
    {true, {kProgram, "--kivovpn-vpn-service"}, kErrorSuccess, "service"},
    {true, {kProgram, "--kivovpn-install-service"}, kErrorBadConfiguration, "install"},
    {true, {kProgram, "--kivovpn-uninstall-service"}, kErrorAccessDenied, "uninstall"},
    {true, {kProgram, "--kivovpn-boot-protection"}, kErrorInvalidName, "boot protection"},
    {true, {kProgram, "--kivovpn-privileged-broker", "4242"}, kErrorBusy, "privileged broker 4242"},
    {true, {kProgram, "--kivovpn-portable-broker", "4294967295"}, kErrorBusy,
     "portable broker 4294967295"},
    {true, {kProgram, "--kivovpn-portable-broker", "007"}, kErrorBusy, "portable broker 7"},
    {true, {kProgram, "--kivovpn-wireguard-service", "/var/lib/kivovpn/KivoVPN.conf"},
     kErrorInvalidData, "tunnel service /var/lib/kivovpn/KivoVPN.conf"},
    // The tunnel-service rule is tried first and takes its third argument as it is.
    {true, {kProgram, "--kivovpn-wireguard-service", "--kivovpn-vpn-service"}, kErrorInvalidData,
     "tunnel service --kivovpn-vpn-service"},
    {true, {kProgram, "--kivovpn-wireguard-service", ""}, kErrorInvalidData, "tunnel service "},
    // Wrong number of arguments.
    {true, {}, kUnrecognised, ""},
    {true, {kProgram}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-vpn-service", "extra"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-install-service", ""}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-portable-broker"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", "4242", "extra"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-wireguard-service"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-wireguard-service", "/a.conf", "extra"}, kUnrecognised, ""},
    {true, {kProgram, "/a.conf", "--kivovpn-wireguard-service"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-boot-protection", "/etc/passwd"}, kUnrecognised, ""},
    // Invalid client process ids.
    {true, {kProgram, "--kivovpn-privileged-broker", "0"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", "12ab"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", ""}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", "+5"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", "-5"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", " 5"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", "5 "}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-privileged-broker", "0x10"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-portable-broker", "4294967296"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-portable-broker", "99999999999999999999"}, kUnrecognised, ""},
    // Switches match exactly, letter case included.
    {true, {kProgram, ""}, kUnrecognised, ""},
    {true, {kProgram, "--KIVOVPN-VPN-SERVICE"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-Install-service"}, kUnrecognised, ""},
    {true, {kProgram, "--KIVOVPN-BOOT-PROTECTION"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-Privileged-Broker", "4242"}, kUnrecognised, ""},
    {true, {kProgram, "--kivovpn-WireGuard-service", "/a.conf"}, kUnrecognised, ""},
    {true, {kProgram, "kivovpn-vpn-service"}, kUnrecognised, ""},
    // Another machine is refused before the command line is looked at, even a valid one.
    {false, {kProgram, "--kivovpn-vpn-service"}, kWrongMachine, ""},
    {false, {kProgram, "--kivovpn-wireguard-service", "/a.conf"}, kWrongMachine, ""},
    {false, {kProgram, "--kivovpn-portable-broker", "4242"}, kWrongMachine, ""},
    {false, {}, kWrongMachine, ""},
};

TEST(RunServiceProgram, ChoosesTheModeFromTheCommandLine) {
  for (const Case& c : kCases) {
    const std::string shown = ::testing::PrintToString(c.args) + (c.native ? "" : " on arm64");
    RecordingModes modes;
    EXPECT_EQ(RunServiceProgram(c.args, FakeMachine(c.native), modes), c.exit_code) << shown;
    EXPECT_EQ(modes.runs, c.ran.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.ran})
        << shown;
  }
}

// Replaces the death-test child with the real program, so that EXPECT_EXIT sees the program's own
// exit status and everything it wrote on stderr.
[[noreturn]] void ExecService(std::vector<std::string> args, bool as_32_bit_machine = false) {
  if (as_32_bit_machine && ::personality(PER_LINUX32) == -1) std::_Exit(99);
  args.insert(args.begin(), KIVOVPN_SERVICE_BINARY);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(KIVOVPN_SERVICE_BINARY, argv.data());
  std::_Exit(98);
}

::testing::ExitedWithCode ExitsWith(uint32_t code) {
  return ::testing::ExitedWithCode(platform::ExitByteFromWin32(code));
}

TEST(ServiceProgramBinary, UnrecognisedCommandLinesFailSilently) {
  EXPECT_EXIT(ExecService({}), ExitsWith(kUnrecognised), ::testing::IsEmpty());
  EXPECT_EXIT(ExecService({"--kivovpn-vpn-service", "extra"}), ExitsWith(kUnrecognised), ::testing::IsEmpty());
  EXPECT_EXIT(ExecService({"--kivovpn-privileged-broker", "12ab"}), ExitsWith(kUnrecognised),
              ::testing::IsEmpty());
}

// Started by hand, the tunnel-service mode finds no manager either: it fails with 1, silently.
TEST(ServiceProgramBinary, TheTunnelServiceModeNeedsTheServiceManager) {
  EXPECT_EXIT(ExecService({"--kivovpn-wireguard-service", "/var/lib/kivovpn/KivoVPN.conf"}),
              ::testing::ExitedWithCode(1), ::testing::IsEmpty());
}

// Started by hand rather than by the service manager, the service mode finds no manager to serve:
// it fails with 1, silently, not with the dispatcher's own reason.
TEST(ServiceProgramBinary, TheServiceModeNeedsTheServiceManager) {
  EXPECT_EXIT(ExecService({"--kivovpn-vpn-service"}), ::testing::ExitedWithCode(1),
              ::testing::IsEmpty());
}

// A 32-bit personality makes the kernel present an i686 machine to the program.
TEST(ServiceProgramBinary, RefusesAMachineThatIsNotNativeX64) {
  EXPECT_EXIT(ExecService({"--kivovpn-vpn-service"}, /*as_32_bit_machine=*/true),
              ExitsWith(kWrongMachine), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kivovpn::service
