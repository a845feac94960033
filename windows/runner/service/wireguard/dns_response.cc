/*
 * Checks a raw DNS reply against the question that was asked and takes from it the addresses, or
 * the next name to ask for. ParseDnsResponse moves one offset through the header, the question and
 * the answer records, and each reader advances it. Only when all records are read does BuildChain
 * follow the CNAMEs from the asked name, and an address counts only if its owner is on that chain.
 * ReadDnsName lowercases what it reads, so names are compared as plain strings.
 */
#include "windows/runner/service/wireguard/dns_response.h"

#include <algorithm>
#include <optional>

#include "windows/runner/common/account_service/host_name.h"
#include "windows/runner/service/wireguard/dns_query.h"

namespace kivovpn::wireguard {
namespace {

using platform::IpAddress;
using platform::IpFamily;

// The other flag bits are ignored: 0x8180 masks to 0x8000 and passes, 0x8183 masks to 0x8003 and
// is refused for its RCODE.
constexpr uint16_t kFlagsMask = 0xF80F;  // QR, opcode and RCODE
constexpr uint16_t kFlagsResponse = 0x8000;
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr size_t kMaxNameSteps = 128;  // labels and pointers followed in one name
// The asked name and up to eight CNAME targets.
constexpr size_t kMaxChainNames = 9;
constexpr size_t kMaxChainPasses = 8;

// Reads from a message with every length checked first.
class MessageReader {
 public:
  explicit MessageReader(std::span<const uint8_t> message) : message_(message) {}
  bool U16(size_t& offset, uint16_t& value) const {
    // Compares with what is left instead of adding to the offset, which could wrap; the first test
    // keeps the subtraction from going below zero.
    if (offset > message_.size() || message_.size() - offset < 2) return false;
    value = static_cast<uint16_t>(message_[offset] << 8 | message_[offset + 1]);
    offset += 2;
    return true;
  }
  bool Skip(size_t& offset, size_t count) const {
    if (offset > message_.size() || message_.size() - offset < count) return false;
    offset += count;
    return true;
  }

 private:
  std::span<const uint8_t> message_;
};

struct AnswerRecord {
  std::string owner;
  std::string cname_target;  // empty for any record but a CNAME
  IpAddress address;
  bool has_address = false;
  bool usable = false;
};

// A dot inside a label is refused as well, so one label cannot pass for two.
std::optional<char> NameCharacter(uint8_t byte) {
  if (byte >= 'A' && byte <= 'Z') return static_cast<char>(byte - 'A' + 'a');
  if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' || byte == '_') {
    return static_cast<char>(byte);
  }
  return std::nullopt;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Past the limit, further addresses are dropped without an error.
void AppendUnique(std::vector<IpAddress>& list, const IpAddress& address) {
  if (list.size() < kMaxResolvedAddresses &&
      std::find(list.begin(), list.end(), address) == list.end()) {
    list.push_back(address);
  }
}

// One answer record at `offset`; false when anything of it is cut short or malformed.
bool ReadAnswerRecord(std::span<const uint8_t> message, size_t& offset, uint16_t type,
                      DnsAddressScope scope, AnswerRecord& record) {
  const MessageReader reader(message);
  if (!ReadDnsName(message, offset, record.owner)) return false;
  uint16_t record_type = 0;
  uint16_t record_class = 0;
  uint16_t data_length = 0;
  // The four skipped bytes are the TTL, which is not used.
  if (!reader.U16(offset, record_type) || !reader.U16(offset, record_class) ||
      !reader.Skip(offset, 4) || !reader.U16(offset, data_length)) {
    return false;
  }
  const size_t data = offset;
  if (!reader.Skip(offset, data_length)) return false;
  // The offset is already past the data, so a record of another class is passed over and reading
  // goes on.
  if (record_class != kDnsClassIn) return true;
  if (record_type == kDnsTypeCname) {
    size_t end = data;
    // The target may continue elsewhere through a pointer, but its bytes in place must fill the
    // record's data exactly.
    return ReadDnsName(message, end, record.cname_target) && end == offset;
  }
  const size_t address_size = type == kDnsTypeA ? 4 : 16;
  if (record_type == type && data_length == address_size) {
    record.address.family = type == kDnsTypeA ? IpFamily::kIpv4 : IpFamily::kIpv6;
    std::copy_n(message.begin() + static_cast<ptrdiff_t>(data), address_size,
                record.address.bytes.begin());
    record.has_address = true;
    record.usable = IsUsableAddress(record.address, scope);
  }
  return true;
}

// The owner names that lead from `name` through the CNAME records, in the order they were added;
// empty when the chain would need more than kMaxChainNames names.
std::vector<std::string> BuildChain(const std::string& name,
                                    const std::vector<AnswerRecord>& records) {
  std::vector<std::string> chain{name};
  // Records may come in any order, hence the passes: with b→c listed before a→b, the first pass
  // from a adds b, the second adds c and the third adds nothing and ends.
  for (size_t pass = 0; pass < kMaxChainPasses; ++pass) {
    bool added = false;
    for (const auto& record : records) {
      // Skipping a target already on the chain keeps CNAME loops from growing it.
      if (record.cname_target.empty() || !Contains(chain, record.owner) ||
          Contains(chain, record.cname_target)) {
        continue;
      }
      if (chain.size() == kMaxChainNames) return {};
      chain.push_back(record.cname_target);
      added = true;
    }
    if (!added) break;
  }
  return chain;
}

}  // namespace

bool IsUsableAddress(const IpAddress& address, DnsAddressScope scope) {
  const auto& b = address.bytes;
  if (address.family == IpFamily::kIpv6) {
    if (scope == DnsAddressScope::kPublicOnly) return (b[0] & 0xE0) == 0x20;  // 2000::/3
    // The wider scope refuses only multicast and the all-zero address; link-local and unique local
    // ones pass.
    const bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
    return b[0] != 0xFF && !unspecified;
  }
  if (scope == DnsAddressScope::kAnyUnicast) return b[0] >= 1 && b[0] <= 223;
  // The masks cover whole ranges: 172.20 is refused because 20 & 0xF0 is 16, while 172.32 passes;
  // 100.64 to 100.127 is refused in the same way.
  return !(b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64));
}

