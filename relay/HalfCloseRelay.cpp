#include "HalfCloseRelay.h"

#include "net/SocketEndpoint.h"

HalfCloseRelay::HalfCloseRelay(SocketEndpoint &client, SocketEndpoint &server, std::function<bool()> passOn,
                               QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_server(server)
    , m_passOn(std::move(passOn))
{
    for (SocketEndpoint *side : {&m_client, &m_server}) {
        SocketEndpoint &peer = other(*side);
        side->setHoldPeerFinish([this, &peer] { return m_passOn() && peer.State() == sckConnected; });
        connect(side, &SocketEndpoint::peerFinishedSending, this, [this, side] { onPeerFinished(*side); });
        // Every end of a side goes through Close: the user's, and the close handlers'.
        connect(side, &SocketEndpoint::closed, this, [this, side] {
            // A FIN that waited on a side that is gone waits no longer.
            deferred(*side) = false;
            releaseWhenBothEnded();
        });
    }
}

SocketEndpoint &HalfCloseRelay::other(const SocketEndpoint &side) const
{
    return &side == &m_client ? m_server : m_client;
}

bool HalfCloseRelay::directionEnded(const SocketEndpoint &sender)
{
    // A side that is no longer connected counts as ended too, so a reset releases the other's held
    // close.
    return sender.State() != sckConnected || sender.holdingPeerFinish();
}

void HalfCloseRelay::onPeerFinished(SocketEndpoint &side)
{
    if (!m_firstFinished || !m_firstFinished->holdingPeerFinish())
        m_firstFinished = &side;
    if (m_deferFinish) {
        deferred(side) = true;
        const bool waits = m_deferFinish(side, [this, &side] {
            if (!deferred(side))
                return;
            deferred(side) = false;
            passFinishOn(side);
        });
        if (waits)
            return;
        deferred(side) = false;
    }
    passFinishOn(side);
}

void HalfCloseRelay::passFinishOn(SocketEndpoint &side)
{
    SocketEndpoint &receiver = other(side);
    if (receiver.State() == sckConnected && !receiver.sendingShut())
        receiver.ShutdownSending();
    releaseWhenBothEnded();
}

void HalfCloseRelay::releaseWhenBothEnded()
{
    SocketEndpoint *first = m_firstFinished && m_firstFinished->holdingPeerFinish() ? m_firstFinished : nullptr;
    if (!first) {
        // The first one's close has run; the other may be holding a FIN of its own.
        for (SocketEndpoint *side : {&m_client, &m_server})
            if (side->holdingPeerFinish())
                first = side;
        m_firstFinished = first;
    }
    if (first && !deferred(*first) && !deferred(other(*first)) && directionEnded(other(*first)))
        first->releaseHeldClose();
}
