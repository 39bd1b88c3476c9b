#pragma once

#include "tls/CertificateSummary.h"
#include "tls/OpenSslHandles.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>

namespace tls {

// A certificate and the key it was issued for, ready to be shown to a client.
struct Identity
{
    X509Ptr certificate;
    PkeyPtr key;
    std::vector<X509Ptr> chain; // issuers above the certificate, nearest first
};

// The certificate authority of this program on this machine: made on first use in the user's
// configuration folder, it signs a certificate for each name a client asks for, so that a
// client that trusts it (once, by its exported certificate) accepts the relay as the server.
//
// Its key and certificate live in one file of mode 0600, created under a temporary name and
// linked into place, so that two programs starting at once never see half a file and end up
// with the same authority.
class LocalAuthority final
{
public:
    static constexpr const char *kFileName = "local-ca.pem";
    static constexpr int kLeafDays = 397;

    struct Opened
    {
        std::shared_ptr<LocalAuthority> authority; // null on failure
        QString error;                             // in words a user can act on
        bool created = false;                      // made now rather than loaded
    };
    // Loads the authority kept in folder, or makes one there.
    static Opened openOrCreate(const QString &folder);

    const X509 *certificate() const { return m_certificate.get(); }
    CertificateSummary summary() const { return CertificateSummary::of(m_certificate.get()); }
    QByteArray certificatePem() const;
    // Writes the certificate (never the key) as PEM; empty, or why it failed.
    QString exportCertificate(const QString &path) const;

    // A certificate for name, a DNS name or an IP address, signed by this authority; the same
    // one for the same name during the run. Null when name is neither.
    std::shared_ptr<const Identity> identityFor(const QString &name);

    // True when name can stand in a certificate: an IP address, or a host name of letters,
    // digits, hyphens and dots (what a client may send as its server name is checked here).
    static bool isCertifiableName(const QString &name);

private:
    LocalAuthority(PkeyPtr key, X509Ptr certificate);

    PkeyPtr m_key;
    X509Ptr m_certificate;
    PkeyPtr m_leafKey; // one key for every certificate issued in this run
    std::map<QString, std::shared_ptr<const Identity>> m_issued;
};

// Makes a certificate; no issuer means self-signed. Exposed for the tests, which make servers'
// certificates of every kind of failure with it as well as with the openssl tool.
struct CertificateRequest
{
    QString commonName;
    QString altName;               // DNS name or IP address; empty for none
    bool authority = false;
    long validFromSeconds = -86400; // relative to now
    long validToSeconds = 86400L * LocalAuthority::kLeafDays;
};
X509Ptr issueCertificate(const CertificateRequest &request, EVP_PKEY *subjectKey, const X509 *issuer, EVP_PKEY *issuerKey);
PkeyPtr generateKey();

} // namespace tls
