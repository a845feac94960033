// How the wrappers' tests write what a call came to: its value or its failure as one line of text,
// so a table row holds the expectation as the reader would say it; and the lists they send.
#pragma once

#include <QCoro/QCoroTask>
#include <string>
#include <vector>

#include "app/bridges/network_protection_status.h"
#include "app/model/security_settings.h"
#include "app/runtime/failure.h"
#include "app/runtime/testing/loop_turns.h"

namespace kivovpn::app::testing {

// A list of texts as the channels carry it.
inline codec::TypedValue Texts(std::vector<std::string> texts) {
  codec::TypedValueList list;
  for (std::string& text : texts) list.emplace_back(std::move(text));
  return list;
}

inline std::string Describe(bool value) { return value ? "true" : "false"; }
inline std::string Describe(const std::string& value) { return "\"" + value + "\""; }
inline std::string Describe(const std::vector<std::string>& values) {
  std::string text = "[";
  for (const std::string& value : values) text += (text.size() > 1 ? "," : "") + value;
  return text + "]";
}
inline std::string Describe(const NetworkProtectionStatus& status) {
  return std::string("active=") + Describe(status.active) +
         " killSwitch=" + Describe(status.kill_switch) +
         " ownedByAnotherUser=" + Describe(status.owned_by_another_user);
}

inline std::string Describe(const SecuritySettings& settings) { return settings.ToStorageValue(); }

inline std::string DescribeFailure(const AppFailure& failure) {
  switch (failure.kind()) {
    case FailureKind::kChannelError:
      return "channel error " + static_cast<const ChannelError&>(failure).code() + ": " +
             failure.message();
    case FailureKind::kMissingChannelHandler:
      return "missing handler";
    case FailureKind::kFormat:
      return "format error: " + failure.message();
    case FailureKind::kType:
      return "type error";
    case FailureKind::kState:
      return "state error: " + failure.message();
    default:
      return "other failure: " + failure.message();
  }
}

// "done" for a task without a value.
template <typename T>
std::string Outcome(QCoro::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      RunTask(std::move(task));
      return "done";
    } else {
      return Describe(RunTask(std::move(task)));
    }
  } catch (const AppFailure& failure) {
    return DescribeFailure(failure);
  }
}

}  // namespace kivovpn::app::testing
