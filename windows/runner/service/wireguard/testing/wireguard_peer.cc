#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <iterator>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::wireguard::testing {
namespace {

namespace fs = std::filesystem;

std::string Base64(const std::array<uint8_t, 32>& bytes) {
  std::array<unsigned char, 45> text{};
  EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), 44);
}

}  // namespace

KeyPair MakeKeyPair() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), &EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &key) != 1) {
    return {};
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, &EVP_PKEY_free);
  std::array<uint8_t, 32> private_key{};
  std::array<uint8_t, 32> public_key{};
  size_t length = private_key.size();
  if (EVP_PKEY_get_raw_private_key(key, private_key.data(), &length) != 1) return {};
  length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1) return {};
  return {Base64(private_key), Base64(public_key)};
}

std::string UniqueName(const char* prefix) {
  return prefix + std::to_string(platform::CurrentProcessId() % 100000) +
         std::to_string(platform::SystemClock().NowMs() % 1000);
}

bool DeviceProcessRuns(const std::string& interface_name) {
  const std::string wanted = std::string("wireguard-go") + '\0' + "-f" + '\0' + interface_name;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string text((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    if (text.find(wanted) != std::string::npos) return true;
  }
  return false;
}

std::string InNamespace(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> argv{"ip", "netns", "exec", name};
  argv.insert(argv.end(), command.begin(), command.end());
  std::string output;
  platform::RunLabCommand(argv, &output);
  return output;
}

bool ServerPeer::Start(const platform::NetworkLab& lab, const fs::path& folder, const KeyPair& keys,
                       const std::string& client_public_key, std::string& reason) {
  Stop();
  name_ = UniqueName("kvs");
  process_ =
      platform::StartLabCommand({"ip", "netns", "exec", lab.server(), "wireguard-go", "-f", name_});
  if (!process_) return (reason = "wireguard-go did not start"), false;
  const fs::path socket = fs::path("/var/run/wireguard") / (name_ + ".sock");
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) platform::SystemSleeper().SleepMs(10);
  const fs::path key_file = folder / "server.key";
  {
    std::ofstream key(key_file);
    key << keys.private_key << "\n";
  }
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "exec", lab.server(), "wg", "set", name_, "private-key", key_file.string(),
       "listen-port", std::to_string(kPeerPort), "peer", client_public_key, "allowed-ips",
       std::string(kClientTunnelAddress) + "/32"},
      {"ip", "-n", lab.server(), "address", "add", std::string(kPeerTunnelAddress) + "/24", "dev",
       name_},
      {"ip", "-n", lab.server(), "link", "set", name_, "up"},
  };
  for (const auto& step : steps) {
    std::string output;
    if (platform::RunLabCommand(step, &output) != platform::kErrorSuccess) {
      return (reason = step[0] + " " + step[1] + ": " + output), false;
    }
  }
  return true;
}

void ServerPeer::Stop() {
  if (!process_) return;
  process_->Terminate();
  process_->Join();
  process_.reset();
}

}  // namespace kivovpn::wireguard::testing
