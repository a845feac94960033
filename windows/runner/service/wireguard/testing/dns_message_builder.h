// DNS messages for tests, written field by field so that a test can get any of them wrong:
// counts that disagree with the records, any flags, names with any bytes, records of any size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivovpn::wireguard {

class DnsMessageBuilder {
 public:
  // A response (QR, RD, RA) with the given id and one question.
  static DnsMessageBuilder Reply(uint16_t id, std::string_view name, uint16_t type);

  DnsMessageBuilder& Id(uint16_t id);
  DnsMessageBuilder& Flags(uint16_t flags);
  DnsMessageBuilder& Question(std::string_view name, uint16_t type, uint16_t record_class = 1);
  DnsMessageBuilder& A(std::string_view owner, std::string_view address);
  DnsMessageBuilder& Aaaa(std::string_view owner, std::string_view address);
  DnsMessageBuilder& Cname(std::string_view owner, std::string_view target);
  DnsMessageBuilder& Record(std::string_view owner, uint16_t type, uint16_t record_class,
                            const std::vector<uint8_t>& data);
  // Counts as written in the header instead of the numbers of questions and records added.
  DnsMessageBuilder& QuestionCount(uint16_t count);
  DnsMessageBuilder& AnswerCount(uint16_t count);

  std::vector<uint8_t> Build() const;

 private:
  uint16_t id_ = 0;
  uint16_t flags_ = 0x8180;
  std::vector<uint8_t> questions_;
  std::vector<uint8_t> answers_;
  uint16_t question_count_ = 0;
  uint16_t answer_count_ = 0;
  int question_count_override_ = -1;
  int answer_count_override_ = -1;
};

// A name as length-prefixed labels ending in a zero byte, without compression; the bytes of the
// labels are taken as they are.
std::vector<uint8_t> EncodeDnsName(std::string_view name);

}  // namespace kivovpn::wireguard
