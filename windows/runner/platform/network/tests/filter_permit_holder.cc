// A separate process for the packet filter tests, run inside a lab namespace:
//   <address> <port>   takes a process permit for its own UDP, checks that it is listed, sends one
//                      datagram through the namespace's kill switch to the echo server there and
//                      exits, so the test can see the permit go with the process.
// Exits 0 when the echo came back; otherwise prints the failing step and exits 1.
#include <cstdio>
#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/platform/network/testing/lab_socket.h"

namespace kivovpn::platform {
namespace {

std::string HoldPermitAndSend(const std::string& address, uint16_t port) {
  uint32_t error = 0;
  auto own = FilterEngine::Open(error);
  if (!own) return "open: " + std::to_string(error);
  FilterRule permit;
  permit.direction = FilterDirection::kOutbound;
  permit.action = FilterAction::kPermitMark;
  permit.table = FilterTable::kProcess;
  permit.name = "app permit";
  permit.match.protocol = kFilterProtocolUdp;
  FilterBatch batch;
  batch.AddRule(permit);
  std::vector<uint64_t> ids;
  if (own->Commit(batch, &ids) != kErrorSuccess || ids.size() != 1) return "commit";
  bool active = false;
  std::vector<uint32_t> holders;
  own->IsRuleActive(ids[0], active);
  own->ListPermitHolders(holders);
  if (!active || holders.size() != 1) return "not listed";
  // The permit lets this process's UDP through the persistent kill switch.
  const uint32_t trip = LabRoundTrip(LabProtocol::kUdp, address, port, {});
  return trip == kErrorSuccess ? "" : "round trip: " + std::to_string(trip);
}

}  // namespace
}  // namespace kivovpn::platform

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string failed =
      kivovpn::platform::HoldPermitAndSend(argv[1], static_cast<uint16_t>(std::stoul(argv[2])));
  if (failed.empty()) return 0;
  std::printf("%s\n", failed.c_str());
  return 1;
}
