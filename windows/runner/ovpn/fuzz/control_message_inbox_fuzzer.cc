// Fuzzes how a key state cuts its decrypted TLS records into control messages: records (u16
// length, then the bytes) go into one inbox, and what comes out is checked against the stream cut
// plainly: the non-empty pieces between NULs, each given once, in order, as soon as its NUL came;
// the inbox refuses exactly when the unfinished piece passes the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "windows/runner/ovpn/byte_reader.h"
#include "windows/runner/ovpn/control_message_inbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivovpn::ovpn;
  ControlMessageInbox inbox;
  std::vector<uint8_t> unfinished;  // the model's
  ByteReader reader(std::span<const uint8_t>(data, size));
  uint16_t length = 0;
  std::span<const uint8_t> record;
  while (reader.ReadU16(length) && reader.ReadBytes(length, record)) {
    std::vector<std::vector<uint8_t>> expected;
    for (const uint8_t byte : record) {
      if (byte != 0) {
        unfinished.push_back(byte);
      } else if (!unfinished.empty()) {
        expected.push_back(std::move(unfinished));
        unfinished.clear();
      }
    }
    std::vector<kivovpn::platform::SecretBytes> messages;
    const bool taken = inbox.Take(record, messages);
    if (messages.size() != expected.size() || inbox.unfinished_size() != unfinished.size()) {
      std::abort();
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!std::equal(messages[i].begin(), messages[i].end(), expected[i].begin(),
                      expected[i].end())) {
        std::abort();
      }
    }
    if (taken != (unfinished.size() <= ControlMessageInbox::kMaxUnfinishedSize)) std::abort();
    if (!taken) break;  // the key state fails here
  }
  return 0;
}
