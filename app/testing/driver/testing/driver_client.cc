/*
 * Installs the driver beside the service's client, starts that client in the service's namespace
 * and carries commands to it. `InstallDriver` comes first, once for a machine root;
 * `StartDriverClient` then listens on a socket, launches the program through a chain of wrapper
 * commands and waits for the driver to connect. From there `Call`, `Invoke` and `Traced` work
 * through `peer`. The destructor closes the socket, which makes the program quit, and checks how
 * it ended.
 */
#include "app/testing/driver/testing/driver_client.h"

#include <QStringList>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "windows/runner/common/registry_paths.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/installer_registry.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::app::driver::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kConnectWait{60};

std::filesystem::path InstallFolder(const host::testing::ServiceInNamespace& service) {
  return service.root().paths().ProgramFiles() / "KivoVPN";
}

// How the program ended, for a failure's message.
std::string ProgramEnd(QProcess& program) {
  if (program.state() != QProcess::NotRunning) return "still runs";
  return "ended with " + std::to_string(program.exitCode()) +
         (program.exitStatus() == QProcess::CrashExit ? " (crashed)" : "");
}

// Another user's session folder, made by that user under the root's.
bool MakeSessionFolder(const platform::SystemPaths& paths, uint32_t uid) {
  const fs::path session = paths.SessionRun(uid);
  std::error_code error;
  // The user can make the folder, and so own it, only while the parent is open to all; the sticky
  // bit keeps users from removing each other's folders meanwhile. 0755 comes back after the
  // impersonation ends, as the parent is not the user's to change.
  fs::permissions(session.parent_path(), fs::perms(01777), error);
  bool made = false;
  {
    const platform::ImpersonationScope as_user(platform::CallerToken::FromUid(uid));
    // Made once for a user, by whoever prepares the user first.
    made =
        as_user.ok() && (fs::create_directory(session, error) || fs::is_directory(session, error));
    fs::permissions(session, fs::perms(0700), error);
  }
  fs::permissions(session.parent_path(), fs::perms(0755), error);
  return made;
}

}  // namespace

bool IsTrace(const Json& event, const char* area, const char* name) {
  return event.value("event", "") == "trace" && event.value("area", "") == area &&
         event.value("name", "") == name;
}

