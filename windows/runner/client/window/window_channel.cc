/*
 * Answers the method calls that arrive on the window channel and sends events the other way. The
 * constructor routes each call to Handle, which compares method names in turn: the startup and
 * device name calls are served from the channel's own members, and the rest go to the host once it
 * reports a window. Each path through Handle gives the result exactly one answer.
 */
#include "windows/runner/client/window/window_channel.h"

#include "windows/runner/client/window/device_name.h"
#include "windows/runner/common/integrity/utf8_to_wide.h"

namespace kivovpn::client {
namespace {

constexpr std::string_view kInvalidArgument = "invalid_argument";
constexpr std::string_view kWindowUnavailable = "window_unavailable";
constexpr std::string_view kStartupUpdateFailed = "startup_update_failed";

// Arguments that are no map, a missing key and a value of another type all come out as nullopt, so
// the caller refuses them alike.
std::optional<bool> FindBoolArgument(const codec::TypedValue& arguments, std::string_view key) {
  const codec::TypedValueMap* map = arguments.AsMap();
  const codec::TypedValue* value = map ? codec::Find(*map, key) : nullptr;
  return value ? value->AsBool() : std::nullopt;
}

// The pointer leads into arguments and must not outlive it; null covers the same three cases.
const std::string* FindStringArgument(const codec::TypedValue& arguments, std::string_view key) {
  const codec::TypedValueMap* map = arguments.AsMap();
  const codec::TypedValue* value = map ? codec::Find(*map, key) : nullptr;
  return value ? value->AsString() : nullptr;
}

// 1 to kMaxNotificationArgumentBytes bytes of well-formed UTF-8, else empty.
std::string NotificationText(const std::string& bytes) {
  if (bytes.size() > kMaxNotificationArgumentBytes) return {};
  return integrity::Utf8ToWide(bytes);
}

}  // namespace

// Steps over a lead byte and then the continuation bytes (10xxxxxx) behind it, so no character is
// split. For "aéb" and 2, end goes to 1 and then to 3, giving "aé". The result is a view into
// text.
std::string_view TruncateUtf8(std::string_view text, size_t characters) {
  size_t end = 0;
  for (size_t counted = 0; end < text.size() && counted < characters; ++counted) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// The messenger, host and os are held by reference and must outlive the channel.
WindowChannel::WindowChannel(engine::BinaryMessenger& messenger, WindowChannelHost& host,
                             LaunchAtStartup launch_at_startup, const platform::OsInfo& os)
    : channel_(kWindowChannelName, messenger),
      host_(host),
      launch_at_startup_(std::move(launch_at_startup)),
      os_(os) {
  channel_.SetMethodCallHandler(
      [this](const codec::MethodCall& call, std::unique_ptr<engine::MethodResult> result) {
        Handle(call, *result);
      });
}

// The handler captured this, so it has to go before the members it would use.
WindowChannel::~WindowChannel() { channel_.SetMethodCallHandler(nullptr); }

void WindowChannel::SendEvent(std::string_view name) { channel_.InvokeMethod(name, std::nullopt); }

void WindowChannel::Handle(const codec::MethodCall& call, engine::MethodResult& result) {
  const std::string& method = call.method;
  if (method == "isLaunchAtStartupEnabled") {
    result.Success(launch_at_startup_.IsEnabled());
    return;
  }
  if (method == "setLaunchAtStartup") {
    const std::optional<bool> enabled = FindBoolArgument(call.arguments, "enabled");
    if (!enabled) {
      result.Error(kInvalidArgument, "");
    } else if (!launch_at_startup_.Set(*enabled)) {
      result.Error(kStartupUpdateFailed, "");
    } else {
      result.Success();
    }
    return;
  }
  if (method == "getDeviceName") {
    result.Success(DeviceName(os_));
    return;
  }
  // Everything below needs the window, so without one an unknown method is also answered
  // window_unavailable rather than not implemented.
  if (!host_.HasWindow()) {
    result.Error(kWindowUnavailable, "");
    return;
  }
  if (method == "show") {
    host_.ShowAndActivate();
    result.Success();
  } else if (method == "quit") {
    // Answered before the window goes.
    result.Success();
    host_.PostQuit();
  } else if (method == "setTrayAvailable") {
    const std::optional<bool> available = FindBoolArgument(call.arguments, "available");
    if (!available) {
      result.Error(kInvalidArgument, "");
      return;
    }
    host_.SetTrayAvailable(*available);
    result.Success();
  } else if (method == "showNotification") {
    const std::string* title = FindStringArgument(call.arguments, "title");
    const std::string* message = FindStringArgument(call.arguments, "message");
    const std::string title_text = title ? NotificationText(*title) : std::string();
    const std::string message_text = message ? NotificationText(*message) : std::string();
    // Empty also stands for missing, of the wrong type, too long or malformed, and one bad text
    // refuses the whole balloon.
    if (title_text.empty() || message_text.empty()) {
      result.Error(kInvalidArgument, "");
      return;
    }
    // The views point into the two local strings, so the host has to copy what it keeps past the
    // call.
    result.Success(host_.ShowNotification(TruncateUtf8(title_text, kNotificationTitleCharacters),
                                          TruncateUtf8(message_text, kNotificationMessageCharacters)));
  } else {
    result.NotImplemented();
  }
}

}  // namespace kivovpn::client
