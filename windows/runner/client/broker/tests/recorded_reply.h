// A channel result for tests: records how, how often and on which thread it was answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::client::broker {

struct RecordedReply final : codec::MethodReply {
  void Success(std::optional<codec::TypedValue> result) override {
    Answer();
    succeeded = true;
    value = result.value_or(codec::TypedValue());
  }
  void Error(std::string_view error_code, std::string_view error_message,
             std::optional<codec::TypedValue> error_details) override {
    Answer();
    code = error_code;
    message = error_message;
    details = error_details.value_or(codec::TypedValue());
  }
  void NotImplemented() override { Error("not_implemented", "", std::nullopt); }
  using codec::MethodReply::Error;
  using codec::MethodReply::Success;

  void Answer() {
    ++answers;
    thread = std::this_thread::get_id();
  }

  int answers = 0;
  bool succeeded = false;
  codec::TypedValue value;
  std::string code;
  std::string message;
  codec::TypedValue details;
  std::thread::id thread;
};

// What the queue owns and gives up once it has answered: passes the answer on to a record the
// test keeps.
struct ForwardedReply final : codec::MethodReply {
  explicit ForwardedReply(RecordedReply& target) : record(target) {}
  void Success(std::optional<codec::TypedValue> result) override {
    record.Success(std::move(result));
  }
  void Error(std::string_view error_code, std::string_view error_message,
             std::optional<codec::TypedValue> error_details) override {
    record.Error(error_code, error_message, std::move(error_details));
  }
  void NotImplemented() override { record.NotImplemented(); }
  using codec::MethodReply::Error;
  using codec::MethodReply::Success;

  RecordedReply& record;
};

}  // namespace kivovpn::client::broker
