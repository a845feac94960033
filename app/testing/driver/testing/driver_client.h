// The real kivovpn_windows with the driver as its data/app.so, installed beside the real service
// of a ServiceInNamespace and run in the service's namespace by a given user, drawing offscreen;
// for the tests and the benchmark that drive the controller on the real road.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/testing/driver/driver_peer.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"

namespace kivovpn::app::driver::testing {

inline constexpr char kWireGuardChannel[] = "com.kivovpn/windows_wireguard";

// Where the program draws: offscreen, or on the test's X server (DISPLAY), where a notification
// area may take the tray's icon.
enum class ClientDisplay { kOffscreen, kXServer };

// The TUN control device the program sees: the machine's, or one only root may open (mode 0600,
// as some machines keep it), made in a mount namespace of the program's own so that the
// machine's device is left as it is.
enum class ClientTunDevice { kMachine, kRootOnly };

// Whether `event` is the trace event of `area` named `name`.
bool IsTrace(const Json& event, const char* area, const char* name);

// The program and its driver; ended with this (killed only when it does not quit by itself).
struct DriverClient {
  std::unique_ptr<DriverPeer> peer;
  std::unique_ptr<QProcess> program;
  // Whether it takes the WireGuard tunnel and protection down as it goes, so that the service
  // stops with nothing up, also when the case failed.
  bool disconnects_at_end = false;

  ~DriverClient();

  // A command expected to succeed; its result (null when it failed, which fails the test).
  Json Call(const std::string& command, Json arguments = Json::object());
  // One raw channel call expected to succeed.
  Json Invoke(const char* channel, const char* method, Json arguments = nullptr);
  // Whether the driver reported the trace event with that code.
  bool Traced(const char* area, const char* name, const char* code) const;
};

// Puts the driver beside the service's client as its module, with the tray's icon the installation
// carries, and records the installation, so that the client asks the installed service.
::testing::AssertionResult InstallDriver(const host::testing::ServiceInNamespace& service,
                                         const std::filesystem::path& driver);

// The home and session folder of `uid` in the service's machine root, made for that user (root's
// exist already); false when they could not be made.
bool PrepareClientUser(const host::testing::ServiceInNamespace& service, uint32_t uid);

// The client started by `uid` in the service's namespace (its home, session folder and
// configuration made for another user), its driver connected; the reason in the failure.
// `extra_arguments` follow the driver's own on the program's command line (e.g. the account
// service's origin and roots); `environment` entries (VAR=value) follow the harness's own.
// `program` is the client started, the installed one when empty.
::testing::AssertionResult StartDriverClient(const host::testing::ServiceInNamespace& service,
                                             uint32_t uid, std::unique_ptr<DriverClient>& client,
                                             const std::vector<std::string>& extra_arguments = {},
                                             ClientDisplay display = ClientDisplay::kOffscreen,
                                             const std::vector<std::string>& environment = {},
                                             const std::filesystem::path& program = {},
                                             ClientTunDevice tun = ClientTunDevice::kMachine);

}  // namespace kivovpn::app::driver::testing
