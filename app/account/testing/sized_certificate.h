// Test support: a server certificate whose DER has an exact size, for the limits on captured
// certificates and trust anchors.
#pragma once

#include <cstddef>
#include <string>

#include "tools/test_pki/test_chain_pki.h"

namespace kivovpn::app::testing {

// A certificate for `host` issued by `issuer` with exactly `size` bytes of DER (from about 1 KiB
// up): names are added and the last one stretched until it fits. Throws std::runtime_error when
// no size fits.
test_pki::TestCertificate CertificateOfSize(size_t size, const std::string& host,
                                            const test_pki::TestCertificate& issuer);

}  // namespace kivovpn::app::testing
