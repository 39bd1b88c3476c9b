#include "tls/CertificateSummary.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <QTimeZone>

#include <ctime>

namespace tls {

namespace {

QString nameLine(const X509_NAME *name)
{
    if (!name)
        return {};
    BIO *bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    QString line = QString::fromUtf8(data, int(length));
    BIO_free(bio);
    line.replace(QStringLiteral(" = "), QStringLiteral("="));
    return line;
}

QDateTime toDateTime(const ASN1_TIME *time)
{
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), QTimeZone::utc());
}

QStringList namesOf(const X509 *certificate)
{
    QStringList names;
    auto *alternatives = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (alternatives) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(alternatives, i);
            if (name->type == GEN_DNS) {
                const ASN1_IA5STRING *dns = name->d.dNSName;
                names << QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(dns)),
                                             ASN1_STRING_length(dns));
            } else if (name->type == GEN_IPADD) {
                const unsigned char *b = ASN1_STRING_get0_data(name->d.iPAddress);
                const int length = ASN1_STRING_length(name->d.iPAddress);
                if (length == 4) {
                    names << QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
                } else if (length == 16) {
                    QStringList groups;
                    for (int g = 0; g < 8; ++g)
                        groups << QString::number((b[2 * g] << 8) | b[2 * g + 1], 16);
                    names << groups.join(QLatin1Char(':'));
                }
            }
        }
        GENERAL_NAMES_free(alternatives);
    }
    if (names.isEmpty()) {
        const X509_NAME *subject = X509_get_subject_name(certificate);
        const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (index >= 0) {
            const ASN1_STRING *cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
            names << QString::fromUtf8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(cn)),
                                       ASN1_STRING_length(cn));
        }
    }
    return names;
}

QString day(const QDateTime &time)
{
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")) : QStringLiteral("an unreadable date");
}

} // namespace

QString sha256Fingerprint(const X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex(':').toUpper());
}

CertificateSummary CertificateSummary::of(const X509 *certificate)
{
    CertificateSummary summary;
    if (!certificate)
        return summary;
    summary.subject = nameLine(X509_get_subject_name(certificate));
    summary.issuer = nameLine(X509_get_issuer_name(certificate));
    summary.names = namesOf(certificate);
    summary.notBefore = toDateTime(X509_get0_notBefore(certificate));
    summary.notAfter = toDateTime(X509_get0_notAfter(certificate));
    summary.sha256 = sha256Fingerprint(certificate);
    return summary;
}

QString CertificateSummary::inWords() const
{
    return QStringLiteral("subject %1, issuer %2, valid %3 to %4, SHA-256 %5")
        .arg(subject, issuer, notBefore.date().toString(Qt::ISODate), notAfter.date().toString(Qt::ISODate), sha256);
}

QString describeVerifyFailure(long result, const X509 *certificate, const QString &host)
{
    const CertificateSummary summary = CertificateSummary::of(certificate);
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return QStringLiteral("expired on %1").arg(day(summary.notAfter));
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return QStringLiteral("not valid before %1").arg(day(summary.notBefore));
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return QStringLiteral("issued for %1, not for %2")
            .arg(summary.names.isEmpty() ? QStringLiteral("no name") : summary.names.join(QStringLiteral(", ")), host);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return QStringLiteral("self-signed (%1)").arg(summary.subject);
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return QStringLiteral("issued by a self-signed authority that is not trusted (%1)").arg(summary.issuer);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return QStringLiteral("issued by an unknown authority (%1)").arg(summary.issuer);
    default:
        return QString::fromLatin1(X509_verify_cert_error_string(result));
    }
}

} // namespace tls
