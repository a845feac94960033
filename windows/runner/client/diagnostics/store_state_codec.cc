/*
 * Turns the state into one flat byte sequence and back. After a fixed marker come the account and
 * the scalar fields, then the counted reports, then the counted rate attempts; numbers take eight
 * bytes and texts carry their length in front. There are no field tags, so encoder, decoder and
 * size functions must agree on order and count. Reader bounds each field as it is read, and
 * PendingStoreState::IsValid then judges the result as a whole.
 */
#include "windows/runner/client/diagnostics/store_state_codec.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace kivovpn::client::diagnostics {
namespace {

constexpr std::string_view kMagic = "KIVDIAG1";
constexpr uint64_t kNumberSize = 8;

void PutNumber(platform::SecretBytes& out, uint64_t value) {
  uint8_t bytes[kNumberSize];
  // Lowest byte first: 258 becomes 2, 1 and six zero bytes, whatever the byte order of the
  // machine.
  for (size_t i = 0; i < kNumberSize; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  out.append(bytes);
}

void PutBytes(platform::SecretBytes& out, std::span<const uint8_t> bytes) {
  PutNumber(out, bytes.size());
  out.append(bytes);
}

std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads fields front to back; every read checks what is left first.
class Reader {
 public:
  // Only a view is kept, so the caller's buffer must outlive the reader.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool Number(uint64_t& value) {
    if (bytes_.size() < kNumberSize) return false;
    value = 0;
    // Each byte is widened before the shift; as a plain int it could not be shifted by up to 56
    // bits.
    for (size_t i = 0; i < kNumberSize; ++i) value |= static_cast<uint64_t>(bytes_[i]) << (8 * i);
    bytes_ = bytes_.subspan(kNumberSize);
    return true;
  }
  bool Bool(bool& value) {
    uint64_t number = 0;
    // Only 0 and 1 are accepted, so a flag has a single encoding.
    if (!Number(number) || number > 1) return false;
    value = number == 1;
    return true;
  }
  bool Time(int64_t& value) {
    uint64_t number = 0;
    // Only the upper bound is tested, since 0 may stand for an absent time; IsValid applies the
    // lower bound later. The bound also keeps the conversion to a signed value exact.
    if (!Number(number) || number > static_cast<uint64_t>(kMaxStoreTime)) return false;
    value = static_cast<int64_t>(number);
    return true;
  }
  bool Limited(uint32_t& value, uint64_t limit) {
    uint64_t number = 0;
    // The limit must fit 32 bits, or the narrowing below would lose the upper part.
    if (!Number(number) || number > limit) return false;
    value = static_cast<uint32_t>(number);
    return true;
  }
  // The length is checked against the limit and against what is left before anything is copied.
  bool Span(std::span<const uint8_t>& value, uint64_t limit) {
    uint64_t length = 0;
    // Compared as 64-bit values before the length is narrowed to size_t.
    if (!Number(length) || length > limit || length > bytes_.size()) return false;
    value = bytes_.first(static_cast<size_t>(length));
    bytes_ = bytes_.subspan(static_cast<size_t>(length));
    return true;
  }
  bool Text(std::string& value, uint64_t limit) {
    std::span<const uint8_t> span;
    if (!Span(span, limit)) return false;
    value.assign(reinterpret_cast<const char*>(span.data()), span.size());
    return true;
  }
  // Consumes the expected bytes from the front; further data may follow them.
  bool Rest(std::span<const uint8_t> expected) {
    if (bytes_.size() < expected.size() ||
        std::memcmp(bytes_.data(), expected.data(), expected.size()) != 0) {
      return false;
    }
    bytes_ = bytes_.subspan(expected.size());
    return true;
  }
  bool AtEnd() const { return bytes_.empty(); }

 private:
  std::span<const uint8_t> bytes_;
};

// Reads in exactly the order in which EncodeStoreState writes a report. On failure the report may
// be partly filled, and DecodeStoreState then discards it.
bool ReadReport(Reader& in, PendingReport& report) {
  std::span<const uint8_t> body;
  if (!in.Text(report.report_id, kReportIdLength) || !in.Span(body, kMaxReportBodyBytes)) {
    return false;
  }
  report.body.assign(body);
  return in.Time(report.created_at) && in.Time(report.expires_at) && in.Bool(report.manual) &&
         in.Limited(report.attempts, kMaxReportAttempts) &&
         in.Limited(report.automatic_attempts, kMaxAutomaticReportAttempts) &&
         in.Time(report.next_attempt_at) && in.Bool(report.paused_for_auth) &&
         in.Text(report.terminal_code, kMaxTerminalCodeBytes);
}

}  // namespace

