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
// The hold lasts at most kHoldMs: an endpoint that does not listen again on the same port by
// then lets it go, and the clients in its queue are reset.
class ListenerHandover final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kHoldMs = 250;

    explicit ListenerHandover(QObject *parent = nullptr);
    ~ListenerHandover() override;

    // Starts listening on port without accepting, unless port is 0 or is held already. A port
    // that cannot be listened on now is simply not held.
    void hold(quint16 port, const QHostAddress &address = QHostAddress(QHostAddress::Any));
    // The held listener, accepting again and owned by newOwner, if it is port's on address;
    // otherwise lets the hold go and returns nullptr.
    Listener *take(quint16 port, QObject *newOwner, const QHostAddress &address = QHostAddress(QHostAddress::Any));
    void release();

private:
    QPointer<Listener> m_listener;
    QTimer m_expiry;
};
