// The user-space WireGuard device for real: wireguard-go with its control socket in the folder the
// caller's root gives, the machine's own folder as before, and two devices of one name at once in
// two folders.
#include "windows/runner/platform/network/wireguard_device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/testing/test_prerequisite.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/namespace_thread.h"
#include "windows/runner/platform/network/testing/network_lab.h"

namespace kivovpn::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStartTimeoutMs = 5000;

// A name of this run's own: the machine's folder is shared with whatever else runs here.
std::string RunName(const char* prefix) {
  return prefix + std::to_string(CurrentProcessId() % 1000000);
}

fs::path Socket(const fs::path& folder, const std::string& name) {
  return folder / (name + ".sock");
}

// The device's only peer, whose key tells the devices apart.
uint32_t ConfigureWithPeer(WireGuardDevice& device, uint8_t peer_key_byte) {
  WireGuardDeviceSettings settings;
  settings.private_key = SecretBytes(32, 0x11);
  settings.peer.public_key.fill(peer_key_byte);
  settings.peer.endpoint = "127.0.0.1:9";
  const auto request = BuildWireGuardSetRequest(settings);
  return request ? device.Configure(*request) : kErrorInvalidParameter;
}

// The keys of the peers the device in `folder` reports over its socket; empty when none answers.
std::vector<WireGuardKey> PeersOf(const fs::path& folder, const std::string& name) {
  constexpr std::string_view kGet = "get=1\n\n";
  SecretBytes reply;
  if (ExchangeWithWireGuardDevice(folder, name, SecretBytes(kGet.begin(), kGet.end()), reply) !=
      kErrorSuccess) {
    return {};
  }
  const auto state = ReadWireGuardGetReply(reply);
  std::vector<WireGuardKey> keys;
  if (state) {
    for (const WireGuardPeerState& peer : state->peers) keys.push_back(peer.public_key);
  }
  return keys;
}

WireGuardKey KeyOf(uint8_t byte) {
  WireGuardKey key;
  key.fill(byte);
  return key;
}

// The mount points of this process's mount namespace that name the program's own folder.
std::vector<std::string> MountsOnTheProgramsFolder() {
  std::vector<std::string> found;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // "id parent major:minor root mount-point ..."
    size_t field = 0;
    for (int skipped = 0; skipped < 4 && field != std::string::npos; ++skipped) {
      field = line.find(' ', field + 1);
    }
    if (field == std::string::npos) continue;
    const std::string point = line.substr(field + 1, line.find(' ', field + 1) - field - 1);
    if (point == "/run/wireguard" || point == kWireGuardProgramControlFolder) {
      found.push_back(point);
    }
  }
  return found;
}

