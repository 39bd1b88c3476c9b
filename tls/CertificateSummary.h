#pragma once

#include <openssl/x509.h>

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tls {

// What a user needs to know of a certificate to decide whether to trust it.
struct CertificateSummary
{
    QString subject;      // one line, "CN=example.test, O=Example"
    QString issuer;
    QStringList names;    // the DNS names and IP addresses it is issued for (subjectAltName, else CN)
    QDateTime notBefore;  // UTC
    QDateTime notAfter;   // UTC
    QString sha256;       // "AB:CD:…", of the DER encoding

    static CertificateSummary of(const X509 *certificate);
    // "subject CN=…, issuer CN=…, valid 2027-01-01 to 2028-02-05, SHA-256 AB:…"
    QString inWords() const;
};

QString sha256Fingerprint(const X509 *certificate);

// Why verification of a server's certificate for host failed, in words a user can act on:
// "expired on 2026-12-01", "issued for other.test, not for example.test", "self-signed",
// "issued by an unknown authority (CN=…)". result is X509_V_ERR_*; certificate may be null.
QString describeVerifyFailure(long result, const X509 *certificate, const QString &host);

} // namespace tls
