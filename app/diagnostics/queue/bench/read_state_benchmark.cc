// The UI thread's part of reading a full queue back: ten full reports near their 2 MiB limit, the
// store's readState reply decoded from its bytes and read into the queue's mirror, once from
// nothing and once again over the previous state with the same bodies (each reused). The bulk
// sits in the support bundle, accepted here by a stand-in since its checker is not part of this.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/diagnostics/queue/diagnostics_store_state.h"
#include "app/model/report/diagnostic_event.h"
#include "app/model/report/frozen_diagnostic_report.h"
#include "windows/runner/common/codec/typed_value_serializer.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

void AcceptAnySupport(const Json&) {}

FrozenDiagnosticReport FullReportNearTheLimit(int seconds) {
  DiagnosticReportFields fields;
  fields.app_version = "1.0.17";
  fields.created_at = UtcInstant(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) +
                      std::chrono::seconds(seconds);
  fields.kind = DiagnosticReportKind::kFull;
  fields.consent = DiagnosticConsent::kManual;
  fields.state = "error";
  Json bulk = Json::array();
  for (int list = 0; list < 7; ++list) {
    Json texts = Json::array();
    for (int i = 0; i < 2000; ++i) texts.push_back(std::string(128, 'a' + list));
    bulk.push_back(std::move(texts));
  }
  fields.fragments = {{"environment", {{"architecture", "x64"}}},
                      {"windows", {{"support", {{"bulk", bulk}}}}}};
  for (int i = 0; i < 2000; ++i) {
    fields.events.push_back(
        DiagnosticEvent("network_error", "retry", "handshake", 503).ToJson(i * 300));
  }
  return FrozenDiagnosticReport::Create(fields, SecureRandomSource(), AcceptAnySupport);
}

// The reply's bytes as the store's channel sends them.
std::vector<uint8_t> FullQueueReply() {
  TypedValueList reports;
  for (int i = 0; i < 10; ++i) {
    const FrozenDiagnosticReport report = FullReportNearTheLimit(i);
    const int64_t created = ToChannelMilliseconds(report.created_at());
    const std::span<const uint8_t> body = report.body();
    reports.emplace_back(TypedValueMap{{"report_id", report.report_id()},
                                       {"body", std::vector<uint8_t>(body.begin(), body.end())},
                                       {"created_at", created},
                                       {"expires_at", created + 86'400'000},
                                       {"manual", true},
                                       {"attempts", int32_t{0}},
                                       {"automatic_attempts", int32_t{0}},
                                       {"next_attempt_at", TypedValue()},
                                       {"paused_for_auth", false},
                                       {"terminal_code", TypedValue()}});
  }
  const TypedValue reply(TypedValueMap{{"reports", std::move(reports)},
                                       {"rate_attempts", TypedValueList{}},
                                       {"automatic_consent", false},
                                       {"notice_version", int32_t{1}},
                                       {"retry_after_until", TypedValue()}});
  std::vector<uint8_t> bytes;
  codec::TypedValueSerializer().WriteValue(bytes, reply);
  return bytes;
}

DiagnosticsStoreState Read(const std::vector<uint8_t>& bytes,
                           const DiagnosticsStoreState* previous) {
  size_t position = 0;
  const TypedValue reply = codec::TypedValueSerializer().ReadValue(bytes, position);
  return DiagnosticsStoreState::FromMap(reply, previous, AcceptAnySupport);
}

void BM_ReadFullQueueFirstTime(benchmark::State& state) {
  const std::vector<uint8_t> bytes = FullQueueReply();
  for (auto _ : state) benchmark::DoNotOptimize(Read(bytes, nullptr));
  state.counters["reply_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadFullQueueFirstTime)->Unit(benchmark::kMillisecond);

void BM_ReadFullQueueAgain(benchmark::State& state) {
  const std::vector<uint8_t> bytes = FullQueueReply();
  const DiagnosticsStoreState previous = Read(bytes, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(Read(bytes, &previous));
  state.counters["reply_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadFullQueueAgain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivovpn::app
