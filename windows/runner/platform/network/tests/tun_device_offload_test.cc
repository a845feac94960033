#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/network/tun_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/lab_ip_packet.h"
#include "windows/runner/platform/network/testing/lab_socket.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

constexpr uint32_t kMtu = 1400;
const std::string kTunName = "kvoff0";

// A device with offloads (or not) in a namespace of the test's own, with an IPv4 and an IPv6
// address on it.
struct TunEnd {
  std::unique_ptr<ScratchNamespace> space;
  std::unique_ptr<TunDevice> tun;
};

TunEnd OpenEnd(TunOffload offload, const std::string& ipv4, const std::string& ipv6,
               std::string& reason) {
  TunEnd end;
  end.space = ScratchNamespace::Create(reason);
  if (!end.space) return end;
  uint32_t error = kErrorSuccess;
  RunInNamespaceThread(end.space->name(),
                       [&] { end.tun = TunDevice::Open(kTunName, kMtu, error, offload); });
  const std::string& ns = end.space->name();
  if (!end.tun ||
      RunLabCommand({"ip", "-n", ns, "address", "add", ipv4, "dev", kTunName}) != kErrorSuccess ||
      RunLabCommand({"ip", "-n", ns, "-6", "address", "add", ipv6, "dev", kTunName, "nodad"}) !=
          kErrorSuccess) {
    reason = "cannot open a tunnel device with an address: " + std::to_string(error);
    end.tun.reset();
  }
  return end;
}

// The packets read into the slots, as views for writing.
std::vector<std::span<const uint8_t>> Views(PacketSlots& slots) {
  std::vector<std::span<const uint8_t>> views;
  for (size_t i = 0; i < slots.count(); ++i) views.emplace_back(slots.Packet(i));
  return views;
}

// Moves what each device reads into the other, one batch per device and wake-up, with fewer
// slots than a large packet has segments: what does not fit must keep the handle readable.
class Forwarder {
 public:
  Forwarder(TunDevice& a, TunDevice& b) : thread_([this, &a, &b] { Run(a, b); }) {}
  ~Forwarder() {
    stop_ = true;
    thread_.join();
  }
  uint64_t failed_writes() const { return failed_writes_; }

 private:
  void Run(TunDevice& a, TunDevice& b) {
    PacketSlots slots(16, 2048, 64);
    while (!stop_) {
      const WaitHandle handles[] = {a.Handle(), b.Handle()};
      WaitForAny(handles, 20);
      Move(a, b, slots);
      Move(b, a, slots);
    }
  }
  void Move(TunDevice& from, TunDevice& to, PacketSlots& slots) {
    if (!IsSignaled(from.Handle()) || from.ReadPackets(slots) != kErrorSuccess) return;
    const std::vector<std::span<const uint8_t>> views = Views(slots);
    size_t written = 0;
    if (to.WritePackets(views, written) != kErrorSuccess) ++failed_writes_;
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> failed_writes_{0};
  std::thread thread_;
};

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// The packets a namespace's kernel dropped for a bad IPv4 header, TCP or UDP checksum. TCP
// would hide such drops by sending again: the counts show them.
uint64_t ChecksumErrors(const std::string& ns) {
  std::string out;
  if (RunLabCommand({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp", "/proc/net/netstat",
                     "/proc/net/snmp6"},
                    &out) != kErrorSuccess) {
    ADD_FAILURE() << out;
    return 0;
  }
  // "Tcp: ... InCsumErrors" above "Tcp: ... 0" in the first two, "Udp6InCsumErrors 0" in the last.
  std::istringstream lines(out);
  std::vector<std::vector<std::string>> table;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    table.emplace_back(std::istream_iterator<std::string>(words),
                       std::istream_iterator<std::string>());
  }
  uint64_t errors = 0;
  for (size_t row = 0; row < table.size(); ++row) {
    const std::vector<std::string>& names = table[row];
    for (size_t i = 0; i < names.size(); ++i) {
      if (!names[i].ends_with("InCsumErrors")) continue;
      if (i == 0 && names.size() == 2) {
        errors += std::stoull(names[1]);
      } else if (row + 1 < table.size() && table[row + 1].size() == names.size()) {
        errors += std::stoull(table[row + 1][i]);
      }
    }
  }
  return errors;
}

// What one device cut and the other joined while `carry` ran: with offloads, both must have
// happened, or the offload paths were not what carried the traffic.
void ExpectOffloadsUsed(const TunDevice& from, const TunDevice& to, const char* what,
                        const std::function<void()>& carry) {
  const uint64_t cut = from.counters().large_packets_read;
  const uint64_t joined = to.counters().runs_written;
  carry();
  if (!from.offloads()) return;
  EXPECT_GT(from.counters().large_packets_read, cut) << what;
  EXPECT_GT(to.counters().runs_written, joined) << what;
}

