/*
 * Issues a certificate again and again, changing the length of its last DNS name after each
 * attempt, until the DER length matches or 100 attempts are spent.
 */
#include "app/account/testing/sized_certificate.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace kivovpn::app::testing {

test_pki::TestCertificate CertificateOfSize(size_t size, const std::string& host,
                                            const test_pki::TestCertificate& issuer) {
  auto form = test_pki::ServerTemplate(host);
  // A size of 1000 gives four filler names of 241 characters each.
  const size_t names = size / 250;
  for (size_t i = 0; i < names; ++i) {
    form.dns_names.push_back(std::string(230, 'n') + std::to_string(i) + ".kivo.test");
  }
  // The signature's length varies by a byte or two: a few rounds settle it.
  for (int tries = 0; tries < 100; ++tries) {
    test_pki::TestCertificate certificate = test_pki::IssueCertificate(form, &issuer);
    if (certificate.der.size() == size) return certificate;
    std::string& last = form.dns_names.back();
    // Signed, as the result can miss either way: 3 bytes short adds 3 letters at the front, 3
    // bytes over removes 3.
    const auto delta = static_cast<std::ptrdiff_t>(size) -
                       static_cast<std::ptrdiff_t>(certificate.der.size());
    last.insert(0, static_cast<size_t>(std::max<std::ptrdiff_t>(delta, 0)), 'n');
    if (delta < 0) last.erase(0, static_cast<size_t>(-delta));
  }
  throw std::runtime_error("no certificate of that size");
}

}  // namespace kivovpn::app::testing
