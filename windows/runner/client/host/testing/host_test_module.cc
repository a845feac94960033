// An application module for the desktop client's program tests (never shipped as the product's
// app.so): it draws a page, plays the scenario its arguments name on the window channel, and
// writes what it saw to a report file for the test to read.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/client/host/testing/host_test_protocol.h"
#include "windows/runner/engine/public/app_module_abi.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::client::testing {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;

constexpr char kPageQml[] = R"(
import QtQuick
Rectangle {
  anchors.fill: parent
  color: "#12355b"
  Text {
    anchors.centerIn: parent
    text: "KivoVPN host test"
    color: "white"
    font.pixelSize: 28
  }
}
)";

// Pause between steps, so that the window system has carried out the previous one.
constexpr int kStepMs = 250;

struct Module {
  engine::BinaryMessenger* messenger = nullptr;
  std::unique_ptr<engine::MethodChannel> window_channel;
  std::unique_ptr<engine::MethodChannel> update_channel;
  std::unique_ptr<engine::MethodChannel> wireguard_channel;
  std::unique_ptr<engine::MethodChannel> url_channel;
  QQuickItem* root = nullptr;
  std::string scenario;
  std::string report;
  std::string screenshot;
  std::string url;
  bool tray = false;
  std::vector<std::function<void()>> steps;
  size_t next_step = 0;
};

Module& State() {
  static Module module;
  return module;
}

void Report(const std::string& line) {
  std::ofstream file(State().report, std::ios::app);
  file << line << "\n";
}

QQuickWindow* Window() { return State().root ? State().root->window() : nullptr; }

std::string Visible() { return Window() && Window()->isVisible() ? "1" : "0"; }

std::string Describe(const engine::MethodResponse& response) {
  switch (response.kind) {
    case engine::MethodResponse::Kind::kSuccess: {
      const TypedValue& value = response.value;
      if (value.IsNull()) return "success:null";
      if (const auto flag = value.AsBool()) return *flag ? "success:true" : "success:false";
      if (const std::string* text = value.AsString()) return "success:" + *text;
      return "success:?";
    }
    case engine::MethodResponse::Kind::kError:
      return "error:" + response.error.code + (response.error.message.empty() ? "" : ":message");
    case engine::MethodResponse::Kind::kNotImplemented:
      return "notImplemented";
  }
  return "?";
}

// Calls a method of the window channel and reports "<label> <answer>".
void Call(const std::string& label, const std::string& method, std::optional<TypedValue> arguments) {
  State().window_channel->InvokeMethod(method, std::move(arguments),
                                       [label](engine::MethodResponse response) {
                                         Report(label + " " + Describe(response));
                                       });
}

void RunNextStep() {
  Module& module = State();
  if (module.next_step >= module.steps.size()) return;
  const auto step = module.steps[module.next_step++];
  step();
  QTimer::singleShot(kStepMs, RunNextStep);
}

void Quit() { Call("quit", "quit", std::nullopt); }

void ChannelScenario() {
  auto& steps = State().steps;
  steps.push_back([] {
    Call("startup-initial", "isLaunchAtStartupEnabled", std::nullopt);
    Call("startup-enable", "setLaunchAtStartup", TypedValueMap{{"enabled", true}});
    Call("startup-enabled", "isLaunchAtStartupEnabled", std::nullopt);
    Call("startup-missing", "setLaunchAtStartup", TypedValueMap{});
    Call("startup-disable", "setLaunchAtStartup", TypedValueMap{{"enabled", false}});
    Call("startup-disabled", "isLaunchAtStartupEnabled", std::nullopt);
    Call("device-name", "getDeviceName", std::nullopt);
    Call("tray-missing", "setTrayAvailable", TypedValueMap{});
    Call("tray-not-bool", "setTrayAvailable", TypedValueMap{{"available", "yes"}});
    Call("notify-empty-title", "showNotification", TypedValueMap{{"title", ""}, {"message", "m"}});
    Call("notify-long-title", "showNotification",
         TypedValueMap{{"title", std::string(1025, 't')}, {"message", "m"}});
    Call("notify-no-icon", "showNotification", TypedValueMap{{"title", "t"}, {"message", "m"}});
    Call("unknown", "maximize", std::nullopt);
    Call("show", "show", std::nullopt);
  });
  steps.push_back([] {
    Report("visible-after-show " + Visible());
    Call("tray-on", "setTrayAvailable", TypedValueMap{{"available", true}});
    Window()->close();
  });
  steps.push_back([] {
    Report("visible-after-close-with-tray " + Visible());
    Call("tray-off", "setTrayAvailable", TypedValueMap{{"available", false}});
  });
  steps.push_back([] {
    Report("visible-after-tray-off " + Visible());
    Window()->close();
  });
  steps.push_back([] {
    Report("visible-after-close-without-tray " + Visible());
    if (!State().screenshot.empty()) {
      const bool saved = Window()->grabWindow().save(QString::fromStdString(State().screenshot));
      Report(std::string("screenshot ") + (saved ? "saved" : "failed"));
    }
    Quit();
    // Answered while the window is still there: it goes only when the posted quit arrives.
    Report("window-after-quit-answer " + Visible());
  });
}