// Sends `bytes` over TCP from one namespace to an address in the other.
void CarryStream(const TunEnd& from, const TunEnd& to, const std::string& address,
                 const std::vector<uint8_t>& bytes) {
  uint32_t error = kErrorSuccess;
  const std::unique_ptr<LabSink> sink =
      LabSink::Start({LabProtocol::kTcp, to.space->name(), address, 5001}, error);
  ASSERT_TRUE(sink) << error;
  EXPECT_EQ(ResultInNamespaceThread(from.space->name(),
                                    [&] { return LabSendStream(address, 5001, bytes); }),
            kErrorSuccess);
  sink->Wait();
  EXPECT_TRUE(sink->stream() == bytes)
      << address << ": " << sink->stream().size() << " of " << bytes.size();
}

// 640 UDP datagrams, 16 per send (cut by the sender's kernel or by us), the last one shorter.
void CarryDatagrams(const TunEnd& from, const TunEnd& to, const std::string& address) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t i = 0; i < 640; ++i) datagrams.push_back(Pattern(i + 1 == 640 ? 99 : 1200, i));
  uint32_t error = kErrorSuccess;
  const std::unique_ptr<LabSink> sink =
      LabSink::Start({LabProtocol::kUdp, to.space->name(), address, 5003, datagrams.size()}, error);
  ASSERT_TRUE(sink) << error;
  EXPECT_EQ(ResultInNamespaceThread(from.space->name(),
                                    [&] { return LabSendDatagrams(address, 5003, datagrams, 16); }),
            kErrorSuccess);
  sink->Wait();
  EXPECT_TRUE(sink->datagrams() == datagrams)
      << address << ": " << sink->datagrams().size() << " of " << datagrams.size();
}

class TunDeviceTraffic : public testing::TestWithParam<TunOffload> {};

