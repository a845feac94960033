/*
 * Turns trace lines into the durations of one OpenVPN connection, and those durations into a line
 * of text. One forward pass pairs request starts with their replies until the enrollment line
 * comes, then notes the first time of four later events. The durations are worked out after the
 * pass, and only if all five marks were found. Times stay in microseconds until a difference or a
 * sum is final.
 */
#include "tools/demo/testing/road_trace.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "app/testing/bench_samples.h"

namespace kivovpn::demo::testing {
namespace {

// Whether `text` stands in the line as whole fields: a blank or the line's end after it.
bool Holds(const std::string& line, std::string_view text) {
  // The search goes on past a hit inside a longer value: for " code=a" in " code=ab code=a" the
  // first hit is followed by b, the second ends the line and counts. The blank that opens `text`
  // guards its front.
  for (size_t at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) {
    const size_t end = at + text.size();
    if (end == line.size() || line[end] == ' ') return true;
  }
  return false;
}

// " request_id=42 area=x" gives 42, as strtoll stops at the blank. A value that does not start as
// a number gives none rather than 0.
std::optional<int64_t> NumberField(const std::string& line, std::string_view name) {
  const std::string key = " " + std::string(name) + "=";
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* digits = line.c_str() + at + key.size();
  char* end = nullptr;
  const long long value = std::strtoll(digits, &end, 10);
  if (end == digits) return std::nullopt;
  return value;
}

// Drops the remainder, so sums are made before the conversion: two spans of 1600 us give 3 ms, not
// 1 + 1.
int64_t Ms(int64_t microseconds) { return microseconds / 1000; }

}  // namespace

std::optional<OpenVpnRoadStages> ReadOpenVpnRoadStages(const std::vector<std::string>& lines,
                                                       int64_t action_utc_us) {
  // The migration's requests are the device's own (start and polls) before the enrollment; the
  // device list and the subscription have routes of their own.
  std::map<int64_t, int64_t> started;
  // Start and reply times, in the order of the replies. A request without a reply stays in
  // `started` and counts nowhere.
  std::vector<std::pair<int64_t, int64_t>> requests;
  std::optional<int64_t> enrollment, identity, activation, native_started, native_done;
  for (const std::string& line : lines) {
    const std::optional<int64_t> at = app::bench::TraceLineTimeUs(line);
    if (!at || *at < action_utc_us) continue;
    if (!enrollment) {
      const std::optional<int64_t> request = NumberField(line, "request_id");
      if (request && Holds(line, " area=api_request event=started") &&
          Holds(line, " code=device_operation")) {
        started[*request] = *at;
      } else if (request && Holds(line, " area=api_request event=headers_completed")) {
        const auto found = started.find(*request);
        if (found != started.end()) {
          requests.emplace_back(found->second, *at);
          // Once paired, the id is free again, and a repeated headers line for it adds nothing.
          started.erase(found);
        }
      } else if (Holds(line, " area=openvpn event=profile_enrollment_started")) {
        enrollment = at;
      }
      continue;
    }
    const auto first = [&](std::optional<int64_t>& mark, std::string_view event) {
      if (!mark && Holds(line, std::string(" area=openvpn event=") + std::string(event))) {
        mark = at;
      }
    };
    first(identity, "local_identity_ready");
    first(activation, "api_activation_received");
    first(native_started, "native_connect_started");
    first(native_done, "native_connect_acknowledged");
    if (native_done) break;
  }
  if (!enrollment || !identity || !activation || !native_started || !native_done) {
    return std::nullopt;
  }

  OpenVpnRoadStages stages;
  int64_t ready_us = action_utc_us;
  if (!requests.empty()) {
    stages.to_migration_ms = Ms(requests.front().first - action_utc_us);
    int64_t requests_us = 0;
    int64_t waits_us = 0;
    // With the action at 0, requests at 100-150 ms and 1150-1200 ms give 100 ms of requests, 1000
    // ms of waits and a move of 1100 ms.
    for (size_t i = 0; i < requests.size(); ++i) {
      requests_us += requests[i].second - requests[i].first;
      if (i > 0) waits_us += requests[i].first - requests[i - 1].second;
    }
    stages.migration_requests_ms = Ms(requests_us);
    stages.service_waits_ms = Ms(waits_us);
    stages.migration_requests = static_cast<int>(requests.size());
    ready_us = requests.back().second;
    stages.move_ms = Ms(ready_us - requests.front().first);
  }
  stages.ready_to_enrollment_ms = Ms(*enrollment - ready_us);
  stages.device_and_csr_ms = Ms(*identity - *enrollment);
  stages.profile_ms = Ms(*activation - *identity);
  // The time between the activation and the native start belongs to no stage, so the stages need
  // not add up to the whole.
  stages.native_connect_ms = Ms(*native_done - *native_started);
  return stages;
}

std::string DescribeOpenVpnRoadStages(const OpenVpnRoadStages& stages) {
  std::ostringstream text;
  if (stages.migration_requests == 0) {
    text << "no move, the action to the profile's enrollment " << stages.ready_to_enrollment_ms;
  } else {
    text << "to the migration's start " << stages.to_migration_ms << " ms, the move "
         << stages.move_ms << " ms (its " << stages.migration_requests << " requests "
         << stages.migration_requests_ms << " ms, the service's Retry-After waits between them "
         << stages.service_waits_ms << " ms), ready to the profile's enrollment "
         << stages.ready_to_enrollment_ms;
  }
  // Both branches end on a bare number, and its unit opens this part.
  text << " ms, device and CSR " << stages.device_and_csr_ms << " ms, profile "
       << stages.profile_ms << " ms, importAndConnect " << stages.native_connect_ms << " ms";
  return text.str();
}

}  // namespace kivovpn::demo::testing
