/*
 * Judges the framing of a buffer from its first two to six bytes and its total size, without
 * reading the content.
 */
#include "windows/runner/client/tls_trust/certificate_envelope.h"

namespace kivovpn::client {
namespace {

constexpr uint8_t kSequenceTag = 0x30;
constexpr uint8_t kLongFormBit = 0x80;
constexpr size_t kMaxLengthBytes = 4;

}  // namespace

bool IsCertificateEnvelope(std::span<const uint8_t> der) {
  if (der.size() < 2 || der.size() > kMaxCertificateBytes || der[0] != kSequenceTag) return false;
  size_t header = 2;
  size_t length = der[1];
  if ((der[1] & kLongFormBit) != 0) {
    const size_t count = der[1] & ~kLongFormBit;
    // The size test stands before der[2], which a two-byte buffer does not have; a count of 0 is
    // the indefinite form.
    if (count < 1 || count > kMaxLengthBytes || der.size() < 2 + count || der[2] == 0) {
      return false;
    }
    length = 0;
    // Length bytes 01 00 give 1, then 256; with a header of 4 the buffer must hold 260 bytes.
    for (size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
    if (length < kLongFormBit) return false;
    header += count;
  }
  return length == der.size() - header;
}

}  // namespace kivovpn::client
