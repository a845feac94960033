// Test traffic for the network lab: an echo server inside a namespace and a one-shot connect that
// reports whether a round trip got through, with or without the service's socket mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

}  // namespace kivovpn::platform
