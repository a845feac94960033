// The desktop client's side of one channel in the module's tests: a real method channel on the
// host end of a real messenger pair, answering each method as the test scripted it and keeping
// every call with its exact arguments.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/broker_error.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/engine/public/method_result.h"

namespace kivovpn::app::testing {

// How a method answers.
struct ScriptedAnswer {
  enum class Kind {
    kValue,           // success with `value` (null for a method without a result)
    kError,           // the error triple `error`
    kNotImplemented,  // the empty reply of an unknown method
    kNone,            // the handler drops its result unanswered (the caller sees "no_reply")
    kLate,            // held until the test answers it (ScriptedChannelEnd::TakeHeld)
    kComputed,        // whatever `compute` answers for the call's arguments
  };
  Kind kind = Kind::kNotImplemented;
  codec::TypedValue value;
  codec::BrokerError error;
  std::function<ScriptedAnswer(const codec::TypedValue& arguments)> compute = {};

  static ScriptedAnswer Value(codec::TypedValue value) {
    return {Kind::kValue, std::move(value), {}};
  }
  static ScriptedAnswer Error(std::string code, std::string message,
                              std::optional<codec::TypedValue> details = std::nullopt) {
    return {Kind::kError, {}, {std::move(code), std::move(message), std::move(details)}};
  }
  static ScriptedAnswer NotImplemented() { return {Kind::kNotImplemented, {}, {}}; }
  static ScriptedAnswer None() { return {Kind::kNone, {}, {}}; }
  static ScriptedAnswer Late() { return {Kind::kLate, {}, {}}; }
  // An answer chosen per call, so an end can keep state across calls (a store, say).
  static ScriptedAnswer Computed(
      std::function<ScriptedAnswer(const codec::TypedValue& arguments)> compute) {
    return {Kind::kComputed, {}, {}, std::move(compute)};
  }
};

class ScriptedChannelEnd {
 public:
  struct Call {
    std::string method;
    codec::TypedValue arguments;  // exactly as received; null when the call carried none
  };

  // Handles `channel` on `pair`'s host end. Unscripted methods are not implemented.
  ScriptedChannelEnd(engine::MessengerPair& pair, std::string channel);
  ScriptedChannelEnd(const ScriptedChannelEnd&) = delete;
  ScriptedChannelEnd& operator=(const ScriptedChannelEnd&) = delete;

  // Every later call of `method` answers so, until scripted again.
  void Script(std::string method, ScriptedAnswer answer);
  // Every later call of any method answers so: the scripts so far are dropped, and a method
  // scripted afterwards answers as scripted.
  void ScriptEvery(ScriptedAnswer answer);

  // Every call so far, in arrival order; the calls of one method.
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<codec::TypedValue> ArgumentsOf(std::string_view method) const;

  // The oldest held (late) call of `method`, for the test to answer; null when none is held.
  std::unique_ptr<engine::MethodResult> TakeHeld(std::string_view method);
  // The oldest held call of any method, with its method; none when nothing is held.
  struct HeldCall {
    std::string method;
    std::unique_ptr<engine::MethodResult> result;
  };
  std::optional<HeldCall> TakeOldestHeld();
  size_t HeldCount() const { return held_.size(); }

  // Sends an event to the module's handler of this channel, as the desktop client does; the
  // decoded reply goes to `on_reply` when it comes.
  void SendEvent(std::string_view method, std::optional<codec::TypedValue> arguments,
                 engine::MethodResponseCallback on_reply = {});

 private:
  struct Held {
    std::string method;
    std::unique_ptr<engine::MethodResult> result;
  };
  void Answer(const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result);

  engine::MethodChannel channel_;
  std::vector<std::pair<std::string, ScriptedAnswer>> script_;
  ScriptedAnswer every_;
  std::vector<Call> calls_;
  std::vector<Held> held_;
};

}  // namespace kivovpn::app::testing
