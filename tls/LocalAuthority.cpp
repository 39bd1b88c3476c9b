#include "tls/LocalAuthority.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tls {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool addExtension(X509 *certificate, X509V3_CTX *context, int nid, const char *value)
{
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// The subject's alternative name, built from its parts rather than from a configuration
// string, so that a name from outside cannot add names of its own.
bool addAltName(X509 *certificate, const QString &name)
{
    GENERAL_NAME *general = GENERAL_NAME_new();
    unsigned char address[16];
    const QByteArray latin = name.toLatin1();
    if (::inet_pton(AF_INET, latin.constData(), address) == 1 || ::inet_pton(AF_INET6, latin.constData(), address) == 1) {
        const int length = latin.contains(':') ? 16 : 4;
        ASN1_OCTET_STRING *octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, address, length);
        GENERAL_NAME_set0_value(general, GEN_IPADD, octets);
    } else {
        ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
        ASN1_STRING_set(dns, latin.constData(), int(latin.size()));
        GENERAL_NAME_set0_value(general, GEN_DNS, dns);
    }
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    sk_GENERAL_NAME_push(names, general);
    const bool added = X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    return added;
}

QByteArray toPem(EVP_PKEY *key, const X509 *certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (key)
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(bio.get(), const_cast<X509 *>(certificate));
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(length));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace

PkeyPtr generateKey()
{
    return PkeyPtr(EVP_EC_gen("P-256"));
}

