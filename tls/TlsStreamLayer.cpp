#include "tls/TlsStreamLayer.h"

#include "tls/TlsContext.h"

namespace tls {

std::unique_ptr<TlsStreamLayer> TlsStreamLayer::towardsClient(std::shared_ptr<ServerContext> context, PlainClients plain,
                                                              const QString &fallbackName, AlpnAnswer answer)
{
    const bool waitAtHello = bool(answer);
    return std::unique_ptr<TlsStreamLayer>(new TlsStreamLayer(TlsEngine::forServer(std::move(context), waitAtHello, fallbackName),
                                                              true, plain, std::move(answer)));
}

std::unique_ptr<TlsStreamLayer> TlsStreamLayer::towardsServer(std::shared_ptr<ClientContext> context, const QString &serverName,
                                                              const QList<QByteArray> &alpn, bool acceptUnverified)
{
    return std::unique_ptr<TlsStreamLayer>(new TlsStreamLayer(
        TlsEngine::forClient(std::move(context), serverName, alpn, acceptUnverified), false, PlainClients::Refuse));
}

StreamLayer::Step TlsStreamLayer::stepOf(TlsEngine::Output output) const
{
    Step step;
    step.toPeer = std::move(output.toPeer);
    step.received = std::move(output.plaintext);
    step.ready = output.established;
    step.peerFinished = output.peerClosed;
    step.held = output.helloArrived;
    if (output.failure == TlsEngine::Failure::Certificate)
        step.failure = QStringLiteral("the server's certificate is not accepted: %1").arg(output.failureText);
    else if (output.failure == TlsEngine::Failure::Protocol)
        step.failure = QStringLiteral("the TLS handshake failed: %1").arg(output.failureText);
    return step;
}

StreamLayer::Step TlsStreamLayer::start()
{
    return m_towardsClient ? Step() : stepOf(m_engine->start());
}

StreamLayer::Step TlsStreamLayer::fromPeer(const QByteArray &bytes)
{
    if (m_plain) {
        Step step;
        step.received = bytes;
        return step;
    }
    if (m_towardsClient && !std::exchange(m_sawFirstBytes, true) && !TlsEngine::looksLikeHandshake(bytes)) {
        Step step;
        if (m_plainClients == PlainClients::RelayAsPlain) {
            m_plain = true;
            step.ready = true;
            step.received = bytes;
        } else {
            step.failure = QStringLiteral("sent plain text, not a TLS handshake");
        }
        return step;
    }
    Step step = stepOf(m_engine->fromPeer(bytes));
    if (step.held && m_engine->hello().alpn.isEmpty()) {
        // Nothing to ask the server behind: the handshake goes on at once.
        Step next = stepOf(m_engine->resumeAfterHello(QByteArray()));
        step.toPeer += next.toPeer;
        step.received += next.received;
        step.ready = next.ready;
        step.peerFinished = next.peerFinished;
        step.failure = next.failure;
        step.held = false;
    }
    return step;
}

StreamLayer::Step TlsStreamLayer::send(const QByteArray &bytes)
{
    if (m_plain) {
        Step step;
        step.toPeer = bytes;
        return step;
    }
    return stepOf(m_engine->send(bytes));
}

StreamLayer::Step TlsStreamLayer::finishSending()
{
    return m_plain ? Step() : stepOf(m_engine->close());
}

StreamLayer::Step TlsStreamLayer::resume()
{
    if (m_plain || m_engine->phase() != TlsEngine::Phase::WaitingAtHello)
        return {};
    const QList<QByteArray> &offered = m_engine->hello().alpn;
    return stepOf(m_engine->resumeAfterHello(m_answer && !offered.isEmpty() ? m_answer(offered) : QByteArray()));
}

bool TlsStreamLayer::ready() const
{
    return m_plain || m_engine->phase() == TlsEngine::Phase::Established;
}

QString TlsStreamLayer::readyText() const
{
    if (m_plain)
        return QStringLiteral("no TLS: the client spoke plain TCP, relayed as it is");
    const HandshakeInfo info = m_engine->info();
    QString text = info.inWords();
    if (info.ownCertificate)
        text += QStringLiteral("; certificate shown: %1").arg(info.ownCertificate->inWords());
    if (info.peerCertificate)
        text += QStringLiteral("; server's certificate: %1").arg(info.peerCertificate->inWords());
    if (!info.acceptedDespite.isEmpty())
        text += QStringLiteral("; NOT VERIFIED, allowed for this run: %1").arg(info.acceptedDespite);
    return text;
}

} // namespace tls
