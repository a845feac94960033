/*
 * Checks how a second start recognises a running client and wakes it. An identity, made from a
 * program's path and signer, decides whether another program counts as the same client; a request
 * then goes through the session folder's socket to a listener, which posts to its window. The
 * identity tests compare signed and unsigned copies of a fixture program. The activation tests run
 * the listener in a child process of this same test program, and wait for its socket before they
 * send a request.
 */
#include "windows/runner/client/host/instance_activation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "windows/runner/common/integrity/tests/test_signing.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/session_objects.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn::client {
namespace {

namespace fs = std::filesystem;
using integrity::test_signing::TestSigner;

// Copies of a real program with the product's version block, named and signed as a case needs.
class InstanceIdentityTest : public ::testing::Test {
 protected:
  // Both anchors go into the same root, so a copy signed by the other signer is turned down for
  // who signed it, not for a missing anchor.
  InstanceIdentityTest()
      : ours_(root_.path() / "keys/ours", "Ours"), theirs_(root_.path() / "keys/theirs", "Theirs") {
    ours_.InstallAnchor(root_.paths());
    theirs_.InstallAnchor(root_.paths());
  }

  // A null signer leaves the copy unsigned. copy_file fails when the target exists, so each copy
  // needs a folder of its own. Sign returns an empty text on success and otherwise the text that
  // the failed check prints.
  fs::path Copy(const std::string& folder, const std::string& name, const TestSigner* signer) {
    const fs::path path = root_.path() / folder / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(KIVOVPN_FIXTURE_PROGRAM, path);
    if (signer != nullptr) {
      EXPECT_EQ(signer->Sign(path), "");
    }
    return path;
  }

