/*
 * Checks how the launcher turns a command line into one of its two modes or a Win32 error, and
 * which calling process it accepts. The first tests call RuntimeLauncherMain in this process with
 * a machine probe and a modes object of their own, and compare both the returned code and the text
 * the modes object stored. The later ones start the built program through a shell, where only an
 * exit byte comes back and has to be mapped to a Win32 code, or call CheckLauncherCaller directly
 * with process ids.
 */
#include "windows/runner/update/runtime/runtime_launcher_program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "windows/runner/platform/core/exit_codes.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/update/runtime/production_launcher_modes.h"

namespace kivovpn::runtime_launcher {
namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

class FixedMachine final : public platform::MachineProbe {
 public:
  explicit FixedMachine(bool native) : native_(native) {}
  bool IsNativeX64() const override { return native_; }

 private:
  bool native_;
};

// Answers 0 from either mode and remembers which ran with what.
class RecordingModes final : public RuntimeLauncherModes {
 public:
  uint32_t RecoverNetwork() override {
    ran = "recover";
    if (throws) throw std::runtime_error("escaped");
    return 0;
  }
  uint32_t PrepareRuntime(uint32_t client_pid, const std::string& token) override {
    ran = "prepare " + std::to_string(client_pid) + " " + token;
    return 0;
  }
  // Stays empty until a mode is entered, so an empty string after a refusal shows that neither
  // mode was called.
  std::string ran;
  bool throws = false;
};

TEST(RuntimeLauncherMain, RunsAModeOnlyForItsExactCommandLine) {
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    std::string ran;
  };
  const std::string token = kToken;
  // 4294967295 is the largest uint32_t and is accepted, while 4294967296 must be refused rather
  // than wrap to 0. The last row drops one digit and adds a two-byte UTF-8 letter: 32 characters,
  // but 33 bytes.
  const Case cases[] = {
      {{"kivovpn-runtime", "--kivovpn-recover-network"}, 0, "recover"},
      {{"kivovpn-runtime", "--prepare-runtime", "4242", token}, 0, "prepare 4242 " + token},
      {{"kivovpn-runtime", "--prepare-runtime", "4294967295", token},
       0,
       "prepare 4294967295 " + token},
      {{"kivovpn-runtime"}, 87, ""},
      {{"kivovpn-runtime", "--kivovpn-recover-network", "x"}, 87, ""},
      {{"kivovpn-runtime", "--KIVOVPN-RECOVER-NETWORK"}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "4242"}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "04242", token}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "0", token}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "4294967296", token}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "+42", token}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "42 ", token}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "4242", token + "0"}, 87, ""},
      {{"kivovpn-runtime", "--prepare-runtime", "4242", "0123456789ABCDEF0123456789abcdef"},
       87,
       ""},
      {{"kivovpn-runtime", "--prepare-runtime", "4242", token.substr(1) + "\xc3\xa9"}, 87, ""},
  };
  const FixedMachine native(true);
  for (const Case& c : cases) {
    // A fresh recorder for each row keeps text left by an earlier row from satisfying a later one.
    RecordingModes modes;
    EXPECT_EQ(RuntimeLauncherMain(c.args, native, modes), c.code) << c.args.back();
    EXPECT_EQ(modes.ran, c.ran) << c.args.back();
  }
}

TEST(RuntimeLauncherMain, ChecksTheMachineFirstAndTurnsAnEscapeInto13) {
  RecordingModes modes;
  const std::vector<std::string> recover = {"kivovpn-runtime", "--kivovpn-recover-network"};
  EXPECT_EQ(RuntimeLauncherMain(recover, FixedMachine(false), modes), 193u);
  // An empty argument list would be a bad parameter, so 193 here shows that the machine is judged
  // before the arguments.
  EXPECT_EQ(RuntimeLauncherMain({}, FixedMachine(false), modes), 193u);
  EXPECT_TRUE(modes.ran.empty());
  modes.throws = true;
  EXPECT_EQ(RuntimeLauncherMain(recover, FixedMachine(true), modes), 13u);
}

// The Win32 code the program ended with, read back through the exit-code table.
uint32_t RunProgram(const std::string& command) {
  const int status = std::system(command.c_str());
  // A status without a normal exit holds no exit byte; the value returned instead differs from the
  // codes the tests expect.
  if (!WIFEXITED(status)) return 0xFFFFFFFF;
  // An exit status keeps only 8 bits, so a Win32 code above 255, such as 740 for missing
  // elevation, has to come back through the table.
  return platform::Win32FromExitByte(static_cast<uint8_t>(WEXITSTATUS(status)));
}

TEST(KivovpnRuntime, ExitsWithItsCodesThroughTheTable) {
  const std::string program = KIVOVPN_RUNTIME_BINARY;
  EXPECT_EQ(RunProgram(program + " --bogus"), platform::kErrorInvalidParameter);
  // As root the caller is judged: this test program is not the desktop client beside it.
  EXPECT_EQ(RunProgram(program + " --prepare-runtime " +
                       std::to_string(platform::CurrentProcessId()) + " " + kToken),
            platform::kErrorAccessDenied);
  EXPECT_EQ(RunProgram("setpriv --reuid=1000 --regid=1000 --clear-groups " + program +
                       " --prepare-runtime 4242 " + kToken),
            platform::kErrorElevationRequired);
}

TEST(CheckLauncherCaller, RefusesItselfAndAnyCallerButTheClientBesideIt) {
  EXPECT_EQ(CheckLauncherCaller(platform::CurrentProcessId()), platform::kErrorInvalidParameter);
  auto child = platform::TestChild::Start([]() -> uint32_t {
    // pause returns after a handled signal, so the loop keeps the child alive until Kill.
    for (;;) ::pause();
  });
  ASSERT_TRUE(child);
  // This test program is neither the launcher nor the client.
  EXPECT_EQ(CheckLauncherCaller(child->Pid()), platform::kErrorAccessDenied);
  child->Kill();
  child->Join();
  // Join has collected the child, so the caller is now a process that has ended; it gets the same
  // refusal as a wrong one.
  EXPECT_EQ(CheckLauncherCaller(child->Pid()), platform::kErrorAccessDenied);
}

}  // namespace
}  // namespace kivovpn::runtime_launcher
