// One completion that many coroutines await: a start-up step, a shutdown, a decision between two
// outcomes. QCoro's tasks are awaited once; this one any number of times, before or after it ended.
#pragma once

#include <QCoro/QCoroTask>
#include <exception>
#include <memory>

namespace kivovpn::app {

// Copies share one completion. Waiters resume on later turns of the event loop, never inside the
// Complete or Fail call.
class Completion {
 public:
  Completion();

  // The first Complete or Fail counts; later calls do nothing.
  void Complete();
  void Fail(std::exception_ptr failure);
  bool done() const;

  // Ends once the completion is done (at once when it already is); rethrows its failure.
  QCoro::Task<> Wait() const;

 private:
  struct State;
  void Finish(std::exception_ptr failure);

  std::shared_ptr<State> state_;
};

}  // namespace kivovpn::app
