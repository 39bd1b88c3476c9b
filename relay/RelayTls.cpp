#include "RelayTls.h"

#include "net/SocketEndpoint.h"
#include "tls/KeyLogFile.h"
#include "tls/LocalAuthority.h"
#include "tls/TlsContext.h"
#include "tls/TlsStreamLayer.h"

#include <QDir>
#include <QStandardPaths>

QString RelayTls::defaultAuthorityFolder()
{
    // The user's configuration folder, under the program's own name.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)).filePath(QStringLiteral("tcp-passthrough"));
}

QString RelayTls::exportAuthority(const QString &authorityFolder, const QString &file)
{
    const tls::LocalAuthority::Opened opened = tls::LocalAuthority::openOrCreate(authorityFolder);
    if (!opened.authority)
        return opened.error;
    return opened.authority->exportCertificate(file);
}

RelayTls::Made RelayTls::make(const TlsOptions &options, const QString &authorityFolder)
{
    if (!options.any())
        return {};
    auto relay = std::make_shared<RelayTls>();
    relay->m_options = options;
    if (options.keyLogFile) {
        tls::KeyLogFile::Opened opened = tls::KeyLogFile::open(*options.keyLogFile);
        if (!opened.file)
            return {nullptr, opened.error};
        relay->m_keyLog = opened.file;
    }
    QString error;
    if (options.clientSide != TlsOptions::ClientSide::Off) {
        std::shared_ptr<tls::IdentitySource> identities;
        if (options.certificateFile) {
            tls::FixedIdentity::Loaded loaded = tls::FixedIdentity::load(*options.certificateFile, *options.keyFile);
            if (!loaded.source)
                return {nullptr, loaded.error};
            identities = loaded.source;
        } else {
            tls::LocalAuthority::Opened opened = tls::LocalAuthority::openOrCreate(authorityFolder);
            if (!opened.authority)
                return {nullptr, opened.error};
            relay->m_authority = opened.authority;
            identities = std::make_shared<tls::AuthorityIdentities>(opened.authority);
        }
        relay->m_towardsClients = tls::ServerContext::make(identities, relay->m_keyLog, &error);
        if (!relay->m_towardsClients)
            return {nullptr, error};
    }
    if (options.serverSide) {
        relay->m_towardsServers = tls::ClientContext::make(QString(), relay->m_keyLog, &error);
        if (!relay->m_towardsServers)
            return {nullptr, error};
    }
    return {relay, QString()};
}

namespace {

const tls::TlsStreamLayer *tlsLayerOf(const SocketEndpoint *endpoint)
{
    const auto *layer = endpoint ? dynamic_cast<const tls::TlsStreamLayer *>(endpoint->newestLayer()) : nullptr;
    return layer && layer->speaksTls() ? layer : nullptr;
}

} // namespace

StreamLayerFactory RelayTls::clientSideLayers(SocketEndpoint *serverSide) const
{
    if (!m_towardsClients)
        return {};
    const auto plain = m_options.clientSide == TlsOptions::ClientSide::Auto ? tls::TlsStreamLayer::PlainClients::RelayAsPlain
                                                                            : tls::TlsStreamLayer::PlainClients::Refuse;
    tls::TlsStreamLayer::AlpnAnswer answer;
    if (m_towardsServers && serverSide) {
        // What the server said yes to; none when no TLS server is connected.
        answer = [server = QPointer<SocketEndpoint>(serverSide)](const QList<QByteArray> &) {
            const tls::TlsStreamLayer *layer = tlsLayerOf(server);
            return layer ? layer->engine().agreedAlpn() : QByteArray();
        };
    }
    return [context = m_towardsClients, plain, answer](const StreamLayerRequest &request) -> std::unique_ptr<StreamLayer> {
        // A client that asks for no name gets a certificate for the address it connected to.
        return tls::TlsStreamLayer::towardsClient(context, plain, request.localAddress.toString(), answer);
    };
}

StreamLayerFactory RelayTls::serverSideLayers(SocketEndpoint *clientSide) const
{
    if (!m_towardsServers)
        return {};
    QPointer<SocketEndpoint> client(clientSide);
    return [context = m_towardsServers, client, insecure = m_options.insecure, allowed = m_allowed](const StreamLayerRequest &request)
               -> std::unique_ptr<StreamLayer> {
        // The host as the dialer took it: trimmed, an IPv6 address without its brackets.
        QString name = request.host;
        QList<QByteArray> alpn;
        // The client's own server name, when it gave one, is what the server is asked for,
        // and the protocols it offered are offered in turn.
        if (const tls::TlsStreamLayer *layer = tlsLayerOf(client)) {
            if (!layer->engine().hello().serverName.isEmpty())
                name = layer->engine().hello().serverName;
            alpn = layer->engine().hello().alpn;
        }
        return tls::TlsStreamLayer::towardsServer(context, name, alpn, insecure || allowed->count(name.toLower()) > 0);
    };
}

void RelayTls::attachTo(SocketEndpoint *clientSide, SocketEndpoint *serverSide) const
{
    clientSide->setStreamLayers(clientSideLayers(serverSide));
    serverSide->setStreamLayers(serverSideLayers(clientSide));
}

QString RelayTls::standingNote() const
{
    if (m_towardsServers && m_options.insecure)
        return QStringLiteral("TLS: servers' certificates are NOT checked: anyone in between can read and change the traffic");
    if (m_towardsServers && !m_allowed->empty()) {
        QStringList names(m_allowed->begin(), m_allowed->end());
        return QStringLiteral("TLS: the certificate of %1 is let through for this run although it failed its check")
            .arg(names.join(QStringLiteral(", ")));
    }
    return {};
}

void RelayTls::allowCertificateOf(const QString &serverName)
{
    m_allowed->insert(serverName.toLower());
}

QString RelayTls::authorityFingerprint() const
{
    return m_authority ? m_authority->summary().sha256 : QString();
}
