/*
 * Cuts decrypted record bytes into messages at each NUL and keeps the unfinished tail for the next
 * call.
 */
#include "windows/runner/ovpn/control_message_inbox.h"

#include <algorithm>

namespace kivovpn::ovpn {

bool ControlMessageInbox::Take(std::span<const uint8_t> record,
                               std::vector<platform::SecretBytes>& messages) {
  unfinished_.insert(unfinished_.end(), record.begin(), record.end());
  auto start = unfinished_.begin();
  for (auto nul = std::find(start, unfinished_.end(), 0); nul != unfinished_.end();
       nul = std::find(start, unfinished_.end(), 0)) {
    if (nul != start) messages.emplace_back(start, nul);
    start = nul + 1;
  }
  // Leaves only the tail, so the size limit applies to one unfinished message.
  unfinished_.erase(unfinished_.begin(), start);
  return unfinished_.size() <= kMaxUnfinishedSize;
}

}  // namespace kivovpn::ovpn
