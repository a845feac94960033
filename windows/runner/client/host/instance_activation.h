// The single-instance rendezvous of the user's session: the lock that makes one client the first,
// and the local socket through which a later start asks that first instance to come forward. The
// later start speaks only to a peer that InstanceIdentity accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "windows/runner/client/host/instance_identity.h"
#include "windows/runner/client/window_messages.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/manual_reset_event.h"
#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::client {

inline constexpr std::string_view kSingleInstanceLockName = "KivoVPN.Windows.SingleInstance";
inline constexpr std::string_view kActivationSocketName = "KivoVPN.Windows.SingleInstance.Activate";
// The activation request as the main window receives it: the first number of the range of
// messages registered by name.
inline constexpr uint32_t kActivateInstanceMessage = 0xC000;

inline constexpr int kActivationAttempts = 100;
inline constexpr uint64_t kActivationRetryMs = 50;
// How long one side waits for the other's byte.
inline constexpr uint64_t kActivationExchangeMs = 500;

// One attempt: connects to the activation socket, and only when the listening process runs a
// program that `identity` accepts, asks it to come forward; true once it confirmed.
bool RequestActivation(const platform::UniqueHandle& session_folder,
                       const InstanceIdentity& identity, const platform::Clock& clock);

// Up to kActivationAttempts attempts, kActivationRetryMs apart.
bool ActivateExistingInstance(const platform::UniqueHandle& session_folder,
                              const InstanceIdentity& identity, const platform::Clock& clock,
                              platform::Sleeper& sleeper);

// The first instance's end: a thread that answers each request by posting
// kActivateInstanceMessage to the main window and confirming that it did.
class ActivationListener {
 public:
  // Call only while holding the single-instance lock (the socket's name is replaced).
  static std::unique_ptr<ActivationListener> Start(const platform::UniqueHandle& session_folder,
                                                   std::shared_ptr<WindowMessageTarget> target,
                                                   const platform::Clock& clock, uint32_t& error);
  ~ActivationListener();
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

 private:
  ActivationListener(platform::UniqueHandle listener, std::shared_ptr<WindowMessageTarget> target,
                     const platform::Clock& clock, std::unique_ptr<platform::ManualResetEvent> stop)
      : listener_(std::move(listener)),
        target_(std::move(target)),
        clock_(clock),
        stop_(std::move(stop)) {}
  void Serve();
  void Answer(platform::UniqueHandle client);

  platform::UniqueHandle listener_;
  std::shared_ptr<WindowMessageTarget> target_;
  const platform::Clock& clock_;
  std::unique_ptr<platform::ManualResetEvent> stop_;
  std::thread thread_;
};

}  // namespace kivovpn::client
