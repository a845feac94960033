// A request server for the network lab: UDP and TCP on one address and port inside a namespace,
// served from a thread of this process by handlers the test writes (for scripted protocol peers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

// One accepted TCP connection, for the stream handler; reads and writes give up after a few
// seconds so that a silent client cannot hold the server.
class LabStream {
 public:
  explicit LabStream(int handle) : handle_(handle) {}
  bool ReadExact(std::span<uint8_t> buffer);
  bool Write(std::span<const uint8_t> data);

 private:
  int handle_;
};

class LabRequestServer {
 public:
  // The bytes to send back for a datagram; nothing is sent for an empty optional.
  using DatagramHandler =
      std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> datagram)>;
  // Talks to one connection as it likes; the connection closes when it returns.
  using StreamHandler = std::function<void(LabStream& stream)>;

  // Binds both sockets to `address` (IPv4 or IPv6 text) and `port` in the namespace and starts
  // serving; the handlers run one at a time on the server's thread.
  static std::unique_ptr<LabRequestServer> Start(const std::string& namespace_name,
                                                 const std::string& address, uint16_t port,
                                                 DatagramHandler on_datagram,
                                                 StreamHandler on_stream, uint32_t& error);
  ~LabRequestServer();
  LabRequestServer(const LabRequestServer&) = delete;
  LabRequestServer& operator=(const LabRequestServer&) = delete;

 private:
  LabRequestServer() = default;
  void Serve();

  DatagramHandler on_datagram_;
  StreamHandler on_stream_;
  UniqueHandle udp_;
  UniqueHandle tcp_;
  UniqueHandle stop_;
  std::thread thread_;
};

}  // namespace kivovpn::platform
