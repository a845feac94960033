/*
 * Answers whether a service is running, either with one query through the service manager or
 * through an object that is asked repeatedly. The repeated form first tries to prove from the
 * service table alone that the service is absent, and turns to the manager only when it cannot.
 * Its open key and remembered folder times are shared between threads under one mutex.
 */
#include "windows/runner/platform/services/service_run_state.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <utility>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/settled_time.h"
#include "windows/runner/platform/services/service_manager.h"
#include "windows/runner/platform/services/service_table_linux.h"

namespace kivovpn::platform {
namespace {

// Widened before multiplying, so a narrower time_t cannot overflow: 2 s and 5 ns give 2000000005.
int64_t NanosecondsOf(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

ServiceRunState QueryServiceRunState(const SystemPaths& paths, std::string_view service_name,
                                     const Clock& clock, Sleeper& sleeper) {
  std::unique_ptr<ServiceManager> manager;
  std::unique_ptr<ServiceHandle> service;
  uint32_t error = ServiceManager::Open(paths, kScManagerConnect, manager, clock, sleeper);
  if (!error) error = manager->OpenService(service_name, kServiceQueryStatus, service);
  if (error == kErrorServiceDoesNotExist) return {kServiceStopped, true};
  ServiceStatus status;
  // The state still reads kServiceStopped here, so callers must check known first.
  if (error || service->QueryStatus(status) != kErrorSuccess) return {};
  return {status.current_state, true};
}

// The clock and sleeper are kept by reference and must outlive this object.
ServiceRunStateQuery::ServiceRunStateQuery(SystemPaths paths, std::string service_name,
                                           const Clock& clock, Sleeper& sleeper)
    : paths_(std::move(paths)),
      service_name_(std::move(service_name)),
      clock_(clock),
      sleeper_(sleeper) {}

ServiceRunState ServiceRunStateQuery::Query() const {
  if (IsValidServiceName(service_name_)) {
    const std::lock_guard lock(mutex_);
    // A table key removed since it was opened is opened again (its folder has no links left).
    struct stat table {};
    if (table_.IsValid() && (::fstat(table_.FolderHandle(), &table) != 0 || table.st_nlink == 0)) {
      table_ = RegistryKey();
      missing_at_.reset();
    }
    if (!table_.IsValid()) {
      if (RegistryHive::LocalMachine(paths_).OpenKey(kServicesKeyPath, table_) != kErrorSuccess ||
          ::fstat(table_.FolderHandle(), &table) != 0) {
        table_ = RegistryKey();
      }
    }
    // Taken before the lookup: a service registered after it changes them.
    const TableTimes times{NanosecondsOf(table.st_mtim), NanosecondsOf(table.st_ctim)};
    if (table_.IsValid() && missing_at_ == times) return {kServiceStopped, true};
    // Cleared before the lookup, so old times cannot outlast a service that is found or a lookup
    // that fails.
    missing_at_.reset();
    RegistryKey key;
    // Other errors prove nothing about absence and fall through to the manager.
    if (table_.IsValid() && table_.OpenSubkey(service_name_, key) == kErrorFileNotFound) {
      // Times still too fresh could stay equal across a registration that follows at once, hiding
      // the new service.
      if (IsSettled(times.modified_ns, times.changed_ns, std::chrono::system_clock::now())) {
        missing_at_ = times;
      }
      return {kServiceStopped, true};
    }
  }
  // Runs after the lock is released, so a slow manager does not hold up other threads.
  return QueryServiceRunState(paths_, service_name_, clock_, sleeper_);
}

}  // namespace kivovpn::platform