TEST(WireGuardDevice, DevicesOfOneNameRunAtOnceWithTheirSocketsInTwoFolders) {
  std::string reason;
  const auto first_space = ScratchNamespace::Create(reason);
  const auto second_space = first_space ? ScratchNamespace::Create(reason) : nullptr;
  if (!second_space) return MissingPrerequisite(reason);
  const TempRoot first_root;
  const TempRoot second_root;
  const fs::path first = first_root.paths().WireGuardControlFolder();
  const fs::path second = second_root.paths().WireGuardControlFolder();
  const std::string name = RunName("kvdev");
  const fs::path machine_socket = Socket(kWireGuardProgramControlFolder, name);

  // A device goes with the thread that started it: the second runs while the first's thread waits.
  ASSERT_TRUE(RunInNamespaceThread(first_space->name(), [&] {
    uint32_t error = kErrorSuccess;
    const auto device = WireGuardDevice::Start(first, name, kStartTimeoutMs, error);
    ASSERT_TRUE(device) << error;
    ASSERT_EQ(ConfigureWithPeer(*device, 0x22), kErrorSuccess);
    ASSERT_TRUE(RunInNamespaceThread(second_space->name(), [&] {
      // The folder decides, not the namespace: the first folder's name is taken.
      uint32_t taken = kErrorSuccess;
      EXPECT_FALSE(WireGuardDevice::Start(first, name, kStartTimeoutMs, taken));
      EXPECT_EQ(taken, kErrorObjectAlreadyExists);

      const auto other = WireGuardDevice::Start(second, name, kStartTimeoutMs, error);
      ASSERT_TRUE(other) << error;
      ASSERT_EQ(ConfigureWithPeer(*other, 0x33), kErrorSuccess);
      EXPECT_EQ(PeersOf(first, name), std::vector<WireGuardKey>{KeyOf(0x22)});
      EXPECT_EQ(PeersOf(second, name), std::vector<WireGuardKey>{KeyOf(0x33)});
      EXPECT_TRUE(fs::is_socket(Socket(first, name)));
      EXPECT_TRUE(fs::is_socket(Socket(second, name)));
      EXPECT_FALSE(fs::exists(machine_socket));
      // The programs' mounts stay in their own namespaces.
      EXPECT_EQ(MountsOnTheProgramsFolder(), std::vector<std::string>{});
    }));
    // The second's socket went with it; the first still answers.
    EXPECT_FALSE(fs::exists(Socket(second, name)));
    EXPECT_EQ(PeersOf(first, name), std::vector<WireGuardKey>{KeyOf(0x22)});
  }));
  EXPECT_FALSE(fs::exists(Socket(first, name)));
}

// The machine root's folder is the program's own: its socket is where the machine's tools look.
TEST(WireGuardDevice, UnderTheMachineRootTheSocketIsWhereTheMachinesToolsLook) {
  std::string reason;
  const auto space = ScratchNamespace::Create(reason);
  if (!space) return MissingPrerequisite(reason);
  const fs::path folder = SystemPaths("/").WireGuardControlFolder();
  const std::string name = RunName("kvmac");
  ASSERT_TRUE(RunInNamespaceThread(space->name(), [&] {
    uint32_t error = kErrorSuccess;
    const auto device = WireGuardDevice::Start(folder, name, kStartTimeoutMs, error);
    ASSERT_TRUE(device) << error;
    ASSERT_EQ(ConfigureWithPeer(*device, 0x44), kErrorSuccess);
    EXPECT_TRUE(fs::is_socket(Socket(kWireGuardProgramControlFolder, name)));
    EXPECT_EQ(PeersOf(folder, name), std::vector<WireGuardKey>{KeyOf(0x44)});
  }));
  EXPECT_FALSE(fs::exists(Socket(kWireGuardProgramControlFolder, name)));
}

// A socket's path must fit a socket address (107 bytes and the terminator): a longer one is
// refused before anything is made or started, and never reached.
TEST(WireGuardDevice, RefusesAControlFolderTooLongForASocketAddress) {
  const TempRoot root;
  const std::string name = "KivoVPN";
  // The root, the folder's name and the socket's, with their two slashes.
  const size_t around = root.path().string().size() + 2 + name.size() + sizeof(".sock") - 1;
  const fs::path fits = root.path() / std::string(107 - around, 'f');
  const fs::path too_long = root.path() / std::string(108 - around, 'f');
  ASSERT_EQ(Socket(fits, name).string().size(), 107u);

  uint32_t error = kErrorSuccess;
  EXPECT_FALSE(WireGuardDevice::Start(too_long, name, kStartTimeoutMs, error));
  EXPECT_EQ(error, kErrorFilenameExceedsRange);
  EXPECT_FALSE(fs::exists(too_long));
  const SecretBytes get{'g', 'e', 't', '=', '1', '\n', '\n'};
  SecretBytes reply;
  EXPECT_EQ(ExchangeWithWireGuardDevice(too_long, name, get, reply), kErrorFilenameExceedsRange);
  // One that fits is only absent.
  EXPECT_EQ(ExchangeWithWireGuardDevice(fits, name, get, reply), kErrorFileNotFound);
}

}  // namespace
}  // namespace kivovpn::platform
