#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

class Listener;

// Keeps a client's port listening, without accepting, while that client's connection ends,
// so that the endpoint can take it over when it listens again.
//
// A client that is told the connection ended often connects again at once, before the
// endpoint has closed the old connection and listened again. Without a listener the system
// refuses it; worse, when its SYN meets one of the port's own TIME_WAIT sockets (the relay
// closes first when the server did), it is answered with a stale ACK and its connect retries
// some 10 ms later. Held, the port queues that client in the system until the endpoint
// listens again and then offers it as any other request.
//
// The listener that a client was accepted from is parked here too, not accepting, for as long
// as that client is served: the clients that come meanwhile wait in its queue, as they would
// with no one listening to them yet, instead of being refused.
//
// Once the served connection ends, the hold lasts at most kHoldMs: an endpoint that does not
// listen again on the same port by then lets it go, and the clients in its queue are reset.
class ListenerHandover final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kHoldMs = 250;

    explicit ListenerHandover(QObject *parent = nullptr);
    ~ListenerHandover() override;

    // Starts listening on port (on address) without accepting, unless port is 0; a listener
    // parked or held already is kept instead, from now on for kHoldMs. A port that cannot be
    // listened on now is simply not held.
    void hold(quint16 port, const QHostAddress &address = QHostAddress(QHostAddress::Any));
    // Keeps listener, not accepting, with no time limit, until hold() starts its limit or
    // take() hands it back; the one held before goes.
    void park(Listener *listener);
    // The hold has no time limit again (a client taken from its queue is served now).
    void keep();
    // The held listener, accepting again and owned by newOwner, if it is port's on address;
    // otherwise lets the hold go and returns nullptr.
    Listener *take(quint16 port, QObject *newOwner, const QHostAddress &address = QHostAddress(QHostAddress::Any));
    void release();

private:
    QPointer<Listener> m_listener;
    QTimer m_expiry;
};
