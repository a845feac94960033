// Every machine and per-user location the programs use, derived from one root (KIVOVPN_ROOT,
// default "/") so that a test can give each case a machine of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kivovpn::platform {

class SystemPaths {
 public:
  explicit SystemPaths(std::filesystem::path root);
  // Rooted at KIVOVPN_ROOT when it names an absolute path, else at "/".
  static SystemPaths FromEnvironment();

  const std::filesystem::path& Root() const { return root_; }
  bool IsMachineRoot() const { return root_ == "/"; }

  // Known folders.
  std::filesystem::path ProgramFiles() const { return root_ / "opt"; }
  std::filesystem::path ProgramData() const { return root_ / "var/lib"; }

  // Machine state of this system.
  std::filesystem::path MachineState() const { return root_ / "var/lib/kivovpn"; }
  std::filesystem::path MachineRegistry() const { return MachineState() / "registry"; }
  std::filesystem::path TrustAnchors() const { return root_ / "etc/kivovpn/trust"; }
  // The machine's login configuration (the range of regular users' uids).
  std::filesystem::path LoginDefinitions() const { return root_ / "etc/login.defs"; }

  // Run-time state that ends with the machine's run.
  std::filesystem::path Run() const { return root_ / "run/kivovpn"; }
  std::filesystem::path VolatileRegistry() const { return Run() / "registry"; }
  std::filesystem::path PipeFolder() const { return Run() / "pipe"; }
  std::filesystem::path LockFolder() const { return Run() / "lock"; }

  // The folder of the WireGuard devices' control sockets: /var/run/wireguard, where the device
  // program and the machine's own tools look, under the machine root; under a test root its own,
  // so that tests running side by side may give their tunnels one name.
  std::filesystem::path WireGuardControlFolder() const { return root_ / "var/run/wireguard"; }

  // The cgroup v2 group (below the cgroup v2 mount) the verified desktop client is moved into:
  // "kivovpn/client" under the machine root; under a test root one of its own, so that tests
  // running side by side never share one.
  std::string ClientProgramGroup() const;

  // Per user. Under the machine root a user's home comes from the account database; under a test
  // root it is <root>/home/<uid>.
  std::filesystem::path UserHome(uint32_t uid) const;
  std::filesystem::path LocalAppData(uint32_t uid) const { return UserHome(uid) / ".local/share"; }
  std::filesystem::path UserRegistry(uint32_t uid) const {
    return LocalAppData(uid) / "KivoVPN/registry";
  }
  // The user's runtime folder (session-local locks, the pipes the user serves): under the machine
  // root /run/user/<uid>, where a login session's $XDG_RUNTIME_DIR points.
  std::filesystem::path SessionRun(uint32_t uid) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kivovpn::platform