DriverClient::~DriverClient() {
  if (disconnects_at_end && peer && peer->connected()) {
    peer->Send("channel.invoke", {{"channel", kWireGuardChannel}, {"method", "disconnect"}});
  }
  // Closing the socket is what makes `DriverSession` ask the program to quit, so it must come
  // before the wait below, which would otherwise run out its 30 seconds.
  peer.reset();
  // No process exists when the start failed early. A finished one must be left out too, since
  // `waitForFinished` gives false for it, which would read as a program that outlived its test.
  if (!program || program->state() == QProcess::NotRunning) return;
  // Without its test the program quits by itself, and cleanly (under the sanitizers a leak would
  // show in its exit code).
  const bool quit = program->waitForFinished(30'000);
  EXPECT_TRUE(quit) << "the program outlived its test";
  if (!quit) {
    // The second wait collects the killed process before the `QProcess` goes. The exit checks are
    // skipped, as a killed program would only fail them again.
    program->kill();
    program->waitForFinished(10'000);
    return;
  }
  EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program->exitCode(), 0);
}

Json DriverClient::Call(const std::string& command, Json arguments) {
  std::string failure;
  std::optional<Json> result = peer->Call(command, std::move(arguments), failure);
  EXPECT_TRUE(result) << failure;
  return result ? *result : Json();
}

Json DriverClient::Invoke(const char* channel, const char* method, Json arguments) {
  Json call{{"channel", channel}, {"method", method}};
  if (!arguments.is_null()) call["arguments"] = std::move(arguments);
  return Call("channel.invoke", std::move(call));
}

bool DriverClient::Traced(const char* area, const char* name, const char* code) const {
  for (const Json& event : peer->events()) {
    // A trace without a code carries null, which equals no string, so it is not found here.
    if (IsTrace(event, area, name) && event.value("code", Json()) == code) return true;
  }
  return false;
}

::testing::AssertionResult InstallDriver(const host::testing::ServiceInNamespace& service,
                                         const fs::path& driver) {
  const platform::SystemPaths& paths = service.root().paths();
  const fs::path folder = InstallFolder(service);
  if (const uint32_t recorded = platform::RecordInstalledComponent(
          paths, common::kServiceComponentCode, "{7E1F3A52-0C4B-4D8E-A6F9-2B5C8D1E4F70}",
          (folder / "kivovpn-service").string());
      recorded != platform::kErrorSuccess) {
    return ::testing::AssertionFailure() << "installer record: " << recorded;
  }
  std::error_code error;
  fs::create_directories(folder / "data", error);
  fs::permissions(folder / "data", fs::perms(0755), error);
  // With no overwrite option the copy fails when `app.so` is already there, while the icon below
  // may be there before.
  if (!fs::copy_file(driver, folder / "data/app.so", error)) {
    return ::testing::AssertionFailure() << "cannot copy the driver: " << error.message();
  }
  // The client may run as another user, who has to read the module whatever mode the copy brought
  // along.
  fs::permissions(folder / "data/app.so", fs::perms(0644), error);
  const fs::path icon = fs::path(KIVOVPN_BROKER_TEST_CLIENT).parent_path() / "kivovpn_tray.ico";
  if (!fs::copy_file(icon, folder / "kivovpn_tray.ico", fs::copy_options::overwrite_existing,
                     error)) {
    return ::testing::AssertionFailure() << "cannot copy the tray's icon: " << error.message();
  }
  fs::create_directories(paths.SessionRun(0).parent_path(), error);
  fs::permissions(paths.SessionRun(0).parent_path(), fs::perms(0755), error);
  return ::testing::AssertionSuccess();
}

bool PrepareClientUser(const host::testing::ServiceInNamespace& service, uint32_t uid) {
  return uid == 0 ||
         (service.root().MakeUserHome(uid) && MakeSessionFolder(service.root().paths(), uid));
}

::testing::AssertionResult StartDriverClient(const host::testing::ServiceInNamespace& service,
                                             uint32_t uid, std::unique_ptr<DriverClient>& client,
                                             const std::vector<std::string>& extra_arguments,
                                             ClientDisplay display,
                                             const std::vector<std::string>& environment,
                                             const fs::path& program, ClientTunDevice tun) {
  const platform::SystemPaths& paths = service.root().paths();
  const std::string root = service.root().path().string();
  // Handed to the caller before anything can fail, so that on failure too its destructor ends
  // whatever was started.
  client = std::make_unique<DriverClient>();
  if (!PrepareClientUser(service, uid)) {
    return ::testing::AssertionFailure() << "no home or session folder for " << uid;
  }
  // The peer listens before the program starts, since the program gets the socket as an argument.
  // The uid in the name gives each user's client its own, and another user's client needs a socket
  // open to it.
  client->peer = std::make_unique<DriverPeer>(
      service.root().path() / ("driver-" + std::to_string(uid) + ".socket"),
      uid == 0 ? DriverPeerAccess::kOwnUser : DriverPeerAccess::kAnyUser);
  if (!client->peer->listening()) return ::testing::AssertionFailure() << "the peer cannot listen";
  // With uid 1000 and a root-only TUN device the whole reads: nsenter --net, unshare --mount, sh
  // -c with its script, setpriv --reuid=1000, env with its entries, the program, the driver's
  // argument, the extra arguments.
  QStringList arguments{QString::fromStdString("--net=/run/netns/" + service.namespace_name())};
  // Placed ahead of `setpriv`, since mounting and `mknod` need the privileges given up there. The
  // last "sh" becomes the script's `$0`, so `"$@"` is exactly the rest of the chain.
  if (tun == ClientTunDevice::kRootOnly) {
    // A fresh /dev/net holding the kernel's TUN device (10, 200) at 0600, seen by this program
    // alone; the service, outside this mount namespace, opens the machine's.
    arguments << "unshare"
              << "--mount"
              << "--propagation=private"
              << "sh"
              << "-c"
              << "mount -t tmpfs -o mode=0755 kivovpn-tun /dev/net && "
                 "mknod -m 0600 /dev/net/tun c 10 200 && exec \"$@\""
              << "sh";
  }
  if (uid != 0) {
    // An ordinary desktop user: no capability at all.
    arguments << "setpriv" << QString("--reuid=%1").arg(uid) << QString("--regid=%1").arg(uid)
              << "--clear-groups"
              << "--inh-caps=-all";
  }
  const std::string config =
      uid == 0 ? root + "/config" : (paths.UserHome(uid) / ".config").string();
  arguments << "env"
            << "-u"
            << "XDG_RUNTIME_DIR" << QString::fromStdString("KIVOVPN_ROOT=" + root)
            << QString::fromStdString("XDG_CONFIG_HOME=" + config)
            << (display == ClientDisplay::kXServer ? "QT_QPA_PLATFORM=xcb"
                                                   : "QT_QPA_PLATFORM=offscreen")
            << "QT_QUICK_BACKEND=software"
            // The program quits when its test goes, often with a runtime verification's channel
            // call in flight: an abandoned call stays suspended by design and its frames go with
            // the process, which the leak check at exit would report (the module's own tests
            // check its leaks).
            << "LSAN_OPTIONS=detect_leaks=0";
  // These must stand before the program's path: `env` takes the first word without an equals sign
  // as the command.
  for (const std::string& entry : environment) arguments << QString::fromStdString(entry);
  const fs::path started = program.empty() ? InstallFolder(service) / "kivovpn_windows" : program;
  arguments << QString::fromStdString(started.string())
            << QString::fromStdString(client->peer->Argument());
  for (const std::string& extra : extra_arguments) arguments << QString::fromStdString(extra);
  client->program = std::make_unique<QProcess>();
  client->program->setProcessChannelMode(QProcess::ForwardedChannels);
  // Each wrapper replaces itself with the next command, so the process held here becomes the
  // client itself: `exitCode` and `kill` in the destructor reach it and not a parent.
  client->program->start("nsenter", arguments);
  if (!client->program->waitForStarted()) {
    return ::testing::AssertionFailure() << "the program did not start";
  }
  // A started `nsenter` proves little: a wrapper or program that fails later shows up here, with
  // its exit in the message.
  if (!client->peer->Accept(kConnectWait)) {
    return ::testing::AssertionFailure()
           << "the driver never connected; the program " << ProgramEnd(*client->program);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kivovpn::app::driver::testing
