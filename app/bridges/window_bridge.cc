/*
 * Wraps each window operation in a channel call and decides which failures the caller gets to see.
 * Showing the window and notifications drop the desktop client's errors, the device name falls
 * back to a local text on any failure, and quitting and the launch setting pass errors on. In the
 * other direction, incoming method names are translated into connectivity events for a single
 * handler.
 */
#include "app/bridges/window_bridge.h"

#include <optional>
#include <string_view>

#include "app/bridges/channel_answer.h"
#include "app/runtime/failure.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::app {

using codec::TypedValue;
using codec::TypedValueMap;

namespace {

// Built outside the coroutines: a braced list inside a co_await expression trips GCC 12.
TypedValue OneEntry(std::string key, TypedValue value) {
  return TypedValueMap{{std::move(key), std::move(value)}};
}
TypedValue NotificationArguments(std::string title, std::string message) {
  return TypedValueMap{{"title", std::move(title)}, {"message", std::move(message)}};
}

// The handler is taken by value so that the coroutine frame owns a copy. The handler may suspend
// for long, and a reference could dangle if the registered one were replaced meanwhile.
QCoro::Task<> DispatchConnectivityEvent(ConnectivityHandler handler, std::string method) {
  if (method == "networkAvailable") {
    co_await handler(WindowsConnectivityEvent::kNetworkAvailable);
  } else if (method == "systemResumed") {
    co_await handler(WindowsConnectivityEvent::kSystemResumed);
  }
}

}  // namespace

std::string FallbackDeviceName() {
  return std::string("KivoVPN ") + KIVOVPN_APP_SHORT_VERSION + " -- Linux";
}

QCoro::Task<std::string> WindowBridge::DeviceName() const {
  std::optional<std::string> name;
  try {
    name = OptionalTextAnswer(co_await client_.Invoke(kWindowChannel, "getDeviceName"),
                              "getDeviceName");
  } catch (...) {
    // The account's device list still needs a name.
  }
  // The view points into name, so the result is copied into a new string on return. "  PC 1 "
  // gives "PC 1"; an answer of blanks only trims to nothing and takes the fallback, just like no
  // answer.
  const std::string_view trimmed = name ? platform::TrimAsciiWhiteSpace(*name) : std::string_view();
  co_return trimmed.empty() ? FallbackDeviceName() : std::string(trimmed);
}

QCoro::Task<> WindowBridge::Show() const {
  try {
    co_await client_.Invoke(kWindowChannel, "show");
  } catch (const ChannelError&) {
    // No window to show (it is being destroyed): nothing the caller could do.
  }
}

QCoro::Task<> WindowBridge::Quit() const { co_await client_.Invoke(kWindowChannel, "quit"); }

QCoro::Task<> WindowBridge::SetTrayAvailable(bool available) const {
  // C++ does not allow co_await inside a catch block, so the failure is noted here and acted on
  // after it.
  bool failed = false;
  try {
    co_await client_.Invoke(kWindowChannel, "setTrayAvailable", OneEntry("available", available));
  } catch (...) {
    failed = true;
  }
  // Only a failed removal of the tray matters: the window may then be the user's sole way in. A
  // failed "available" is dropped.
  if (failed && !available) co_await Show();
}

QCoro::Task<> WindowBridge::ShowNotification(std::string title, std::string message) const {
  try {
    co_await client_.Invoke(kWindowChannel, "showNotification",
                            NotificationArguments(std::move(title), std::move(message)));
  } catch (const ChannelError&) {
    // The tray may be gone: a lost balloon must not fail what it reported.
  }
}

QCoro::Task<bool> WindowBridge::IsLaunchAtStartupEnabled() const {
  co_return BooleanAnswer(co_await client_.Invoke(kWindowChannel, "isLaunchAtStartupEnabled"),
                          "isLaunchAtStartupEnabled");
}

QCoro::Task<> WindowBridge::SetLaunchAtStartup(bool enabled) const {
  co_await client_.Invoke(kWindowChannel, "setLaunchAtStartup", OneEntry("enabled", enabled));
}

void WindowBridge::StartConnectivityListener(ConnectivityHandler handler) const {
  client_.SetIncomingCallHandler(kWindowChannel,
                                 [handler = std::move(handler)](std::string method, TypedValue) {
                                   // The task is returned, not awaited here, so that the client
                                   // can hold back its answer until the handler has ended.
                                   return DispatchConnectivityEvent(handler, std::move(method));
                                 });
}

}  // namespace kivovpn::app
