/*
 * Measures how many fixed-size UDP datagrams get from one network namespace to another, and reads
 * the kernel's own figures on such traffic. RunUdpLoad pairs a sink thread with a sender through
 * atomics: the sender starts once the sink listens, and the sink stops a grace period after the
 * sender is done. SocketDrops parses /proc/net/udp. CountArrivals installs an nftables counter
 * that Arrivals later reads back, so it has to run first.
 */
#include "windows/runner/ovpn/benchmarks/udp_load.h"

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/event_poller.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/network/testing/lab_command.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/udp_socket.h"

namespace kivovpn::ovpn::benchmarks {
namespace {

constexpr size_t kSendBatch = 64;
constexpr const char* kCounterTable = "kvbench";
// How long the sink keeps counting after the sender stopped, for what is still on its way.
constexpr auto kSinkGrace = std::chrono::milliseconds(300);

}  // namespace

std::optional<UdpLoad> RunUdpLoad(const std::string& from_namespace,
                                  const std::string& to_namespace, const std::string& to_address,
                                  int seconds, std::string& error) {
  platform::Ipv4Endpoint sink_endpoint;
  if (!platform::ParseIpv4Address(to_address, sink_endpoint.address)) {
    error = "not an IPv4 address: " + to_address;
    return std::nullopt;
  }
  sink_endpoint.port = kLoadPort;
  UdpLoad load;
  std::atomic<int> sink_state = 0;  // 1: listening, -1: failed
  std::atomic<bool> sending_done = false;
  std::atomic<uint64_t> received = 0;
  // The sink captures this function's locals by reference, so it must be joined before they go out
  // of scope.
  std::thread sink([&] {
    const bool entered = platform::RunInNamespaceThread(to_namespace, [&] {
      uint32_t code = 0;
      const auto socket = platform::UdpSocket::Create(code);
      const auto poller = platform::EventPoller::Create(code);
      if (!socket || !poller || socket->Bind(sink_endpoint) != platform::kErrorSuccess ||
          poller->Add(socket->Handle(), 1) != platform::kErrorSuccess) {
        sink_state = -1;
        return;
      }
      sink_state = 1;
      platform::DatagramBatch batch;
      std::array<uint64_t, 1> ready{};
      std::optional<std::chrono::steady_clock::time_point> stop_at;
      for (;;) {
        // The stop time is fixed once, on the first pass that sees the flag; datagrams that arrive
        // during the grace period do not extend it.
        if (!stop_at && sending_done.load()) stop_at = std::chrono::steady_clock::now() + kSinkGrace;
        if (stop_at && std::chrono::steady_clock::now() >= *stop_at) return;
        size_t count = 0;
        // The wait is bounded at 20 ms so that the loop looks at the flag and the stop time even
        // when nothing arrives.
        poller->Wait(20, ready, count);
        while (socket->ReceiveBatch(batch) == platform::kErrorSuccess) {
          uint64_t full = 0;
          // Datagrams of another size than kLoadPayload are left out, which keeps unrelated
          // traffic to the port out of the result.
          for (size_t i = 0; i < batch.count(); ++i) full += batch.Size(i) == kLoadPayload ? 1 : 0;
          received.fetch_add(full, std::memory_order_relaxed);
        }
      }
    });
    // If the namespace cannot be entered, the lambda may not have set a state; without this the
    // start-up wait below would not end.
    if (!entered) sink_state = -1;
  });
  while (sink_state.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool sent_ok = sink_state.load() == 1;
  if (sent_ok) {
    sent_ok = platform::RunInNamespaceThread(from_namespace, [&] {
      uint32_t code = 0;
      const auto socket = platform::UdpSocket::Create(code);
      if (!socket || socket->Connect(sink_endpoint) != platform::kErrorSuccess) return;
      std::vector<uint8_t> payload(kLoadPayload, 0x5a);
      // All 64 spans view the one payload buffer, so a batch offers 64 * 1,400 = 89,600 bytes
      // without a copy for each datagram.
      const std::vector<std::span<const uint8_t>> batch(kSendBatch, payload);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < end) {
        size_t sent = 0;
        socket->SendBatch(batch, sent);
        load.sent += sent;
      }
    });
  }
  // Set even when the sender did not run: a sink that is listening leaves its loop on this flag
  // alone, and the join would otherwise hang.
  sending_done = true;
  sink.join();
  if (!sent_ok || sink_state.load() != 1) {
    error = "the UDP load could not start in " + from_namespace + " / " + to_namespace;
    return std::nullopt;
  }
  load.received = received.load();
  return load;
}

uint64_t SocketDrops(const std::string& namespace_name, uint16_t port) {
  std::string table;
  if (platform::RunLabCommand({"ip", "netns", "exec", namespace_name, "cat", "/proc/net/udp"},
                              &table) != platform::kErrorSuccess) {
    // Zero is also the answer when the table cannot be read, so it does not prove that nothing was
    // dropped.
    return 0;
  }
  char hex[8];
  // The table prints ports as four upper-case hex digits after a colon: 9009 becomes ":2331".
  // Keeping the colon in the suffix ties the match to the whole port.
  std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(port == 0 ? kLoadPort : port));
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  uint64_t drops = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, last, field;
    fields >> slot >> local >> remote;
    while (fields >> field) last = field;
    const bool ours = local.ends_with(hex) || remote.ends_with(hex);
    // The last column of a row is the socket's drop count. With port 0 the suffix is the load
    // port's and the test is inverted, so the load's own sockets are skipped.
    if (port == 0 ? !ours : ours) drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

bool CountArrivals(const std::string& namespace_name, uint16_t port, std::string& error) {
  const std::string table = kCounterTable;
  // The order matters, as a chain needs its table and a rule its chain. The rule counts without a
  // verdict, so datagrams pass on unchanged. A second call for the same namespace would append
  // another rule, while Arrivals reads the first.
  const std::vector<std::vector<std::string>> commands = {
      {"add", "table", "ip", table},
      {"add", "chain", "ip", table, "input", "{ type filter hook input priority -300 ; }"},
      {"add", "rule", "ip", table, "input", "udp", "dport", std::to_string(port), "counter"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> argv = {"ip", "netns", "exec", namespace_name, "nft"};
    argv.insert(argv.end(), command.begin(), command.end());
    std::string output;
    if (platform::RunLabCommand(argv, &output) != platform::kErrorSuccess) {
      error = "nft failed: " + output;
      return false;
    }
  }
  return true;
}

std::optional<Arrival> Arrivals(const std::string& namespace_name) {
  std::string listing;
  if (platform::RunLabCommand({"ip", "netns", "exec", namespace_name, "nft", "list", "chain", "ip",
                               kCounterTable, "input"},
                              &listing) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  const size_t at = listing.find("counter packets ");
  if (at == std::string::npos) return std::nullopt;
  Arrival arrival;
  char* end = nullptr;
  // The offsets are the lengths of the searched texts, 16 and 6. From "counter packets 12 bytes
  // 17136" this takes 12, and the search for "bytes " from there on leads to 17136.
  arrival.packets = std::strtoull(listing.c_str() + at + 16, &end, 10);
  const size_t bytes = listing.find("bytes ", at);
  if (bytes == std::string::npos) return std::nullopt;
  arrival.bytes = std::strtoull(listing.c_str() + bytes + 6, nullptr, 10);
  return arrival;
}

}  // namespace kivovpn::ovpn::benchmarks