X509Ptr issueCertificate(const CertificateRequest &request, EVP_PKEY *subjectKey, const X509 *issuer, EVP_PKEY *issuerKey)
{
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);

    BIGNUM *serial = BN_new();
    BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
    BN_free(serial);

    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), request.validFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), request.validToSeconds);
    X509_set_pubkey(certificate.get(), subjectKey);

    X509_NAME *subject = X509_get_subject_name(certificate.get());
    const QByteArray commonName = request.commonName.left(64).toUtf8();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.constData()), -1, -1, 0);
    if (request.authority)
        X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("tcp-passthrough"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject);

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, const_cast<X509 *>(issuer ? issuer : certificate.get()), certificate.get(), nullptr, nullptr, 0);
    bool ok = addExtension(certificate.get(), &context, NID_subject_key_identifier, "hash");
    if (request.authority) {
        ok = ok && addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
             && addExtension(certificate.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE")
             && addExtension(certificate.get(), &context, NID_key_usage, "critical,digitalSignature,keyEncipherment")
             && addExtension(certificate.get(), &context, NID_ext_key_usage, "serverAuth");
        if (issuer)
            ok = ok && addExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid:always");
    }
    if (!request.altName.isEmpty())
        ok = ok && addAltName(certificate.get(), request.altName);
    if (!ok || X509_sign(certificate.get(), issuerKey, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

bool LocalAuthority::isCertifiableName(const QString &name)
{
    if (name.isEmpty() || name.size() > 253)
        return false;
    unsigned char address[16];
    const QByteArray latin = name.toLatin1();
    if (::inet_pton(AF_INET, latin.constData(), address) == 1 || ::inet_pton(AF_INET6, latin.constData(), address) == 1)
        return true;
    for (const QString &label : name.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-'))
                return false;
        }
    }
    return true;
}

LocalAuthority::LocalAuthority(PkeyPtr key, X509Ptr certificate)
    : m_key(std::move(key)), m_certificate(std::move(certificate)), m_leafKey(generateKey())
{
}

LocalAuthority::Opened LocalAuthority::openOrCreate(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return {nullptr, QStringLiteral("cannot make the folder %1 for the certificate authority").arg(folder)};
    const int directory = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return {nullptr, QStringLiteral("cannot open the folder %1: %2").arg(folder, systemError(errno))};
    const QString path = QDir(folder).filePath(QString::fromLatin1(kFileName));
    Opened result;

    for (int attempt = 0; attempt < 2 && !result.authority && result.error.isEmpty(); ++attempt) {
        const int fd = ::openat(directory, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat info{};
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
                result.error = QStringLiteral("%1 is not a regular file of this user; remove it to make a new authority").arg(path);
            } else if ((info.st_mode & 077) != 0) {
                result.error = QStringLiteral("%1 holds a private key but other users may read it (mode %2); "
                                              "make it 0600 (chmod 600) or remove it")
                                   .arg(path).arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
            } else {
                QByteArray pem(qsizetype(info.st_size), Qt::Uninitialized);
                const ssize_t got = ::read(fd, pem.data(), size_t(pem.size()));
                pem.truncate(got < 0 ? 0 : got);
                BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
                PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
                X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
                if (!key || !certificate || X509_check_private_key(certificate.get(), key.get()) != 1)
                    result.error = QStringLiteral("%1 does not hold a key and its certificate; remove it to make a new authority").arg(path);
                else
                    result.authority.reset(new LocalAuthority(std::move(key), std::move(certificate)));
            }
            ::close(fd);
            break;
        }
        if (errno != ENOENT) {
            result.error = QStringLiteral("cannot read %1: %2").arg(path, systemError(errno));
            break;
        }

        PkeyPtr key = generateKey();
        CertificateRequest request;
        request.commonName = QStringLiteral("tcp-passthrough local authority");
        request.authority = true;
        request.validToSeconds = 86400L * 3650;
        X509Ptr certificate = key ? issueCertificate(request, key.get(), nullptr, key.get()) : nullptr;
        if (!certificate) {
            result.error = QStringLiteral("cannot make a certificate authority: %1").arg(takeOpenSslErrors());
            break;
        }
        const QByteArray temporaryName = QByteArray(".local-ca-") + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        const int out = ::openat(directory, temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            result.error = QStringLiteral("cannot write in %1: %2").arg(folder, systemError(errno));
            break;
        }
        const bool written = writeAll(out, toPem(key.get(), certificate.get())) && ::fsync(out) == 0;
        ::close(out);
        const bool linked = written && ::linkat(directory, temporaryName.constData(), directory, kFileName, 0) == 0;
        const int linkError = errno;
        ::unlinkat(directory, temporaryName.constData(), 0);
        if (linked) {
            result.authority.reset(new LocalAuthority(std::move(key), std::move(certificate)));
            result.created = true;
        } else if (!written || linkError != EEXIST) {
            result.error = QStringLiteral("cannot write %1: %2").arg(path, systemError(written ? linkError : errno));
        }
        // EEXIST: another start made one meanwhile; the next attempt loads it.
    }
    ::close(directory);
    if (!result.authority && result.error.isEmpty())
        result.error = QStringLiteral("cannot make or load the certificate authority in %1").arg(folder);
    return result;
}

QByteArray LocalAuthority::certificatePem() const
{
    return toPem(nullptr, m_certificate.get());
}

QString LocalAuthority::exportCertificate(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    const QByteArray pem = certificatePem();
    if (file.write(pem) != pem.size() || !file.flush())
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return {};
}

std::shared_ptr<const Identity> LocalAuthority::identityFor(const QString &name)
{
    if (!isCertifiableName(name) || !m_leafKey)
        return nullptr;
    const QString key = name.toLower();
    if (const auto found = m_issued.find(key); found != m_issued.end())
        return found->second;
    CertificateRequest request;
    request.commonName = key;
    request.altName = key;
    auto identity = std::make_shared<Identity>();
    identity->certificate = issueCertificate(request, m_leafKey.get(), m_certificate.get(), m_key.get());
    if (!identity->certificate)
        return nullptr;
    EVP_PKEY_up_ref(m_leafKey.get());
    identity->key.reset(m_leafKey.get());
    X509_up_ref(m_certificate.get());
    identity->chain.emplace_back(m_certificate.get());
    m_issued.emplace(key, identity);
    return identity;
}

} // namespace tls
