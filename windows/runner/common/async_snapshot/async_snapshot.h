// A snapshot collected on one background worker and handed out at most once, so that a caller who
// must answer at once never waits for the state the snapshot looks at.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kivovpn_diagnostics {

template <typename T>
class AsyncSnapshotTesting;

template <typename T>
class AsyncSnapshot {
 public:
  // What a collection is for: the caller's key, two caller facts, and the generation the instance
  // had when it was asked (a result of an older generation is never handed out).
  struct Request {
    std::string key;
    bool flag_a = false;
    bool flag_b = false;
    uint64_t generation = 0;
    bool operator==(const Request&) const = default;
  };
  using Collector = std::function<T(const Request&)>;
  // The result of a collection that failed.
  using InitFactory = std::function<T()>;

  explicit AsyncSnapshot(Collector collector)
      : AsyncSnapshot(std::move(collector), [] { return T::Init(); }) {}
  AsyncSnapshot(Collector collector, InitFactory init)
      : collector_(std::move(collector)), init_(std::move(init)) {}
  ~AsyncSnapshot() { Stop(); }
  AsyncSnapshot(const AsyncSnapshot&) = delete;
  AsyncSnapshot& operator=(const AsyncSnapshot&) = delete;

  // The finished snapshot when one was collected for exactly this caller and generation; otherwise
  // nothing, and a collection is queued when the worker is free. Throws std::system_error when
  // the worker thread cannot be started.
  std::optional<T> Get(std::string_view key, bool flag_a, bool flag_b) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    if (cached_) {
      Cached cached = std::move(*cached_);
      cached_.reset();
      if (cached.request == Request{std::string(key), flag_a, flag_b, generation_}) {
        return std::move(cached.value);
      }
    }
    if (!collecting_ && !pending_) {
      if (!worker_.joinable()) worker_ = std::thread([this] { RunWorkerGuarded(); });
      pending_ = Request{std::string(key), flag_a, flag_b, generation_};
      wake_.notify_all();
    }
    return std::nullopt;
  }

  // Nothing collected before this call is handed out after it; a collection under way runs on
  // and its result is dropped.
  void Invalidate() {
    const std::lock_guard lock(mutex_);
    ++generation_;
    cached_.reset();
    pending_.reset();
  }

  // Ends the worker for good and waits for it; must not be called from a collector.
  void Stop() {
    std::thread worker;
    {
      const std::lock_guard lock(mutex_);
      ++generation_;
      stopping_ = true;
      pending_.reset();
      cached_.reset();
      wake_.notify_all();
      worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
  }

 private:
  friend class AsyncSnapshotTesting<T>;

  struct Cached {
    Request request;
    T value;
  };

  void RunWorker() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
      if (stopping_) return;
      Request request = std::move(*pending_);
      pending_.reset();
      collecting_ = true;
      lock.unlock();
      T value = Collect(request);
      lock.lock();
      collecting_ = false;
      if (!stopping_ && request.generation == generation_) {
        cached_.emplace(Cached{std::move(request), std::move(value)});
      }
      // Whoever waits for the worker to settle looks again.
      wake_.notify_all();
    }
  }

  // A failing collector gives the failed result rather than ending the worker.
  T Collect(const Request& request) {
    try {
      return collector_(request);
    } catch (...) {
      return init_();
    }
  }

  // Nothing leaves the worker thread: when the loop itself fails, the instance stops answering.
  void RunWorkerGuarded() noexcept {
    try {
      RunWorker();
    } catch (...) {
      try {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        collecting_ = false;
        pending_.reset();
        cached_.reset();
        wake_.notify_all();
      } catch (...) {
      }
    }
  }

  const Collector collector_;
  const InitFactory init_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Request> pending_;
  std::optional<Cached> cached_;
  uint64_t generation_ = 0;
  bool collecting_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kivovpn_diagnostics
