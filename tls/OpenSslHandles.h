#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QString>

#include <memory>

// Owning handles for the OpenSSL objects this library keeps, so that every early return frees
// what was made before it.
namespace tls {

struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct SslFree { void operator()(SSL *p) const { SSL_free(p); } };
struct SslCtxFree { void operator()(SSL_CTX *p) const { SSL_CTX_free(p); } };
struct BioFree { void operator()(BIO *p) const { BIO_free_all(p); } };

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The reasons OpenSSL queued for the last failure, oldest first, and clears the queue; empty
// when it queued none.
QString takeOpenSslErrors();

} // namespace tls
