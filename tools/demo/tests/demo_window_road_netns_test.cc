// The demo's road driven through the real window: the real kivovpn_windows with the real module,
// started in the world's client namespace on the test's X server, found by its controls' object
// names and clicked and typed into as a person would. Each step leaves a screenshot in the build
// folder and checks what the window says, in the language it was started in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/testing/driver/testing/lab_loss.h"
#include "tools/demo/demo_world.h"
#include "tools/demo/testing/road_trace.h"
#include "tools/demo/testing/window_driver.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/testing/lab_capture.h"
#include "windows/runner/platform/network/testing/lab_packet.h"
#include "windows/runner/platform/network/testing/network_lab.h"
#include "windows/runner/service/host/tests/service_in_namespace.h"
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

namespace kivovpn::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::NetworkLab;
using testing::ShownItem;
using testing::WindowDriver;

constexpr auto kShown = 20s;
constexpr auto kConnected = 60s;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// How the program starts. The window has no settings page yet: the theme and the protocol are left
// in the settings store as a person's earlier choice would have left them.
struct Look {
  const char* language;  // LANG for the program, which follows the system's language
  const char* theme;
  const char* protocol;  // the locations offer only those of the chosen protocol
};

constexpr Look kFrenchLight{"fr_FR.UTF-8", "light", "wireguard"};
constexpr Look kEnglishDark{"en_GB.UTF-8", "dark", "wireguard"};
constexpr Look kArabicDark{"ar_SA.UTF-8", "dark", "openvpn"};
// The status titles "Non protégé" and "Protégé" in the Arabic catalogue.
constexpr char kArabicNotProtected[] = "غير محمي";
constexpr char kArabicProtected[] = "محمي";

class WindowRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      return platform::MissingPrerequisite("no X server (run under the XVFB wrapper)");
    }
    if (!testing::RunXdotool({"version"})) {
      return platform::MissingPrerequisite("no xdotool (Debian package xdotool: ./scripts/setup)");
    }
    std::string reason;
    const Clock::time_point building = Clock::now();
    world_ = DemoWorld::Build({.module = KIVOVPN_APP_MODULE, .client_uid = 0}, reason);
    if (!world_) return platform::MissingPrerequisite("no demo world here: " + reason);
    figures_ << "road: world set up (namespaces, service install, peers, account service) in "
             << Seconds(Clock::now() - building) << " s\n";
    std::string folder = (fs::temp_directory_path() / "kivovpn-road-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    private_folder_ = folder;
    // Only this run's screenshots and figures are left there.
    std::error_code error;
    fs::remove_all(KIVOVPN_ROAD_SHOTS, error);
    fs::create_directories(KIVOVPN_ROAD_SHOTS);
  }

  void TearDown() override {
    std::error_code copied;
    if (HasFailure() && window_) {
      Shot("road-failure");
      fs::copy_file(window_->log(), fs::path(KIVOVPN_ROAD_SHOTS) / "road-failure-client.log",
                    fs::copy_options::overwrite_existing, copied);
    }
    // The module's trace of the whole road (times and outcomes, no free text), for the figures.
    if (world_) {
      if (const std::optional<fs::path> trace = TraceFile()) {
        fs::copy_file(*trace, fs::path(KIVOVPN_ROAD_SHOTS) / "diagnostic.log",
                      fs::copy_options::overwrite_existing, copied);
      }
    }
    window_.reset();
    world_.reset();
    std::error_code error;
    if (!private_folder_.empty()) fs::remove_all(private_folder_, error);
    std::ofstream out(fs::path(KIVOVPN_ROAD_SHOTS) / "figures.txt", std::ios::trunc);
    out << figures_.str();
    std::cout << figures_.str();
  }

  // The program started afresh with this look; the theme as a person's earlier choice left it.
  void StartWindow(const Look& look) {
    const platform::SystemPaths& paths = world_->service().root().paths();
    const secure_store::SecureStore store(paths, platform::SystemClock(),
                                          platform::SystemSleeper());
    for (const auto& [key, value] :
         {std::pair{"theme_mode", look.theme}, std::pair{"vpn_protocol", look.protocol}}) {
      const std::string text = value;
      ASSERT_TRUE(store.Write(key, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
          << key;
    }
    std::string reason;
    window_ = WindowDriver::Start({.program = world_->client_program(),
                                   .network_namespace = world_->lab().client(),
                                   .root = world_->root(),
                                   .private_folder = private_folder_,
                                   .environment = {std::string("LANG=") + look.language}},
                                  reason);
    ASSERT_TRUE(window_) << reason;
    // The page logs its first frame once it was swapped to the screen.
    const std::optional<double> first_frame =
        window_->WaitForLogLine("kivovpn.ui", "connection page first frame swapped", 60s);
    const std::optional<double> resident = window_->ResidentMiB();
    ASSERT_TRUE(first_frame && resident) << "no first frame; see " << window_->log();
    figures_ << "road: start (" << look.language << ", " << look.theme << ", " << look.protocol
             << ") to the connection page's first frame " << *first_frame << " s, resident "
             << *resident << " MiB then\n";
  }

  // The module's trace file in the world's machine root, once the module wrote one.
  std::optional<fs::path> TraceFile() {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(world_->root(), error)) {
      if (entry.path().filename() == "diagnostic.log") return entry.path();
    }
    return std::nullopt;
  }

  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    const std::optional<fs::path> file = TraceFile();
    if (!file) return lines;
    std::ifstream in(*file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void Shot(const std::string& name) {
    const fs::path file = fs::path(KIVOVPN_ROAD_SHOTS) / (name + ".png");
    EXPECT_TRUE(window_->Screenshot(file)) << file;
  }

  std::string TextOf(const std::string& name) {
    const std::optional<ShownItem> item = window_->Visible(name);
    return item ? item->text : "(" + name + " not shown)";
  }

  // Waits for the connection page's title to read `title`.
  bool WaitForTitle(const std::string& title, std::chrono::milliseconds timeout) {
    return window_
        ->WaitFor(
            "connection-title", [&](const ShownItem& item) { return item.text == title; }, timeout)
        .has_value();
  }

  void OpenLocationsAndPick(const std::string& country) {
    // A click while a dialog still fades out lands on its overlay: clicked again until it shows.
    bool listed = false;
    for (int attempt = 0; attempt < 5 && !listed; ++attempt) {
      ASSERT_TRUE(window_->Click("navLocations"));
      listed = window_->WaitVisible("locationList", 2s).has_value();
    }
    ASSERT_TRUE(listed);
    // The list comes from the account service on the page's first showing.
    ASSERT_TRUE(window_->Click("location-select-country-" + country, kShown));
    // Picked while connected, the change asks first.
    if (window_->WaitVisible("confirmDialogConfirm", 1500ms)) {
      ASSERT_TRUE(window_->Click("confirmDialogConfirm"));
    }
    ASSERT_TRUE(window_->Click("navConnection"));
  }

  // The page through the tunnel, and nothing but the tunnel on the client's link meanwhile.
  void FetchThroughTunnel(const std::string& tunnel_prefix, uint16_t server_port,
                          double* seconds_from) {
    uint32_t error = platform::kErrorSuccess;
    const NetworkLab& lab = world_->lab();
    const std::unique_ptr<platform::LabCapture> capture =
        platform::LabCapture::Start(lab.internet(), lab.internet_client_link(), error);
    ASSERT_TRUE(capture) << error;
    const std::string page = world_->FetchPage(0);
    if (seconds_from != nullptr) *seconds_from = Seconds(Clock::now() - action_);
    EXPECT_NE(page.find("from " + tunnel_prefix), std::string::npos) << page;
    const auto tunnel = [&](const platform::LabPacket& packet) {
      return packet.protocol == 17 && packet.source == NetworkLab::kClientAddress &&
             packet.destination == NetworkLab::kServerAddress &&
             packet.destination_port == server_port;
    };
    std::vector<platform::LabPacket> crossed = capture->Packets();
    for (int poll = 0; poll < 40 && std::none_of(crossed.begin(), crossed.end(), tunnel); ++poll) {
      std::this_thread::sleep_for(50ms);
      crossed = capture->Packets();
    }
    EXPECT_TRUE(std::any_of(crossed.begin(), crossed.end(), tunnel));
    EXPECT_EQ(platform::LeakedPackets(crossed, tunnel), std::vector<platform::LabPacket>{});
    EXPECT_EQ(capture->UnreadablePackets(), 0u);
  }

  // Connects with the primary action; the seconds to the title's `connected`.
  void Connect(const std::string& connected, double* seconds) {
    ASSERT_TRUE(window_->WaitFor(
        "connection-primary-action", [](const ShownItem& item) { return item.enabled; }, kShown));
    // Timed from the click itself, not from the driver's wait for the button to stand still.
    const auto clicking = [this] {
      action_ = Clock::now();
      action_utc_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    };
    ASSERT_TRUE(window_->Click("connection-primary-action", kShown, clicking));
    ASSERT_TRUE(WaitForTitle(connected, kConnected))
        << "title: " << TextOf("connection-title") << "; detail: " << TextOf("connection-detail");
    if (seconds != nullptr) *seconds = Seconds(Clock::now() - action_);
  }

  // Connects over OpenVPN and fetches the page through it; the figures and the module's trace of
  // where the time went, under `road`.
  void ConnectOverOpenVpn(const std::string& road) {
    double connected = 0;
    double fetched = 0;
    ASSERT_NO_FATAL_FAILURE(Connect(kArabicProtected, &connected));
    EXPECT_TRUE(ShowsText("connection-protocol-text", "OpenVPN"))
        << TextOf("connection-protocol-text");
    ASSERT_NO_FATAL_FAILURE(FetchThroughTunnel("10.8.0.", 1194, &fetched));
    const std::optional<testing::OpenVpnRoadStages> stages =
        testing::ReadOpenVpnRoadStages(TraceLines(), action_utc_us_);
    figures_ << "road: primary action to connected (OpenVPN, " << road << ") " << connected
             << " s\n"
             << "road: primary action to the page fetched (OpenVPN, " << road << ") " << fetched
             << " s\n"
             << "road: OpenVPN's time in the module's trace (" << road << "): "
             << (stages ? testing::DescribeOpenVpnRoadStages(*stages) : "(stages not traced)")
             << "\n";
  }

  // Whether any visible object so named shows `part` in its text.
  bool ShowsText(const std::string& name, const std::string& part) {
    for (const ShownItem& item : window_->Find(name)) {
      if (item.visible && item.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  bool WaitForText(const std::string& name, const std::string& part,
                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!ShowsText(name, part)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  bool WaitGone(const std::string& name) {
    const auto deadline = Clock::now() + kShown;
    while (window_->Visible(name)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  bool ShowsLocation(const std::string& city) {
    return window_
        ->WaitFor(
            "connection-location-name",
            [&](const ShownItem& item) { return item.text.find(city) != std::string::npos; },
            kShown)
        .has_value();
  }

  // Disconnects with the primary action.
  void Disconnect(const std::string& disconnected) {
    ASSERT_TRUE(window_->Click("connection-primary-action"));
    ASSERT_TRUE(WaitForTitle(disconnected, kConnected)) << TextOf("connection-title");
    EXPECT_EQ(world_->FetchPage(0), "");
  }

  // Quits with the control so named and answers the exit dialog, as a person would; waits for
  // the program to end.
  void QuitWith(const std::string& control) {
    ASSERT_TRUE(window_->Click(control));
    // The exit dialog asks; answered once it stands still.
    const auto deadline = Clock::now() + 30s;
    while (window_->running() && Clock::now() < deadline) {
      if (window_->WaitFor(
              "exitDialogQuit", [](const ShownItem& item) { return item.enabled; }, 500ms)) {
        window_->Click("exitDialogQuit", 1s);
      }
      window_->WaitForExit(1s);
    }
    EXPECT_TRUE(window_->WaitForExit(1s)) << "the program did not quit";
    window_.reset();
  }

  // Through the account dialog.
  void Quit() {
    ASSERT_TRUE(window_->Click("sidebarAccountBlock"));
    ASSERT_NO_FATAL_FAILURE(QuitWith("accountQuit"));
  }

  std::unique_ptr<DemoWorld> world_;
  fs::path private_folder_;
  std::unique_ptr<WindowDriver> window_;
  Clock::time_point action_;
  int64_t action_utc_us_ = 0;  // the same moment on the trace's clock
  std::ostringstream figures_;
};

TEST_F(WindowRoad, SignsInConnectsEachProtocolAndLeavesNothing) {
  // 1. Nothing stored: the sign-in dialog; signed in with the account's e-mail and password.
  ASSERT_NO_FATAL_FAILURE(StartWindow(kFrenchLight));
  ASSERT_TRUE(window_->WaitVisible("signInDialog", kShown));
  ASSERT_TRUE(window_->Click("emailField"));
  ASSERT_TRUE(window_->Type(kDemoEmail));
  ASSERT_TRUE(window_->Click("passwordField"));
  ASSERT_TRUE(window_->Type(kDemoPassword));
  Shot("road-1-sign-in-fr-light");
  ASSERT_TRUE(window_->Click("signInButton"));
  ASSERT_TRUE(WaitForTitle("Non protégé", kShown)) << TextOf("connection-title");
  EXPECT_TRUE(WaitGone("signInDialog"));

  // 2. The WireGuard-only location, connected; the page through the tunnel.
  ASSERT_NO_FATAL_FAILURE(OpenLocationsAndPick("CH"));
  EXPECT_TRUE(window_->WaitFor(
      "connection-location-name",
      [](const ShownItem& item) { return item.text.find("Zurich") != std::string::npos; }, kShown))
      << TextOf("connection-location-name");
  double wireguard_connected = 0;
  double wireguard_fetched = 0;
  ASSERT_NO_FATAL_FAILURE(Connect("Protégé", &wireguard_connected));
  ASSERT_NO_FATAL_FAILURE(FetchThroughTunnel(wireguard::testing::kClientTunnelAddress,
                                             wireguard::testing::kPeerPort, &wireguard_fetched));
  EXPECT_TRUE(ShowsText("connection-protocol-text", "WireGuard"))
      << TextOf("connection-protocol-text");
  Shot("road-2-connected-wireguard-fr-light");
  figures_ << "road: primary action to connected (WireGuard) " << wireguard_connected << " s\n"
           << "road: primary action to the page fetched (WireGuard) " << wireguard_fetched
           << " s\n";
  // Quitting leaves a tunnel up (the service holds it): the person disconnects first.
  ASSERT_NO_FATAL_FAILURE(Disconnect("Non protégé"));
  ASSERT_NO_FATAL_FAILURE(Quit());

  // 3. Dark, in English, signed in from the stored session: the WireGuard tunnel lost while its
  // peer is away, the kill switch holding, and the tunnel back by itself once the peer is.
  ASSERT_NO_FATAL_FAILURE(StartWindow(kEnglishDark));
  ASSERT_TRUE(WaitForTitle("Not protected", kShown)) << TextOf("connection-title");
  EXPECT_TRUE(ShowsLocation("Zurich")) << TextOf("connection-location-name");
  ASSERT_NO_FATAL_FAILURE(Connect("Protected", nullptr));
  app::driver::testing::PeerLink peer(world_->lab());
  ASSERT_TRUE(peer.Down());
  // WireGuard says nothing of a peer that went away (the service gives it minutes of unanswered
  // traffic); the tunnel's own process ending is a loss the service sees at once.
  ASSERT_TRUE(app::driver::testing::EndTunnelServiceProcess(world_->service()));
  ASSERT_TRUE(WaitForText("noticeMessage", "The VPN connection was interrupted", kShown))
      << "title: " << TextOf("connection-title") << "; notice: " << TextOf("noticeMessage");
  EXPECT_EQ(TextOf("connection-title"), "Traffic blocked");
  Shot("road-3-peer-lost-en-dark");
  {
    // Meanwhile nothing but the tunnel's own attempts crosses the client's link.
    uint32_t error = platform::kErrorSuccess;
    const NetworkLab& lab = world_->lab();
    const std::unique_ptr<platform::LabCapture> capture =
        platform::LabCapture::Start(lab.internet(), lab.internet_client_link(), error);
    ASSERT_TRUE(capture) << error;
    EXPECT_EQ(world_->FetchPage(0), "");
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(platform::LeakedPackets(capture->Packets(),
                                      [](const platform::LabPacket& packet) {
                                        return packet.protocol == 17 &&
                                               packet.source == NetworkLab::kClientAddress &&
                                               packet.destination == NetworkLab::kServerAddress &&
                                               packet.destination_port ==
                                                   wireguard::testing::kPeerPort;
                                      }),
              std::vector<platform::LabPacket>{});
    EXPECT_EQ(capture->UnreadablePackets(), 0u);
  }
  ASSERT_TRUE(peer.Up());
  ASSERT_TRUE(WaitForTitle("Protected", kConnected))
      << "title: " << TextOf("connection-title") << "; notice: " << TextOf("noticeMessage");
  ASSERT_NO_FATAL_FAILURE(FetchThroughTunnel(wireguard::testing::kClientTunnelAddress,
                                             wireguard::testing::kPeerPort, nullptr));
  Shot("road-3-reconnected-en-dark");

  ASSERT_NO_FATAL_FAILURE(Disconnect("Not protected"));
  ASSERT_NO_FATAL_FAILURE(Quit());

  // 4. Right to left, with OpenVPN the chosen protocol (which the list's OpenVPN-only location
  // needs): that location picked, connected with the primary action, the page through it, twice.
  ASSERT_NO_FATAL_FAILURE(StartWindow(kArabicDark));
  ASSERT_TRUE(WaitForTitle(kArabicNotProtected, kShown)) << TextOf("connection-title");
  ASSERT_NO_FATAL_FAILURE(OpenLocationsAndPick("FR"));
  EXPECT_TRUE(ShowsLocation("Paris")) << TextOf("connection-location-name");
  // The device was bound to the WireGuard location: the first connection moves it there, at the
  // pace the service's Retry-After sets; the second finds it there already.
  ASSERT_NO_FATAL_FAILURE(ConnectOverOpenVpn("with the device's move"));
  ASSERT_NO_FATAL_FAILURE(Disconnect(kArabicNotProtected));
  ASSERT_NO_FATAL_FAILURE(ConnectOverOpenVpn("no move"));
  Shot("road-4-connected-openvpn-ar-dark");

  // 5. Disconnected, signed out and quit; nothing of the client or its tunnels is left in the
  // namespaces.
  ASSERT_NO_FATAL_FAILURE(Disconnect(kArabicNotProtected));
  ASSERT_TRUE(window_->Click("sidebarAccountBlock"));
  ASSERT_TRUE(window_->Click("accountSignOut"));
  if (window_->WaitVisible("confirmDialogConfirm", 1500ms)) {
    ASSERT_TRUE(window_->Click("confirmDialogConfirm"));
  }
  ASSERT_TRUE(window_->WaitVisible("signInDialog", kShown));
  Shot("road-5-signed-out-ar-dark");
  ASSERT_NO_FATAL_FAILURE(QuitWith("quitButton"));
  std::vector<std::string> left;
  for (const int pid : ProcessesInNamespaces({world_->lab().client()})) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    if (name != "kivovpn-service") left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace kivovpn::demo