TEST_P(TunDeviceTraffic, CarriesTcpAndUdpIntactBetweenTwoNamespaces) {
  std::string reason;
  const TunEnd a = OpenEnd(GetParam(), "10.98.0.1/24", "fd00:98::1/64", reason);
  if (!a.tun) return MissingPrerequisite(reason);
  const TunEnd b = OpenEnd(GetParam(), "10.98.0.2/24", "fd00:98::2/64", reason);
  if (!b.tun) return MissingPrerequisite(reason);
  const bool on = GetParam() == TunOffload::kOn;
  // This kernel has every offload asked for; without any the device is a plain one.
  EXPECT_EQ(a.tun->offloads(), on);
  EXPECT_EQ(a.tun->udp_offloads(), on);
  {
    const Forwarder forwarder(*a.tun, *b.tun);
    ExpectOffloadsUsed(*a.tun, *b.tun, "tcp4",
                       [&] { CarryStream(a, b, "10.98.0.2", Pattern(6 << 20, 1)); });
    ExpectOffloadsUsed(*b.tun, *a.tun, "tcp6",
                       [&] { CarryStream(b, a, "fd00:98::1", Pattern(3 << 20, 2)); });
    ExpectOffloadsUsed(*a.tun, *b.tun, "udp4", [&] { CarryDatagrams(a, b, "10.98.0.2"); });
    ExpectOffloadsUsed(*b.tun, *a.tun, "udp6", [&] { CarryDatagrams(b, a, "fd00:98::1"); });
    EXPECT_EQ(forwarder.failed_writes(), 0u);
  }
  const TunOffloadCounters& ac = a.tun->counters();
  const TunOffloadCounters& bc = b.tun->counters();
  if (!on) {
    EXPECT_EQ(ac.large_packets_read + bc.large_packets_read + ac.runs_written + bc.runs_written,
              0u);
  }
  EXPECT_EQ(ac.dropped + bc.dropped, 0u);
  EXPECT_EQ(ChecksumErrors(a.space->name()), 0u);
  EXPECT_EQ(ChecksumErrors(b.space->name()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Offloads, TunDeviceTraffic,
                         testing::Values(TunOffload::kOn, TunOffload::kOff), [](const auto& info) {
                           return info.param == TunOffload::kOn ? "On" : "Off";
                         });

// The kernel takes a run we coalesced, forwards it out through the same device as one large
// packet, and we cut it again: every packet comes back intact, a hop older.
TEST(TunDeviceOffloads, KernelForwardsACoalescedRunBackWhole) {
  std::string reason;
  const TunEnd end = OpenEnd(TunOffload::kOn, "10.9.0.254/24", "fd00:9::fe/64", reason);
  if (!end.tun) return MissingPrerequisite(reason);
  const std::string& ns = end.space->name();
  for (const char* setting : {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                              "net.ipv4.conf.all.send_redirects=0",
                              "net.ipv4.conf."
                              "kvoff0"
                              ".send_redirects=0"}) {
    ASSERT_EQ(RunLabCommand({"ip", "netns", "exec", ns, "sysctl", "-qw", setting}), kErrorSuccess)
        << setting;
  }
  struct Case {
    const char* name;
    bool ipv6;
    uint8_t protocol;
    size_t count;
  };
  constexpr Case kCases[] = {
      {"tcp4", false, 6, 40},
      {"tcp6", true, 6, 45},
      {"udp4", false, 17, 20},
      {"udp6", true, 17, 33},
  };
  TunDevice& tun = *end.tun;
  for (const Case& c : kCases) {
    std::vector<std::vector<uint8_t>> sent;
    uint32_t sequence = 1;
    for (size_t i = 0; i < c.count; ++i) {
      LabIpPacketFields fields;
      fields.ipv6 = c.ipv6;
      fields.protocol = c.protocol;
      fields.id = static_cast<uint16_t>(i);
      fields.sequence = sequence;
      fields.payload = Pattern(i + 1 == c.count ? 500 : 1300, static_cast<uint32_t>(i));
      sequence += static_cast<uint32_t>(fields.payload.size());
      sent.push_back(BuildLabIpPacket(fields));
    }
    std::vector<std::span<const uint8_t>> views(sent.begin(), sent.end());
    const uint64_t runs = tun.counters().runs_written;
    const uint64_t cut = tun.counters().large_packets_read;
    size_t written = 0;
    ASSERT_EQ(tun.WritePackets(views, written), kErrorSuccess) << c.name;
    EXPECT_EQ(written, c.count) << c.name;
    EXPECT_EQ(tun.counters().runs_written, runs + 1) << c.name;

    // Eight slots at a time: the rest of the packet waits in the device, which stays readable.
    PacketSlots slots(8, 2048, 0);
    std::vector<std::vector<uint8_t>> received;
    for (int polls = 0; received.size() < c.count && polls < 200; ++polls) {
      const WaitHandle handles[] = {tun.Handle()};
      if (WaitForAny(handles, 10).kind != WaitResult::Kind::kSignaled) continue;
      if (tun.ReadPackets(slots) != kErrorSuccess) continue;
      for (size_t i = 0; i < slots.count(); ++i) {
        const std::span<const uint8_t> p = slots.Packet(i);
        const uint8_t protocol = c.ipv6 ? p[6] : p[9];
        if (protocol == c.protocol) received.emplace_back(p.begin(), p.end());
      }
    }
    ASSERT_EQ(received.size(), c.count) << c.name;
    EXPECT_EQ(tun.counters().large_packets_read, cut + 1) << c.name;
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_TRUE(LabChecksumsValid(received[i])) << c.name << " packet " << i;
      EXPECT_EQ(received[i][c.ipv6 ? 7 : 8], 63) << c.name << " hop limit of " << i;
      std::vector<uint8_t> expected = sent[i];
      std::vector<uint8_t> got = received[i];
      // Only the hop count and with it the IPv4 header checksum differ.
      for (const size_t at : c.ipv6 ? std::vector<size_t>{7} : std::vector<size_t>{8, 10, 11}) {
        expected[at] = got[at] = 0;
      }
      EXPECT_EQ(got, expected) << c.name << " packet " << i;
    }
    // Nothing of the run is left in the device. The kernel's own packets (a router solicitation,
    // a multicast report) may still come and are not the run's.
    for (int reads = 0; reads < 100 && IsSignaled(tun.Handle()); ++reads) {
      ASSERT_EQ(tun.ReadPackets(slots), kErrorSuccess) << c.name;
      for (size_t i = 0; i < slots.count(); ++i) {
        const std::span<const uint8_t> p = slots.Packet(i);
        const bool same_family = (p[0] >> 4) == (c.ipv6 ? 6 : 4);
        EXPECT_FALSE(same_family && (c.ipv6 ? p[6] : p[9]) == c.protocol)
            << c.name << " left over";
      }
    }
  }
  EXPECT_EQ(tun.counters().dropped.load(), 0u);
}

}  // namespace
}  // namespace kivovpn::platform
