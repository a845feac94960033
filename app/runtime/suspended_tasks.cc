#include "app/runtime/suspended_tasks.h"

#include <QCoro/QCoroTask>
#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivovpn::app {
namespace {

using Frame = std::coroutine_handle<>;
using PromiseBase = QCoro::detail::TaskPromiseBase;

// QCoro 0.8 keeps who awaits a task, and whether its Task object is gone, in private members of
// the promise and offers no way to read them. An explicit instantiation may name private members,
// which is how these two are reached, read-only.
template <typename Tag, typename Tag::Type kMember>
struct MemberOf {
  friend typename Tag::Type Member(Tag) { return kMember; }
};
struct AwaitingTag {
  using Type = std::vector<Frame> PromiseBase::*;
  friend Type Member(AwaitingTag);
};
struct DroppedTag {
  using Type = std::atomic<bool> PromiseBase::*;
  friend Type Member(DroppedTag);
};
template struct MemberOf<AwaitingTag, &PromiseBase::mAwaitingCoroutines>;
template struct MemberOf<DroppedTag, &PromiseBase::mDestroyHandle>;

// What reading a frame's promise as the void task's relies on. The promise sits in the frame at
// the frame's header rounded up to its alignment: the same place for every promise aligned to 16
// or less, which is the value types of ordinary alignment (an over-aligned one is not supported).
// The common base is at the promise's start: no vtable ahead of it, and no promise class derived
// further. Its size pins the two private members read here.
using VoidPromise = QCoro::detail::TaskPromise<void>;
static_assert(std::is_final_v<VoidPromise>);
static_assert(std::is_base_of_v<PromiseBase, VoidPromise>);
static_assert(!std::is_polymorphic_v<PromiseBase> && !std::is_polymorphic_v<VoidPromise>);
static_assert(alignof(VoidPromise) <= 16);
static_assert(alignof(QCoro::detail::TaskPromise<std::max_align_t>) <= 16);
static_assert(sizeof(PromiseBase) == 32, "the promise base holds more than the two members read");

// Every frame here is a QCoro task's: its promise starts with the common base, at the place the
// void task's promise has (the same for every value type of ordinary alignment).
PromiseBase& PromiseOf(Frame frame) {
  return std::coroutine_handle<VoidPromise>::from_address(frame.address()).promise();
}

const std::vector<Frame>& AwaitingOf(Frame frame) {
  return PromiseOf(frame).*Member(AwaitingTag{});
}

// No Task object holds the frame: nobody else will ever destroy it.
bool Dropped(Frame frame) {
  return (PromiseOf(frame).*Member(DroppedTag{})).load(std::memory_order_acquire);
}

// The waits suspended now, by an id that is never reused (a frame's address may be).
struct Registry {
  uint64_t next_id = 1;
  std::map<uint64_t, Frame> waits;
};

Registry& Waits() {
  thread_local Registry registry;
  return registry;
}

// From the outermost frame to `leaf`; empty when a frame is awaited by more than one (not a
// chain this can end).
std::deque<Frame> ChainTo(Frame leaf) {
  std::deque<Frame> chain{leaf};
  for (;;) {
    const std::vector<Frame>& awaiting = AwaitingOf(chain.front());
    if (awaiting.empty()) return chain;
    if (awaiting.size() != 1) return {};
    chain.push_front(awaiting.front());
  }
}

}  // namespace

SuspendedWait::~SuspendedWait() {
  if (id_ != 0) Waits().waits.erase(id_);
}

SuspendedWait::SuspendedWait(SuspendedWait&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SuspendedWait& SuspendedWait::operator=(SuspendedWait&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) Waits().waits.erase(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SuspendedWait::Suspend(Frame frame) {
  Registry& registry = Waits();
  if (id_ != 0) registry.waits.erase(id_);
  id_ = registry.next_id++;
  registry.waits.emplace(id_, frame);
}

std::function<void()> SuspendedWait::Resumer() const {
  return [id = id_] {
    Registry& registry = Waits();
    const auto found = registry.waits.find(id);
    if (found == registry.waits.end()) return;
    const Frame frame = found->second;
    registry.waits.erase(found);
    frame.resume();
  };
}

int EndSuspendedTasks() {
  int ended = 0;
  // Destroying a frame drops the Task objects it held, which may free more chains: again until
  // none is left to end.
  for (bool progress = true; progress;) {
    progress = false;
    std::vector<uint64_t> ids;
    for (const auto& [id, frame] : Waits().waits) ids.push_back(id);
    for (const uint64_t id : ids) {
      const auto found = Waits().waits.find(id);
      if (found == Waits().waits.end()) continue;
      const std::deque<Frame> chain = ChainTo(found->second);
      if (chain.empty() || !Dropped(chain.front())) continue;
      // Outermost first: destroying a frame drops the Task of the one it awaits, which is then
      // free to go; a frame some other object still holds stops the walk.
      for (size_t i = 0; i < chain.size(); ++i) {
        if (i > 0 && !Dropped(chain[i])) {
          // What is left awaited a frame now gone: it must never resume, and is left to its holder.
          Waits().waits.erase(id);
          break;
        }
        chain[i].destroy();
      }
      ++ended;
      progress = true;
    }
  }
  return ended;
}

int SuspendedWaitCount() { return static_cast<int>(Waits().waits.size()); }

}  // namespace kivovpn::app
