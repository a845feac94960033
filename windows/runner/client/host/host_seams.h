// The channels and workers of the main window that come with later parts of the client: the
// broker worker, the secure store, VPN, diagnostics, update and TLS trust channels. Each is an
// optional hook; an absent one is skipped (an absent broker worker counts as started), so parts
// plug in here without changing the window.
#pragma once

#include <functional>
#include <memory>

#include "windows/runner/client/window_messages.h"
#include "windows/runner/engine/public/engine.h"

namespace kivovpn::client {

// A channel object that owns a worker; the worker posts to the main window when results are
// ready, and the window hands them back to the channel on the main thread.
class WorkerChannel {
 public:
  virtual ~WorkerChannel() = default;
  virtual void DeliverResults() = 0;
};

class DiagnosticsStoreChannelHook : public WorkerChannel {
 public:
  // Queues an expiry purge of the store; never fails towards the caller.
  virtual void SchedulePurge() = 0;
  // Shuts the worker down (pending jobs are answered as cancelled) and frees the channel's work.
  virtual void Reset() = 0;
};

template <typename Channel>
using WorkerChannelFactory = std::function<std::unique_ptr<Channel>(
    engine::Engine& engine, std::shared_ptr<WindowMessageTarget> window)>;

struct HostSeams {
  // The broker worker: started with the window (false fails the window's creation), its results
  // delivered on kBrokerResultsMessage, its pending calls cancelled when the window goes.
  std::function<bool(std::shared_ptr<WindowMessageTarget> window)> start_broker_worker;
  std::function<void()> deliver_broker_results;
  std::function<void()> cancel_broker_calls;
  // After the event loop: whether the installed service serves this client, and the shutdown of
  // a broker this client started.
  std::function<bool()> uses_installed_service;
  std::function<void()> broker_shutdown_at_exit;

  // Channels without a worker of their own, registered in this order.
  std::function<void(engine::Engine&)> register_secure_store_channel;
  std::function<void(engine::Engine&)> register_openvpn_channel;
  std::function<void(engine::Engine&)> register_wireguard_channel;
  std::function<void(engine::Engine&)> register_diagnostics_channel;

  // Channels with a worker, created in this order.
  WorkerChannelFactory<WorkerChannel> create_update_channel;
  WorkerChannelFactory<DiagnosticsStoreChannelHook> create_diagnostics_store_channel;
  WorkerChannelFactory<WorkerChannel> create_tls_trust_channel;

  // Tells the local diagnostics worker to stop; the first thing done when the window goes.
  std::function<void()> shutdown_local_diagnostics;
};

}  // namespace kivovpn::client
