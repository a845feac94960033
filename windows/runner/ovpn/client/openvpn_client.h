// The engine's client API: evaluate a configuration, run the session on the calling thread with
// Connect (it returns when the session was stopped or failed for good), Stop from any thread,
// and the callbacks through which the host sees events, log lines, the transport socket and the
// transport's packets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "windows/runner/ovpn/client/client_config.h"
#include "windows/runner/ovpn/client/client_evaluation.h"
#include "windows/runner/ovpn/client/client_event.h"
#include "windows/runner/ovpn/client/transport_stats.h"
#include "windows/runner/ovpn/client/tun_setup.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"

namespace kivovpn::ovpn {

// Counters and connection details, written by the session and read by any thread.
class SessionRecord {
 public:
  TransportStats Stats() const;
  ConnectionInfo Info() const;
  template <typename Change>
  void UpdateStats(Change change) {
    std::lock_guard lock(mutex_);
    change(stats_);
  }
  void SetInfo(ConnectionInfo info);

 private:
  mutable std::mutex mutex_;
  TransportStats stats_;
  ConnectionInfo info_;
};

class OpenVpnClient {
 public:
  explicit OpenVpnClient(const platform::Clock& clock = platform::SystemClock());
  virtual ~OpenVpnClient();
  OpenVpnClient(const OpenVpnClient&) = delete;
  OpenVpnClient& operator=(const OpenVpnClient&) = delete;

  // Reads and checks the profile and keeps the result for Connect; call before Connect.
  EvalResult EvalConfig(const ClientConfig& config);

  // Runs the session (with its reconnections) on the calling thread until Stop or a fatal
  // failure. The last event is always DISCONNECTED.
  ConnectStatus Connect();

  // Ends Connect within a second, from any thread; a Stop before Connect makes it return at once.
  void Stop();

  TransportStats GetTransportStats() const { return record_.Stats(); }
  ConnectionInfo GetConnectionInfo() const { return record_.Info(); }

  // Callbacks, all on the thread running Connect.
  virtual void Event(const ClientEvent& event) = 0;
  virtual void Log(const std::string& text) = 0;
  // A new transport socket before it connects (already carrying the configured mark); false
  // ends the session.
  virtual bool SocketProtect(int socket, const std::string& remote, bool ipv6);
  // Asked when the connect time-out passed; this engine ends the session either way.
  virtual bool PauseOnConnectionTimeout() { return false; }
  virtual void OnTransportEvent(TransportEvent) {}

 protected:
  // The event queue of a session, made when Connect begins.
  virtual std::unique_ptr<ClientEventQueue> ConnectAttach();
  // The adapter's configuration for a session, or none to leave the adapter unconfigured.
  virtual std::unique_ptr<TunSetup> NewTunSetup() { return nullptr; }

 private:
  const platform::Clock& clock_;
  ClientConfig config_;
  std::optional<Evaluation> evaluation_;
  std::unique_ptr<platform::ManualResetEvent> stop_event_;
  std::atomic<bool> stop_requested_{false};
  SessionRecord record_;
};

}  // namespace kivovpn::ovpn
