/*
 * Assembles DNS messages in wire format for tests. Questions and answers are encoded into separate
 * byte buffers as they are added, so the calls may interleave, and Build puts the twelve-byte
 * header before them, questions first. Build changes nothing, so a builder can be extended and
 * built again. Nothing checks that the parts agree.
 */
#include "windows/runner/service/wireguard/testing/dns_message_builder.h"

#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/service/wireguard/dns_query.h"

namespace kivovpn::wireguard {
namespace {

// Network byte order, high byte first: 0x8180 is written as 0x81, 0x80.
void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Text that does not parse gives no bytes, so the record made from it carries a data length of 0.
std::vector<uint8_t> AddressBytes(std::string_view text, size_t size) {
  const auto address = platform::ParseIpAddress(text);
  if (!address) return {};
  return {address->bytes.begin(), address->bytes.begin() + static_cast<ptrdiff_t>(size)};
}

}  // namespace

std::vector<uint8_t> EncodeDnsName(std::string_view name) {
  std::vector<uint8_t> out;
  AppendDnsName(out, name);
  return out;
}

DnsMessageBuilder DnsMessageBuilder::Reply(uint16_t id, std::string_view name, uint16_t type) {
  DnsMessageBuilder builder;
  // The flags are left at their default, 0x8180, which marks a response without an error; a later
  // call to Flags replaces them.
  builder.Id(id).Question(name, type);
  return builder;
}

DnsMessageBuilder& DnsMessageBuilder::Id(uint16_t id) {
  id_ = id;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::Flags(uint16_t flags) {
  flags_ = flags;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::Question(std::string_view name, uint16_t type,
                                               uint16_t record_class) {
  const auto encoded = EncodeDnsName(name);
  questions_.insert(questions_.end(), encoded.begin(), encoded.end());
  PutU16(questions_, type);
  PutU16(questions_, record_class);
  ++question_count_;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::A(std::string_view owner, std::string_view address) {
  return Record(owner, 1, 1, AddressBytes(address, 4));
}

DnsMessageBuilder& DnsMessageBuilder::Aaaa(std::string_view owner, std::string_view address) {
  return Record(owner, 28, 1, AddressBytes(address, 16));
}

DnsMessageBuilder& DnsMessageBuilder::Cname(std::string_view owner, std::string_view target) {
  return Record(owner, 5, 1, EncodeDnsName(target));
}

// Writes owner, type, class, TTL, data length and data in the order the wire format fixes. The
// typed helpers end here with class 1 (IN) and type 1, 28 or 5.
DnsMessageBuilder& DnsMessageBuilder::Record(std::string_view owner, uint16_t type,
                                             uint16_t record_class,
                                             const std::vector<uint8_t>& data) {
  const auto encoded = EncodeDnsName(owner);
  answers_.insert(answers_.end(), encoded.begin(), encoded.end());
  PutU16(answers_, type);
  PutU16(answers_, record_class);
  // The TTL is a 32-bit field written as two halves, high one first: 0 and 300 make 300 seconds.
  for (const uint16_t ttl_word : {uint16_t{0}, uint16_t{300}}) PutU16(answers_, ttl_word);
  PutU16(answers_, static_cast<uint16_t>(data.size()));
  answers_.insert(answers_.end(), data.begin(), data.end());
  ++answer_count_;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::QuestionCount(uint16_t count) {
  question_count_override_ = count;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::AnswerCount(uint16_t count) {
  answer_count_override_ = count;
  return *this;
}

std::vector<uint8_t> DnsMessageBuilder::Build() const {
  std::vector<uint8_t> out;
  PutU16(out, id_);
  PutU16(out, flags_);
  // The override starts at -1, meaning unset, and is wider than the field so that a test can still
  // ask for a count of 0.
  PutU16(out, question_count_override_ >= 0 ? static_cast<uint16_t>(question_count_override_)
                                            : question_count_);
  PutU16(out, answer_count_override_ >= 0 ? static_cast<uint16_t>(answer_count_override_)
                                          : answer_count_);
  // The authority and additional counts; no records are written for either section.
  PutU16(out, 0);
  PutU16(out, 0);
  out.insert(out.end(), questions_.begin(), questions_.end());
  out.insert(out.end(), answers_.begin(), answers_.end());
  return out;
}

}  // namespace kivovpn::wireguard
