// The state of one service as the manager reports it, read without any right but the query:
// what a program that only looks at a service (and starts nothing) needs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/platform/services/service_status.h"

namespace kivovpn::platform {

// An absent service is stopped and known; a manager or a status that cannot be read is unknown.
struct ServiceRunState {
  uint32_t state = kServiceStopped;
  bool known = false;
};

ServiceRunState QueryServiceRunState(const SystemPaths& paths, std::string_view service_name,
                                     const Clock& clock, Sleeper& sleeper);

// QueryServiceRunState for one service asked again and again: the service table's key stays open,
// so while the service is not registered a query looks up one name in it, and none at all while
// the table's folder is as it was, settled, when the name was last missing (registering a service
// adds to the table's folder). A registered service is queried as QueryServiceRunState does. Safe
// to use from several threads.
class ServiceRunStateQuery {
 public:
  ServiceRunStateQuery(SystemPaths paths, std::string service_name, const Clock& clock,
                       Sleeper& sleeper);
  ServiceRunStateQuery(const ServiceRunStateQuery&) = delete;
  ServiceRunStateQuery& operator=(const ServiceRunStateQuery&) = delete;

  ServiceRunState Query() const;

 private:
  SystemPaths paths_;
  std::string service_name_;
  const Clock& clock_;
  Sleeper& sleeper_;
  mutable std::mutex mutex_;
  mutable RegistryKey table_;
  // The table folder's times when the service was last missing from it, once they had settled.
  struct TableTimes {
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const TableTimes&) const = default;
  };
  mutable std::optional<TableTimes> missing_at_;
};

}  // namespace kivovpn::platform
