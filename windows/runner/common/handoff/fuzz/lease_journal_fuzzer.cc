// Writes arbitrary bytes as the stored lease, then runs the journal's Load, Update and Remove on
// it: a file that is not a valid lease is refused with 13 and left as it was, a valid one is read
// back unchanged, and whatever the journal writes is a valid lease.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "windows/runner/common/handoff/portable_service_lease.h"
#include "windows/runner/common/handoff/protected_lease_journal.h"
#include "windows/runner/platform/core/fakes/clock_fake.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/core/win32_error.h"

namespace {

namespace fs = std::filesystem;
namespace handoff = kivovpn_handoff;
namespace platform = kivovpn::platform;

handoff::PortableServiceLease ValidLease() {
  handoff::PortableServiceLease lease;
  lease.lease_id = "0123456789abcdef0123456789abcdef";
  lease.command_line = u"\"/opt/KivoVPN/kivovpn-service\" --kivovpn-vpn-service";
  lease.processes[handoff::kLauncher] = {.process_id = 100, .session_id = 1, .creation_time = 5};
  lease.processes[handoff::kDesktopClient] = {
      .process_id = 101, .session_id = 1, .creation_time = 6};
  lease.processes[handoff::kInstalledService] = {
      .process_id = 102, .session_id = 0, .creation_time = 4};
  lease.service_file = {.volume_serial = 7, .index_high = 0, .index_low = 42};
  return lease;
}

// A runtime root with its lock file, made once for the whole run.
struct Store {
  Store() {
    fs::create_directories(root.paths().ProgramFiles());
    fs::permissions(root.paths().ProgramFiles(), fs::perms(0755));
    uint32_t code = 0;
    if (!journal.Create(ValidLease(), &code)) std::abort();
  }
  platform::TempRoot root;
  platform::FakeClock clock;
  platform::FakeSleeper sleeper{clock};
  handoff::ProtectedLeaseJournal journal{root.paths(), clock, sleeper};
  fs::path file = root.paths().ProgramFiles() / handoff::kRuntimeRootName / handoff::kLeaseFileName;
};

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, fs::perms(0600));
}

// What is stored now: the input untouched, nothing, or a valid lease.
void CheckStored(const Store& store, std::span<const uint8_t> input) {
  if (!fs::exists(store.file)) return;
  const std::vector<uint8_t> stored = ReadFile(store.file);
  if (std::equal(stored.begin(), stored.end(), input.begin(), input.end())) return;
  handoff::PortableServiceLease lease;
  if (!handoff::DecodeLeaseRecord(stored, lease)) std::abort();
}

void CheckRefused(bool done, uint32_t code) {
  if (done || code != platform::kErrorInvalidData) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store;
  const std::span<const uint8_t> input(data, size);
  handoff::PortableServiceLease decoded;
  const bool valid = handoff::DecodeLeaseRecord(input, decoded);

  WriteFile(store.file, input);
  handoff::PortableServiceLease loaded;
  uint32_t code = 0;
  const bool read = store.journal.Load(&loaded, &code);
  if (valid && (!read || !(loaded == decoded))) std::abort();
  if (!valid) CheckRefused(read, code);
  CheckStored(store, input);

  // An update built from the input, valid or not, under the stored state.
  handoff::PortableServiceLease update = valid ? decoded : ValidLease();
  update.state = static_cast<handoff::LeaseState>(size == 0 ? 0 : data[size - 1] % 6);
  const bool updated = store.journal.Update(update, decoded.state, &code);
  if (!valid) CheckRefused(updated, code);
  if (updated && !handoff::IsValidLeaseRecord(update)) std::abort();
  CheckStored(store, input);

  WriteFile(store.file, input);
  const bool removed =
      store.journal.Remove(valid ? decoded.lease_id : ValidLease().lease_id, &code);
  if (valid && (!removed || fs::exists(store.file))) std::abort();
  if (!valid) CheckRefused(removed, code);
  CheckStored(store, input);
  return 0;
}
