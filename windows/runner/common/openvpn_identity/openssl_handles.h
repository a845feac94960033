// Scope owners for the OpenSSL objects this folder uses, and the wiping copy out of a memory BIO.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <span>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::openvpn {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A read-only BIO over the bytes (no copy).
BioPtr ReadBio(std::span<const uint8_t> bytes);
// A memory BIO that zeroes its buffer when it is freed.
BioPtr SecureWriteBio();
// Appends what the BIO holds to `out`.
void AppendBioContents(BIO* bio, platform::SecretBytes& out);

}  // namespace kivovpn::openvpn
