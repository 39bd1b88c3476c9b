#pragma once

#include <QObject>

#include <functional>

class SocketEndpoint;

// Passes a half-close from one side of the relay on to the other while passOn() holds (link
// mode, for sides that belong together).
//
// When a side's peer ends its sending (its FIN) while the other side is connected, that
// side's Close is held and the other side gets a FIN once what is queued for it went out;
// the other direction goes on. When the other direction has ended too (its FIN, a reset, or
// a close by the user), the held Close is raised, so the window's close handlers run as they
// do for any peer that closed. The side that finished first is released first.
class HalfCloseRelay final : public QObject
{
public:
    HalfCloseRelay(SocketEndpoint &client, SocketEndpoint &server, std::function<bool()> passOn,
                   QObject *parent = nullptr);

    // Lets the FIN that a side's peer sent wait behind what is still on its way to the other
    // side (held or delayed by faults): defer returns true when it takes the FIN and calls
    // the function it was given once the FIN may pass on; false passes it on at once.
    using FinishDeferral = std::function<bool(SocketEndpoint &sender, std::function<void()> passOn)>;
    void setFinishDeferral(FinishDeferral defer) { m_deferFinish = std::move(defer); }

private:
    void onPeerFinished(SocketEndpoint &side);
    void passFinishOn(SocketEndpoint &side);
    void releaseWhenBothEnded();
    SocketEndpoint &other(const SocketEndpoint &side) const;
    static bool directionEnded(const SocketEndpoint &sender);

    SocketEndpoint &m_client;
    SocketEndpoint &m_server;
    std::function<bool()> m_passOn;
    SocketEndpoint *m_firstFinished = nullptr;
    FinishDeferral m_deferFinish;
    // Sides whose FIN waits in a deferral: their direction has not ended yet.
    bool m_deferred[2] = {false, false};
    bool &deferred(const SocketEndpoint &side) { return m_deferred[&side == &m_client ? 0 : 1]; }
};
