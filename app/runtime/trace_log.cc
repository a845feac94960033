#include "app/runtime/trace_log.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/runtime/trace_line.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/record_file.h"

namespace kivovpn::app {
namespace {

namespace fs = std::filesystem;

using ObserverList = std::vector<std::shared_ptr<const TraceObserver>>;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kPreviousSuffix = ".previous";

}  // namespace

// Registration changes replace the list; Record calls a snapshot, so an observer that registers
// or unregisters from inside a call changes only the next event.
struct TraceLog::Observers {
  std::mutex mutex;
  std::shared_ptr<const ObserverList> list = std::make_shared<const ObserverList>();
};

TraceLog::TraceLog(const Clock& clock, std::optional<fs::path> file)
    : clock_(clock), file_(std::move(file)), observers_(std::make_shared<Observers>()) {
  if (file_) writer_ = std::thread([this] { WriterLoop(); });
}

TraceLog::~TraceLog() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void TraceLog::Record(std::string_view area, std::string_view event, const TraceFields& fields) {
  NotifyObservers(area, event, fields.code);
  std::string line = FormatTraceLine(clock_.UtcMicroseconds(), area, event, fields);
  std::string for_ring = line;
  // What falls out of the queues is freed after the lock is let go.
  std::string dropped_recent;
  std::string dropped_pending;
  bool first_waiting = false;
  {
    const std::lock_guard lock(mutex_);
    if (recent_.size() == kRecentLimit) {
      dropped_recent = std::move(recent_.front());
      recent_.pop_front();
    }
    recent_.push_back(std::move(for_ring));
    if (file_) {
      if (pending_.size() == kPendingLimit) {
        dropped_pending = std::move(pending_.front());
        pending_.pop_front();
      }
      first_waiting = pending_.empty();
      pending_.push_back(std::move(line));
    }
  }
  // A writer that has lines already comes back for the new one by itself.
  if (first_waiting) wake_.notify_one();
}

void TraceLog::NotifyObservers(std::string_view area, std::string_view event,
                               const std::optional<std::string>& code) const {
  std::shared_ptr<const ObserverList> list;
  {
    const std::lock_guard lock(observers_->mutex);
    if (observers_->list->empty()) return;
    list = observers_->list;
  }
  const std::string_view safe_area = SanitizeTraceIdentifier(area);
  const std::string_view safe_event = SanitizeTraceIdentifier(event);
  std::optional<std::string_view> safe_code;
  if (code) safe_code = SanitizeTraceIdentifier(*code);
  for (const auto& observer : *list) {
    // A failing observer misses this event only; the others and the line go on.
    try {
      (*observer)(safe_area, safe_event, safe_code);
    } catch (...) {
    }
  }
}

std::function<void()> TraceLog::Observe(std::shared_ptr<const TraceObserver> observer) {
  if (!observer || !*observer) return [] {};
  {
    const std::lock_guard lock(observers_->mutex);
    const ObserverList& current = *observers_->list;
    if (std::ranges::find(current, observer) == current.end()) {
      auto next = std::make_shared<ObserverList>(current);
      next->push_back(observer);
      observers_->list = std::move(next);
    }
  }
  std::weak_ptr<Observers> weak_observers = observers_;
  std::weak_ptr<const TraceObserver> weak_observer = observer;
  return [weak_observers, weak_observer] {
    const std::shared_ptr<Observers> observers = weak_observers.lock();
    const std::shared_ptr<const TraceObserver> target = weak_observer.lock();
    if (!observers || !target) return;
    const std::lock_guard lock(observers->mutex);
    auto next = std::make_shared<ObserverList>(*observers->list);
    std::erase(*next, target);
    observers->list = std::move(next);
  };
}

std::function<void()> TraceLog::Observe(TraceObserver observer) {
  return Observe(std::make_shared<const TraceObserver>(std::move(observer)));
}

std::vector<std::string> TraceLog::RecentLines() const {
  const std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

void TraceLog::Flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return holds_ > 0 || (pending_.empty() && !writing_); });
}

TraceLog::WriterHold::WriterHold(TraceLog& log) : log_(log) {
  const std::lock_guard lock(log_.mutex_);
  ++log_.holds_;
}

TraceLog::WriterHold::~WriterHold() {
  {
    const std::lock_guard lock(log_.mutex_);
    --log_.holds_;
  }
  log_.wake_.notify_one();
}

void TraceLog::WriterLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (!pending_.empty() && holds_ == 0); });
    if (pending_.empty() || holds_ > 0) {
      if (stopping_) return;
      continue;
    }
    std::deque<std::string> batch;
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();
    // Nothing may leave this thread (it would end the process): any other failure of a batch,
    // running out of memory, loses it as a file-system failure does, and the writer goes on.
    try {
      Append(batch);
    } catch (...) {
    }
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
}

// File-system failures lose the batch and nothing else: the next batch tries again from the start.
void TraceLog::Append(const std::deque<std::string>& batch) const {
  std::string text;
  for (const std::string& line : batch) {
    text += line;
    text += kLineEnd;
  }
  const fs::path& path = *file_;
  if (platform::FileReplace().CreateDirectories(path.parent_path()) != 0) return;
  std::error_code error;
  // The size is checked before the batch only, so a file may end a little above the limit.
  const uintmax_t size = fs::file_size(path, error);
  if (!error && size >= kRotateBytes) {
    fs::path previous = path;
    previous += kPreviousSuffix;
    fs::remove(previous, error);
    fs::rename(path, previous, error);
    if (error) return;
  }
  // One write hands the batch to the system; no sync to the disk after it, since a batch that
  // waited for the disk would leave the next lines piling up past the waiting limit.
  platform::WriteRecordFile(path, text, platform::RecordWrite::kAppend);
}

}  // namespace kivovpn::app
