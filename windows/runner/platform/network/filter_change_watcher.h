// Outside changes to the packet filter's own tables: a callback for every committed transaction
// that touched the persistent table or a process permit table of the namespace, so the owner of
// the filters can put them back at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kivovpn::platform {

// One transaction of the kernel's filter that touched one of our tables, or notifications lost.
struct FilterChange {
  // The kernel's ruleset generation after the transaction; 0 when notifications were lost.
  uint32_t generation = 0;
  // The task that committed it (a thread id), as the kernel names it; 0 when unknown.
  uint32_t committer = 0;
  // Committed by a thread of this process (our own filter engine, or a reader of it).
  bool by_this_process = false;
  // Notifications were dropped (the socket overran): anything may have changed.
  bool lost = false;
};

// Runs on the watcher's thread, one call at a time; must not throw nor destroy its own watcher.
using FilterChangeCallback = std::function<void(const FilterChange&)>;

class FilterChangeWatcher {
 public:
  // Watches the calling thread's network namespace until destroyed; no initial call. Empty with
  // the Win32 code when the notifications cannot be subscribed to.
  static std::unique_ptr<FilterChangeWatcher> Start(FilterChangeCallback callback,
                                                    uint32_t& error);
  // Returns once no callback runs and none will run again.
  ~FilterChangeWatcher();
  FilterChangeWatcher(const FilterChangeWatcher&) = delete;
  FilterChangeWatcher& operator=(const FilterChangeWatcher&) = delete;

 private:
  struct Listener;
  explicit FilterChangeWatcher(std::unique_ptr<Listener> listener);

  std::unique_ptr<Listener> listener_;
};

}  // namespace kivovpn::platform
