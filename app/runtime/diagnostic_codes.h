// The stable codes the trace knows: the diagnostic codes that reports and the trace reader share,
// the trace's own further sign-in, location and runtime codes, and the stage names the WireGuard
// runtime storage reports its failed preparation step with.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::app {

// The 206 known diagnostic codes, sorted.
std::span<const std::string_view> KnownDiagnosticCodes();
bool IsKnownDiagnosticCode(std::string_view code);

// The codes a failure may carry on top of the known diagnostic codes (none of them is one).
std::span<const std::string_view> AccountSignInCodes();
std::span<const std::string_view> DeviceLocationCodes();
std::span<const std::string_view> LocalRuntimeCodes();

// A known diagnostic code or one of the three further sets.
bool IsKnownFailureCode(std::string_view code);

// The 51 stage names of the WireGuard runtime storage, in the order they are built.
const std::vector<std::string>& RuntimeStorageStages();
bool IsRuntimeStorageStage(std::string_view stage);

}  // namespace kivovpn::app
