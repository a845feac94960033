/*
 * Moves certificate verification off the UI thread. A valid call leaves its reply in a map under a
 * serial number and its data in a queue; one worker thread verifies the requests in order, stores
 * each result and posts a message to the window. DeliverResults then matches results to replies by
 * serial. The queues, the stop flag and the window are shared under one mutex, while replies stay
 * on the UI thread. Teardown removes the handler, joins the worker and only then cancels what is
 * pending.
 */
#include "windows/runner/client/tls_trust/tls_trust_channel.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "windows/runner/client/tls_trust/certificate_envelope.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::client {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

struct TrustRequest {
  // Stays 0 until HandleCall accepts the request; the numbers given out start at 1.
  uint64_t serial = 0;
  std::vector<uint8_t> certificate;
  std::string host_name;
};

struct TrustCompletion {
  uint64_t serial = 0;
  std::optional<ApiCertificateVerdict> verdict;  // empty: the verification failed
};

// Shared by the channel and its worker.
struct WorkerState {
  explicit WorkerState(TlsTrustSettings settings) : settings(std::move(settings)) {}

  // Never changed after construction, so both threads read it without the lock.
  const TlsTrustSettings settings;
  // Guards everything below.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::shared_ptr<WindowMessageTarget> window;  // null once the channel is torn down
  std::deque<TrustRequest> requests;
  std::deque<TrustCompletion> completions;
};

void RunTlsTrustWorker(const std::shared_ptr<WorkerState>& state) {
  for (;;) {
    TrustRequest request;
    {
      std::unique_lock lock(state->mutex);
      // The condition is tested before sleeping, so a request queued before the worker gets here
      // is not missed.
      state->wake.wait(lock, [&] { return state->stop || !state->requests.empty(); });
      // Stop goes before requests still in the queue; those are not verified.
      if (state->stop) return;
      request = std::move(state->requests.front());
      state->requests.pop_front();
    }
    TrustCompletion completion{.serial = request.serial, .verdict = std::nullopt};
    // Runs without the lock, so the UI thread can queue calls meanwhile. An exception that left
    // the thread's function would end the process.
    try {
      completion.verdict =
          VerifyApiCertificate(request.certificate, request.host_name, state->settings);
    } catch (...) {
      // Answered as a failed verification; the worker goes on.
      completion.verdict.reset();
    }
    const std::lock_guard lock(state->mutex);
    // After teardown a finished verification is dropped: nobody waits for it any more.
    if (state->stop) return;
    // Stored before the post, so that the message finds its result.
    state->completions.push_back(std::move(completion));
    // Not null here: nothing is queued without a window, and teardown clears it under the same
    // lock that sets stop.
    state->window->Post(kTrustResultsMessage);
  }
}

// The codes are widened to 64 bits so that a high top bit does not turn them negative: 0x80000000
// goes out as 2147483648.
TypedValue VerdictMap(const ApiCertificateVerdict& verdict) {
  TypedValueMap map;
  map.emplace("trusted", TypedValue(verdict.trusted));
  map.emplace("certificate_role", TypedValue(verdict.presented_ca ? "ca" : "server"));
  map.emplace("trust_status", TypedValue(static_cast<int64_t>(verdict.trust_status)));
  map.emplace("windows_error", TypedValue(static_cast<int64_t>(verdict.windows_error)));
  if (verdict.trusted) map.emplace("anchor_der", TypedValue(verdict.anchor_der));
  return TypedValue(std::move(map));
}

// The request's certificate and host when the arguments are exactly the two entries the
// method takes and the host is the API host.
std::optional<TrustRequest> ReadRequest(const TypedValue& arguments,
                                        std::string_view api_host_name) {
  const TypedValueMap* map = arguments.AsMap();
  // Two entries in all, with both names found below, leaves no room for an unknown one.
  if (map == nullptr || map->size() != 2) return std::nullopt;
  const TypedValue* certificate = codec::Find(*map, "certificate_der");
  const TypedValue* host = codec::Find(*map, "hostname");
  const std::vector<uint8_t>* bytes = certificate ? certificate->AsByteArray() : nullptr;
  const std::string* host_name = host ? host->AsString() : nullptr;
  // The host is compared byte for byte, so another case or a final dot is refused.
  if (bytes == nullptr || bytes->empty() || bytes->size() > kMaxCertificateBytes ||
      host_name == nullptr || *host_name != api_host_name) {
    return std::nullopt;
  }
  return TrustRequest{.serial = 0, .certificate = *bytes, .host_name = *host_name};
}

}  // namespace

