// The ids that tie an account-service request's trace lines together: 1, 2, ... 2,147,483,646,
// then 1 again, never 0. One counter for the process, shared by the requests and the update
// operations, on the module's one thread.
#pragma once

#include <cstdint>

namespace kivovpn::app {

class ApiTraceRequestCounter {
 public:
  static constexpr int64_t kLastId = 2147483646;

  // `previous` is the id issued last (0: none yet).
  explicit ApiTraceRequestCounter(int64_t previous = 0) : previous_(previous) {}

  int64_t Next() {
    previous_ = previous_ % kLastId + 1;
    return previous_;
  }

  // The process's counter.
  static ApiTraceRequestCounter& Shared();

 private:
  int64_t previous_;
};

}  // namespace kivovpn::app
