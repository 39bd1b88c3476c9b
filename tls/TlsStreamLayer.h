#pragma once

#include "net/StreamLayer.h"
#include "tls/TlsEngine.h"

#include <functional>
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

    // The protocol (ALPN) to agree on with a client, from those it offered; empty for none.
    using AlpnAnswer = std::function<QByteArray(const QList<QByteArray> &offered)>;

    // With an answer, the handshake holds at the client's hello (a held step) until resume(),
    // so that the server behind can be asked first and its choice given to the client.
    static std::unique_ptr<TlsStreamLayer> towardsClient(std::shared_ptr<ServerContext> context, PlainClients plain,
                                                         const QString &fallbackName, AlpnAnswer answer = {});
    static std::unique_ptr<TlsStreamLayer> towardsServer(std::shared_ptr<ClientContext> context, const QString &serverName,
                                                         const QList<QByteArray> &alpn, bool acceptUnverified);

    Step start() override;
    Step fromPeer(const QByteArray &bytes) override;
    Step send(const QByteArray &bytes) override;
    Step finishSending() override;
    Step resume() override;
    bool ready() const override;
    QString readyText() const override;

    // False for a client relayed as plain TCP.
    bool speaksTls() const { return !m_plain; }
    const TlsEngine &engine() const { return *m_engine; }

private:
    TlsStreamLayer(std::unique_ptr<TlsEngine> engine, bool towardsClient, PlainClients plain, AlpnAnswer answer = {})
        : m_engine(std::move(engine)), m_towardsClient(towardsClient), m_plainClients(plain), m_answer(std::move(answer)) {}
    Step stepOf(TlsEngine::Output output) const;

    std::unique_ptr<TlsEngine> m_engine;
    bool m_towardsClient;
    PlainClients m_plainClients;
    AlpnAnswer m_answer;
    bool m_sawFirstBytes = false;
    bool m_plain = false;
};

} // namespace tls