// Waits for "<report>.quit", then quits.
void QuitOnFile() {
  auto* poll = new QTimer(Window());
  QObject::connect(poll, &QTimer::timeout, poll, [poll] {
    if (QFile::exists(QString::fromStdString(State().report + kQuitFileSuffix))) {
      poll->stop();
      Quit();
    }
  });
  poll->start(50);
}

void StayScenario() {
  QObject::connect(Window(), &QWindow::visibleChanged, Window(),
                   [](bool visible) { Report(std::string("visible ") + (visible ? "1" : "0")); });
  Call("tray-on", "setTrayAvailable", TypedValueMap{{"available", true}});
  // Closed once the first frame has shown the window.
  QTimer::singleShot(4 * kStepMs, [] {
    Window()->close();
    Report("ready " + Visible());
  });
  QuitOnFile();
}

void FirstFrameScenario() {
  if (State().tray) Call("tray-on", "setTrayAvailable", TypedValueMap{{"available", true}});
  // The window is shown (or not) by the first frame's callback, which runs after this entry.
  QTimer::singleShot(4 * kStepMs, [] {
    Report("visible-after-first-frame " + Visible());
    Quit();
  });
}

// The program files of the processes this one has started and not yet reaped, in name order,
// separated by spaces; "none" for none.
std::string ChildPrograms() {
  std::vector<std::string> programs;
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile list("/proc/self/task/" + task + "/children");
    if (!list.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& pid : list.readAll().split(' ')) {
      if (pid.trimmed().isEmpty()) continue;
      const QString exe = QFileInfo("/proc/" + QString::fromLatin1(pid.trimmed()) + "/exe")
                              .symLinkTarget();
      programs.push_back(QFileInfo(exe).fileName().toStdString());
    }
  }
  std::sort(programs.begin(), programs.end());
  std::string text;
  for (const std::string& program : programs) text += (text.empty() ? "" : " ") + program;
  return text.empty() ? "none" : text;
}

// The cgroup v2 line of this process ("0::<path>").
std::string OwnCgroup() {
  QFile file("/proc/self/cgroup");
  if (!file.open(QIODevice::ReadOnly)) return "?";
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.startsWith("0::")) return line.toStdString();
  }
  return "?";
}

// One round trip of a byte from this process to the echo at host:port: "ok" or "blocked".
constexpr int kProbeMs = 1500;
std::string ProbeTcp(const QString& host, quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress(host), port);
  if (!socket.waitForConnected(kProbeMs)) return "blocked";
  socket.write("k", 1);
  return socket.waitForReadyRead(kProbeMs) && socket.read(1) == "k" ? "ok" : "blocked";
}
std::string ProbeUdp(const QString& host, quint16 port) {
  QUdpSocket socket;
  socket.writeDatagram("k", 1, QHostAddress(host), port);
  return socket.waitForReadyRead(kProbeMs) && socket.hasPendingDatagrams() ? "ok" : "blocked";
}

// The browser's road under the kill switch: the WireGuard channel prepares a connection (the
// service admits this client and blocks everything else), this process probes the address's
// host itself, then the URL launcher opens the address.
void OpenUrlScenario() {
  Module& module = State();
  module.wireguard_channel =
      std::make_unique<engine::MethodChannel>("com.kivovpn/windows_wireguard", *module.messenger);
  module.url_channel =
      std::make_unique<engine::MethodChannel>("kivovpn/url_launcher", *module.messenger);
  module.wireguard_channel->InvokeMethod(
      "prepareConnection", TypedValue(TypedValueMap{}), [](engine::MethodResponse response) {
        Report("prepare " + Describe(response));
        if (response.kind == engine::MethodResponse::Kind::kError) {
          Report("prepare message " + response.error.message);
        }
        const QUrl url(QString::fromStdString(State().url));
        const auto port = static_cast<quint16>(url.port(80));
        Report("self tcp " + ProbeTcp(url.host(), port));
        Report("self udp " + ProbeUdp(url.host(), port));
        Report("self dns " + ProbeUdp(url.host(), 53));
        Report("self " + OwnCgroup());
        State().url_channel->InvokeMethod(
            "launch", TypedValue(TypedValueMap{{"url", State().url}}),
            [](engine::MethodResponse launched) { Report("launch " + Describe(launched)); });
      });
  QuitOnFile();
}

