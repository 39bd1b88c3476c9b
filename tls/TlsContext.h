#pragma once

#include "tls/KeyLogFile.h"
#include "tls/LocalAuthority.h"
#include "tls/OpenSslHandles.h"

#include <QString>

#include <memory>

namespace tls {

// Where the certificate the relay shows a TLS client comes from.
class IdentitySource
{
public:
    virtual ~IdentitySource() = default;
    // The identity for the name the client asked for (empty when it asked for none), or for
    // fallbackName; null when there is none to show.
    virtual std::shared_ptr<const Identity> identityFor(const QString &serverName, const QString &fallbackName) = 0;
};

// Certificates issued on the fly by the local authority: for the name the client asked for,
// or for the fallback name (the address it connected to) when it asked for none or for a
// name no certificate can carry.
class AuthorityIdentities final : public IdentitySource
{
public:
    explicit AuthorityIdentities(std::shared_ptr<LocalAuthority> authority) : m_authority(std::move(authority)) {}
    std::shared_ptr<const Identity> identityFor(const QString &serverName, const QString &fallbackName) override;

private:
    std::shared_ptr<LocalAuthority> m_authority;
};

// One certificate (with the chain that follows it in its file) and key that the user gave,
// shown to every client.
class FixedIdentity final : public IdentitySource
{
public:
    struct Loaded
    {
        std::shared_ptr<FixedIdentity> source; // null on failure
        QString error;
    };
    static Loaded load(const QString &certificatePath, const QString &keyPath);
    std::shared_ptr<const Identity> identityFor(const QString &, const QString &) override { return m_identity; }

private:
    std::shared_ptr<const Identity> m_identity;
};

// What every TLS connection of one side shares: OpenSSL's context, and the key log.
class Context
{
public:
    virtual ~Context() = default;
    SSL_CTX *handle() const { return m_context.get(); }
    KeyLogFile *keyLog() const { return m_keyLog.get(); }

protected:
    Context(SslCtxPtr context, std::shared_ptr<KeyLogFile> keyLog);

private:
    SslCtxPtr m_context;
    std::shared_ptr<KeyLogFile> m_keyLog;
};

// The relay as the TLS server its client talks to.
class ServerContext final : public Context
{
public:
    static std::shared_ptr<ServerContext> make(std::shared_ptr<IdentitySource> identities,
                                               std::shared_ptr<KeyLogFile> keyLog, QString *error);
    IdentitySource &identities() const { return *m_identities; }

private:
    ServerContext(SslCtxPtr context, std::shared_ptr<KeyLogFile> keyLog, std::shared_ptr<IdentitySource> identities)
        : Context(std::move(context), std::move(keyLog)), m_identities(std::move(identities)) {}
    std::shared_ptr<IdentitySource> m_identities;
};

// The relay as the TLS client of its server: certificates are checked against the system's
// trust store (and extraTrustFile, PEM, when given).
class ClientContext final : public Context
{
public:
    static std::shared_ptr<ClientContext> make(const QString &extraTrustFile, std::shared_ptr<KeyLogFile> keyLog,
                                               QString *error);

private:
    using Context::Context;
};

} // namespace tls
