// The check of a pipe's server on real processes: a signed program run by root as the expected
// process, in a folder only root can change, passes; the same process under another id, an
// unsigned copy, a process of another account, or one that has ended does not. And the whole road
// through real sockets, checked by root and by an ordinary account without any capability: an
// impostor any other account starts where the client looks is refused by both.
#include "windows/runner/client/broker/pipe_server_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "windows/runner/common/integrity/signature_verifier.h"
#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/security/caller_token.h"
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
    for (const fs::path& folder :
         {root_.path(), root_.paths().ProgramFiles(), folder_, root_.paths().Run(), pipes_}) {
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
  fs::path pipes_ = root_.paths().PipeFolder();
  integrity::test_signing::TestSigner signer_{root_.path() / "signing", "KivoVPN Test"};
  integrity::SignatureVerifier signatures_{root_.paths()};
};

// What the kernel would say of `program` as the server of a socket in `folder`.
PipeServerEnd EndOf(const StartedProgram& program, const fs::path& folder) {
  PipeServerEnd end{
      .process = program.process(), .pid = program.pid(), .uid = std::nullopt, .folder = folder};
  if (program.process() != nullptr) {
    const std::optional<platform::CallerToken> account = program.process()->EffectiveAccount();
    if (account) end.uid = account->uid();
  }
  return end;
}

TEST_F(PipeServerCheckTest, OnlyTheSignedServiceProgramRunByRootAsTheServiceProcessPasses) {
  StartedProgram service("'" + signed_.string() + "' 60", signed_);
  ASSERT_NE(service.process(), nullptr);
  const PipeServerEnd end = EndOf(service, pipes_);
  EXPECT_EQ(CheckServiceServer(end, service.pid(), signed_, signed_, signatures_).refusal, "");
  EXPECT_TRUE(IsLocalSystemProcess(*service.process()));
  // Served by the right program, but not by the process the service manager names.
  EXPECT_FALSE(CheckServiceServer(end, service.pid() + 1, signed_, signed_, signatures_).Trusted());
  PipeServerEnd unheld = end;
  unheld.process = nullptr;
  EXPECT_FALSE(CheckServiceServer(unheld, service.pid(), signed_, signed_, signatures_).Trusted());
  // A program elsewhere than beside the client.
  EXPECT_FALSE(CheckServiceServer(end, service.pid(), unsigned_, unsigned_, signatures_).Trusted());

  StartedProgram copy("'" + unsigned_.string() + "' 60", unsigned_);
  ASSERT_NE(copy.process(), nullptr);
  EXPECT_FALSE(
      CheckServiceServer(EndOf(copy, pipes_), copy.pid(), unsigned_, unsigned_, signatures_)
          .Trusted());

  StartedProgram other_account("setpriv --reuid=" + std::to_string(kNobody) +
                                   " --regid=" + std::to_string(kNobody) + " --clear-groups '" +
                                   signed_.string() + "' 60",
                               signed_);
  ASSERT_NE(other_account.process(), nullptr);
  EXPECT_FALSE(IsLocalSystemProcess(*other_account.process()));
  EXPECT_FALSE(CheckServiceServer(EndOf(other_account, pipes_), other_account.pid(), signed_,
                                  signed_, signatures_)
                   .Trusted());

  service.End();
  ASSERT_TRUE(service.process()->Wait(10'000));
  EXPECT_FALSE(CheckServiceServer(end, service.pid(), signed_, signed_, signatures_).Trusted());
}

TEST_F(PipeServerCheckTest, AStartedPortableBrokerMustRunItsExpectedImageAsRoot) {
  StartedProgram broker("'" + signed_.string() + "' 60", signed_);
  ASSERT_NE(broker.process(), nullptr);
  const platform::SystemPaths& paths = root_.paths();
  const PipeServerEnd end = EndOf(broker, pipes_);
  EXPECT_EQ(CheckStartedBrokerServer(end, broker.pid(), signed_, paths, signatures_).refusal, "");
  EXPECT_FALSE(
      CheckStartedBrokerServer(end, broker.pid(), unsigned_, paths, signatures_).Trusted());
  EXPECT_FALSE(
      CheckStartedBrokerServer(end, broker.pid() + 1, signed_, paths, signatures_).Trusted());
  PipeServerEnd other_account = end;
  other_account.uid = kNobody;
  EXPECT_NE(CheckStartedBrokerServer(other_account, broker.pid(), signed_, paths, signatures_)
                .refusal.find("not root"),
            std::string::npos);
}

// The road through real sockets: a stand-in server run by root or by another account, in the
// service's pipe folder or in one that account may fill, and the check run by a client process of
// root and of an ordinary account without any capability, which cannot read root's image.
class PipeServerRoadTest : public PipeServerCheckTest {
 protected:
  void SetUp() override {
    PipeServerCheckTest::SetUp();
    for (const fs::path& copy : {signed_server_, unsigned_server_}) {
      fs::copy_file(KIVOVPN_PIPE_SERVER_STAND_IN, copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::perms(0755));
    }
    ASSERT_EQ(signer_.Sign(signed_server_), "");
    // A folder the other account owns, and a root folder of its own below another it owns.
    for (const fs::path& folder : {users_, users_below_}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755));
    }
    ASSERT_EQ(::chown(users_.c_str(), kUser, kUser), 0);
    // The checking account reads the root and its trust anchors.
    for (const auto& entry : fs::recursive_directory_iterator(root_.path() / "etc")) {
      fs::permissions(entry.path(), fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::add);
    }
  }

  // The check's verdict as a client of `uid` gets it; the stand-in's whole output on a failure.
  std::string CheckAs(uint32_t uid, const fs::path& socket, uint32_t pid, const fs::path& image,
                      const fs::path& registered) {
    const host::testing::ProgramRun run = host::testing::RunCommand(
        AsAccount(uid) + "'" KIVOVPN_PIPE_SERVER_STAND_IN "' --check '" + root_.path().string() +
        "' '" + socket.string() + "' " + std::to_string(pid) + " '" + image.string() + "' '" +
        registered.string() + "' 2>&1");
    if (run.lines.size() != 1 || run.code != 0u) {
      std::string all = "the check did not run:";
      for (const std::string& line : run.lines) all += " " + line;
      return all;
    }
    return run.lines.front();
  }

  static std::string AsAccount(uint32_t uid) {
    if (uid == 0) return "";
    const std::string id = std::to_string(uid);
    return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups --inh-caps=-all ";
  }

  static constexpr uint32_t kUser = 4242;
  fs::path signed_server_ = folder_ / "listening-service";
  fs::path unsigned_server_ = folder_ / "listening-service-unsigned";
  fs::path users_ = root_.path() / "users";
  fs::path users_below_ = users_ / "pipe";
};