// The product's hooks: the update channel's environment, then how many processes this client
// has started, then quit.
void ProductScenario() {
  State().update_channel =
      std::make_unique<engine::MethodChannel>("kivovpn/update", *State().messenger);
  State().update_channel->InvokeMethod(
      "getEnvironment", std::nullopt, [](engine::MethodResponse response) {
        const TypedValueMap* environment = response.value.AsMap();
        const auto text = [environment](const char* key) -> std::string {
          if (!environment) return "?";
          const auto found = environment->find(TypedValue(key));
          const std::string* value =
              found != environment->end() ? found->second.AsString() : nullptr;
          return value ? *value : "?";
        };
        Report("update-environment " + text("version") + " " + text("installation_mode"));
      });
  QTimer::singleShot(4 * kStepMs, [] {
    Report("children " + ChildPrograms());
    Quit();
  });
}

// The sizes of the window's icon, as "window-icon <w>x<h> ..." smallest first, then quit.
void IconsScenario() {
  QList<QSize> sizes = Window()->icon().availableSizes();
  std::sort(sizes.begin(), sizes.end(),
            [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
  std::string line = "window-icon";
  for (const QSize& size : sizes) {
    line += " " + std::to_string(size.width()) + "x" + std::to_string(size.height());
  }
  Report(line);
  Quit();
}

// The first presented frame's time (steady clock, shared by the machine's processes) and the
// resident memory just after it, for the start-up benchmark.
void BenchScenario() {
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(
      Window(), &QQuickWindow::frameSwapped, Window(),
      [connection] {
        QObject::disconnect(*connection);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        Report("frame-ms " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
        QFile status("/proc/self/status");
        if (status.open(QIODevice::ReadOnly)) {
          for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) Report("rss " + line.mid(6).trimmed().toStdString());
          }
        }
        Quit();
      },
      Qt::QueuedConnection);
}

bool DrawPage(QQmlEngine& engine, QQuickItem& root) {
  QQmlComponent component(&engine);
  component.setData(kPageQml, QUrl());
  auto* item = qobject_cast<QQuickItem*>(component.create(engine.rootContext()));
  if (!item) return false;
  item->setParent(&root);
  item->setParentItem(&root);
  return true;
}

}  // namespace
}  // namespace kivovpn::client::testing

KIVOVPN_APP_MAIN void KivoVpnAppMain(const KivoVpnAppContext* context) {
  using namespace kivovpn::client::testing;
  Module& module = State();
  module.root = context->root_item;
  for (size_t i = 0; i < context->argument_count; ++i) {
    const std::string argument = context->arguments[i];
    if (argument.rfind(kScenarioArgument, 0) == 0) {
      module.scenario = argument.substr(std::string(kScenarioArgument).size());
    } else if (argument.rfind(kReportArgument, 0) == 0) {
      module.report = argument.substr(std::string(kReportArgument).size());
    } else if (argument.rfind(kScreenshotArgument, 0) == 0) {
      module.screenshot = argument.substr(std::string(kScreenshotArgument).size());
    } else if (argument.rfind(kUrlArgument, 0) == 0) {
      module.url = argument.substr(std::string(kUrlArgument).size());
    } else if (argument == kTrayArgument) {
      module.tray = true;
    }
  }
  module.messenger = context->messenger;
  module.window_channel =
      std::make_unique<kivovpn::engine::MethodChannel>("kivovpn/window", *context->messenger);
  // The window's events to the module.
  module.window_channel->SetMethodCallHandler(
      [](const kivovpn::codec::MethodCall& call,
         std::unique_ptr<kivovpn::engine::MethodResult> result) {
        Report("event " + call.method);
        result->Success();
      });
  Report(std::string("started drew=") +
         (DrawPage(*context->qml_engine, *context->root_item) ? "1" : "0"));
  if (module.scenario == "channel") {
    ChannelScenario();
    RunNextStep();
  } else if (module.scenario == "stay") {
    StayScenario();
  } else if (module.scenario == "first-frame") {
    FirstFrameScenario();
  } else if (module.scenario == "bench") {
    BenchScenario();
  } else if (module.scenario == "product") {
    ProductScenario();
  } else if (module.scenario == "icons") {
    IconsScenario();
  } else if (module.scenario == "open-url") {
    OpenUrlScenario();
  }
}
