/*
 * Runs a wireguard-go device as the far end of a test tunnel and makes the keys and names it
 * needs. Start launches the process, waits for its control socket and then configures it with the
 * wg and ip commands. AddPeer talks to that socket directly and works only between Start and Stop.
 * Whether a peer runs is told by its process pointer alone, which Stop clears.
 */
#include "windows/runner/service/wireguard/testing/wireguard_peer.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/network/testing/lab_command.h"

namespace kivovpn::wireguard::testing {
namespace {

namespace fs = std::filesystem;

std::string Base64(const std::array<uint8_t, 32>& bytes) {
  // 32 bytes encode to 44 characters, the last one padding, and EVP_EncodeBlock also writes a
  // terminating zero, hence 45.
  std::array<unsigned char, 45> text{};
  EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), 44);
}

// The control socket's form of a Base64 key: 64 lowercase hexadecimal digits.
std::optional<std::string> HexKey(const std::string& base64) {
  if (base64.size() != 44) return std::nullopt;
  std::array<unsigned char, 33> bytes{};
  // EVP_DecodeBlock counts padding as data: 44 characters give 44 / 4 * 3 = 33 bytes, of which the
  // last is filler. The loop below therefore takes only 32.
  if (EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(base64.data()), 44) !=
      33) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < 32; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0xf]);
  }
  return hex;
}

fs::path ControlSocket(const std::string& name) {
  return fs::path("/var/run/wireguard") / (name + ".sock");
}

}  // namespace

KeyPair MakeKeyPair() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), &EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &key) != 1) {
    // A failure at any step gives a pair of empty strings, which the caller has to check for.
    return {};
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, &EVP_PKEY_free);
  std::array<uint8_t, 32> private_key{};
  std::array<uint8_t, 32> public_key{};
  // Each call takes the buffer's size in `length` and overwrites it with the size written, so it
  // is set again for the second key.
  size_t length = private_key.size();
  if (EVP_PKEY_get_raw_private_key(key, private_key.data(), &length) != 1) return {};
  length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1) return {};
  return {Base64(private_key), Base64(public_key)};
}

std::string UniqueName(const char* prefix) {
  // The process's id sets it apart from every other running process's names, the count from this
  // process's others (a test may run two peers at once); the separator keeps the two apart.
  static std::atomic<uint32_t> made{0};
  // The remainders bound the length: process 1234567 making its third name with prefix "kvs" gets
  // "kvs34567n2". With that prefix a name has at most 12 characters, within Linux's limit of 15
  // for an interface name.
  return prefix + std::to_string(platform::CurrentProcessId() % 100000) + "n" +
         std::to_string(made++ % 1000);
}

bool DeviceProcessRuns(const std::string& namespace_name, const std::string& interface_name) {
  // /proc separates the arguments of a command line with zero bytes, so the search text must
  // contain them too.
  const std::string wanted = std::string("wireguard-go") + '\0' + "-f" + '\0' + interface_name;
  const fs::path space = fs::path("/run/netns") / namespace_name;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code elsewhere;
    // Compares the namespace files themselves, not their paths. Entries of /proc that are not
    // processes, and processes that have ended or may not be read, come out as not equivalent and
    // are passed over.
    if (!fs::equivalent(entry.path() / "ns/net", space, elsewhere)) continue;
    // Read through the stream, not its buffer: a process that ends meanwhile fails the read
    // (ESRCH), which the buffer throws and the stream only records.
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text(4096, '\0');
    cmdline.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to what was read, so the filler zeros cannot take part in the search.
    text.resize(static_cast<size_t>(cmdline.gcount()));
    if (text.find(wanted) != std::string::npos) return true;
  }
  return false;
}

std::string InNamespace(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> argv{"ip", "netns", "exec", name};
  argv.insert(argv.end(), command.begin(), command.end());
  std::string output;
  // The command's result is dropped: a failed command shows only in the output it left.
  platform::RunLabCommand(argv, &output);
  return output;
}

