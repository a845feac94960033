/*
 * Plays the host side of a channel: each incoming call is recorded, matched to a script by method
 * name and settled through its result object. A method without a script falls back to every_,
 * which starts as not implemented. Late results wait in held_ in arrival order until a test takes
 * one out, and whoever takes it owns the reply.
 */
#include "app/runtime/testing/scripted_channel_end.h"

#include <algorithm>
#include <utility>

namespace kivovpn::app::testing {

ScriptedChannelEnd::ScriptedChannelEnd(engine::MessengerPair& pair, std::string channel)
    : channel_(std::move(channel), pair.host()) {
  channel_.SetMethodCallHandler(
      [this](const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        Answer(call, std::move(result));
      });
}

void ScriptedChannelEnd::Script(std::string method, ScriptedAnswer answer) {
  // Replaced in place, so a method has at most one entry and Answer cannot find an outdated one.
  const auto found = std::find_if(script_.begin(), script_.end(),
                                  [&](const auto& entry) { return entry.first == method; });
  if (found != script_.end()) {
    found->second = std::move(answer);
  } else {
    script_.emplace_back(std::move(method), std::move(answer));
  }
}

void ScriptedChannelEnd::ScriptEvery(ScriptedAnswer answer) {
  // A named script wins over every_ in Answer, so the old ones must go for this answer to reach
  // their methods.
  script_.clear();
  every_ = std::move(answer);
}

std::optional<ScriptedChannelEnd::HeldCall> ScriptedChannelEnd::TakeOldestHeld() {
  if (held_.empty()) return std::nullopt;
  HeldCall call{std::move(held_.front().method), std::move(held_.front().result)};
  held_.erase(held_.begin());
  return call;
}

// Returns copies in arrival order, so later calls leave a list already taken unchanged; empty when
// the method was never called.
std::vector<codec::TypedValue> ScriptedChannelEnd::ArgumentsOf(std::string_view method) const {
  std::vector<codec::TypedValue> arguments;
  for (const Call& call : calls_) {
    if (call.method == method) arguments.push_back(call.arguments);
  }
  return arguments;
}

std::unique_ptr<engine::MethodResult> ScriptedChannelEnd::TakeHeld(std::string_view method) {
  // Searching from the front gives the oldest match: with a, b, a held, taking a twice leaves b.
  const auto found = std::find_if(held_.begin(), held_.end(),
                                  [&](const Held& held) { return held.method == method; });
  if (found == held_.end()) return nullptr;
  std::unique_ptr<engine::MethodResult> result = std::move(found->result);
  held_.erase(found);
  return result;
}

void ScriptedChannelEnd::SendEvent(std::string_view method,
                                   std::optional<codec::TypedValue> arguments,
                                   engine::MethodResponseCallback on_reply) {
  channel_.InvokeMethod(method, std::move(arguments), std::move(on_reply));
}

void ScriptedChannelEnd::Answer(const codec::MethodCall& call,
                                std::unique_ptr<engine::MethodResult> result) {
  // Recorded before the answer is chosen, so a compute function already sees its own call in
  // calls().
  calls_.push_back({call.method, call.arguments});
  const auto found = std::find_if(script_.begin(), script_.end(),
                                  [&](const auto& entry) { return entry.first == call.method; });
  // A copy, so a compute function may script this end anew while it runs without destroying
  // itself.
  ScriptedAnswer answer = found != script_.end() ? found->second : every_;
  if (answer.kind == ScriptedAnswer::Kind::kComputed) answer = answer.compute(call.arguments);
  switch (answer.kind) {
    case ScriptedAnswer::Kind::kValue:
      result->Success(answer.value);
      return;
    case ScriptedAnswer::Kind::kError:
      result->Error(answer.error.code, answer.error.message, answer.error.details);
      return;
    case ScriptedAnswer::Kind::kNotImplemented:
      result->NotImplemented();
      return;
    case ScriptedAnswer::Kind::kNone:
      return;  // the result goes unanswered; the engine replies "no_reply"
    case ScriptedAnswer::Kind::kLate:
      // Keeping the result alive holds the call open; dropped here, it would end as kNone does.
      held_.push_back({call.method, std::move(result)});
      return;
    case ScriptedAnswer::Kind::kComputed:
      result->NotImplemented();  // a computed answer is never computed again
      return;
  }
}

}  // namespace kivovpn::app::testing
