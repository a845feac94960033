/*
 * Keeps one identity record per slot in the secure store: creates it on demand, loads it, matches
 * it to a certificate and moves it from pending to current. A request for a CSR first goes through
 * LoadOpenVpnIdentity, which also converts the older layout, and a new identity is made only when
 * the slot is absent or belongs to other ids. Loading tells an absent slot from an unusable one,
 * and GetOrCreateOpenVpnCsr depends on that difference to leave a damaged slot alone.
 */
#include "windows/runner/common/openvpn_identity/openvpn_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>

#include "windows/runner/common/openvpn_identity/identity_key.h"
#include "windows/runner/common/openvpn_identity/openssl_handles.h"
#include "windows/runner/common/openvpn_identity/pem_normalize.h"
#include "windows/runner/common/wireguard_identity/account_id.h"

namespace kivovpn::openvpn {
namespace {

using platform::SecretBytes;
using secure_store::SecureStoreReadStatus;

// The older layout: one entry per field, in the record's field order.
using OlderEntries = std::array<std::string_view, 4>;
constexpr OlderEntries kCurrentOlderEntries = {"openvpn_private_key_pem", "openvpn_csr_pem",
                                               "openvpn_account_id", "openvpn_device_id"};
constexpr OlderEntries kPendingOlderEntries = {
    "openvpn_pending_private_key_pem", "openvpn_pending_csr_pem", "openvpn_pending_account_id",
    "openvpn_pending_device_id"};

std::string_view EntryOf(OpenVpnIdentitySlot slot) {
  return slot == OpenVpnIdentitySlot::kCurrent ? kCurrentIdentityEntry : kPendingIdentityEntry;
}

const OlderEntries& OlderEntriesOf(OpenVpnIdentitySlot slot) {
  return slot == OpenVpnIdentitySlot::kCurrent ? kCurrentOlderEntries : kPendingOlderEntries;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The record and whatever it was copied into are wiped on every path out of a scope.
class WipedOnExit {
 public:
  explicit WipedOnExit(OpenVpnIdentity& identity) : identity_(identity) {}
  ~WipedOnExit() { identity_.Wipe(); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  // Held by reference, so the record must be declared before its guard: locals are destroyed in
  // reverse order, and the wipe needs a live record.
  OpenVpnIdentity& identity_;
};

}  // namespace

bool OpenVpnIdentityStore::CreateOpenVpnIdentity(std::string_view account_id,
                                                 std::string_view device_id,
                                                 OpenVpnIdentitySlot slot,
                                                 SecretBytes& csr_pem) const {
  OpenVpnIdentity identity;
  const WipedOnExit wipe(identity);
  if (!MakeIdentityKeyAndRequest(identity.private_key_pem, identity.csr_pem)) return false;
  // The ids are stored as given. LoadOpenVpnIdentity refuses a record whose ids break the account
  // id rule, so they have to be checked before this point, as GetOrCreateCsr does.
  identity.account_id.assign(Bytes(account_id));
  identity.device_id.assign(Bytes(device_id));
  // A request handed out without its stored key could lead to a certificate that no stored
  // identity matches.
  if (!SaveOpenVpnIdentity(slot, identity)) return false;
  csr_pem = identity.csr_pem;
  return true;
}

bool OpenVpnIdentityStore::GetOrCreateOpenVpnCsr(std::string_view account_id,
                                                 std::string_view device_id,
                                                 OpenVpnIdentitySlot slot,
                                                 const WipeSavedRequest& wipe_saved_request,
                                                 SecretBytes& csr_pem) const {
  OpenVpnIdentity identity;
  const WipedOnExit wipe(identity);
  bool absent = false;
  if (LoadOpenVpnIdentity(slot, identity, &absent)) {
    // Both ids must match: the same account with another device id falls through to a new
    // identity, which overwrites the slot.
    if (AsText(identity.account_id) == account_id && AsText(identity.device_id) == device_id) {
      csr_pem = identity.csr_pem;
      return true;
    }
  } else if (!absent) {
    return false;  // a damaged identity is never replaced here
  }
  // Runs before the new key is written, so the saved connect request is dropped even when the
  // creation then fails. An empty function is skipped.
  if (wipe_saved_request) wipe_saved_request();
  return CreateOpenVpnIdentity(account_id, device_id, slot, csr_pem);
}

bool OpenVpnIdentityStore::GetOrCreateCsr(std::string_view account_id, std::string_view device_id,
                                          OpenVpnIdentitySlot slot,
                                          const WipeSavedRequest& wipe_saved_request,
                                          SecretBytes& csr_pem) const {
  // LoadOpenVpnIdentity applies the same rule to both ids, so ids accepted here are also accepted
  // when the record is read back.
  if (!wireguard::IsValidAccountId(account_id) || !wireguard::IsValidAccountId(device_id)) {
    return false;
  }
  return GetOrCreateOpenVpnCsr(account_id, device_id, slot, wipe_saved_request, csr_pem);
}

bool OpenVpnIdentityStore::DeleteProfileIdentities() const {
  // Two separate results, so that a failure on the current slot does not short-circuit the
  // deletion of the pending one.
  const bool current = DeleteOpenVpnIdentity(OpenVpnIdentitySlot::kCurrent);
  const bool pending = DeleteOpenVpnIdentity(OpenVpnIdentitySlot::kPending);
  return current && pending;
}

// Reads the slot's own entry first and turns to the older entries only when the store reports that
// entry absent. An own entry that does not decode or validate ends the load with `absent` false,
// so older entries never stand in for a damaged record.
bool OpenVpnIdentityStore::LoadOpenVpnIdentity(OpenVpnIdentitySlot slot, OpenVpnIdentity& identity,
                                               bool* absent) const {
  if (absent != nullptr) *absent = false;
  identity.Wipe();
  SecretBytes blob;
  const SecureStoreReadStatus status = store_.Read(EntryOf(slot), &blob);
  if (status == SecureStoreReadStatus::kSuccess) {
    if (DecodeOpenVpnIdentity(blob, identity) && IsValidOpenVpnIdentity(identity)) return true;
    identity.Wipe();
    return false;
  }
  // A read that failed for another reason must not count as absent: GetOrCreateOpenVpnCsr would
  // then overwrite an identity that may still exist.
  if (status != SecureStoreReadStatus::kAbsent) return false;

  const OlderEntries& older = OlderEntriesOf(slot);
  // Same order as the older entry names, since one index serves both: 0 is the private key, 3 the
  // device id.
  std::array<SecretBytes*, 4> fields = {&identity.private_key_pem, &identity.csr_pem,
                                        &identity.account_id, &identity.device_id};
  // Two counters, because a read can also fail without the entry being missing. Three read and one
  // missing makes the slot unusable, not absent; only four missing sets `absent`.
  size_t read = 0;
  size_t missing = 0;
  for (size_t i = 0; i < older.size(); ++i) {
    const SecureStoreReadStatus field_status = store_.Read(older[i], fields[i]);
    if (field_status == SecureStoreReadStatus::kSuccess) ++read;
    if (field_status == SecureStoreReadStatus::kAbsent) ++missing;
  }
  // Conversion succeeds only once the new entry is written. If that write fails, the load fails
  // too and the older entries remain for the next attempt.
  if (read == older.size() && IsValidOpenVpnIdentity(identity) &&
      SaveOpenVpnIdentity(slot, identity)) {
    return true;
  }
  identity.Wipe();
  if (missing == older.size() && absent != nullptr) *absent = true;
  return false;
}

bool OpenVpnIdentityStore::SaveOpenVpnIdentity(OpenVpnIdentitySlot slot,
                                               const OpenVpnIdentity& identity) const {
  const SecretBytes blob = EncodeOpenVpnIdentity(identity);
  // The write comes first, so a failed write leaves the older entries in place. The results of the
  // deletes do not matter here: a leftover is not read while the slot's own entry exists.
  if (!store_.Write(EntryOf(slot), blob)) return false;
  for (const std::string_view name : OlderEntriesOf(slot)) store_.Delete(name);
  return true;
}

bool OpenVpnIdentityStore::DeleteOpenVpnIdentity(OpenVpnIdentitySlot slot) const {
  bool deleted = store_.Delete(EntryOf(slot));
  // Delete stands before `deleted` in the condition; the other way round, the first failure would
  // skip the remaining names.
  for (const std::string_view name : OlderEntriesOf(slot)) deleted = store_.Delete(name) && deleted;
  return deleted;
}

bool OpenVpnIdentityStore::FindOpenVpnIdentityForCertificate(
    std::span<const uint8_t> certificate_pem, OpenVpnIdentity* identity,
    OpenVpnIdentitySlot* slot) const {
  if (identity == nullptr || slot == nullptr || certificate_pem.size() > kMaxCertificatePemSize) {
    return false;
  }
  identity->Wipe();
  const BioPtr in = ReadBio(certificate_pem);
  const X509Ptr certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) {
    // OpenSSL queues errors per thread; the queue is emptied so that a failed parse is not taken
    // for the error of a later call.
    ERR_clear_error();
    return false;
  }
  for (const OpenVpnIdentitySlot candidate :
       {OpenVpnIdentitySlot::kCurrent, OpenVpnIdentitySlot::kPending}) {
    OpenVpnIdentity stored;
    const WipedOnExit wipe(stored);
    // An unusable slot is passed over, so it cannot hide a match in the other one. The key is
    // normalized in the local copy only: the caller receives the rewritten text, while the store
    // keeps what it had.
    if (!LoadOpenVpnIdentity(candidate, stored) ||
        !NormalizePrivateKeyPem(stored.private_key_pem)) {
      ERR_clear_error();
      continue;
    }
    const BioPtr key_in = ReadBio(stored.private_key_pem);
    const PkeyPtr key(key_in ? PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr)
                             : nullptr);
    // Compares the certificate's public key with that of the stored key; 1 means they match.
    if (!key || X509_check_private_key(certificate.get(), key.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    *identity = stored;
    *slot = candidate;
    return true;
  }
  return false;
}

// Writes the current slot before deleting the pending one, so a failed write leaves the pending
// slot untouched. If only the delete fails, the identity is already current although the result is
// false.
bool OpenVpnIdentityStore::CommitPendingOpenVpnIdentity(const OpenVpnIdentity& identity) const {
  return SaveOpenVpnIdentity(OpenVpnIdentitySlot::kCurrent, identity) &&
         DeleteOpenVpnIdentity(OpenVpnIdentitySlot::kPending);
}

}  // namespace kivovpn::openvpn
