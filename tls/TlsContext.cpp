#include "tls/TlsContext.h"

#include "tls/TlsEngine.h"

#include <openssl/pem.h>

#include <QFile>

namespace tls {

std::shared_ptr<const Identity> AuthorityIdentities::identityFor(const QString &serverName, const QString &fallbackName)
{
    if (LocalAuthority::isCertifiableName(serverName))
        return m_authority->identityFor(serverName);
    return m_authority->identityFor(fallbackName);
}

FixedIdentity::Loaded FixedIdentity::load(const QString &certificatePath, const QString &keyPath)
{
    auto readAll = [](const QString &path, QString *error) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return QByteArray();
        }
        return file.readAll();
    };
    QString error;
    const QByteArray certificates = readAll(certificatePath, &error);
    if (!error.isEmpty())
        return {nullptr, error};
    const QByteArray key = readAll(keyPath, &error);
    if (!error.isEmpty())
        return {nullptr, error};

    auto identity = std::make_shared<Identity>();
    BioPtr certificateBio(BIO_new_mem_buf(certificates.constData(), int(certificates.size())));
    identity->certificate.reset(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!identity->certificate)
        return {nullptr, QStringLiteral("%1 holds no PEM certificate").arg(certificatePath)};
    while (X509 *next = PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr))
        identity->chain.emplace_back(next);
    takeOpenSslErrors(); // the end of the file ends the loop with an error of its own
    BioPtr keyBio(BIO_new_mem_buf(key.constData(), int(key.size())));
    identity->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!identity->key)
        return {nullptr, QStringLiteral("%1 holds no PEM private key (an encrypted key is not read)").arg(keyPath)};
    if (X509_check_private_key(identity->certificate.get(), identity->key.get()) != 1) {
        takeOpenSslErrors();
        return {nullptr, QStringLiteral("the key in %1 does not belong to the certificate in %2").arg(keyPath, certificatePath)};
    }
    auto source = std::shared_ptr<FixedIdentity>(new FixedIdentity);
    source->m_identity = std::move(identity);
    return {source, QString()};
}

Context::Context(SslCtxPtr context, std::shared_ptr<KeyLogFile> keyLog)
    : m_context(std::move(context)), m_keyLog(std::move(keyLog))
{
    SSL_CTX_set_app_data(m_context.get(), this);
    if (m_keyLog) {
        SSL_CTX_set_keylog_callback(m_context.get(), [](const SSL *ssl, const char *line) {
            auto *owner = static_cast<Context *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
            if (owner && owner->keyLog())
                owner->keyLog()->append(line);
        });
    }
}

std::shared_ptr<ServerContext> ServerContext::make(std::shared_ptr<IdentitySource> identities,
                                                   std::shared_ptr<KeyLogFile> keyLog, QString *error)
{
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        *error = QStringLiteral("cannot set up TLS: %1").arg(takeOpenSslErrors());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    TlsEngine::installServerCallbacks(context.get());
    return std::shared_ptr<ServerContext>(new ServerContext(std::move(context), std::move(keyLog), std::move(identities)));
}

std::shared_ptr<ClientContext> ClientContext::make(const QString &extraTrustFile, std::shared_ptr<KeyLogFile> keyLog,
                                                   QString *error)
{
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        *error = QStringLiteral("cannot set up TLS: %1").arg(takeOpenSslErrors());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_verify_paths(context.get());
    if (!extraTrustFile.isEmpty()
        && SSL_CTX_load_verify_locations(context.get(), QFile::encodeName(extraTrustFile).constData(), nullptr) != 1) {
        *error = QStringLiteral("cannot read the trusted certificates in %1: %2").arg(extraTrustFile, takeOpenSslErrors());
        return nullptr;
    }
    TlsEngine::installClientCallbacks(context.get());
    return std::shared_ptr<ClientContext>(new ClientContext(std::move(context), std::move(keyLog)));
}

} // namespace tls