uint64_t EncodedReportSize(const PendingReport& report) {
  // Ten numbers: three lengths, three times, two flags and two counters. A 36-byte id, a 2-byte
  // body and no terminal code give 80 + 36 + 2 = 118.
  return 10 * kNumberSize + report.report_id.size() + report.body.size() +
         report.terminal_code.size();
}

uint64_t EncodedStoreStateSize(const PendingStoreState& state) {
  // Seven numbers: the account length, four scalar fields and two counts. An empty state takes 8 +
  // 56 = 64 bytes, and each rate attempt adds 16.
  uint64_t size = kMagic.size() + 7 * kNumberSize + state.account_id.size() +
                  2 * kNumberSize * state.rate_attempts.size();
  for (const PendingReport& report : state.reports) size += EncodedReportSize(report);
  return size;
}

bool EncodeStoreState(const PendingStoreState& state, platform::SecretBytes& plaintext) {
  // Cleared first, so a refused state leaves no earlier content in the output.
  plaintext.clear();
  if (!state.IsValid()) return false;
  const uint64_t size = EncodedStoreStateSize(state);
  if (size > kMaxStorePlaintextBytes) return false;
  // The size functions have to match the fields written below, because this reservation and the
  // fit check in EnqueueReport depend on them.
  plaintext.reserve(static_cast<size_t>(size));
  plaintext.append(BytesOf(kMagic));
  PutBytes(plaintext, BytesOf(state.account_id));
  PutNumber(plaintext, state.automatic_consent ? 1 : 0);
  PutNumber(plaintext, state.notice_version);
  PutNumber(plaintext, static_cast<uint64_t>(state.clock_high_water));
  PutNumber(plaintext, static_cast<uint64_t>(state.retry_after_until));
  PutNumber(plaintext, state.reports.size());
  for (const PendingReport& report : state.reports) {
    PutBytes(plaintext, BytesOf(report.report_id));
    PutBytes(plaintext, report.body);
    PutNumber(plaintext, static_cast<uint64_t>(report.created_at));
    PutNumber(plaintext, static_cast<uint64_t>(report.expires_at));
    PutNumber(plaintext, report.manual ? 1 : 0);
    PutNumber(plaintext, report.attempts);
    PutNumber(plaintext, report.automatic_attempts);
    PutNumber(plaintext, static_cast<uint64_t>(report.next_attempt_at));
    PutNumber(plaintext, report.paused_for_auth ? 1 : 0);
    PutBytes(plaintext, BytesOf(report.terminal_code));
  }
  PutNumber(plaintext, state.rate_attempts.size());
  for (const RateAttempt& attempt : state.rate_attempts) {
    PutNumber(plaintext, static_cast<uint64_t>(attempt.at));
    PutNumber(plaintext, attempt.automatic ? 1 : 0);
  }
  return true;
}

bool DecodeStoreState(std::span<const uint8_t> plaintext, PendingStoreState& state) {
  if (plaintext.empty() || plaintext.size() > kMaxStorePlaintextBytes) return false;
  Reader in(plaintext);
  // Filled separately, so a failure at any field leaves the caller's state as it was.
  PendingStoreState decoded;
  uint32_t report_count = 0;
  // The limit lets versions 0 and 1 through, and the comparison after it then refuses 0.
  if (!in.Rest(BytesOf(kMagic)) || !in.Text(decoded.account_id, kMaxAccountIdBytes) ||
      !in.Bool(decoded.automatic_consent) || !in.Limited(decoded.notice_version, kNoticeVersion) ||
      decoded.notice_version != kNoticeVersion || !in.Time(decoded.clock_high_water) ||
      !in.Time(decoded.retry_after_until) || !in.Limited(report_count, kMaxReports)) {
    return false;
  }
  // The count is already capped at ten, so damaged input cannot ask for a huge allocation.
  decoded.reports.resize(report_count);
  for (PendingReport& report : decoded.reports) {
    if (!ReadReport(in, report)) return false;
  }
  uint32_t attempt_count = 0;
  if (!in.Limited(attempt_count, kMaxRateAttempts)) return false;
  decoded.rate_attempts.resize(attempt_count);
  for (RateAttempt& attempt : decoded.rate_attempts) {
    if (!in.Time(attempt.at) || !in.Bool(attempt.automatic)) return false;
  }
  // Trailing bytes are refused. IsValid adds the rules that span fields, such as unique ids,
  // lifetimes and no reports without an account.
  if (!in.AtEnd() || !decoded.IsValid()) return false;
  state = std::move(decoded);
  return true;
}

}  // namespace kivovpn::client::diagnostics
