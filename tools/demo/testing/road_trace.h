// Where the road's OpenVPN connection spent its time, read from the module's trace: an OpenVPN
// connection to a location the device is not bound to moves the device first, through a migration
// the client polls at the service's Retry-After, and only then enrolls and connects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivovpn::demo::testing {

struct OpenVpnRoadStages {
  int64_t to_migration_ms = 0;      // the action to the migration's first request
  int64_t migration_requests_ms = 0;  // the migration's requests themselves, start and polls
  int64_t service_waits_ms = 0;     // between them: the waits the service's Retry-After asked for
  int migration_requests = 0;
  int64_t move_ms = 0;  // the migration's first request to its last reply: the move as a whole
  int64_t ready_to_enrollment_ms = 0;  // the last migration reply to the profile's enrollment
  int64_t device_and_csr_ms = 0;
  int64_t profile_ms = 0;
  int64_t native_connect_ms = 0;  // importAndConnect, with the peer's handshake
};

// The stages of the first OpenVPN connection that `lines` (the trace file's lines) show after
// `action_utc_us`; none when its enrollment or its native connect is not in them. Without a
// migration its fields are 0 and the enrollment counts from the action.
std::optional<OpenVpnRoadStages> ReadOpenVpnRoadStages(const std::vector<std::string>& lines,
                                                       int64_t action_utc_us);

// One line for the road's figures; a connection without a move says so.
std::string DescribeOpenVpnRoadStages(const OpenVpnRoadStages& stages);

}  // namespace kivovpn::demo::testing
