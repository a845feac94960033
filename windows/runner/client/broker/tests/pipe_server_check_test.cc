// The check of a pipe's server on real processes: a signed program run by root as the expected
// process passes; the same process under another id, an unsigned copy, a process of another
// account, or one that has ended does not.
#include "windows/runner/client/broker/pipe_server_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/host/tests/running_program.h"

namespace kivovpn::client::broker {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;

// A program started through the shell's exec, so that the pid the shell prints is the program's;
// held once it runs `image`, ended when the scope ends.
class StartedProgram {
 public:
  StartedProgram(const std::string& command, const fs::path& image)
      : program_("echo $$; exec " + command + " 2>/dev/null") {
    const std::optional<std::string> line = program_.ReadLine();
    pid_ = line ? static_cast<uint32_t>(std::strtoul(line->c_str(), nullptr, 10)) : 0;
    uint32_t error = 0;
    process_ = platform::ProcessRef::Open(pid_, error);
    // The shell prints before it replaces itself with the program.
    constexpr int kPolls = 500;
    for (int poll = 0; process_ && process_->ImagePath() != image && poll < kPolls; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (process_ && process_->ImagePath() != image) process_.reset();
  }
  ~StartedProgram() { End(); }
  void End() {
    if (pid_ != 0) std::system(("kill " + std::to_string(pid_)).c_str());
    program_.Finish();
    pid_ = 0;
  }
  uint32_t pid() const { return pid_; }
  const platform::ProcessRef* process() const { return process_.get(); }

 private:
  host::testing::RunningProgram program_;
  uint32_t pid_ = 0;
  std::unique_ptr<platform::ProcessRef> process_;
};

class PipeServerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& folder : {root_.path(), root_.paths().ProgramFiles(), folder_}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755));
    }
    for (const fs::path& copy : {signed_, unsigned_}) {
      fs::copy_file("/usr/bin/sleep", copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::perms(0755));
    }
    signer_.InstallAnchor(root_.paths());
    ASSERT_EQ(signer_.Sign(signed_), "");
  }

  platform::TempRoot root_;
  fs::path folder_ = root_.paths().ProgramFiles() / "KivoVPN";
  fs::path signed_ = folder_ / "kivovpn-service";
  fs::path unsigned_ = folder_ / "kivovpn-service-unsigned";
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
  integrity::SignatureVerifier signatures_{root_.paths()};
};

TEST_F(PipeServerCheckTest, OnlyTheSignedServiceProgramRunByRootAsTheServiceProcessPasses) {
  StartedProgram service("'" + signed_.string() + "' 60", signed_);
  ASSERT_NE(service.process(), nullptr);
  EXPECT_TRUE(
      IsServiceServer(service.process(), service.pid(), service.pid(), signed_, signatures_));
  EXPECT_TRUE(IsLocalSystemProcess(*service.process()));
  // Served by the right program, but not by the process the service manager names.
  EXPECT_FALSE(
      IsServiceServer(service.process(), service.pid(), service.pid() + 1, signed_, signatures_));
  EXPECT_FALSE(IsServiceServer(nullptr, service.pid(), service.pid(), signed_, signatures_));
  // A program elsewhere than beside the client.
  EXPECT_FALSE(
      IsServiceServer(service.process(), service.pid(), service.pid(), unsigned_, signatures_));

  StartedProgram copy("'" + unsigned_.string() + "' 60", unsigned_);
  ASSERT_NE(copy.process(), nullptr);
  EXPECT_FALSE(IsServiceServer(copy.process(), copy.pid(), copy.pid(), unsigned_, signatures_));

  StartedProgram other_account("setpriv --reuid=" + std::to_string(kNobody) +
                                   " --regid=" + std::to_string(kNobody) + " --clear-groups '" +
                                   signed_.string() + "' 60",
                               signed_);
  ASSERT_NE(other_account.process(), nullptr);
  EXPECT_FALSE(IsLocalSystemProcess(*other_account.process()));
  EXPECT_FALSE(IsServiceServer(other_account.process(), other_account.pid(), other_account.pid(),
                               signed_, signatures_));

  service.End();
  ASSERT_TRUE(service.process()->Wait(10'000));
  EXPECT_FALSE(
      IsServiceServer(service.process(), service.pid(), service.pid(), signed_, signatures_));
}

TEST_F(PipeServerCheckTest, AStartedPortableBrokerMustRunItsExpectedImageAsRoot) {
  StartedProgram broker("'" + signed_.string() + "' 60", signed_);
  ASSERT_NE(broker.process(), nullptr);
  const platform::SystemPaths& paths = root_.paths();
  EXPECT_TRUE(IsStartedBrokerServer(broker.process(), broker.pid(), broker.pid(), signed_, paths));
  EXPECT_FALSE(
      IsStartedBrokerServer(broker.process(), broker.pid(), broker.pid(), unsigned_, paths));
  EXPECT_FALSE(
      IsStartedBrokerServer(broker.process(), broker.pid(), broker.pid() + 1, signed_, paths));
}

}  // namespace
}  // namespace kivovpn::client::broker
