// One OpenVPN session on our engine: the client the engine calls back on the session's worker
// thread, the event queue that learns the tunnel adapter before the client sees CONNECTED, the
// session's progress, its connection flags and the status code they keep current.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "windows/runner/ovpn/client/client_event.h"
#include "windows/runner/ovpn/client/openvpn_client.h"
#include "windows/runner/ovpn/client/tun_setup.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/network/command_control.h"
#include "windows/runner/service/network/engine_progress.h"
#include "windows/runner/service/network/tunnel_expectation_slot.h"
#include "windows/runner/service/openvpn/openvpn_status.h"
#include "windows/runner/service/protection/network_protection.h"

namespace kivovpn::openvpn {

// How long a session may take to come up, and to come back after a RECONNECTING.
inline constexpr uint64_t kSessionDeadlineMs = 25000;

// Told the tunnel adapter's interface index before CONNECTED reaches the client.
class EngineInterfaceReceiver {
 public:
  virtual ~EngineInterfaceReceiver() = default;
  virtual void OnInterfaceIndex(uint32_t index) = 0;
};

// What a session needs beyond its protection settings; everything outlives the session.
struct SessionEnvironment {
  const platform::Clock& clock;
  OpenVpnStatus& status;
  protection::NetworkProtection& protection;
  // The adapter configuration of the session (the network layer's setup on the machine); it runs
  // on the worker thread with the session's control and expectation slot bound.
  std::function<std::unique_ptr<ovpn::TunSetup>()> new_tun_setup;
};

// Read and written under the session lock.
struct SessionFlags {
  bool connected = false;  // the engine reported the tunnel up and the protections are bound
  bool finished = false;   // the session can no longer become connected
  bool worker_done = false;
  bool worker_exception = false;
};

// The connection flags after an event; "bad" is error or fatal; `usable` is false for a CONNECTED
// whose protections could not be bound.
enum class EventUse : uint8_t { kUsable, kUnusable };
void UpdateConnectionFlags(SessionFlags& flags, std::string_view name, bool error, bool fatal,
                           EventUse use);

class Client final : public ovpn::OpenVpnClient, public EngineInterfaceReceiver {
 public:
  Client(SessionEnvironment environment, protection::NetworkProtectionSettings settings);
  ~Client() override;

  // Shared: a stop that leaves deferred clean-up keeps the control after the session is gone.
  const std::shared_ptr<network::CommandControl>& command_control() const { return control_; }
  network::EngineProgress& progress() { return progress_; }
  network::TunnelExpectationSlot& expectation_slot() { return expectation_slot_; }

  // The session lock, its condition variable and the flags it guards.
  std::mutex& session_mutex() { return session_mutex_; }
  std::condition_variable& session_changed() { return session_changed_; }
  SessionFlags& flags() { return flags_; }

  // 0 until the engine reported a usable adapter.
  uint64_t adapter_luid() const { return adapter_luid_.load(); }
  uint64_t connected_time() const { return connected_time_.load(); }
  void set_connected_time(uint64_t tick) { connected_time_.store(tick); }

  // The engine's callbacks, on the session's worker thread.
  void Event(const ovpn::ClientEvent& event) override;
  void Log(const std::string& text) override;
  bool SocketProtect(int socket, const std::string& remote, bool ipv6) override;
  bool PauseOnConnectionTimeout() override { return false; }
  void OnTransportEvent(ovpn::TransportEvent event) override;
  void OnInterfaceIndex(uint32_t index) override;

 protected:
  std::unique_ptr<ovpn::ClientEventQueue> ConnectAttach() override;
  std::unique_ptr<ovpn::TunSetup> NewTunSetup() override;

 private:
  SessionEnvironment env_;
  const protection::NetworkProtectionSettings settings_;
  std::shared_ptr<network::CommandControl> control_;
  network::EngineProgress progress_;
  network::TunnelExpectationSlot expectation_slot_;
  std::atomic<uint64_t> connected_time_{0};
  std::mutex session_mutex_;
  std::condition_variable session_changed_;
  SessionFlags flags_;
  std::atomic<uint64_t> adapter_luid_{0};
};

// The session's event queue: passes the adapter of a CONNECTED event to the receiver (when the
// parent is one), then delivers the event as the base does.
class AdapterEvents final : public ovpn::ClientEventQueue {
 public:
  explicit AdapterEvents(ovpn::OpenVpnClient& parent);
  void AddEvent(const ovpn::ClientEvent& event) override;

 private:
  EngineInterfaceReceiver* receiver_;
};

}  // namespace kivovpn::openvpn
