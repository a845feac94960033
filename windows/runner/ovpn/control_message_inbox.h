// The text messages in one key state's decrypted TLS stream: record bytes cut at each NUL into
// messages (empty ones skipped), the start of an unfinished message kept for the next record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "windows/runner/platform/security/data_protector.h"

namespace kivovpn::ovpn {

class ControlMessageInbox {
 public:
  // Far above any message the server sends (push replies are cut at about 1 KB).
  static constexpr size_t kMaxUnfinishedSize = 16 * 1024;

  // Appends the messages the record completes, without their NUL, to `messages`. False when
  // the unfinished message is then longer than kMaxUnfinishedSize: the stream has no sane end.
  bool Take(std::span<const uint8_t> record, std::vector<platform::SecretBytes>& messages);

  size_t unfinished_size() const { return unfinished_.size(); }

 private:
  platform::SecretBytes unfinished_;
};

}  // namespace kivovpn::ovpn
