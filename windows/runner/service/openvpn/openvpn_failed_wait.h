// What a connect that waited in vain reports, once its session is stopped: the first network
// action that failed says it best; without one, the status the attempt had reached says where it
// stalled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivovpn::openvpn {

// What the session's command control recorded by the end of the wait.
struct FailedWaitRecord {
  uint32_t first_failure_kind = 0;  // a network::NetworkCommandKind; 0 = none
  bool command_failed = false;
  uint32_t network_check_mask = 0;
};

// The final status for the status code copied at the end of the wait (a worker that ended by an
// exception is not decided here: it stays openvpn_connection_failed).
std::string_view FinalStatusOfFailedWait(std::string_view copied_code,
                                         const FailedWaitRecord& record);

}  // namespace kivovpn::openvpn
