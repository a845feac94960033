#include "app/ui/testing/frame_cost_meter.h"

#include <time.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <utility>

namespace kivovpn::app::testing {
namespace {

// One turn of the event loop while a drive waits: it handles what is pending, then sleeps this.
constexpr std::chrono::milliseconds kTurn(5);

}  // namespace

FrameCostMeter::FrameCostMeter(QQuickWindow& window) {
  clock_.start();
  // Direct: the time is taken on the thread that does the frame's work, as it happens.
  synchronizing_ = QObject::connect(
      &window, &QQuickWindow::beforeSynchronizing, &window, [this] { OnBeforeSynchronizing(); },
      Qt::DirectConnection);
  swapped_ = QObject::connect(
      &window, &QQuickWindow::frameSwapped, &window, [this] { OnFrameSwapped(); },
      Qt::DirectConnection);
  frame_ended_ = QObject::connect(
      &window, &QQuickWindow::afterFrameEnd, &window, [this] { OnAfterFrameEnd(); },
      Qt::DirectConnection);
}

FrameCostMeter::~FrameCostMeter() {
  QObject::disconnect(synchronizing_);
  QObject::disconnect(swapped_);
  QObject::disconnect(frame_ended_);
}

FrameCostMeter::ThreadTime FrameCostMeter::Now() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return {std::this_thread::get_id(), qint64{now.tv_sec} * 1'000'000'000 + now.tv_nsec};
}

void FrameCostMeter::MarkWorkStart() {
  const ThreadTime processor = Now();
  const std::lock_guard lock(mutex_);
  marked_start_ = clock_.nsecsElapsed();
  marked_processor_start_ = processor;
}

void FrameCostMeter::OnBeforeSynchronizing() {
  const std::lock_guard lock(mutex_);
  // A pass that swapped nothing does not always tell its end (a sync that changed nothing is not
  // rendered): the next one ends it.
  DropOpenPass();
  // A frame whose work an input started counts from the input; the mark goes with it.
  frame_from_mark_ = marked_start_.has_value();
  frame_start_ = marked_start_.value_or(clock_.nsecsElapsed());
  frame_processor_start_ = marked_processor_start_;
  marked_start_.reset();
  marked_processor_start_.reset();
}

void FrameCostMeter::OnFrameSwapped() {
  const ThreadTime processor = Now();
  const std::lock_guard lock(mutex_);
  const qint64 now = clock_.nsecsElapsed();
  LabelledCosts* labelled = label_ ? &labelled_[*label_] : nullptr;
  if (frame_start_) {
    const std::chrono::nanoseconds cost(now - *frame_start_);
    costs_.push_back(cost);
    if (labelled) labelled->all.push_back(cost);
    if (frame_from_mark_) {
      input_costs_.push_back(cost);
      if (labelled) labelled->input.push_back(cost);
    }
  }
  // Processor times of two threads do not subtract.
  if (frame_start_ && frame_from_mark_ && frame_processor_start_ &&
      frame_processor_start_->thread == processor.thread) {
    const std::chrono::nanoseconds cost(processor.ns - frame_processor_start_->ns);
    input_processor_costs_.push_back(cost);
    if (labelled) labelled->input_processor.push_back(cost);
  }
  frame_start_.reset();
  frame_processor_start_.reset();
  frame_from_mark_ = false;
  last_swap_ = now;
  ++swaps_;
}

void FrameCostMeter::OnAfterFrameEnd() {
  const std::lock_guard lock(mutex_);
  // After a swap there is no open pass left.
  DropOpenPass();
}

void FrameCostMeter::DropOpenPass() {
  // A mark given since belongs to a later input, which the next frame shows as well.
  if (frame_start_ && frame_from_mark_ && !marked_start_) {
    marked_start_ = frame_start_;
    marked_processor_start_ = frame_processor_start_;
  }
  frame_start_.reset();
  frame_processor_start_.reset();
  frame_from_mark_ = false;
}

bool FrameCostMeter::Drive(const std::function<void()>& input, std::chrono::milliseconds quiet,
                           std::chrono::milliseconds limit) {
  return DriveUntil(input, [] { return true; }, quiet, limit);
}

bool FrameCostMeter::DriveUntil(const std::function<void()>& input,
                                const std::function<bool()>& shown,
                                std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  size_t marked_before = 0;
  size_t swaps_seen = 0;
  {
    const std::lock_guard lock(mutex_);
    marked_before = input_costs_.size();
    swaps_seen = swaps_;
  }
  MarkWorkStart();
  input();
  const qint64 quiet_ns = std::chrono::nanoseconds(quiet).count();
  // A thread the machine held back sees `quiet` pass in one turn, with the transition's next frame
  // still pending: the quiet counts the turns that ran as well.
  const int64_t quiet_turns = (quiet + kTurn - std::chrono::milliseconds(1)) / kTurn;
  int64_t turns_since_swap = 0;
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < limit.count()) {
    bool quiet_after_frame = false;
    {
      const std::lock_guard lock(mutex_);
      if (swaps_ != swaps_seen) {
        swaps_seen = swaps_;
        turns_since_swap = 0;
      }
      const bool drawn = input_costs_.size() > marked_before;
      quiet_after_frame = drawn && !frame_start_ && turns_since_swap >= quiet_turns &&
                          clock_.nsecsElapsed() - last_swap_ >= quiet_ns;
    }
    if (quiet_after_frame && shown()) return true;
    QEventLoop loop;
    QTimer::singleShot(kTurn, &loop, &QEventLoop::quit);
    loop.exec();
    ++turns_since_swap;
  }
  return false;
}

