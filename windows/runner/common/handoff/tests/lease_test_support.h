// Leases and lease stores for the hand-off tests: a valid record, a runtime root in a private
// machine root, live processes to name in a lease, and this test process as the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/common/handoff/service_process_self.h"
#include "windows/runner/common/handoff/utf16_text.h"
#include "windows/runner/common/integrity/file_identity.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/platform/ipc/testing/test_child.h"

namespace kivovpn_handoff::testing {

inline PortableServiceLease SampleLease() {
  PortableServiceLease lease;
  lease.state = LeaseState::kRequested;
  lease.lease_id = "0123456789abcdef0123456789abcdef";
  lease.command_line = u"\"/opt/KivoVPN/kivovpn-service\" --kivovpn-vpn-service";
  lease.processes[kLauncher] = {.process_id = 100, .session_id = 1, .creation_time = 5000};
  lease.processes[kDesktopClient] = {.process_id = 101, .session_id = 1, .creation_time = 5001};
  lease.processes[kInstalledService] = {.process_id = 102, .session_id = 0, .creation_time = 4000};
  lease.service_file = {.volume_serial = 7, .index_high = 0, .index_low = 42};
  return lease;
}

// Program Files of the private root, as the machine has it: root-owned, writable by root only.
inline void MakeProgramFiles(const kivovpn::platform::TempRoot& root) {
  std::filesystem::create_directories(root.paths().ProgramFiles());
  std::filesystem::permissions(root.paths().ProgramFiles(), std::filesystem::perms(0755));
}

inline std::filesystem::path RuntimeRoot(const kivovpn::platform::TempRoot& root) {
  return root.paths().ProgramFiles() / kRuntimeRootName;
}

// A child that runs until it is killed, for a launcher or a desktop client named in a lease.
inline std::unique_ptr<kivovpn::platform::TestChild> StartIdleChild() {
  return kivovpn::platform::TestChild::Start([]() -> uint32_t {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
}

// The lease identity of a running process; zero when it cannot be read.
inline ProcessIdentity IdentityOf(uint32_t pid) {
  uint32_t error = 0;
  const auto process = kivovpn::platform::ProcessRef::Open(pid, error);
  ProcessIdentity identity;
  if (process) ReadProcessIdentity(*process, identity);
  return identity;
}

// This test process stands for the installed service: its real pid, start time and program file,
// in session 0 as a service is whatever login the test runs under.
class TestServiceSelf final : public ServiceProcessSelf {
 public:
  uint32_t Identity(ProcessIdentity& identity) override {
    const uint32_t error = real_.Identity(identity);
    identity.session_id = 0;
    return error;
  }
  std::optional<std::filesystem::path> ModulePath() override {
    if (on_module_path) on_module_path();
    return real_.ModulePath();
  }
  // Runs between the two reads of the lease, where a launcher could rewrite it.
  std::function<void()> on_module_path;

 private:
  CurrentServiceProcess real_;
};

// A lease in state 1 naming this test process as the service, and a launcher and a client.
inline PortableServiceLease LeaseForThisService(uint32_t launcher, uint32_t client) {
  PortableServiceLease lease = SampleLease();
  TestServiceSelf self;
  self.Identity(lease.processes[kInstalledService]);
  lease.processes[kLauncher] = IdentityOf(launcher);
  lease.processes[kDesktopClient] = IdentityOf(client);
  const std::filesystem::path program = *kivovpn::platform::TryGetModulePath();
  lease.command_line = *Utf8ToUtf16("\"" + program.string() + "\" --kivovpn-vpn-service");
  const kivovpn::platform::HeldFile file =
      kivovpn::platform::HeldFile::Open(program, kivovpn::platform::HeldKind::kRegularFile);
  lease.service_file = *kivovpn::integrity::GetFileIdentity(file);
  return lease;
}

}  // namespace kivovpn_handoff::testing
