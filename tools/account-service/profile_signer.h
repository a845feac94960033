// The local account service's OpenVPN profile authority: made at start-up, it signs the client
// certificate requests of the profile operations.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tools/test_pki/test_chain_pki.h"

namespace kivovpn::account_service {

struct SignedProfileCertificate {
  std::string certificate_pem;
  std::string not_after;  // "YYYY-MM-DDTHH:MM:SSZ"
};

// The public key of a well-formed request whose signature holds, in DER; nothing otherwise.
std::optional<std::string> RequestPublicKey(std::string_view csr_pem);

class ProfileSigner {
 public:
  ProfileSigner();

  // A certificate for `common_name` over the request's key when `csr_pem` is one well-formed
  // request whose signature holds; nothing otherwise. The request's own subject is not used.
  std::optional<SignedProfileCertificate> Sign(std::string_view csr_pem,
                                               const std::string& common_name);
  const std::string& AuthorityPem() const { return authority_pem_; }

 private:
  test_pki::TestCertificate authority_;
  std::string authority_pem_;
  long next_serial_ = 1;
};

}  // namespace kivovpn::account_service