// The UI thread's side: the handler, the pending answers and the delivery.
class TlsTrustChannel::Impl {
 public:
  Impl(engine::BinaryMessenger& messenger, std::shared_ptr<WindowMessageTarget> window,
       TlsTrustSettings settings)
      : channel_(std::string(kTlsTrustChannelName), messenger),
        state_(std::make_shared<WorkerState>(std::move(settings))) {
    // No lock is needed yet, as the worker has not been started.
    state_->window = std::move(window);
    try {
      worker_ = std::thread([state = state_] { RunTlsTrustWorker(state); });
    } catch (const std::system_error&) {
      // No worker: every call is answered as unavailable.
      state_->stop = true;
    }
    // Set last, when the state and the worker it relies on are in place.
    channel_.SetMethodCallHandler(
        [this](const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
          HandleCall(call, std::move(result));
        });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    // First of all, because the handler holds a bare pointer to this object and no call may be
    // added during teardown.
    channel_.SetMethodCallHandler({});
    {
      const std::lock_guard lock(state_->mutex);
      state_->stop = true;
      state_->window.reset();
      state_->requests.clear();
      state_->completions.clear();
    }
    state_->wake.notify_all();
    // Joined, not left behind: a verification still running when the program exits would race
    // OpenSSL's clean-up at exit. It finishes first; its result is dropped.
    if (worker_.joinable()) worker_.join();
    // Answered from a local map, so pending_ is already empty when the replies run.
    std::map<uint64_t, std::unique_ptr<codec::MethodReply>> pending;
    pending.swap(pending_);
    for (auto& [serial, reply] : pending) reply->Error("tls_trust_cancelled", "");
  }

  void DeliverResults() {
    std::deque<TrustCompletion> ready;
    {
      // Taking the whole queue keeps the lock short and lets replies run outside it. A later
      // message may then find nothing left, which is harmless.
      const std::lock_guard lock(state_->mutex);
      ready.swap(state_->completions);
    }
    for (const TrustCompletion& completion : ready) {
      const auto found = pending_.find(completion.serial);
      if (found == pending_.end()) continue;
      // The entry is removed before the answer goes out, so its place is free if the answer leads
      // to a new call.
      const std::unique_ptr<codec::MethodReply> reply = std::move(found->second);
      pending_.erase(found);
      if (completion.verdict) {
        reply->Success(VerdictMap(*completion.verdict));
      } else {
        reply->Error("tls_trust_verification_failed", "");
      }
    }
  }

 private:
  void HandleCall(const codec::MethodCall& call, std::unique_ptr<codec::MethodReply> reply) {
    if (call.method != "verifyApiCertificate") {
      reply->NotImplemented();
      return;
    }
    std::optional<TrustRequest> request =
        ReadRequest(call.arguments, state_->settings.api_host_name);
    if (!request) {
      reply->Error("invalid_argument", "");
      return;
    }
    // Counts calls until they are answered, including those already verified but not delivered.
    if (pending_.size() >= kMaxPendingTrustRequests) {
      reply->Error("tls_trust_busy", "");
      return;
    }
    request->serial = ++serial_;
    {
      const std::lock_guard lock(state_->mutex);
      // Stop is also set when the worker thread could not be started.
      if (state_->stop || !state_->window) {
        reply->Error("tls_trust_unavailable", "");
        return;
      }
      pending_.emplace(request->serial, std::move(reply));
      state_->requests.push_back(std::move(*request));
    }
    // Notified after the lock is released, so the worker does not wake only to wait for the mutex.
    state_->wake.notify_one();
  }

  engine::MethodChannel channel_;
  const std::shared_ptr<WorkerState> state_;
  // Touched on the UI thread only.
  std::map<uint64_t, std::unique_ptr<codec::MethodReply>> pending_;
  uint64_t serial_ = 0;
  std::thread worker_;
};

TlsTrustChannel::TlsTrustChannel(engine::BinaryMessenger& messenger,
                                 std::shared_ptr<WindowMessageTarget> window,
                                 TlsTrustSettings settings)
    : impl_(std::make_unique<Impl>(messenger, std::move(window), std::move(settings))) {}

TlsTrustChannel::~TlsTrustChannel() = default;

void TlsTrustChannel::DeliverResults() { impl_->DeliverResults(); }

WorkerChannelFactory<WorkerChannel> TlsTrustChannelFactory(TlsTrustSettings settings) {
  return [settings = std::move(settings)](engine::Engine& engine,
                                          std::shared_ptr<WindowMessageTarget> window) {
    // The settings are copied for each channel, so the factory can be used again.
    return std::make_unique<TlsTrustChannel>(engine.messenger(), std::move(window), settings);
  };
}

}  // namespace kivovpn::client
