// A user-space WireGuard device: the `wireguard-go` program run in the foreground as a child of
// the calling process, and its control socket. The interface it creates has the device's name and
// lives in the caller's network namespace; its control socket lives in the control folder the
// caller's root gives (SystemPaths::WireGuardControlFolder), so a name is unique per folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/network/wireguard_uapi.h"

namespace kivovpn::platform {

// The device program's name, looked for in the system's program folders.
inline constexpr const char* kWireGuardProgramName = "wireguard-go";
// The one folder the program makes its control sockets in.
inline constexpr const char* kWireGuardProgramControlFolder = "/var/run/wireguard";

class WireGuardDevice {
 public:
  // Starts the program for `interface_name` (1 to 15 characters of [A-Za-z0-9_.-]) from a file
  // only root can change, as a child that the kernel ends when the calling thread ends, and waits
  // up to `timeout_ms` for its control socket in `control_folder`. Any folder but the program's
  // own is made when missing and shown to the program in place of its own, in a mount namespace
  // of the program's alone. kErrorFileNotFound without the program, kErrorAccessDenied for one
  // others may change, kErrorFilenameExceedsRange when the socket's path is too long for a socket
  // address, kErrorObjectAlreadyExists when the name's socket is there already,
  // kErrorProcessAborted when it ended, kErrorTimeout.
  static std::unique_ptr<WireGuardDevice> Start(const std::filesystem::path& control_folder,
                                                const std::string& interface_name,
                                                uint64_t timeout_ms, uint32_t& error);
  // Ends the program (it removes its interface and socket), killed when it lingers.
  ~WireGuardDevice();
  WireGuardDevice(const WireGuardDevice&) = delete;
  WireGuardDevice& operator=(const WireGuardDevice&) = delete;

  // Sends a `set=1` request; kErrorInvalidParameter when the device refuses it.
  uint32_t Configure(const SecretBytes& set_request);
  // The process's descriptor, readable once it ended.
  int ProcessDescriptor() const { return process_.Get(); }
  const std::string& Name() const { return name_; }

 private:
  WireGuardDevice(std::filesystem::path control_folder, std::string name, UniqueHandle process,
                  int pid)
      : control_folder_(std::move(control_folder)),
        name_(std::move(name)),
        process_(std::move(process)),
        pid_(pid) {}
  std::filesystem::path control_folder_;
  std::string name_;
  UniqueHandle process_;
  int pid_;
};

// One exchange on the control socket of the device `interface_name` (of this or another process)
// in `control_folder`: the request, then the whole reply into `reply` (kept in the wiping buffer:
// a `get=1` reply holds the private key). kErrorFileNotFound when no device of that name runs.
uint32_t ExchangeWithWireGuardDevice(const std::filesystem::path& control_folder,
                                     const std::string& interface_name, const SecretBytes& request,
                                     SecretBytes& reply);

// Whether the name is one a device may have.
bool IsValidWireGuardInterfaceName(const std::string& name);

}  // namespace kivovpn::platform
