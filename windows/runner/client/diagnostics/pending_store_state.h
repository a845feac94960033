// The pending-report queue of one account as the desktop client keeps it: the reports, the
// automatic-report consent and the delivery-rate bookkeeping, with the checks every copy passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::client::diagnostics {

// Milliseconds since 1970-01-01T00:00:00Z; every stored time lies in [kMinStoreTime,
// kMaxStoreTime] (2000-01-01 to 2101-01-01), 0 standing for "none" where a time may be absent.
inline constexpr int64_t kMinStoreTime = 946'684'800'000;
inline constexpr int64_t kMaxStoreTime = 4'133'980'800'000;

inline constexpr size_t kMaxAccountIdBytes = 128;
inline constexpr size_t kReportIdLength = 36;
inline constexpr size_t kMaxReportBodyBytes = 2'097'152;
inline constexpr size_t kMaxTerminalCodeBytes = 128;
inline constexpr size_t kMaxReports = 10;
inline constexpr size_t kMaxRateAttempts = 20;
inline constexpr size_t kMaxTotalBodyBytes = 20'971'520;
inline constexpr int64_t kMaxReportLifetimeMs = 86'400'000;
inline constexpr uint32_t kMaxReportAttempts = 100;
inline constexpr uint32_t kMaxAutomaticReportAttempts = 5;
inline constexpr uint32_t kNoticeVersion = 1;

struct PendingReport {
  std::string report_id;
  platform::SecretBytes body;  // the frozen report's UTF-8 JSON, as the application gave it
  int64_t created_at = 0;
  int64_t expires_at = 0;
  bool manual = true;
  uint32_t attempts = 0;
  uint32_t automatic_attempts = 0;
  int64_t next_attempt_at = 0;
  bool paused_for_auth = false;
  std::string terminal_code;

  bool IsValid() const;
};

struct RateAttempt {
  int64_t at = 0;
  bool automatic = false;
  bool operator==(const RateAttempt&) const = default;
};

struct PendingStoreState {
  std::string account_id;
  bool automatic_consent = false;
  uint32_t notice_version = kNoticeVersion;
  int64_t clock_high_water = 0;
  int64_t retry_after_until = 0;
  std::vector<PendingReport> reports;      // in order of insertion
  std::vector<RateAttempt> rate_attempts;  // oldest first

  PendingStoreState() = default;
  PendingStoreState(PendingStoreState&&) noexcept = default;
  PendingStoreState& operator=(PendingStoreState&& other) noexcept;
  PendingStoreState(const PendingStoreState&) = delete;
  PendingStoreState& operator=(const PendingStoreState&) = delete;
  ~PendingStoreState() { Reset(); }

  bool IsValid() const;
  // Wipes the account id and every body, then leaves a fresh state.
  void Reset();
  // Drops the report at `index`, its body wiped first; the others keep their order.
  void DropReport(size_t index);
};

bool IsStoreTimeInRange(int64_t time);
// Non-empty, no NUL byte, well-formed UTF-8.
bool IsValidStoreText(std::string_view text);
bool IsValidStoreAccountId(std::string_view text);
// Lowercase UUID text (8-4-4-4-12 hexadecimal digits), never the nil UUID.
bool IsValidReportId(std::string_view text);
// 0..128 bytes of 0-9, '_' and a-z.
bool IsValidTerminalCode(std::string_view text);

}  // namespace kivovpn::client::diagnostics