  platform::TempRoot root_;
  TestSigner ours_;
  TestSigner theirs_;
};

TEST_F(InstanceIdentityTest, AcceptsItsOwnPathOrTheSameSignerAndName) {
  const fs::path own = Copy("a", "kivovpn_windows", &ours_);
  const InstanceIdentity identity = InstanceIdentity::OfProgram(own, root_.paths());
  // Without a signer the identity would match by path alone, and the refusals below would prove
  // nothing about signers or names.
  ASSERT_FALSE(identity.signer().empty());

  struct Case {
    fs::path path;
    bool matches;
  };
  const Case cases[] = {
      {own, true},
      {Copy("b", "kivovpn_windows", &ours_), true},       // another folder, same signer
      {Copy("c", "kivovpn_windows", &theirs_), false},    // another signer
      {Copy("d", "kivovpn_windows", nullptr), false},     // unsigned
      {Copy("e", "other_program", &ours_), false},        // another name
      {Copy("f", "Kivovpn_windows", &ours_), false},      // names are compared exactly
      {root_.path() / "g/kivovpn_windows", false},        // no such file
      {fs::path(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(identity.Matches(c.path), c.matches) << c.path;

  // Unsigned, a program is only itself.
  const fs::path unsigned_own = Copy("h", "kivovpn_windows", nullptr);
  const InstanceIdentity plain = InstanceIdentity::OfProgram(unsigned_own, root_.paths());
  EXPECT_TRUE(plain.signer().empty());
  EXPECT_TRUE(plain.Matches(unsigned_own));
  // The signed copy has the same file name, but an identity without a signer has only its path to
  // go by.
  EXPECT_FALSE(plain.Matches(own));
  EXPECT_FALSE(InstanceIdentity::OfProgram(fs::path(), root_.paths()).Matches(own));
}

// Counts an activation before it answers, so a refused one is counted too and also ends the
// child's wait. The fields are atomic because the child's main thread reads them in a loop while
// the listener posts from another thread.
class CountingTarget final : public WindowMessageTarget {
 public:
  bool Post(uint32_t message) override {
    if (message == kActivateInstanceMessage) ++activations;
    return accepting;
  }
  std::atomic<int> activations{0};
  std::atomic<bool> accepting{true};
};

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.paths().SessionRun(0).parent_path());
    ASSERT_EQ(platform::OpenSessionFolder(root_.paths(), folder_), platform::kErrorSuccess);
  }

  // The listening instance in a process of its own, running this test program; it reports how
  // many activations its window received.
  std::unique_ptr<platform::TestChild> StartInstance(bool accepting) {
    auto child = platform::TestChild::Start([this, accepting] {
      auto target = std::make_shared<CountingTarget>();
      target->accepting = accepting;
      uint32_t error = 0;
      auto listener = ActivationListener::Start(folder_, target, platform::SystemClock(), error);
      // 100 stands apart from the counts returned below, so a listener that did not start cannot
      // pass for one that was never activated.
      if (!listener) return 100u;
      // Waits at most 300 times 10 ms, about 3 s, and then returns 0 if no activation came.
      for (int i = 0; i < 300 && target->activations == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the answer goes out
      return static_cast<uint32_t>(target->activations.load());
    });
    // Ready once the socket is there.
    const fs::path socket = root_.paths().SessionRun(0) / kActivationSocketName;
    // A request sent before the socket exists would fail for that reason alone. The wait gives up
    // after about 3 s without reporting it; the test then goes on with no socket.
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }

  platform::TempRoot root_;
  // Declared after root_, so the handle is closed before the temporary root goes.
  platform::UniqueHandle folder_;
};

TEST_F(ActivationTest, ActivatesAnInstanceOfTheSameProgram) {
  const auto self = platform::TryGetModulePath();
  ASSERT_TRUE(self);
  auto instance = StartInstance(/*accepting=*/true);
  const InstanceIdentity identity = InstanceIdentity::OfProgram(*self, root_.paths());
  EXPECT_TRUE(RequestActivation(folder_, identity, platform::SystemClock()));
  // The child's exit code is its count: 1 means the request reached the window once.
  EXPECT_EQ(instance->Join(), 1u);
}

TEST_F(ActivationTest, SendsNothingToAnotherProgram) {
  // The listener runs this test program; the identity is that of a client elsewhere.
  auto impostor = StartInstance(/*accepting=*/true);
  const InstanceIdentity identity =
      InstanceIdentity::OfProgram(root_.path() / "opt/kivovpn_windows", root_.paths());
  EXPECT_FALSE(RequestActivation(folder_, identity, platform::SystemClock()));
  // Ended at once, since the child would otherwise sit out its 3 s wait. A killed child has no
  // exit code of its own, hence the nullopt.
  impostor->Kill();
  EXPECT_EQ(impostor->Join(), std::nullopt);
}

TEST_F(ActivationTest, FailsWhenTheWindowIsGone) {
  const auto self = platform::TryGetModulePath();
  auto instance = StartInstance(/*accepting=*/false);
  const InstanceIdentity identity = InstanceIdentity::OfProgram(*self, root_.paths());
  // The listener is the same program, so the identity is no obstacle here: the window's refusal
  // has to travel back and make the request fail.
  EXPECT_FALSE(RequestActivation(folder_, identity, platform::SystemClock()));
}

TEST_F(ActivationTest, RetriesAHundredTimesFiftyMillisecondsApart) {
  platform::FakeClock clock;
  platform::FakeSleeper sleeper(clock);
  const InstanceIdentity identity =
      InstanceIdentity::OfProgram(*platform::TryGetModulePath(), root_.paths());
  // No listener runs, so every attempt fails. The sleeps lie between attempts and none follows the
  // last: 100 attempts give 99 sleeps, 99 times 50 or 4950 ms on the fake clock.
  EXPECT_FALSE(ActivateExistingInstance(folder_, identity, clock, sleeper));
  ASSERT_EQ(sleeper.sleeps().size(), 99u);
  for (const uint64_t ms : sleeper.sleeps()) EXPECT_EQ(ms, kActivationRetryMs);
}

}  // namespace
}  // namespace kivovpn::client