// Reads a name, following compression pointers, into lowercase text with dots. The offset moves
// only on success; after a failure the name may hold a part. The root name, which has no labels,
// is refused.
bool ReadDnsName(std::span<const uint8_t> message, size_t& offset, std::string& name) {
  name.clear();
  size_t position = offset;
  size_t end = 0;  // where the caller goes on: past the name, or past its first pointer
  bool jumped = false;
  for (size_t steps = 0;; ++steps) {
    if (position >= message.size()) return false;
    const uint8_t length = message[position];
    if (length == 0) {
      if (name.empty()) return false;
      offset = jumped ? end : position + 1;
      return true;
    }
    if (steps == kMaxNameSteps) return false;
    if (length >= 0xC0) {
      if (position + 1 >= message.size()) return false;
      // The low 14 bits are the target: 0xC0 0x0C points to offset 12, the first byte after the
      // header.
      const size_t target = static_cast<size_t>(length & 0x3F) << 8 | message[position + 1];
      // Only backwards; a pointer back into the name's own labels still loops, which the step
      // and length limits end.
      if (target >= position) return false;
      // Only the first pointer sets where the caller goes on, since later ones are read at places
      // already jumped to.
      if (!jumped) end = position + 2;
      jumped = true;
      position = target;
      continue;
    }
    // 64 to 191 is neither a label length nor a pointer.
    if (length > 63) return false;
    if (message.size() - position - 1 < length) return false;
    // Counts the dot about to be added, so the text never passes the limit.
    if (name.size() + (name.empty() ? 0 : 1) + length > kMaxHostNameLength) return false;
    if (!name.empty()) name.push_back('.');
    for (size_t i = 1; i <= length; ++i) {
      const auto c = NameCharacter(message[position + i]);
      if (!c) return false;
      name.push_back(*c);
    }
    position += 1 + length;
  }
}

// Adds to the answers already in the list and leaves them unchanged unless the result is kParsed.
// The target is set only when the reply has a CNAME chain but no usable address.
DnsParseResult ParseDnsResponse(std::span<const uint8_t> response, uint16_t id, uint16_t type,
                                std::string_view name, DnsAddressScope scope,
                                std::vector<IpAddress>& answers, std::string& cname_target) {
  cname_target.clear();
  std::string normalised;
  if (!IsValidHostName(name, normalised)) return DnsParseResult::kFailed;
  if (response.size() < kMinDnsResponseSize || response.size() > kMaxDnsResponseSize) {
    return DnsParseResult::kFailed;
  }
  const MessageReader reader(response);
  size_t offset = 0;
  uint16_t header[6] = {};
  // The results need no check: the size test above leaves room for the six header words.
  for (uint16_t& word : header) reader.U16(offset, word);
  const uint16_t flags = header[1];
  const uint16_t answer_count = header[3];
  if (header[0] != id || (flags & kFlagsMask) != kFlagsResponse || header[2] != 1 ||
      answer_count > kMaxAnswerRecords) {
    return DnsParseResult::kFailed;
  }
  std::string question;
  uint16_t question_type = 0;
  uint16_t question_class = 0;
  if (!ReadDnsName(response, offset, question) || question != normalised ||
      !reader.U16(offset, question_type) || !reader.U16(offset, question_class) ||
      question_type != type || question_class != kDnsClassIn) {
    return DnsParseResult::kFailed;
  }
  // Tested after the id and question, so only a reply to this query can report truncation, and
  // before the records, which may be cut off.
  if ((flags & kFlagTruncated) != 0) return DnsParseResult::kTruncated;

  std::vector<AnswerRecord> records(answer_count);
  for (auto& record : records) {
    if (!ReadAnswerRecord(response, offset, type, scope, record)) return DnsParseResult::kFailed;
  }
  const std::vector<std::string> chain = BuildChain(normalised, records);
  if (chain.empty()) return DnsParseResult::kFailed;

  // Kept apart from the caller's list, which may hold earlier addresses, so that an empty list
  // here means this reply gave none.
  std::vector<IpAddress> found;
  for (const auto& record : records) {
    if (record.has_address && record.usable && Contains(chain, record.owner)) {
      AppendUnique(found, record.address);
    }
  }
  for (const auto& address : found) AppendUnique(answers, address);
  if (found.empty() && chain.size() >= 2) {
    std::string target;
    if (!IsValidHostName(chain.back(), target)) return DnsParseResult::kFailed;
    cname_target = std::move(target);
  }
  return DnsParseResult::kParsed;
}

}  // namespace kivovpn::wireguard
