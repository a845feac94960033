// The OpenVPN connection's stages as the road's figures read them from the module's trace.
#include "tools/demo/testing/road_trace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivovpn::demo::testing {
namespace {

// 2026-12-16T21:00:00Z in microseconds since the epoch.
constexpr int64_t kAction = 1797454800000000;

// The text is pasted as it stands, so seconds needs two digits and three decimals. The fixed
// minute begins at kAction, so "04.600" is 4600 ms after the action.
std::string At(const char* seconds, const std::string& rest) {
  return std::string("2026-12-16T21:00:") + seconds + "Z " + rest;
}

// A null code leaves the field out, as on the headers_completed lines here. Those lines then share
// nothing with their start but the request id, which is what ties a completion to its kind of
// request.
std::string Request(const char* seconds, const char* event, const char* code, int id) {
  std::string rest = std::string("area=api_request event=") + event;
  if (code != nullptr) rest += std::string(" code=") + code;
  return At(seconds, rest + " stage=request request_id=" + std::to_string(id));
}

// The native connect lines carry stage=enrollment too, so the event name is what tells the stages
// apart.
std::string OpenVpn(const char* seconds, const char* event) {
  return At(seconds, std::string("area=openvpn event=") + event + " stage=enrollment");
}

// The connection that ends the trace: enrollment, profile and native connect.
std::vector<std::string> Connection(std::vector<std::string> lines) {
  // Appended after the caller's lines, which keeps the trace in time order. Request 11 is a
  // device_operation as well, but it starts 5 ms after the enrollment does, so it must not count
  // as part of a migration.
  for (const std::string& line :
       {OpenVpn("04.600", "profile_enrollment_started"),
        Request("04.605", "started", "device_operation", 11),
        OpenVpn("04.620", "local_identity_ready"),
        Request("04.690", "headers_completed", nullptr, 11),
        OpenVpn("04.700", "api_activation_received"),
        OpenVpn("04.705", "native_connect_started"),
        // Another event that begins with the same word is not the acknowledgement.
        At("04.900", "area=openvpn event=native_connect_acknowledged_late"),
        OpenVpn("05.100", "native_connect_acknowledged"),
        // A later connection is not this one's.
        OpenVpn("09.000", "native_connect_started"),
        OpenVpn("09.900", "native_connect_acknowledged")}) {
    lines.push_back(line);
  }
  return lines;
}

TEST(RoadTrace, SplitsTheMigrationFromTheConnection) {
  const std::vector<std::string> lines = Connection({
      // An earlier connection's lines, before the action, count for nothing.
      "2026-12-16T20:59:58.000Z area=api_request event=started code=device_operation "
      "stage=request request_id=2",
      "2026-12-16T20:59:58.100Z area=api_request event=headers_completed stage=request "
      "request_id=2",
      "2026-12-16T20:59:58.200Z area=openvpn event=profile_enrollment_started stage=enrollment",
      // The subscription and the device list are no migration requests.
      Request("00.050", "started", "subscription", 5),
      Request("00.090", "headers_completed", nullptr, 5),
      Request("00.150", "started", "devices", 6),
      Request("00.190", "headers_completed", nullptr, 6),
      Request("00.300", "started", "device_operation", 7),
      Request("00.340", "headers_completed", nullptr, 7),
      Request("02.345", "started", "device_operation", 8),
      Request("02.380", "headers_completed", nullptr, 8),
      Request("04.385", "started", "device_operation", 9),
      Request("04.420", "headers_completed", nullptr, 9),
  });
  // The lines from 20:59:58 lie two seconds before kAction; request 2, if counted, would become a
  // fourth migration request and move the start.
  const std::optional<OpenVpnRoadStages> stages = ReadOpenVpnRoadStages(lines, kAction);
  ASSERT_TRUE(stages);
  EXPECT_EQ(stages->to_migration_ms, 300);
  EXPECT_EQ(stages->migration_requests, 3);
  // Each request runs from its start to its headers: 00.300 to 00.340, 02.345 to 02.380 and 04.385
  // to 04.420.
  EXPECT_EQ(stages->migration_requests_ms, 40 + 35 + 35);
  // A wait runs from one request's headers to the next one's start: 00.340 to 02.345, then 02.380
  // to 04.385.
  EXPECT_EQ(stages->service_waits_ms, 2005 + 2005);
  // From the first request's start to the last one's headers, 04.420 - 00.300, which equals the
  // 110 ms of requests plus the 4010 ms of waits.
  EXPECT_EQ(stages->move_ms, 4120);
  EXPECT_EQ(stages->ready_to_enrollment_ms, 180);
  EXPECT_EQ(stages->device_and_csr_ms, 20);
  EXPECT_EQ(stages->profile_ms, 80);
  // 05.100 - 04.705. Taking the look-alike at 04.900 would give 195, and the later connection 900.
  EXPECT_EQ(stages->native_connect_ms, 395);
  EXPECT_EQ(DescribeOpenVpnRoadStages(*stages),
            "to the migration's start 300 ms, the move 4120 ms (its 3 requests 110 ms, the "
            "service's Retry-After waits between them 4010 ms), ready to the profile's enrollment "
            "180 ms, device and CSR 20 ms, profile 80 ms, importAndConnect 395 ms");
}

TEST(RoadTrace, WithoutAMigrationTheEnrollmentCountsFromTheAction) {
  const std::optional<OpenVpnRoadStages> stages =
      ReadOpenVpnRoadStages(Connection({}), kAction);
  ASSERT_TRUE(stages);
  EXPECT_EQ(stages->migration_requests, 0);
  EXPECT_EQ(stages->service_waits_ms, 0);
  EXPECT_EQ(stages->move_ms, 0);
  // With no migration to count from, the whole 04.600 since the action falls here.
  EXPECT_EQ(stages->ready_to_enrollment_ms, 4600);
  EXPECT_EQ(stages->native_connect_ms, 395);
  EXPECT_EQ(DescribeOpenVpnRoadStages(*stages),
            "no move, the action to the profile's enrollment 4600 ms, device and CSR 20 ms, "
            "profile 80 ms, importAndConnect 395 ms");
}

TEST(RoadTrace, AConnectionThatNeverWasAcknowledgedHasNoStages) {
  std::vector<std::string> lines = Connection({});
  // Connection({}) yields ten lines; keeping seven drops the real acknowledgement and the later
  // connection, which could otherwise supply one.
  lines.resize(7);  // up to native_connect_started and the look-alike
  EXPECT_FALSE(ReadOpenVpnRoadStages(lines, kAction));
  EXPECT_FALSE(ReadOpenVpnRoadStages({}, kAction));
}

}  // namespace
}  // namespace kivovpn::demo::testing