bool ServerPeer::Start(const platform::NetworkLab& lab, const fs::path& folder, const KeyPair& keys,
                       const std::string& client_public_key, std::string& reason) {
  // A peer can be started again: the old device ends first, and the new one gets a fresh name and
  // so a fresh socket path.
  Stop();
  name_ = UniqueName("kvs");
  process_ =
      platform::StartLabCommand({"ip", "netns", "exec", lab.server(), "wireguard-go", "-f", name_});
  if (!process_) return (reason = "wireguard-go did not start"), false;
  const fs::path socket = ControlSocket(name_);
  // The socket appears once the device can be configured. The wait ends after 500 rounds of 10 ms,
  // about 5 seconds, and reports nothing itself; the steps below do.
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) platform::SystemSleeper().SleepMs(10);
  const fs::path key_file = folder / "server.key";
  {
    // The inner block closes the stream, so the key is on file before wg reads it.
    std::ofstream key(key_file);
    key << keys.private_key << "\n";
  }
  fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> device{"ip", "netns", "exec", lab.server(), "wg", "set", name_};
  device.insert(device.end(),
                {"private-key", key_file.string(), "listen-port", std::to_string(kPeerPort)});
  if (!client_public_key.empty()) {
    device.insert(device.end(), {"peer", client_public_key, "allowed-ips",
                                 std::string(kClientTunnelAddress) + "/32"});
  }
  const std::vector<std::vector<std::string>> steps = {
      device,
      {"ip", "-n", lab.server(), "address", "add", std::string(kPeerTunnelAddress) + "/24", "dev",
       name_},
      {"ip", "-n", lab.server(), "link", "set", name_, "up"},
  };
  for (const auto& step : steps) {
    std::string output;
    if (platform::RunLabCommand(step, &output) != platform::kErrorSuccess) {
      // The process is kept after a failed step; the next Start, Stop or the destructor ends it.
      return (reason = step[0] + " " + step[1] + ": " + output), false;
    }
  }
  return true;
}

// The device lives in another network namespace, but a Unix socket with a file path is reached
// through the file system, so no namespace has to be entered.
bool ServerPeer::AddPeer(const std::string& client_public_key, const std::string& allowed_ip,
                         std::string& reason) {
  if (!process_) return (reason = "the device does not run"), false;
  const std::optional<std::string> key = HexKey(client_public_key);
  if (!key) return (reason = "not a WireGuard key"), false;
  const std::string path = ControlSocket(name_).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the field is refused too, since the terminating zero copied below needs a
  // place.
  if (path.size() >= sizeof(address.sun_path)) return (reason = "control socket path"), false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return (reason = std::strerror(errno)), false;
  // Closes the socket on every return from here on.
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closing{fd};
  // The device answers at once; a stuck one must not hold its caller for long.
  const timeval wait{.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return (reason = "control socket: " + std::string(std::strerror(errno))), false;
  }
  // An empty line ends the request. Without replace_peers, the peers the device already has stay
  // as they are.
  const std::string request = "set=1\npublic_key=" + *key + "\nallowed_ip=" + allowed_ip + "\n\n";
  for (size_t sent = 0; sent < request.size();) {
    // A stream socket may accept only part of the request, so the loop sends the rest.
    // MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would end the
    // test process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return (reason = "control socket: " + std::string(std::strerror(errno))), false;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  // The answer may come in pieces and ends with an empty line; a closed connection or the 2-second
  // timeout ends the reading as well.
  while (answer.find("\n\n") == std::string::npos) {
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  // The answer has to begin with errno=0, so an empty one, as after a timeout, counts as failure.
  if (answer.rfind("errno=0\n", 0) != 0) return (reason = "the device answered: " + answer), false;
  return true;
}

void ServerPeer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!process_) return;
  process_->Terminate();
  process_->Join();
  process_.reset();
}

}  // namespace kivovpn::wireguard::testing
