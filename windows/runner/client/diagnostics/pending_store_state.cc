/*
 * Checks and wipes the in-memory queue state. PendingStoreState::IsValid tests the account
 * binding, counts and times, then runs PendingReport::IsValid on each report, which builds on the
 * text, id and time checks above it. The state codec applies the same test before encoding and
 * after decoding, so one set of limits governs both directions. Move assignment and the destructor
 * both empty a state through Reset.
 */
#include "windows/runner/client/diagnostics/pending_store_state.h"

#include <set>
#include <utility>

#include "windows/runner/common/integrity/utf8_to_wide.h"

namespace kivovpn::client::diagnostics {

bool IsStoreTimeInRange(int64_t time) { return time >= kMinStoreTime && time <= kMaxStoreTime; }

bool IsValidStoreText(std::string_view text) {
  // An embedded NUL needs its own test because it is well-formed UTF-8.
  return !text.empty() && text.size() <= 2'147'483'647 &&
         text.find('\0') == std::string_view::npos && integrity::IsWellFormedUtf8(text);
}

bool IsValidStoreAccountId(std::string_view text) {
  return text.size() <= kMaxAccountIdBytes && IsValidStoreText(text);
}

bool IsValidReportId(std::string_view text) {
  // The nil id has the right shape and would pass the loop below, so it is refused by value.
  if (text.size() != kReportIdLength || text == "00000000-0000-0000-0000-000000000000")
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens follow groups of 8, 4, 4 and 4 digits: 8, 8+1+4 = 13, then 18 and 23, which leaves
    // 12 digits up to 36. Accepting only lowercase gives each id one spelling, so ids can be
    // compared as plain bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsValidTerminalCode(std::string_view text) {
  // Empty text passes, since a report without a terminal code stores an empty string.
  if (text.size() > kMaxTerminalCodeBytes) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

bool PendingReport::IsValid() const {
  const std::string_view body_text(reinterpret_cast<const char*>(body.data()), body.size());
  return IsValidReportId(report_id) && !body.empty() && body.size() <= kMaxReportBodyBytes &&
         IsValidStoreText(body_text) && IsStoreTimeInRange(created_at) &&
         IsStoreTimeInRange(expires_at) && created_at < expires_at &&
         expires_at - created_at <= kMaxReportLifetimeMs && attempts <= kMaxReportAttempts &&
         automatic_attempts <= kMaxAutomaticReportAttempts && automatic_attempts <= attempts &&
         (next_attempt_at == 0 || IsStoreTimeInRange(next_attempt_at)) &&
         IsValidTerminalCode(terminal_code);
}

PendingStoreState& PendingStoreState::operator=(PendingStoreState&& other) noexcept {
  if (this != &other) {
    // Wipes the old account id and bodies before new values replace them.
    Reset();
    account_id = std::move(other.account_id);
    automatic_consent = other.automatic_consent;
    notice_version = other.notice_version;
    clock_high_water = other.clock_high_water;
    retry_after_until = other.retry_after_until;
    reports = std::move(other.reports);
    rate_attempts = std::move(other.rate_attempts);
    other.Reset();
  }
  return *this;
}

bool PendingStoreState::IsValid() const {
  if (!account_id.empty() && !IsValidStoreAccountId(account_id)) return false;
  if (notice_version != kNoticeVersion || reports.size() > kMaxReports ||
      rate_attempts.size() > kMaxRateAttempts) {
    return false;
  }
  if (clock_high_water != 0 && !IsStoreTimeInRange(clock_high_water)) return false;
  if (retry_after_until != 0 && !IsStoreTimeInRange(retry_after_until)) return false;
  // An unbound state may still carry times, but nothing that belongs to an account.
  if (account_id.empty() && (automatic_consent || !reports.empty() || !rate_attempts.empty())) {
    return false;
  }
  // The set holds views into the reports' own strings, which stay put while this loop runs.
  std::set<std::string_view> ids;
  size_t total_body = 0;
  for (const PendingReport& report : reports) {
    if (!report.IsValid() || !ids.insert(report.report_id).second) return false;
    total_body += report.body.size();
  }
  if (total_body > kMaxTotalBodyBytes) return false;
  for (const RateAttempt& attempt : rate_attempts) {
    if (!IsStoreTimeInRange(attempt.at)) return false;
  }
  return true;
}

void PendingStoreState::Reset() {
  platform::WipeAndClear(account_id);
  for (PendingReport& report : reports) report.body.clear();
  reports.clear();
  rate_attempts.clear();
  automatic_consent = false;
  // Goes back to the current version, not to zero, because IsValid refuses every other value.
  notice_version = kNoticeVersion;
  clock_high_water = 0;
  retry_after_until = 0;
}

void PendingStoreState::DropReport(size_t index) {
  // The index must be below reports.size(); it is not checked here. Later reports move down by
  // one, so a caller dropping several works from the back.
  reports[index].body.clear();
  reports.erase(reports.begin() + static_cast<ptrdiff_t>(index));
}

}  // namespace kivovpn::client::diagnostics
