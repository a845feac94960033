/*
 * Turns an identity into one blob and back, and judges whether its texts are acceptable. Encoding
 * and decoding walk the four fields in the same fixed order, so the two must change together.
 * Decoding checks structure only; IsValidOpenVpnIdentity checks the contents, and
 * LoadOpenVpnIdentity needs both to pass.
 */
#include "windows/runner/common/openvpn_identity/openvpn_identity_record.h"

#include <algorithm>
#include <array>

#include "windows/runner/common/wireguard_identity/account_id.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;

constexpr std::array<uint8_t, 4> kMagic = {'O', 'V', 'I', '1'};
constexpr std::string_view kPemBeginPrefix = "-----BEGIN ";

// Takes one length-prefixed field off the front of `rest`; false when the length is zero, over
// `max_size`, or past the bytes that remain.
bool TakeField(std::span<const uint8_t>& rest, size_t max_size, SecretBytes& field) {
  if (rest.size() < 4) return false;
  // Assembled byte by byte, so neither the alignment of the blob nor the byte order of the machine
  // matters.
  const uint32_t length = static_cast<uint32_t>(rest[0]) | (static_cast<uint32_t>(rest[1]) << 8) |
                          (static_cast<uint32_t>(rest[2]) << 16) |
                          (static_cast<uint32_t>(rest[3]) << 24);
  rest = rest.subspan(4);
  // `rest` no longer includes the prefix here, so the length is compared with the field bytes
  // alone and the calls to first and subspan stay in range.
  if (length == 0 || length > max_size || length > rest.size()) return false;
  field.assign(rest.first(length));
  rest = rest.subspan(length);
  return true;
}

void PutField(SecretBytes& blob, const SecretBytes& field) {
  const auto length = static_cast<uint32_t>(field.size());
  // Low byte first, as TakeField reads it: a length of 258 is written as 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<uint8_t>(length >> shift));
  blob.append(field);
}

}  // namespace

void OpenVpnIdentity::Wipe() {
  private_key_pem.clear();
  csr_pem.clear();
  account_id.clear();
  device_id.clear();
}

bool DecodeOpenVpnIdentity(std::span<const uint8_t> blob, OpenVpnIdentity& identity) {
  identity.Wipe();
  if (blob.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
    return false;
  }
  std::span<const uint8_t> rest = blob.subspan(kMagic.size());
  // The order of these calls is the layout: each takes its field off the front of `rest`, and &&
  // stops at the first refusal.
  const bool whole = TakeField(rest, kMaxPemTextSize, identity.private_key_pem) &&
                     TakeField(rest, kMaxPemTextSize, identity.csr_pem) &&
                     TakeField(rest, kMaxIdentityIdLength, identity.account_id) &&
                     TakeField(rest, kMaxIdentityIdLength, identity.device_id) && rest.empty();
  // A late refusal may come after the private key was already taken.
  if (!whole) identity.Wipe();
  return whole;
}

SecretBytes EncodeOpenVpnIdentity(const OpenVpnIdentity& identity) {
  SecretBytes blob;
  // The 16 is four length prefixes of 4 bytes. Reserving the total first avoids regrowth while the
  // key is being copied in.
  blob.reserve(kMagic.size() + 16 + identity.private_key_pem.size() + identity.csr_pem.size() +
               identity.account_id.size() + identity.device_id.size());
  blob.append(kMagic);
  for (const SecretBytes* field :
       {&identity.private_key_pem, &identity.csr_pem, &identity.account_id, &identity.device_id}) {
    PutField(blob, *field);
  }
  return blob;
}

bool IsPemText(std::span<const uint8_t> text, size_t max_size) {
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  // The footer and the base64 are not examined here; for a stored key, NormalizePrivateKeyPem does
  // that later.
  return text.size() >= kMinPemTextSize && text.size() <= max_size &&
         view.starts_with(kPemBeginPrefix) && view.find('\0') == std::string_view::npos;
}

bool IsValidOpenVpnIdentity(const OpenVpnIdentity& identity) {
  return IsPemText(identity.private_key_pem, kMaxPemTextSize) &&
         IsPemText(identity.csr_pem, kMaxPemTextSize) &&
         wireguard::IsValidAccountId(AsText(identity.account_id)) &&
         wireguard::IsValidAccountId(AsText(identity.device_id));
}

}  // namespace kivovpn::openvpn
