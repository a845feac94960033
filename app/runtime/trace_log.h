// The machinery behind DiagnosticLog: records lines to the live observers, a ring of recent lines
// and, through one worker thread, the trace file with its single previous generation. Recording
// never touches the disk and never waits for the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/runtime/clock.h"
#include "app/runtime/diagnostic_log.h"

namespace kivovpn::app {

class TraceLog {
 public:
  static constexpr size_t kRecentLimit = 1024;
  static constexpr size_t kPendingLimit = 256;
  static constexpr uint64_t kRotateBytes = 1'048'576;

  // Without a file path the lines reach the observers and the ring only.
  explicit TraceLog(const Clock& clock, std::optional<std::filesystem::path> file = std::nullopt);
  // Stops the writer after it wrote what was waiting.
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  void Record(std::string_view area, std::string_view event, const TraceFields& fields = {});

  // The observer's identity is the pointer: registering it again keeps one registration. The
  // returned function unregisters it (harmless once the log is gone).
  std::function<void()> Observe(std::shared_ptr<const TraceObserver> observer);
  std::function<void()> Observe(TraceObserver observer);

  // The last recorded lines, oldest first.
  std::vector<std::string> RecentLines() const;
  const std::optional<std::filesystem::path>& FilePath() const { return file_; }

  // Returns once the writer has written every line recorded before the call (or lost it to a
  // file-system failure). Returns at once while the writer is held.
  void Flush();

  // Keeps the writer from taking lines while it lives, so lines pile up as if the writer were
  // slow; the writer resumes when the last hold goes.
  class WriterHold {
   public:
    explicit WriterHold(TraceLog& log);
    ~WriterHold();
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;

   private:
    TraceLog& log_;
  };

 private:
  struct Observers;

  void NotifyObservers(std::string_view area, std::string_view event,
                       const std::optional<std::string>& code) const;
  void WriterLoop();
  void Append(const std::deque<std::string>& batch) const;

  const Clock& clock_;
  const std::optional<std::filesystem::path> file_;
  const std::shared_ptr<Observers> observers_;

  mutable std::mutex mutex_;  // the ring, the pending lines and the writer's state
  std::deque<std::string> recent_;
  std::deque<std::string> pending_;
  int holds_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::thread writer_;  // only with a file path
};

}  // namespace kivovpn::app
