// The report queue as it runs in the product, for tests: the desktop client's real store channel
// (its worker and "pending.bin" in a temporary home) on a real messenger pair, answering on the
// Qt loop as the main window does; the real local account service over HTTPS; one virtual clock
// for the module and the store; and the controller on top.
#pragma once

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/api_client.h"
#include "app/account/testing/local_service_client.h"
#include "app/diagnostics/queue/diagnostics_controller.h"
#include "app/runtime/testing/repeated_byte_random_source.h"
#include "app/runtime/testing/virtual_timer_service.h"
#include "windows/runner/client/diagnostics/diagnostics_store_channel.h"
#include "windows/runner/client/diagnostics/pending_store_state.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/platform/core/testing/temp_root.h"

namespace kivovpn::app::testing {

class QueueTestRig {
 public:
  static constexpr uint32_t kStoreUid = 4263;
  static constexpr char kEmail[] = "ada@kivo.test";
  static constexpr char kOtherEmail[] = "bob@kivo.test";

  // Starts the service and the store; the controller is bound to nothing yet.
  QueueTestRig();
  // Lets every task end, then takes the pieces down in order.
  ~QueueTestRig();

  DiagnosticsController& controller() { return *controller_; }
  account_service::AccountService& service() { return local_.service(); }
  VirtualClock& clock() { return clock_; }
  VirtualTimerService& timers() { return timers_; }
  RepeatedByteRandomSource& random() { return random_; }
  ChannelClient& channels() { return channels_; }
  // For more scripted channel ends of the desktop client on the same pair.
  engine::MessengerPair& pair() { return pair_; }
  ApiClient& client() { return *client_; }
  // What the controller's snapshot provider answers (by default a failure).
  void set_snapshot_provider(DiagnosticSnapshotProvider provider) {
    snapshot_provider_ = std::move(provider);
  }

  // A session token of the account from the service.
  platform::SecretBytes SignIn(const std::string& email = kEmail);
  // Binds the controller to the account with a provider that yields `token` (none: a provider
  // that yields none), and waits for the binding and the pass it starts.
  void Bind(const std::string& account_id, std::optional<platform::SecretBytes> token,
            bool purge_previous = false);
  // Starts a pass (or joins the running one) and waits for it.
  void Deliver();
  // Moves virtual time on, firing the timers due on the way, and waits for what they started.
  void Advance(std::chrono::milliseconds by);

  // The store file of the bound account as the desktop client holds it, read under its mutex.
  client::diagnostics::PendingStoreState ReadStore();
  // Changes the store file as a desktop client with that history would have left it.
  void EditStore(const std::function<void(client::diagnostics::PendingStoreState&)>& edit);

  // Milliseconds on the virtual wall clock, as the store counts them.
  int64_t NowMs() const;
  // The text form of a creation time `seconds` after the virtual clock's start.
  static std::string CreatedText(int64_t seconds);

 private:
  class LoopWindow;
  class VirtualUtcClock;

  platform::TempRoot root_;
  VirtualClock clock_;
  VirtualTimerService timers_{clock_};
  RepeatedByteRandomSource random_{0x00};
  engine::MessengerPair pair_;
  ChannelClient channels_{pair_.app()};
  std::shared_ptr<LoopWindow> window_;
  std::unique_ptr<VirtualUtcClock> store_clock_;
  std::unique_ptr<client::DiagnosticsStoreChannel> store_channel_;
  LocalServiceForClient local_;
  std::unique_ptr<ApiClient> client_;
  DiagnosticSnapshotProvider snapshot_provider_;
  std::unique_ptr<DiagnosticsController> controller_;
};

}  // namespace kivovpn::app::testing
