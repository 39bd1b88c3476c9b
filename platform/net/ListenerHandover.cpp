/*
 * Owns at most one listener that queues clients without accepting them. hold() opens one or
 * restarts its time limit, park() receives one that is already listening, and take() gives it
 * back, accepting, when port and address match. The timer's timeout and a take() that does not
 * match both end in release(), which closes the socket.
 */
#include "net/ListenerHandover.h"

#include "net/Listener.h"

ListenerHandover::ListenerHandover(QObject *parent)
    : QObject(parent)
{
    m_expiry.setSingleShot(true);
    m_expiry.setInterval(kHoldMs);
    connect(&m_expiry, &QTimer::timeout, this, &ListenerHandover::release);
}

ListenerHandover::~ListenerHandover()
{
    release();
}

void ListenerHandover::hold(quint16 port, const QHostAddress &address)
{
    // One parked or held already: its time limit starts now.
    if (m_listener) {
        m_expiry.start();
        return;
    }
    if (port == 0)
        return;
    auto *listener = new Listener(this);
    if (!listener->listen(port, address)) {
        delete listener;
        return;
    }
    listener->setAccepting(false);
    m_listener = listener;
    m_expiry.start();
}

void ListenerHandover::park(Listener *listener)
{
    // Parking the listener that is held already must not release it, as that would close the very
    // socket to keep.
    if (m_listener != listener)
        release();
    m_expiry.stop();
    listener->setParent(this);
    listener->setAccepting(false);
    m_listener = listener;
}

void ListenerHandover::keep()
{
    m_expiry.stop();
}

Listener *ListenerHandover::take(quint16 port, QObject *newOwner, const QHostAddress &address)
{
    // A mismatch closes the held socket as well, so it does not occupy its port while the caller
    // goes on.
    if (!m_listener || port == 0 || m_listener->port() != port || m_listener->address() != address) {
        release();
        return nullptr;
    }
    m_expiry.stop();
    Listener *listener = m_listener;
    m_listener = nullptr;
    listener->setParent(newOwner);
    listener->setAccepting(true);
    return listener;
}

void ListenerHandover::release()
{
    m_expiry.stop();
    // Closing the socket resets the clients in its queue; the object may be inside a signal.
    if (Listener *listener = m_listener) {
        // Cleared before close(), so that a call back into this object finds nothing held.
        m_listener = nullptr;
        listener->close();
        listener->deleteLater();
    }
}
