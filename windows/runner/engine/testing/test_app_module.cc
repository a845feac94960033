// A small application module for tests: it draws a coloured page with a title into the root
// item, reports its start to the host, and lets a test act as the application through its
// control channel (call a method on any channel, listen to the calls that reach a channel).
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/engine/public/app_module_abi.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/engine/testing/test_app_protocol.h"

namespace kivovpn::engine::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// The root object has to be a QQuickItem, because DrawPage casts it to one and refuses other
// objects. `anchors.fill: parent` takes its size from the parent item, which DrawPage sets before
// creation completes.
constexpr char kPageQml[] = R"(
import QtQuick
Rectangle {
  anchors.fill: parent
  color: "#0b3d91"
  Text {
    anchors.centerIn: parent
    text: "KivoVPN test module"
    color: "white"
    font.pixelSize: 32
  }
}
)";

// What outlives the entry call: the messenger is borrowed from the host, while the channels are
// owned here, because a destroyed channel takes its handler with it. `received` is keyed by
// channel name and keeps the calls in the order they arrived.
struct AppState {
  BinaryMessenger* messenger = nullptr;
  std::unique_ptr<MethodChannel> control;
  std::map<std::string, std::unique_ptr<MethodChannel>> listeners;
  std::map<std::string, TypedValueList> received;
};

// One engine at a time uses the module; a new start replaces the state of the previous one.
AppState& State() {
  // Handlers run after the entry point has returned, so they reach the state through this static
  // instead of through captures.
  static AppState state;
  return state;
}

// Creates the page in two phases, so that it already has its parent when its bindings are first
// evaluated. False means that the QML gave no item; the caller passes that on as "drew".
bool DrawPage(QQmlEngine& engine, QQuickItem& root) {
  QQmlComponent component(&engine);
  component.setData(kPageQml, QUrl());
  QObject* object = component.beginCreate(engine.rootContext());
  auto* item = qobject_cast<QQuickItem*>(object);
  // The cast gives null both when creation failed and when the object is not an item. Deleting a
  // null object does nothing, so one branch covers both.
  if (!item) {
    delete object;
    return false;
  }
  // Two different parents are needed: the QObject parent owns the page and deletes it with the
  // root, the parent item puts it into the drawn scene.
  item->setParent(&root);
  item->setParentItem(&root);
  component.completeCreate();
  return true;
}

TypedValue ResponseToValue(const MethodResponse& response) {
  TypedValueMap map;
  switch (response.kind) {
    case MethodResponse::Kind::kSuccess:
      map.insert_or_assign("kind", "success");
      map.insert_or_assign("value", response.value);
      break;
    case MethodResponse::Kind::kError:
      map.insert_or_assign("kind", "error");
      map.insert_or_assign("code", response.error.code);
      map.insert_or_assign("message", response.error.message);
      // Absent details become a null value, so an error map has all four keys in every case.
      map.insert_or_assign("details", response.error.details.value_or(TypedValue()));
      break;
    case MethodResponse::Kind::kNotImplemented:
      map.insert_or_assign("kind", "notImplemented");
      break;
  }
  return map;
}

// Null when the arguments are not a map, the key is missing or its value is not a string. The
// result points into `arguments` and must not be used after them.
const std::string* StringArgument(const TypedValue& arguments, std::string_view key) {
  const TypedValueMap* map = arguments.AsMap();
  const TypedValue* value = map ? codec::Find(*map, key) : nullptr;
  return value ? value->AsString() : nullptr;
}

void Invoke(const TypedValue& arguments, std::unique_ptr<MethodResult> result) {
  const std::string* channel = StringArgument(arguments, "channel");
  const std::string* method = StringArgument(arguments, "method");
  if (!channel || !method) {
    result->Error("invalid_argument", "channel and method are needed");
    return;
  }
  // AsMap() cannot be null here: both strings above were found in that map.
  const TypedValue* call_arguments = codec::Find(*arguments.AsMap(), "arguments");
  // The channel object lives until the answer came: answers may arrive later.
  auto target = std::make_shared<MethodChannel>(*channel, *State().messenger);
  // A lambda that holds a unique_ptr cannot be copied; sharing the result keeps the callback
  // copyable.
  std::shared_ptr<MethodResult> shared_result(std::move(result));
  target->InvokeMethod(*method, call_arguments ? *call_arguments : TypedValue(),
                       [target, shared_result](MethodResponse response) {
                         // An error from the target channel is also sent as a success, with "kind"
                         // telling the outcome. An error on the control channel itself therefore
                         // means that the request was malformed.
                         shared_result->Success(ResponseToValue(response));
                       });
}

void Listen(const std::string& channel_name) {
  auto channel = std::make_unique<MethodChannel>(channel_name, *State().messenger);
  channel->SetMethodCallHandler(
      [channel_name](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
        // The name is captured by value because the caller's string belongs to the control call,
        // which is over by the time calls arrive here. The first call on a channel creates its
        // list.
        State().received[channel_name].push_back(
            TypedValueMap{{"method", call.method}, {"arguments", call.arguments}});
        result->Success();
      });
  State().listeners.insert_or_assign(channel_name, std::move(channel));
}

void HandleControl(const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
  if (call.method == kTestAppInvokeMethod) {
    Invoke(call.arguments, std::move(result));
  } else if (call.method == kTestAppListenMethod) {
    const std::string* channel = StringArgument(call.arguments, "channel");
    if (!channel) {
      result->Error("invalid_argument", "channel is needed");
      return;
    }
    Listen(*channel);
    result->Success();
  } else if (call.method == kTestAppReceivedMethod) {
    const std::string* channel = StringArgument(call.arguments, "channel");
    // A missing channel argument is answered like a channel that no call has reached: with an
    // empty list, not an error.
    const auto found = channel ? State().received.find(*channel) : State().received.end();
    // The list is copied and not cleared, so asking again returns the earlier calls too.
    result->Success(found == State().received.end() ? TypedValueList() : found->second);
  } else {
    result->NotImplemented();
  }
}

}  // namespace
}  // namespace kivovpn::engine::testing

KIVOVPN_APP_MAIN void KivoVpnAppMain(const KivoVpnAppContext* context) {
  using namespace kivovpn::engine;
  using namespace kivovpn::engine::testing;
  AppState& state = State();
  // Recorded calls and listeners of the previous start go first, so a test does not see calls made
  // to an earlier engine.
  state.listeners.clear();
  state.received.clear();
  state.messenger = context->messenger;
  state.control = std::make_unique<MethodChannel>(kTestAppControlChannel, *context->messenger);
  // The control channel is handled before "started" is sent, so the host can use it as soon as it
  // hears of the start.
  state.control->SetMethodCallHandler(HandleControl);

  const bool drew = DrawPage(*context->qml_engine, *context->root_item);
  kivovpn::codec::TypedValueList arguments;
  for (size_t i = 0; i < context->argument_count; ++i)
    arguments.emplace_back(context->arguments[i]);
  // A local channel is enough: the message is sent without a reply callback, so nothing has to
  // come back to it.
  MethodChannel host(kTestHostChannel, *context->messenger);
  host.InvokeMethod(kTestHostStartedMethod,
                    kivovpn::codec::TypedValueMap{
                        {"abiVersion", static_cast<int64_t>(context->abi_version)},
                        {"arguments", std::move(arguments)},
                        {"drew", drew},
                    });
}