std::vector<std::chrono::nanoseconds> FrameCostMeter::Costs() const {
  const std::lock_guard lock(mutex_);
  return costs_;
}

std::vector<std::chrono::nanoseconds> FrameCostMeter::InputCosts() const {
  const std::lock_guard lock(mutex_);
  return input_costs_;
}

std::vector<std::chrono::nanoseconds> FrameCostMeter::InputProcessorCosts() const {
  const std::lock_guard lock(mutex_);
  return input_processor_costs_;
}

void FrameCostMeter::Clear() {
  const std::lock_guard lock(mutex_);
  costs_.clear();
  input_costs_.clear();
  input_processor_costs_.clear();
  labelled_.clear();
  label_.reset();
}

void FrameCostMeter::SetLabel(std::string label) {
  const std::lock_guard lock(mutex_);
  const auto known = std::find_if(labelled_.begin(), labelled_.end(),
                                  [&](const LabelledCosts& costs) { return costs.label == label; });
  if (known != labelled_.end()) {
    label_ = static_cast<size_t>(known - labelled_.begin());
    return;
  }
  label_ = labelled_.size();
  labelled_.push_back({std::move(label), {}, {}, {}});
}

std::vector<FrameCostMeter::LabelledCosts> FrameCostMeter::CostsByLabel() const {
  const std::lock_guard lock(mutex_);
  return labelled_;
}

FrameCostSummary SummarizeFrameCosts(std::span<const std::chrono::nanoseconds> costs) {
  FrameCostSummary summary;
  if (costs.empty()) return summary;
  std::vector<std::chrono::nanoseconds> sorted(costs.begin(), costs.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t count = sorted.size();
  summary.frames = count;
  summary.median =
      count % 2 == 1 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
  // Nearest rank: the smallest cost at least 95 % of the frames do not exceed.
  const size_t rank = (count * 95 + 99) / 100;
  summary.p95 = sorted[rank - 1];
  summary.max = sorted.back();
  for (const std::chrono::nanoseconds cost : sorted) {
    if (cost > std::chrono::milliseconds(16)) ++summary.over_16ms;
    if (cost > std::chrono::milliseconds(33)) ++summary.over_33ms;
  }
  return summary;
}

std::string FormatFrameCostSummary(std::string_view label, const FrameCostSummary& summary) {
  const auto ms = [](std::chrono::nanoseconds cost) {
    return std::chrono::duration<double, std::milli>(cost).count();
  };
  char line[256];
  std::snprintf(line, sizeof line,
                "%.*s: %zu frames, median %.2f ms, p95 %.2f ms, max %.2f ms, over 16 ms: %zu, "
                "over 33 ms: %zu",
                static_cast<int>(label.size()), label.data(), summary.frames, ms(summary.median),
                ms(summary.p95), ms(summary.max), summary.over_16ms, summary.over_33ms);
  return line;
}

}  // namespace kivovpn::app::testing
