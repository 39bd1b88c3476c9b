#pragma once

#include "StartOptions.h"
#include "net/StreamLayer.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <set>

class SocketEndpoint;

namespace tls {
class ClientContext;
class KeyLogFile;
class LocalAuthority;
class ServerContext;
}

// TLS for the window's two sides as the options set it: the contexts, the local authority
// or the user's certificate, the key log, and the layers each side's connections get.
class RelayTls final
{
public:
    struct Made
    {
        std::shared_ptr<RelayTls> tls; // null on failure, or when no side speaks TLS
        QString error;                 // in words a user can act on
    };
    // authorityFolder is where the local authority lives (defaultAuthorityFolder()).
    static Made make(const TlsOptions &options, const QString &authorityFolder);
    static QString defaultAuthorityFolder();
    // Writes the local authority's certificate (made now if there is none yet) to file.
    static QString exportAuthority(const QString &authorityFolder, const QString &file);

    // The layers of the client side's connections and of the server side's; null for a side
    // without TLS. The server side asks for the name the client asked for, if it did, and
    // otherwise for the host typed.
    // With TLS on both sides, a client's handshake holds at its hello until it is accepted,
    // and is answered with the protocol (ALPN) that the server side agreed on, out of those
    // the client offered (which the server side offers in turn).
    StreamLayerFactory clientSideLayers(SocketEndpoint *serverSide = nullptr) const;
    StreamLayerFactory serverSideLayers(SocketEndpoint *clientSide) const;
    void attachTo(SocketEndpoint *clientSide, SocketEndpoint *serverSide) const;

    // What the status line keeps in view while it applies; empty when nothing does.
    QString standingNote() const;
    // A server name whose certificate is let through although it fails its check, for the
    // rest of the run; the layers made from now on take it.
    void allowCertificateOf(const QString &serverName);
    // The local authority's fingerprint when it signs the clients' certificates; empty otherwise.
    QString authorityFingerprint() const;

private:
    TlsOptions m_options;
    std::shared_ptr<tls::LocalAuthority> m_authority;
    std::shared_ptr<tls::ServerContext> m_towardsClients;
    std::shared_ptr<tls::ClientContext> m_towardsServers;
    std::shared_ptr<tls::KeyLogFile> m_keyLog;
    std::shared_ptr<std::set<QString>> m_allowed = std::make_shared<std::set<QString>>();
};
