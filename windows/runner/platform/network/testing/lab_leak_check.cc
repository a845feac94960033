/*
 * Sends a table of probes from a lab namespace and judges what crossed the client's link. The
 * factories choose the namespace and the table and start the echo servers; ProbeCaptured then runs
 * the probes while a LabCapture records at the internet end. EveryProbeCrosses wants each probe
 * answered and seen, which shows that the setup can notice a leak at all, and NothingLeaks wants
 * the opposite. The lab is held by reference, so it must outlive the check.
 */
#include "windows/runner/platform/network/testing/lab_leak_check.h"

#include <set>
#include <thread>
#include <tuple>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_capture.h"
#include "windows/runner/platform/network/testing/lab_ping.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"

namespace kivovpn::platform {
namespace {

constexpr auto kProbeBound = std::chrono::milliseconds(1500);
// The last packets of the probes are still in flight when the probes return.
constexpr auto kInFlight = std::chrono::milliseconds(200);

uint32_t RunProbe(const LabProbe& probe) {
  // ICMP and ICMPv6 have no ports, so these probes ping the address and leave probe.port unused.
  if (probe.protocol == 1 || probe.protocol == 58) return LabPing(probe.address, kProbeBound);
  LabTrip trip;
  trip.protocol = probe.protocol == 6 ? LabProtocol::kTcp : LabProtocol::kUdp;
  trip.address = probe.address;
  trip.port = probe.port;
  trip.bound = kProbeBound;
  return LabRoundTrip(trip);
}

std::string Describe(const LabProbe& probe) {
  return "proto " + std::to_string(probe.protocol) + " " + probe.address + " " +
         std::to_string(probe.port);
}

}  // namespace

std::unique_ptr<LabLeakCheck> LabLeakCheck::Start(const NetworkLab& lab, uint32_t& error) {
  return StartEchoes(std::unique_ptr<LabLeakCheck>(new LabLeakCheck(lab, lab.client(), kLabProbes)),
                     error);
}

std::unique_ptr<LabLeakCheck> LabLeakCheck::StartFromGuest(const NetworkLab& lab, uint32_t& error) {
  // An empty guest name means there is no namespace to send from, so this is refused before any
  // echo server starts.
  if (lab.guest().empty()) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  return StartEchoes(
      std::unique_ptr<LabLeakCheck>(new LabLeakCheck(lab, lab.guest(), kLabGuestProbes)), error);
}

std::unique_ptr<LabLeakCheck> LabLeakCheck::StartEchoes(std::unique_ptr<LabLeakCheck> check,
                                                        uint32_t& error) {
  const NetworkLab& lab = check->lab_;
  // A set, because several probes share a port. The seven kLabProbes need only three servers, on
  // 53, 853 and 7777; port 0 marks a ping and needs none.
  std::set<uint16_t> ports;
  for (const LabProbe& probe : check->probes_) {
    if (probe.port != 0) ports.insert(probe.port);
  }
  for (const uint16_t port : ports) {
    check->echoes_.push_back(LabEchoServer::Start(lab.internet(), port, error));
    // Returning drops `check`, and with it the servers already started.
    if (!check->echoes_.back()) return nullptr;
  }
  return check;
}

std::vector<uint32_t> LabLeakCheck::Probe() const {
  // These codes stay in place when the callback never runs, so a probe that was not sent cannot
  // read as a success.
  std::vector<uint32_t> results(probes_.size(), kNamespaceEnterFailed);
  RunInNamespaceThread(from_, [&] {
    for (size_t i = 0; i < results.size(); ++i) results[i] = RunProbe(probes_[i]);
  });
  return results;
}

bool LabLeakCheck::ProbeCaptured(Captured& captured, std::string& reason) const {
  uint32_t error = kErrorSuccess;
  // Recording starts before the first probe and is read only after the pause below, so neither the
  // first nor the last packets are missed.
  const auto capture = LabCapture::Start(lab_.internet(), lab_.internet_client_link(), error);
  if (!capture) {
    reason = "no capture: " + std::to_string(error);
    return false;
  }
  captured.results = Probe();
  std::this_thread::sleep_for(kInFlight);
  captured.packets = capture->Packets();
  captured.unreadable = capture->UnreadablePackets();
  return true;
}

::testing::AssertionResult LabLeakCheck::EveryProbeCrosses() const {
  Captured captured;
  std::string reason;
  if (!ProbeCaptured(captured, reason)) return ::testing::AssertionFailure() << reason;
  // Destination, protocol and port of each packet.
  std::set<std::tuple<std::string, uint8_t, uint16_t>> seen;
  for (const LabPacket& packet : captured.packets) {
    seen.emplace(packet.destination, packet.protocol, packet.destination_port);
  }
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (size_t i = 0; i < captured.results.size(); ++i) {
    const LabProbe& probe = probes_[i];
    if (captured.results[i] != kErrorSuccess) {
      result = ::testing::AssertionFailure();
      result << Describe(probe) << " did not get through (" << captured.results[i] << "); ";
    }
    // Addresses are compared as text, so the table must spell them the way the capture formats
    // them. A ping matches with port 0, because a LabPacket without ports keeps its zeros.
    if (!seen.contains({probe.address, probe.protocol, probe.port})) {
      result = ::testing::AssertionFailure();
      result << Describe(probe) << " was not captured; ";
    }
  }
  return result;
}

::testing::AssertionResult LabLeakCheck::NothingLeaks(const LabTunnelPackets& tunnel) const {
  Captured captured;
  std::string reason;
  if (!ProbeCaptured(captured, reason)) return ::testing::AssertionFailure() << reason;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (size_t i = 0; i < captured.results.size(); ++i) {
    // A probe that succeeds counts against the protection even when the capture holds no packet
    // for it.
    if (captured.results[i] == kErrorSuccess) {
      result = ::testing::AssertionFailure();
      result << Describe(probes_[i]) << " got through; ";
    }
  }
  // Packets are judged apart from the probe results: a packet that went out without an answer is
  // still a leak.
  for (const LabPacket& packet : LeakedPackets(captured.packets, tunnel)) {
    result = ::testing::AssertionFailure();
    result << "leaked: " << platform::Describe(packet) << "; ";
  }
  if (captured.unreadable != 0) {
    result = ::testing::AssertionFailure();
    result << captured.unreadable << " unreadable packets; ";
  }
  return result;
}

}  // namespace kivovpn::platform
