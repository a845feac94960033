// The work the installed service does for a read-only request, counted in system calls: what it
// cannot have to do again for a client it has already checked stays out of the request's path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/host/tests/system_call_counter.h"

namespace kivovpn::host {
namespace {

// Per read-only request, over every thread of the service: accepting the connection, checking
// the peer, the request and its diagnostics. The count the path has come down to (from about 320
// per request, to about 120, to about 90, to about 65, to about 56, to about 43, to about 40),
// with room for the pipe's timing; it may only fall.
constexpr uint64_t kBudgetPerRequest = 44;
constexpr size_t kCountedRequests = 200;

// The service keeps what it checked only once the files' times are this far in the past (the
// clock of the file system may not tell two changes within one tick apart).
constexpr auto kSettleTime = std::chrono::milliseconds(2500);

std::vector<testing::RelayedCall> ReadOnlyCalls(size_t count) {
  std::vector<testing::RelayedCall> calls;
  for (size_t i = 0; i < count; ++i) {
    calls.push_back({i % 2 == 0 ? "wireguard.isConnected" : "openvpn.isConnected", std::nullopt});
  }
  return calls;
}

TEST(ServiceSystemCalls, AReadOnlyRequestStaysWithinItsBudget) {
  std::string reason;
  const std::optional<uint64_t> tracepoint = testing::SystemCallCounter::SysEnterTracepoint(reason);
  if (!tracepoint) return platform::MissingPrerequisite(reason);
  const std::unique_ptr<platform::ScratchNamespace> scratch =
      platform::ScratchNamespace::Create(reason);
  if (!scratch) return platform::MissingPrerequisite(reason);
  testing::ServiceInNamespace service(scratch->name());
  ASSERT_TRUE(service.Install());
  std::this_thread::sleep_for(kSettleTime);
  // The first requests find what is to be kept; only the later ones are counted.
  service.Succeed(ReadOnlyCalls(4));

  const testing::SystemCallCounter counter(service.process_id(), *tracepoint, reason);
  if (!counter.ok()) return platform::MissingPrerequisite(reason);
  const std::optional<uint64_t> before = counter.Total();
  service.Succeed(ReadOnlyCalls(kCountedRequests));
  const std::optional<uint64_t> after = counter.Total();
  ASSERT_TRUE(before && after);

  const double per_request = static_cast<double>(*after - *before) / kCountedRequests;
  RecordProperty("system_calls_per_request", std::to_string(per_request));
  EXPECT_LE(per_request, static_cast<double>(kBudgetPerRequest))
      << (*after - *before) << " system calls for " << kCountedRequests << " requests";
}

}  // namespace
}  // namespace kivovpn::host
