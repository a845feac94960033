/*
 * Keeps a one-shot signal's callbacks in a state that copies of the signal share and subscriptions
 * hold weakly. OnFire files a callback under a growing id, Reset erases it by that id, and Fire
 * empties the map in id order, which is registration order.
 */
#include "app/runtime/cancel_signal.h"

#include <map>
#include <utility>

namespace kivovpn::app {

struct CancelSignal::State {
  bool fired = false;
  // Starts at 1, so the 0 of an empty or moved-from subscription matches no entry.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

CancelSubscription::CancelSubscription(std::weak_ptr<void> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelSubscription::~CancelSubscription() { Reset(); }

CancelSubscription::CancelSubscription(CancelSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelSubscription& CancelSubscription::operator=(CancelSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelSubscription::Reset() {
  if (const std::shared_ptr<void> state = state_.lock()) {
    static_cast<CancelSignal::State*>(state.get())->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::Fire() {
  if (state_->fired) return;
  // Set before the callbacks run, so a nested Fire returns and a nested OnFire calls back at once.
  state_->fired = true;
  // One at a time: a callback may drop another subscription, whose callback must not run then.
  const std::shared_ptr<State> state = state_;
  while (!state->callbacks.empty()) {
    // Taken out before it runs, so a callback may reset its own subscription.
    auto next = state->callbacks.extract(state->callbacks.begin());
    next.mapped()();
  }
}

bool CancelSignal::fired() const { return state_->fired; }

CancelSubscription CancelSignal::OnFire(std::function<void()> callback) {
  if (state_->fired) {
    callback();
    return {};
  }
  const uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelSubscription(state_, id);
}

}  // namespace kivovpn::app
