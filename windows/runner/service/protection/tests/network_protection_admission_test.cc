// The module's rules that hold before any filter reaches the kernel: process modes, owners, client
// programs, failure details and the diagnostics record. Tests that need the kernel are netns tests.
#include "windows/runner/service/protection/network_protection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/service/protection/network_protection_status.h"

namespace kivovpn::protection {
namespace {

using service::ProcessMode;

// The functions handed out by Environment() capture this fixture and read its fields when called,
// so the fixture must outlive the module built from them. Declaring it before the module, as the
// tests do, gives that order of destruction. Changing a field afterwards changes what the module
// sees at its next call.
struct Fixture {
  ProcessMode mode = ProcessMode::kBroker;
  std::string program = "/opt/kivovpn/kivovpn-service";
  uint32_t signature = platform::kErrorSuccess;
  std::atomic<int> engine_opens{0};

  NetworkProtectionEnvironment Environment() {
    NetworkProtectionEnvironment env;
    env.process_mode = [this] { return mode; };
    // No kernel here: every open fails, so nothing can be installed by accident.
    env.open_engine = [this](uint32_t& error) -> std::unique_ptr<platform::FilterEngine> {
      ++engine_opens;
      error = platform::kErrorAccessDenied;
      return nullptr;
    };
    env.interface_name = [](uint64_t, std::string&) { return platform::kErrorNotFound; };
    env.program_path = [this] { return std::optional<std::string>(program); };
    env.verify_signature = [this](const std::string&) { return signature; };
    return env;
  }
};

TEST(NetworkProtectionAdmission, OutsideBrokerAndServiceNothingAnswersOrTouchesTheKernel) {
  Fixture f;
  f.mode = ProcessMode::kNotPrivileged;
  NetworkProtection protection(f.Environment());
  std::string sid = "unchanged";
  EXPECT_FALSE(protection.Prepare(VpnProtocol::kWireGuard, {}));
  EXPECT_FALSE(protection.ActivateTunnel(VpnProtocol::kWireGuard, 3, {false, false, false}));
  EXPECT_FALSE(protection.Remove(VpnProtocol::kWireGuard));
  EXPECT_FALSE(protection.RecoverPersisted(&sid));
  EXPECT_EQ(sid, "unchanged");
  EXPECT_FALSE(protection.IsActive(VpnProtocol::kWireGuard));
  EXPECT_FALSE(protection.IsTunnelPhaseActive(VpnProtocol::kWireGuard));
  EXPECT_EQ(protection.QueryState(VpnProtocol::kWireGuard), NetworkProtectionState{});
  EXPECT_FALSE(protection.BindOwner("S-1-5-18"));
  EXPECT_FALSE(protection.SetClientApplication("/opt/kivovpn/kivovpn_windows"));
  EXPECT_EQ(protection.DescribeForDiagnostics(), FilteringDiagnostics{});
  // Each open fails here, so the refusals alone would not show where they came from. The count of
  // zero does: the mode was checked before an engine was opened.
  EXPECT_EQ(f.engine_opens, 0);
  // Not mode-checked: with nothing installed these hold in any mode.
  EXPECT_TRUE(protection.IsPolicyVerified());
  EXPECT_TRUE(protection.RevertToPrepared());
  EXPECT_EQ(protection.GetProtectedTunnelLuid(), 0u);
  // The kill switch off installs nothing and needs no mode.
  EXPECT_TRUE(protection.Prepare(VpnProtocol::kOpenVpn, {false, true, true}));
}

TEST(NetworkProtectionAdmission, BindOwnerTakesOnlySidStrings) {
  Fixture f;
  NetworkProtection protection(f.Environment());
  struct Case {
    std::string sid;
    bool bound;
  };
  // One module takes the rows in order, so the last row binds S-1-5-18 over the owner bound by the
  // first. The long SID has 4 + 181 = 185 characters, one more than the 184 that fit.
  const Case kCases[] = {
      {"S-1-22-1-1000", true},
      {"S-1-22-1-", false},
      {"S-1-" + std::string(181, '1'), false},
      {"S-1-5-18", true},  // no filters installed: another account may take over
  };
  for (const auto& c : kCases) EXPECT_EQ(protection.BindOwner(c.sid), c.bound) << c.sid;
}

TEST(NetworkProtectionAdmission, SetClientApplicationOnlyInTheBrokerForTheClientProgram) {
  struct Case {
    ProcessMode mode;
    const char* path;
    bool stored;
  };
  // The file name is compared without regard to case, but the path must be absolute, without a
  // ".." step, and end in exactly the client's name. The service row has a good path and still
  // fails, because the mode alone decides it.
  constexpr Case kCases[] = {
      {ProcessMode::kBroker, "/opt/kivovpn/kivovpn_windows", true},
      {ProcessMode::kBroker, "/opt/kivovpn/KIVOVPN_Windows", true},
      {ProcessMode::kService, "/opt/kivovpn/kivovpn_windows", false},
      {ProcessMode::kBroker, "opt/kivovpn/kivovpn_windows", false},
      {ProcessMode::kBroker, "/opt/kivovpn/../kivovpn_windows", false},
      {ProcessMode::kBroker, "/opt/kivovpn/kivovpn_windows.exe", false},
      {ProcessMode::kBroker, "/opt/kivovpn/other", false},
  };
  for (const auto& c : kCases) {
    // A fresh fixture and module for each row, so that a path stored by one row cannot affect the
    // next.
    Fixture f;
    f.mode = c.mode;
    NetworkProtection protection(f.Environment());
    EXPECT_EQ(protection.SetClientApplication(c.path), c.stored) << c.path;
  }
}

TEST(ResolveClientApplicationPath, ChecksTheSignatureInTheServiceAndTheOwnNameInTheBroker) {
  struct Case {
    ProcessMode mode;
    const char* program;
    uint32_t signature;
    const char* stored;
    const char* resolved;  // null: refused
  };
  // The service takes the client beside its own program and wants a valid signature. The broker
  // takes that same neighbour without a signature when its own file name, in any case, is the
  // service's. Under another name it has just the stored path to go by, and with none stored it
  // refuses.
  constexpr Case kCases[] = {
      {ProcessMode::kService, "/opt/k/kivovpn-service", 0, "", "/opt/k/kivovpn_windows"},
      {ProcessMode::kService, "/opt/k/kivovpn-service", platform::kTrustENoSignature, "", nullptr},
      // The service ignores a stored path: only the signed neighbour counts.
      {ProcessMode::kService, "/opt/k/kivovpn-service", 0, "/home/u/kivovpn_windows",
       "/opt/k/kivovpn_windows"},
      {ProcessMode::kBroker, "/opt/k/KivoVPN-Service", platform::kTrustENoSignature, "",
       "/opt/k/kivovpn_windows"},
      {ProcessMode::kBroker, "/opt/k/renamed", 0, "", nullptr},
      {ProcessMode::kBroker, "/opt/k/renamed", 0, "/home/u/kivovpn_windows",
       "/home/u/kivovpn_windows"},
  };
  for (const auto& c : kCases) {
    Fixture f;
    f.mode = c.mode;
    f.signature = c.signature;
    FilteringState state;
    state.client_path = c.stored;
    std::string path;
    const bool resolved = ResolveClientApplicationPath(f.Environment(), state, c.program, path);
    EXPECT_EQ(resolved, c.resolved != nullptr) << c.program;
    if (resolved) {
      EXPECT_EQ(path, c.resolved);
    }
  }
}

TEST(NetworkProtectionAdmission, FailureDetailsCarryTheFirstStageAndTheUnsignedError) {
  FilteringFailureRecord record;
  record.Record(FilteringStage::kFilterAdd, 0x80320009);
  record.Record(FilteringStage::kTransactionCommit, 5);  // a later failure does not count
  const auto details = FilteringFailureDetails(record.Read());
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(*details.at("stage").AsString(), "wfp_filter_add");
  // The error must stay positive: 0x80320009 is 2150760457 unsigned, but read as a signed 32-bit
  // number it would be -2144206839.
  EXPECT_EQ(details.at("win32_error").AsInt64(), int64_t{2150760457});
  record.Reset();
  EXPECT_TRUE(FilteringFailureDetails(record.Read()).empty());
  // A packed failure has the stage in the upper 32 bits and the error in the lower 32. Stage 14
  // with error 5 and stage 12 with error 0 both give no details.
  EXPECT_TRUE(FilteringFailureDetails(uint64_t{14} << 32 | 5).empty());
  EXPECT_TRUE(FilteringFailureDetails(uint64_t{12} << 32).empty());

  // A failed open is the engine-open stage; the next Prepare starts from a clean record.
  Fixture f;
  NetworkProtection protection(f.Environment());
  // No owner is bound either, yet the recorded stage is the engine's: the engine is opened before
  // the missing owner can stop the install.
  EXPECT_FALSE(protection.Prepare(VpnProtocol::kWireGuard, {}));
  EXPECT_EQ(*FilteringFailureDetails(protection).at("stage").AsString(), "wfp_engine_open");
  // With the kill switch off Prepare has nothing to install, so it succeeds although the engine
  // still cannot be opened, and the failure recorded by the call before is gone.
  EXPECT_TRUE(protection.Prepare(VpnProtocol::kWireGuard, {false, true, true}));
  EXPECT_TRUE(FilteringFailureDetails(protection).empty());
}

TEST(NetworkProtectionAdmission, StatusAndDiagnosticsOfAnIdleModule) {
  Fixture f;
  NetworkProtection protection(f.Environment());
  const auto status = BuildNetworkProtectionStatus(protection, VpnProtocol::kOpenVpn);
  EXPECT_EQ(status.at("active").AsBool(), false);
  EXPECT_EQ(status.at("killSwitch").AsBool(), false);
  EXPECT_EQ(*status.at("phase").AsString(), "inactive");
  const FilteringDiagnostics described = protection.DescribeForDiagnostics();
  EXPECT_TRUE(described.verified);
  // An untouched module already stands at generation 1. That lets its own description count as
  // current while a default-made one, such as a caller holds before any reading, does not.
  EXPECT_EQ(described.generation, 1u);
  EXPECT_TRUE(protection.IsSnapshotCurrent(described));
  EXPECT_FALSE(protection.IsSnapshotCurrent(FilteringDiagnostics{}));
}

}  // namespace
}  // namespace kivovpn::protection
