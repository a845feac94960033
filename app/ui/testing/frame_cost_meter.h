// What each frame of a window costs, for the frame benchmark: from the start of the frame's work
// (the input that caused it, or else the window's beforeSynchronizing) to frameSwapped, and the
// costs summed up as a frame budget reads them. A render pass that swaps nothing (it ends at
// afterFrameEnd, or at the next pass, without frameSwapped) is no frame. Beside the time that
// passed, the processor time the frame's thread spent in that span, when one thread did the
// frame's work: on a loaded machine the two part, and only the second is the screen's own.
#pragma once

#include <QElapsedTimer>
#include <QMetaObject>
#include <QQuickWindow>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivovpn::app::testing {

class FrameCostMeter {
 public:
  // Records every frame `window` shows from now on; the window outlives the meter.
  explicit FrameCostMeter(QQuickWindow& window);
  ~FrameCostMeter();
  FrameCostMeter(const FrameCostMeter&) = delete;
  FrameCostMeter& operator=(const FrameCostMeter&) = delete;

  // The next frame's work starts now: call it just before sending the input that changes the
  // screen, so what the input's handling costs counts in that frame.
  void MarkWorkStart();

  // MarkWorkStart, then `input`, then the event loop turns until a frame after the mark was shown
  // and none followed for `quiet`, in time and in turns of the event loop (the transitions it
  // started ended: a thread the machine held back for `quiet` has not settled). False when that
  // did not happen within `limit`.
  bool Drive(const std::function<void()>& input,
             std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
             std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Drive, settled only once `shown` holds as well: what the input starts may show later than its
  // first frame (a page made over several turns of the event loop, which draw nothing).
  bool DriveUntil(const std::function<void()>& input, const std::function<bool()>& shown,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(150),
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Each frame's cost so far, in the order shown.
  std::vector<std::chrono::nanoseconds> Costs() const;
  // The costs of the frames an input started (MarkWorkStart), a part of Costs().
  std::vector<std::chrono::nanoseconds> InputCosts() const;
  // The processor time of the frames an input started, each counted when the input and the
  // frame ran on the one thread (the software and basic render loops; not the threaded one).
  std::vector<std::chrono::nanoseconds> InputProcessorCosts() const;
  void Clear();

  // Names the frames shown from now on, for figures per step of a scenario; unnamed before.
  void SetLabel(std::string label);
  // The frames under one label: all of them, those an input started, and the latter's processor
  // times, as the three lists above hold them.
  struct LabelledCosts {
    std::string label;
    std::vector<std::chrono::nanoseconds> all;
    std::vector<std::chrono::nanoseconds> input;
    std::vector<std::chrono::nanoseconds> input_processor;
  };
  // Every label given since the last Clear, in the order first given.
  std::vector<LabelledCosts> CostsByLabel() const;

 private:
  void OnBeforeSynchronizing();
  void OnFrameSwapped();
  void OnAfterFrameEnd();
  // The open pass ends without a swap: an input it started from is still to be shown, by the
  // next pass that swaps. Called under mutex_.
  void DropOpenPass();

  // A point in the processor time of one thread.
  struct ThreadTime {
    std::thread::id thread;
    qint64 ns = 0;
  };
  static ThreadTime Now();

  QElapsedTimer clock_;
  // The signals come from the render thread under a threaded render loop.
  mutable std::mutex mutex_;
  std::optional<qint64> marked_start_;
  std::optional<qint64> frame_start_;
  std::optional<ThreadTime> marked_processor_start_;
  std::optional<ThreadTime> frame_processor_start_;
  bool frame_from_mark_ = false;
  std::vector<std::chrono::nanoseconds> costs_;
  std::vector<std::chrono::nanoseconds> input_costs_;
  std::vector<std::chrono::nanoseconds> input_processor_costs_;
  std::vector<LabelledCosts> labelled_;
  // Into labelled_; none before the first label.
  std::optional<size_t> label_;
  qint64 last_swap_ = 0;
  // Frames swapped since the meter was made: DriveUntil counts its quiet turns from the last.
  size_t swaps_ = 0;
  QMetaObject::Connection synchronizing_;
  QMetaObject::Connection swapped_;
  QMetaObject::Connection frame_ended_;
};

struct FrameCostSummary {
  size_t frames = 0;
  std::chrono::nanoseconds median{};
  std::chrono::nanoseconds p95{};
  std::chrono::nanoseconds max{};
  // Frames over one and over two frames of a 60 Hz screen.
  size_t over_16ms = 0;
  size_t over_33ms = 0;
};

// The median (the mean of the two middle costs for an even count), the 95th percentile by nearest
// rank, the greatest, and the counts over 16 and 33 ms; all zero for no frame.
FrameCostSummary SummarizeFrameCosts(std::span<const std::chrono::nanoseconds> costs);

// One line: "<label>: N frames, median X ms, p95 Y ms, max Z ms, over 16 ms: A, over 33 ms: B".
std::string FormatFrameCostSummary(std::string_view label, const FrameCostSummary& summary);

}  // namespace kivovpn::app::testing