// A server that listens on `socket` as `uid`, ended when the scope ends.
class ListeningProgram {
 public:
  ListeningProgram(uint32_t uid, const fs::path& program, const fs::path& socket)
      : program_("echo $$; exec " +
                 (uid == 0 ? std::string()
                           : "setpriv --reuid=" + std::to_string(uid) +
                                 " --regid=" + std::to_string(uid) + " --clear-groups ") +
                 "'" + program.string() + "' --listen '" + socket.string() + "'") {
    const std::optional<std::string> line = program_.ReadLine();
    pid_ = line ? static_cast<uint32_t>(std::strtoul(line->c_str(), nullptr, 10)) : 0;
    ready_ = program_.ReadLine() == "ready";
  }
  ~ListeningProgram() {
    if (pid_ != 0) std::system(("kill " + std::to_string(pid_)).c_str());
    program_.Finish();
  }
  uint32_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  host::testing::RunningProgram program_;
  uint32_t pid_ = 0;
  bool ready_ = false;
};

TEST_F(PipeServerRoadTest, AnImpostorAnyOtherAccountStartsIsRefusedByEveryClient) {
  struct Case {
    const char* name;
    uint32_t server_uid;
    fs::path folder;
    fs::path runs;
    fs::path service_image;
    fs::path registered;
    // The refusal's telling part, for a client of root and of the ordinary account; empty when
    // the server is taken.
    std::string as_root;
    std::string as_user;
  };
  const Case cases[] = {
      {"the service: root runs the signed registered program in the pipe folder", 0, pipes_,
       signed_server_, signed_server_, signed_server_, "", ""},
      {"another account runs the same signed program in a folder it owns", kUser, users_,
       signed_server_, signed_server_, signed_server_, "not root", "not root"},
      {"root listens in a folder below one another account may change", 0, users_below_,
       signed_server_, signed_server_, signed_server_, "not root's alone", "not root's alone"},
      {"the service table registers another program", 0, pipes_, signed_server_, signed_server_,
       unsigned_server_, "registers", "registers"},
      {"the registered program carries no signature", 0, pipes_, unsigned_server_, unsigned_server_,
       unsigned_server_, "signature", "signature"},
      // Root's processes are root's: only a client that may read the image sees the program.
      {"root runs another program than the service's", 0, pipes_, unsigned_server_, signed_server_,
       signed_server_, "listening-service-unsigned\", not ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path socket = c.folder / "service";
    fs::remove(socket);
    const ListeningProgram server(c.server_uid, c.runs, socket);
    ASSERT_TRUE(server.ready());
    for (const auto& [uid, expected] : {std::pair{0u, c.as_root}, std::pair{kUser, c.as_user}}) {
      const std::string verdict = CheckAs(uid, socket, server.pid(), c.service_image, c.registered);
      if (expected.empty()) {
        EXPECT_EQ(verdict, "trusted") << "client " << uid;
      } else {
        EXPECT_NE(verdict.find(expected), std::string::npos) << "client " << uid << ": " << verdict;
      }
    }
  }
}

}  // namespace
}  // namespace kivovpn::client::broker
