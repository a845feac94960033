// Test traffic for the network lab: an echo server inside a namespace and a one-shot connect that
// reports whether a round trip got through, with or without the service's socket mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

enum class LabProtocol : uint8_t { kTcp, kUdp };

// Connects (in the calling process's namespace) to an IPv4 address, sends one byte and waits for
// its echo. kErrorSuccess when the echo came back; else the Win32 code of the failing step. A
// blocked TCP connect gives up after one retry and an unanswered UDP wait after a generous bound,
// so a broken filter fails the test instead of hanging it.
uint32_t LabRoundTrip(LabProtocol protocol, const std::string& address, uint16_t port,
                      std::optional<uint32_t> mark);

// One round trip with every choice spelled out.
struct LabTrip {
  LabProtocol protocol = LabProtocol::kTcp;
  std::string address;  // IPv4 or IPv6 text
  uint16_t port = 0;
  std::optional<uint32_t> mark;
  // The socket is made with this file-system uid, so the packet filter sees it as that account's.
  std::optional<uint32_t> uid;
  // How long the connect and the echo may take; kErrorTimeout after it.
  std::chrono::milliseconds bound{10000};
};
uint32_t LabRoundTrip(const LabTrip& trip);

// Echoes TCP and UDP on one port of every IPv4 and IPv6 address of a namespace, from a thread of
// this process that entered the namespace; stops and closes everything when destroyed.
class LabEchoServer {
 public:
  static std::unique_ptr<LabEchoServer> Start(const std::string& namespace_name, uint16_t port,
                                              uint32_t& error);
  ~LabEchoServer();
  LabEchoServer(const LabEchoServer&) = delete;
  LabEchoServer& operator=(const LabEchoServer&) = delete;

 private:
  LabEchoServer() = default;
  void Serve();
  void EchoDatagram(const UniqueHandle& udp);

  UniqueHandle tcp_;
  UniqueHandle udp_;
  UniqueHandle tcp6_;
  UniqueHandle udp6_;
  UniqueHandle stop_;
  std::thread thread_;
};

// Bulk traffic, for tests that must see every byte arrive intact: what one TCP connection sends
// until it closes, or a number of UDP datagrams, taken on one address of a namespace.
struct LabSinkOptions {
  LabProtocol protocol = LabProtocol::kTcp;
  std::string namespace_name;
  std::string address;  // IPv4 or IPv6 text
  uint16_t port = 0;
  size_t datagrams = 0;  // UDP: how many to wait for
  std::chrono::milliseconds bound{60000};
};

class LabSink {
 public:
  // Listening (or bound) when it returns, so a sender may start at once.
  static std::unique_ptr<LabSink> Start(const LabSinkOptions& options, uint32_t& error);
  ~LabSink();
  LabSink(const LabSink&) = delete;
  LabSink& operator=(const LabSink&) = delete;

  // Waits for the stream to close, the datagrams to come or the bound to pass.
  void Wait();
  const std::vector<uint8_t>& stream() const { return stream_; }
  const std::vector<std::vector<uint8_t>>& datagrams() const { return datagrams_; }

 private:
  LabSink() = default;
  void Take(const LabSinkOptions& options);

  UniqueHandle socket_;
  std::vector<uint8_t> stream_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::thread thread_;
};

// From the calling thread's namespace: connects, sends all of `bytes` and closes.
uint32_t LabSendStream(const std::string& address, uint16_t port, std::span<const uint8_t> bytes);

// From the calling thread's namespace: sends the datagrams (all of one size but the last),
// `per_send` of them in each send that the kernel cuts (UDP segmentation) when more than one,
// paced so that no queue on the way overflows.
uint32_t LabSendDatagrams(const std::string& address, uint16_t port,
                          std::span<const std::vector<uint8_t>> datagrams, size_t per_send);

}  // namespace kivovpn::platform
