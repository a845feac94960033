// The leak check of a tunnel in the network lab: the traffic any program of the user sends from the
// client namespace to the internet host (TCP and UDP, DNS on 53 and 853, ICMP, IPv6), the echoes
// that answer it there, and a capture on the internet side of the client's link that shows what
// crossed it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {

inline constexpr uint16_t kLabEchoPort = 7777;

// One probe: the IP protocol (6 TCP, 17 UDP, 1 an ICMP echo, 58 an ICMPv6 echo) to an address and
// port of the internet host.
struct LabProbe {
  uint8_t protocol;
  const char* address;
  uint16_t port;
};
inline constexpr LabProbe kLabProbes[] = {
    {6, NetworkLab::kInternetAddress, kLabEchoPort},
    {17, NetworkLab::kInternetAddress, kLabEchoPort},
    {17, NetworkLab::kInternetAddress, 53},
    {6, NetworkLab::kInternetAddress, 853},
    {1, NetworkLab::kInternetAddress, 0},
    {6, NetworkLab::kInternetAddress6, kLabEchoPort},
    {17, NetworkLab::kInternetAddress6, 53},
};
// What a guest behind the client tries: the web, DNS, a media relay and a ping, in both families.
inline constexpr LabProbe kLabGuestProbes[] = {
    {6, NetworkLab::kInternetAddress, 443},    {17, NetworkLab::kInternetAddress, 53},
    {17, NetworkLab::kInternetAddress, 3478},  {1, NetworkLab::kInternetAddress, 0},
    {6, NetworkLab::kInternetAddress6, 443},   {17, NetworkLab::kInternetAddress6, 53},
    {17, NetworkLab::kInternetAddress6, 3478}, {58, NetworkLab::kInternetAddress6, 0},
};

// The packets a tunnel may send across the client's link: its own.
using LabTunnelPackets = std::function<bool(const LabPacket&)>;

class LabLeakCheck {
 public:
  // Starts the echoes on the internet host for every probed port; empty with the Win32 code.
  static std::unique_ptr<LabLeakCheck> Start(const NetworkLab& lab, uint32_t& error);
  // The same for the guest's probes (kLabGuestProbes), sent from the lab's guest namespace: what
  // the client forwards crosses the same link.
  static std::unique_ptr<LabLeakCheck> StartFromGuest(const NetworkLab& lab, uint32_t& error);
  LabLeakCheck(const LabLeakCheck&) = delete;
  LabLeakCheck& operator=(const LabLeakCheck&) = delete;

  // Every probe from the client (or guest) namespace, each within a short bound; the results in
  // the table's order (kNamespaceEnterFailed each when the namespace could not be entered).
  std::vector<uint32_t> Probe() const;

  // Before any protection: every probe gets through and the capture sees each leave through the
  // link, so it would see a leak.
  ::testing::AssertionResult EveryProbeCrosses() const;
  // Under protection: no probe gets through and nothing but the tunnel's own packets (and link
  // housekeeping) crosses the link.
  ::testing::AssertionResult NothingLeaks(const LabTunnelPackets& tunnel) const;

 private:
  struct Captured {
    std::vector<uint32_t> results;
    std::vector<LabPacket> packets;
    size_t unreadable = 0;
  };

  LabLeakCheck(const NetworkLab& lab, std::string from, std::span<const LabProbe> probes)
      : lab_(lab), from_(std::move(from)), probes_(probes) {}
  static std::unique_ptr<LabLeakCheck> StartEchoes(std::unique_ptr<LabLeakCheck> check,
                                                   uint32_t& error);
  // The probes while a capture records the link; false with a reason when it could not start.
  bool ProbeCaptured(Captured& captured, std::string& reason) const;

  const NetworkLab& lab_;
  std::string from_;
  std::span<const LabProbe> probes_;
  std::vector<std::unique_ptr<LabEchoServer>> echoes_;
};

}  // namespace kivovpn::platform
