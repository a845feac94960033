// Records every IPv4 and IPv6 packet that arrives on one interface of a lab namespace, so a test
// can show by capture what crossed a link (and that nothing else did).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/network/testing/lab_packet.h"

namespace kivovpn::platform {

class LabCapture {
 public:
  // Opens a packet socket on the interface from a thread that entered the namespace and records
  // on a background thread until destroyed. Packets the interface sends are not recorded, only
  // those it receives. Empty with the Win32 code of the failing step.
  static std::unique_ptr<LabCapture> Start(const std::string& namespace_name,
                                           const std::string& interface_name, uint32_t& error);
  ~LabCapture();
  LabCapture(const LabCapture&) = delete;
  LabCapture& operator=(const LabCapture&) = delete;

  // What was recorded so far, in arrival order (a packet still queued in the socket is not in it).
  std::vector<LabPacket> Packets() const;
  // IP packets whose headers could not be read: a leak test expects none, as it cannot tell
  // where they went.
  size_t UnreadablePackets() const;
  void Clear();

 private:
  LabCapture() = default;
  void Record();

  UniqueHandle socket_;
  UniqueHandle stop_;
  mutable std::mutex mutex_;
  std::vector<LabPacket> packets_;
  size_t unreadable_ = 0;
  std::thread thread_;
};

}  // namespace kivovpn::platform
