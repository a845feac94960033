// A request dispatched on behalf of another user through the real caller token, registry flag,
// diagnostic files and secure store, with fakes only for the VPN runtime behind the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/security_descriptor.h"
#include "windows/runner/platform/ipc/testing/test_child.h"
#include "windows/runner/platform/security/caller_token.h"
#include "windows/runner/service/dispatch/dispatch_broker_request.h"
#include "windows/runner/service/dispatch/system_dispatch_sources.h"
#include "windows/runner/service/dispatch/tests/fake_dispatch_environment.h"

namespace kivovpn::dispatch {
namespace {

namespace fs = std::filesystem;
using codec::TypedValue;

constexpr uint32_t kCallerUid = 4242;
constexpr uint32_t kOtherUid = 4343;
constexpr std::string_view kIdentityEntry = "wireguard_private_key";

// The WireGuard module as far as this test needs it: the identity request keeps a key in the
// caller's secure store, as the real one does.
class StoreWritingWireGuard final : public WireGuardModule {
 public:
  explicit StoreWritingWireGuard(const secure_store::SecureStore& store) : store_(store) {}
  void HandleWireGuardRequest(const codec::MethodCall& call, codec::MethodReply& reply) override {
    const uint8_t key[] = {1, 2, 3, 4};
    if (call.method != "getOrCreatePublicKey" || !store_.Write(kIdentityEntry, key)) {
      reply.Error("wireguard_identity_failed", "identity", std::nullopt);
      return;
    }
    reply.Success(TypedValue("public-key"));
  }
  bool IsWireGuardConnected() override { return false; }
  std::optional<bool> IsTunnelServiceStopped() override { return true; }

 private:
  const secure_store::SecureStore& store_;
};

class DispatchAsCallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const uint32_t uid : {kCallerUid, kOtherUid}) ASSERT_TRUE(root_.MakeUserHome(uid));
  }

  // One getOrCreatePublicKey request, dispatched as the Windows service does it; the decoded reply.
  codec::DecodedEnvelope Dispatch() {
    const native_diagnostics::NativeDiagnostics files(
        root_.paths(), native_diagnostics::SystemUtcClock(),
        native_diagnostics::CallerPolicy::kCallerRequired);
    const secure_store::SecureStore store(root_.paths(), platform::SystemClock(),
                                          platform::SystemSleeper());
    CallerTokenAccountSource account;
    RegistryMaintenanceProbe maintenance(root_.paths());
    NativeDiagnosticFiles diagnostics(files);
    StoreWritingWireGuard wireguard(store);
    FakeDispatchEnvironment runtime;
    const DispatchEnvironment environment{account, maintenance, diagnostics, runtime,
                                          runtime, wireguard,   runtime};

    codec::TypedValueMap arguments;
    arguments.emplace(TypedValue("accountId"), TypedValue("account-1"));
    const codec::MethodCallCodec codec;
    const auto request =
        codec.EncodeMethodCall("wireguard.getOrCreatePublicKey", TypedValue(std::move(arguments)));
    bool shutdown = false;
    const auto reply =
        DispatchBrokerRequest(request, shutdown, ServingMode::kService, owner_, environment);
    return codec.DecodeEnvelope(reply);
  }

  fs::path Folder(uint32_t uid) const { return root_.paths().LocalAppData(uid) / "KivoVPN"; }

  platform::TempRoot root_;
  RuntimeOwner owner_;
};

uint32_t OwnerOf(const fs::path& path, platform::HeldKind kind) {
  const platform::HeldFile held = platform::HeldFile::Open(path, kind);
  const auto descriptor = held.IsOpen() ? held.ReadSecurity() : std::nullopt;
  return descriptor ? descriptor->owner_uid : UINT32_MAX;
}

TEST_F(DispatchAsCallerTest, WritesTheCallersFilesAsTheCaller) {
  const platform::CallerTokenScope caller(platform::CallerToken::FromUid(kCallerUid));
  const auto reply = Dispatch();
  ASSERT_EQ(reply.kind, codec::EnvelopeKind::kSuccess) << reply.error.code;
  EXPECT_EQ(*reply.result.AsString(), "public-key");

  const std::vector<std::string> files = {"native_diagnostic.log", "native_stage.txt",
                                          std::string(kIdentityEntry) + ".bin"};
  for (const std::string& name : files) {
    EXPECT_EQ(OwnerOf(Folder(kCallerUid) / name, platform::HeldKind::kRegularFile), kCallerUid)
        << name;
  }
  EXPECT_EQ(OwnerOf(Folder(kCallerUid), platform::HeldKind::kDirectory), kCallerUid);
  EXPECT_FALSE(fs::exists(Folder(kOtherUid)));
}

// A thread that cannot take the caller's identity (here: a process that dropped to another user
// and so lost the right to switch) writes nothing, neither as the caller nor as itself.
TEST_F(DispatchAsCallerTest, AFailedImpersonationTouchesNothing) {
  auto child = platform::TestChild::Start(
      [this]() -> uint32_t {
        const platform::CallerTokenScope caller(platform::CallerToken::FromUid(kCallerUid));
        const auto reply = Dispatch();
        return reply.kind == codec::EnvelopeKind::kError ? 0 : 1;
      },
      kOtherUid);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Join(), 0u);
  EXPECT_FALSE(fs::exists(Folder(kCallerUid)));
  EXPECT_FALSE(fs::exists(Folder(kOtherUid)));
}

}  // namespace
}  // namespace kivovpn::dispatch
