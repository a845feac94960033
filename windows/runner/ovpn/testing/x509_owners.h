// Scope owners for the OpenSSL certificate objects the test PKI makes and its tests read.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "windows/runner/ovpn/openssl_owners.h"

namespace kivovpn::ovpn::testing {

using UniqueKey = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using UniqueX509 = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using UniqueRequest = std::unique_ptr<X509_REQ, OpenSslDeleter<X509_REQ_free>>;
using UniqueCrl = std::unique_ptr<X509_CRL, OpenSslDeleter<X509_CRL_free>>;
using UniqueRevoked = std::unique_ptr<X509_REVOKED, OpenSslDeleter<X509_REVOKED_free>>;
using UniqueName = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;
using UniqueTime = std::unique_ptr<ASN1_TIME, OpenSslDeleter<ASN1_TIME_free>>;
using UniqueInteger = std::unique_ptr<ASN1_INTEGER, OpenSslDeleter<ASN1_INTEGER_free>>;
using UniqueStore = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using UniqueStoreContext = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;

}  // namespace kivovpn::ovpn::testing
