// The caller's OpenVPN client identity: an EC P-256 key, its certificate request and the account
// and device it was made for, kept in the caller's secure store in a current and a pending slot.
// The pending slot holds a renewal until a connection succeeds with a certificate issued for it.
// Every operation answers true or false only; none of them logs a key, a request or an id.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "windows/runner/common/openvpn_identity/openvpn_identity_record.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::openvpn {

enum class OpenVpnIdentitySlot { kCurrent, kPending };

inline constexpr std::string_view kCurrentIdentityEntry = "openvpn_identity_v1";
inline constexpr std::string_view kPendingIdentityEntry = "openvpn_pending_identity_v1";
// The subject of every certificate request.
inline constexpr std::string_view kRequestCommonName = "KivoVPN Windows";

// Drops the last accepted connect request, so that no reconnect can use a certificate issued for a
// key that is being replaced.
using WipeSavedRequest = std::function<void()>;

// Reads and writes the secure store of the thread's caller, as the store impersonates it. The
// caller serializes the calls (the OpenVPN operations mutex).
class OpenVpnIdentityStore {
 public:
  explicit OpenVpnIdentityStore(const secure_store::SecureStore& store) : store_(store) {}

  // A new key and request saved into the slot; the request text is given only once the save
  // succeeded, else `csr_pem` stays as it was. The ids are the caller's to check.
  bool CreateOpenVpnIdentity(std::string_view account_id, std::string_view device_id,
                             OpenVpnIdentitySlot slot, platform::SecretBytes& csr_pem) const;

  // The slot's request when it belongs to this account and device; a new identity when the slot
  // is absent or another's (after `wipe_saved_request`); false, touching nothing, when the slot is
  // present but unusable.
  bool GetOrCreateOpenVpnCsr(std::string_view account_id, std::string_view device_id,
                             OpenVpnIdentitySlot slot, const WipeSavedRequest& wipe_saved_request,
                             platform::SecretBytes& csr_pem) const;

  // The certificate request the OpenVPN side asks for: false unless both ids pass the account id
  // rule; the current slot, or the pending one for a renewal, as GetOrCreateOpenVpnCsr.
  bool GetOrCreateCsr(std::string_view account_id, std::string_view device_id,
                      OpenVpnIdentitySlot slot, const WipeSavedRequest& wipe_saved_request,
                      platform::SecretBytes& csr_pem) const;

  // Forgets the profile's identities: both slots with their older entries, all attempted; true
  // when both are gone.
  bool DeleteProfileIdentities() const;

  // The slot's valid identity; an entry of the older four-entry layout is converted on the way.
  // `absent` (when given) is set only when neither layout holds anything.
  bool LoadOpenVpnIdentity(OpenVpnIdentitySlot slot, OpenVpnIdentity& identity,
                           bool* absent = nullptr) const;

  // Writes the slot's entry; once written, the older entries of the slot are deleted.
  bool SaveOpenVpnIdentity(OpenVpnIdentitySlot slot, const OpenVpnIdentity& identity) const;

  // The slot's entry and its older entries, all attempted; true when all are gone.
  bool DeleteOpenVpnIdentity(OpenVpnIdentitySlot slot) const;

  // The stored identity, current slot first, whose private key belongs to the first certificate
  // of `certificate_pem` (at most 65,536 bytes).
  bool FindOpenVpnIdentityForCertificate(std::span<const uint8_t> certificate_pem,
                                         OpenVpnIdentity* identity,
                                         OpenVpnIdentitySlot* slot) const;

  // After a connection made with the pending identity: it becomes the current one and the pending
  // slot is emptied. False when either step fails (the connect then reports
  // kLocalIdentityFailed).
  bool CommitPendingOpenVpnIdentity(const OpenVpnIdentity& identity) const;

 private:
  const secure_store::SecureStore& store_;
};

}  // namespace kivovpn::openvpn
