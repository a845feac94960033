// The cost of building and of re-reading a full report near its 2 MiB limit: every fragment, a
// full timeline of 2,000 events, and the bulk in the support bundle (checked here by a stand-in
// that accepts it, as the bundle's own checker is not part of the model).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app/model/report/diagnostic_event.h"
#include "app/model/report/frozen_diagnostic_report.h"

namespace kivovpn::app {
namespace {

void AcceptAnySupport(const Json&) {}

DiagnosticReportFields FullReportNearTheLimit() {
  DiagnosticReportFields fields;
  fields.app_version = "1.0.17";
  fields.created_at = UtcInstant(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16));
  fields.kind = DiagnosticReportKind::kFull;
  fields.consent = DiagnosticConsent::kManual;
  fields.state = "error";
  fields.error = DiagnosticError(
      {.code = "network_error", .domain = "tunnel", .operation = "connect", .stage = "startup"});
  Json checks = Json::array();
  for (int i = 0; i < 64; ++i) {
    checks.push_back({{"id", "dns"}, {"result", "failed"}, {"code", "network_error"}});
  }
  Json repairs = Json::array();
  for (int i = 0; i < 32; ++i) {
    repairs.push_back(
        {{"id", "reapply_dns"}, {"before", "failed"}, {"after", "failed"}, {"result", "failed"}});
  }
  // About 1.75 MiB of texts, in lists the general rules admit.
  Json bulk = Json::array();
  for (int list = 0; list < 7; ++list) {
    Json texts = Json::array();
    for (int i = 0; i < 2000; ++i) texts.push_back(std::string(128, 'a' + list));
    bulk.push_back(std::move(texts));
  }
  fields.fragments = {
      {"environment", {{"architecture", "x64"}, {"os_family", "windows"}}},
      {"snapshot", {{"phase", "handshake"}, {"ip_families", {"ipv4", "ipv6"}}}},
      {"checks", checks},
      {"windows", {{"dco_enabled", true}, {"support", {{"bulk", bulk}}}}},
      {"repairs", repairs},
  };
  for (int i = 0; i < 2000; ++i) {
    fields.events.push_back(
        DiagnosticEvent("network_error", "retry", "handshake", 503).ToJson(i * 300));
  }
  return fields;
}

void BM_CreateFullReport(benchmark::State& state) {
  const DiagnosticReportFields fields = FullReportNearTheLimit();
  size_t bytes = 0;
  for (auto _ : state) {
    const FrozenDiagnosticReport report =
        FrozenDiagnosticReport::Create(fields, SecureRandomSource(), AcceptAnySupport);
    bytes = report.body().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CreateFullReport)->Unit(benchmark::kMillisecond);

void BM_ReadFullReportBack(benchmark::State& state) {
  const FrozenDiagnosticReport report = FrozenDiagnosticReport::Create(
      FullReportNearTheLimit(), SecureRandomSource(), AcceptAnySupport);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FrozenDiagnosticReport::FromBytes(report.body(), AcceptAnySupport));
  }
  state.counters["bytes"] = static_cast<double>(report.body().size());
}
BENCHMARK(BM_ReadFullReportBack)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivovpn::app
