#pragma once

#include "net/StreamLayer.h"
#include "tls/TlsEngine.h"

#include <memory>

namespace tls {

class ClientContext;
class ServerContext;

// TLS as a connection's layer: the relay's boxes, recording and logs see the plaintext, the
// wire carries the records.
class TlsStreamLayer final : public StreamLayer
{
public:
    // What a TLS listener does with a client whose first bytes are not a TLS handshake.
    enum class PlainClients { Refuse, RelayAsPlain };

    static std::unique_ptr<TlsStreamLayer> towardsClient(std::shared_ptr<ServerContext> context, PlainClients plain,
                                                         const QString &fallbackName);
    static std::unique_ptr<TlsStreamLayer> towardsServer(std::shared_ptr<ClientContext> context, const QString &serverName,
                                                         const QList<QByteArray> &alpn, bool acceptUnverified);

    Step start() override;
    Step fromPeer(const QByteArray &bytes) override;
    Step send(const QByteArray &bytes) override;
    Step finishSending() override;
    bool ready() const override;
    QString readyText() const override;

    // False for a client relayed as plain TCP.
    bool speaksTls() const { return !m_plain; }
    const TlsEngine &engine() const { return *m_engine; }

private:
    TlsStreamLayer(std::unique_ptr<TlsEngine> engine, bool towardsClient, PlainClients plain)
        : m_engine(std::move(engine)), m_towardsClient(towardsClient), m_plainClients(plain) {}
    Step stepOf(TlsEngine::Output output) const;

    std::unique_ptr<TlsEngine> m_engine;
    bool m_towardsClient;
    PlainClients m_plainClients;
    bool m_sawFirstBytes = false;
    bool m_plain = false;
};

} // namespace tls
